// The keychain stand-in: items per access group, sealed files that hold no plain text, a key
// kept apart, failures that change nothing, and several writers at once.
#include "tessaryn/platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/file_contents.h"
#include "support/temp_home.h"
#include "tessaryn/platform/log.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::platform::Keychain;
using tessaryn::platform::KeychainItem;
using tessaryn::platform::KeychainQuery;
using test_support::contentsOf;

// The view's length sets the size, so a std::string's embedded NULs are kept, while a literal
// stops at its first NUL and its terminator is left out: "x" gives one byte.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Truncates and rewrites the file in place rather than renaming a new one over it, so an existing
// file keeps its permission bits. The parent folder must exist already, since ofstream makes none.
void writeContents(const fs::path& file, std::string_view contents) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// The entry's own permission bits: a link is not followed.
unsigned entryModeOf(const fs::path& path) {
  // Zeroed so that a failed lstat yields mode 0, which matches neither 0700 nor 0600. The check is
  // an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // Drops the file type and the setuid, setgid and sticky bits: 0100600 for a regular file becomes
  // 0600.
  return info.st_mode & 0777;
}

// Gives a test its own temporary home with a keychain in it. GoogleTest builds a new fixture
// object per test, so no items or key carry over from one test to the next. The path helpers
// repeat the keychain's on-disk layout, which lets tests damage, copy or inspect the files behind
// its back.
class KeychainTest : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.path() / "Keychains"; }
  fs::path keyFile() const { return home_.path() / "KeychainKey" / "installation.key"; }
  // The group's name becomes the file's name: "group.one" is kept in
  // Keychains/groups/group.one.keychain.
  fs::path groupFile(const std::string& group) const {
    return folder() / "groups" / (group + ".keychain");
  }
  Keychain& keychain() { return keychain_; }

  // Queries differ by service and group while the account stays fixed. Passing std::nullopt asks
  // for the item kept without a named group, which is not the same as leaving the argument out.
  static KeychainQuery query(std::string service, std::optional<std::string> group = kGroup) {
    return KeychainQuery{std::move(service), "Tessaryn", std::move(group)};
  }

  // Takes the keychain as an argument so that a test can read through a second instance over the
  // same files. The value is overwritten on failure too, so it means something only when the
  // status is errSecSuccess.
  static tessaryn::platform::OSStatus read(Keychain& keychain, const KeychainQuery& query,
                                 std::string& value) {
    KeychainItem item;
    tessaryn::platform::OSStatus status = keychain.copyMatching(query, item);
    value.assign(item.data.begin(), item.data.end());
    return status;
  }

  static constexpr const char* kGroup = "group.com.example.cases";

  test_support::TempHome home_;
  // Must stay declared after home_: members are initialised in declaration order, and both paths
  // are computed from home_.path(). Destruction runs the other way, so the keychain goes before
  // its home does.
  Keychain keychain_{folder(), keyFile()};
};

TEST_F(KeychainTest, AddReadUpdateRemoveFollowTheItemsState) {
  std::string value;
  EXPECT_EQ(read(keychain(), query("a"), value), tessaryn::platform::errSecItemNotFound);
  // An update does not create a missing item; the add below still finds the name free.
  EXPECT_EQ(keychain().update(query("a"), bytes("x")), tessaryn::platform::errSecItemNotFound);
  EXPECT_EQ(keychain().remove(query("a")), tessaryn::platform::errSecItemNotFound);

  ASSERT_EQ(keychain().add(query("a"), bytes("first")), tessaryn::platform::errSecSuccess);
  // The refused add must leave the stored value alone, which the read after it confirms with
  // "first".
  EXPECT_EQ(keychain().add(query("a"), bytes("again")), tessaryn::platform::errSecDuplicateItem);
  ASSERT_EQ(read(keychain(), query("a"), value), tessaryn::platform::errSecSuccess);
  EXPECT_EQ(value, "first");

  ASSERT_EQ(keychain().update(query("a"), bytes("second")), tessaryn::platform::errSecSuccess);
  ASSERT_EQ(read(keychain(), query("a"), value), tessaryn::platform::errSecSuccess);
  EXPECT_EQ(value, "second");

  // The account is part of the item's identity.
  KeychainQuery otherAccount = query("a");
  otherAccount.account = "Other";
  EXPECT_EQ(read(keychain(), otherAccount, value), tessaryn::platform::errSecItemNotFound);

  ASSERT_EQ(keychain().remove(query("a")), tessaryn::platform::errSecSuccess);
  EXPECT_EQ(read(keychain(), query("a"), value), tessaryn::platform::errSecItemNotFound);
}

TEST_F(KeychainTest, ItemsAreBinarySafe) {
  std::vector<std::uint8_t> data{0x00, 0xff, 0x80, 0x00, 0x0a};
  // The explicit length keeps the NUL inside the service name. Without it the string would end at
  // "k", and the test would no longer cover names with a zero byte.
  ASSERT_EQ(keychain().add(query(std::string("k\0y", 3)), data), tessaryn::platform::errSecSuccess);
  KeychainItem item;
  ASSERT_EQ(keychain().copyMatching(query(std::string("k\0y", 3)), item), tessaryn::platform::errSecSuccess);
  EXPECT_EQ(item.data, data);
  EXPECT_EQ(item.account, "Tessaryn");
  EXPECT_EQ(item.accessGroup, kGroup);
}

TEST_F(KeychainTest, ValuesSurviveAReopen) {
  ASSERT_EQ(keychain().add(query("a"), bytes("kept")), tessaryn::platform::errSecSuccess);
  ASSERT_EQ(keychain().add(query("b", std::nullopt), bytes("default")), tessaryn::platform::errSecSuccess);

  // Built from the two paths alone while the fixture's keychain still exists, so the key and both
  // items have to be found through the files.
  Keychain reopened(folder(), keyFile());
  std::string value;
  ASSERT_EQ(read(reopened, query("a"), value), tessaryn::platform::errSecSuccess);
  EXPECT_EQ(value, "kept");
  ASSERT_EQ(read(reopened, query("b", std::nullopt), value), tessaryn::platform::errSecSuccess);
  EXPECT_EQ(value, "default");
}

TEST_F(KeychainTest, FilesAreOwnerOnlyAndHoldNoPlainText) {
  ASSERT_EQ(keychain().add(query("Tessaryn.SSL.secretKey"), bytes("PlainSecretValue123")),
            tessaryn::platform::errSecSuccess);
  // The second item has no group, so that the file for ungrouped items is made and checked as
  // well.
  ASSERT_EQ(keychain().add(query("Tessaryn.SSL.secretKey", std::nullopt), bytes("OtherSecret456")),
            tessaryn::platform::errSecSuccess);

  int files = 0;
  // The walk covers what lies below the home but does not yield the home itself, whose own mode is
  // therefore not checked.
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    if (entry.is_directory()) {
      EXPECT_EQ(entryModeOf(entry.path()), 0700u) << entry.path();
      continue;
    }
    ++files;
    EXPECT_EQ(entryModeOf(entry.path()), 0600u) << entry.path();
    std::string contents = contentsOf(entry.path());
    EXPECT_EQ(contents.find("PlainSecretValue123"), std::string::npos) << entry.path();
    EXPECT_EQ(contents.find("OtherSecret456"), std::string::npos) << entry.path();
    // This is part of the service name, not of a value: the names of items have to be sealed along
    // with their data. The account and the start of the service are covered by the next check.
    EXPECT_EQ(contents.find("secretKey"), std::string::npos) << entry.path();
    EXPECT_EQ(contents.find("Tessaryn"), std::string::npos) << entry.path();
  }
  // Two group files and the key, which lies outside the items' folder.
  EXPECT_EQ(files, 3);
  EXPECT_EQ(fs::file_size(keyFile()), 32u);
  // The two paths part after the shared "Keychain", at 'K' against 's', so a plain prefix
  // comparison is enough to tell them apart here.
  EXPECT_FALSE(keyFile().string().starts_with(folder().string()));
}

TEST_F(KeychainTest, AccessGroupsAreSeparate) {
  ASSERT_EQ(keychain().add(query("a", "group.one"), bytes("one")), tessaryn::platform::errSecSuccess);
  std::string value;
  EXPECT_EQ(read(keychain(), query("a", "group.two"), value), tessaryn::platform::errSecItemNotFound);
  // A query without a group is not a search through all groups: the item in "group.one" stays
  // hidden from it.
  EXPECT_EQ(read(keychain(), query("a", std::nullopt), value), tessaryn::platform::errSecItemNotFound);

  // A group ends up in a file name, so an empty name, dot names and either kind of slash are
  // refused as a bad parameter before they can form a path.
  for (const char* invalid : {"", ".", "..", "a/b", "../escape", "a\\b"}) {
    EXPECT_EQ(keychain().add(query("a", invalid), bytes("x")), tessaryn::platform::errSecParam) << invalid;
  }
  EXPECT_FALSE(fs::exists(home_.path() / "escape.keychain"));
}

TEST_F(KeychainTest, AFileCopiedOverAnotherGroupDoesNotOpen) {
  ASSERT_EQ(keychain().add(query("a", "group.one"), bytes("one")), tessaryn::platform::errSecSuccess);
  ASSERT_EQ(keychain().add(query("a", "group.two"), bytes("two")), tessaryn::platform::errSecSuccess);
  // Both files were sealed under the same installation key, so the key alone does not tell them
  // apart. The errSecDecode below shows that the contents are bound to their group. Without
  // overwrite_existing the copy would throw, because the target exists.
  fs::copy_file(groupFile("group.one"), groupFile("group.two"),
                fs::copy_options::overwrite_existing);

  std::string value;
  EXPECT_EQ(read(keychain(), query("a", "group.two"), value), tessaryn::platform::errSecDecode);
}

// A file that does not open is reported on every call and never overwritten, so that what it
// holds can still be recovered.
TEST_F(KeychainTest, ADamagedFileIsReportedAndKept) {
  ASSERT_EQ(keychain().add(query("a"), bytes("value")), tessaryn::platform::errSecSuccess);
  const std::string good = contentsOf(groupFile(kGroup));

  struct Damage {
    const char* name;
    std::string contents;
  };
  std::string flippedTag = good;
  // Exclusive-or with a nonzero mask changes the byte whatever it held, so the damage is certain
  // even though the sealed bytes differ from run to run.
  flippedTag.back() = static_cast<char>(flippedTag.back() ^ 1);
  std::string flippedBody = good;
  flippedBody[20] = static_cast<char>(flippedBody[20] ^ 0x40);
  std::string otherMagic = good;
  otherMagic[0] = 'X';
  const Damage damages[] = {
      {"empty", ""},         {"truncated", good.substr(0, 20)},
      {"tag", flippedTag},   {"body", flippedBody},
      {"magic", otherMagic},
  };
  // Each round replaces the whole file with a variant derived from the good copy, so the cases do
  // not build on one another.
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    writeContents(groupFile(kGroup), damage.contents);
    std::string value;
    EXPECT_EQ(read(keychain(), query("a"), value), tessaryn::platform::errSecDecode);
    // Adding "b" touches no damaged item, yet it must fail as well: the group shares one file, and
    // writing it anew without having read it would lose "a".
    EXPECT_EQ(keychain().add(query("b"), bytes("new")), tessaryn::platform::errSecDecode);
    EXPECT_EQ(keychain().update(query("a"), bytes("new")), tessaryn::platform::errSecDecode);
    EXPECT_EQ(keychain().remove(query("a")), tessaryn::platform::errSecDecode);
    // Compared after all four calls, so a write by any one of them would show.
    EXPECT_EQ(contentsOf(groupFile(kGroup)), damage.contents);
  }
}

TEST_F(KeychainTest, AnotherKeyDoesNotOpenTheFiles) {
  ASSERT_EQ(keychain().add(query("a"), bytes("value")), tessaryn::platform::errSecSuccess);
  tessaryn::platform::KeychainKey otherKey{};
  otherKey.fill(7);
  // This constructor takes the key itself instead of a key file. The folder is the same, so the
  // key is the one thing that differs, and a wrong key is reported like a damaged file, not as a
  // missing item.
  Keychain withOtherKey(folder(), otherKey);
  std::string value;
  EXPECT_EQ(read(withOtherKey, query("a"), value), tessaryn::platform::errSecDecode);
}

TEST_F(KeychainTest, AnUnusableKeyFileIsNeverReplaced) {
  // The fixture's keychain has not been used yet, so the key's folder has to be made by hand
  // before the file can be planted.
  fs::create_directories(keyFile().parent_path());
  // Five bytes where a key has 32. Replacing such a file with a new key would leave items sealed
  // under the old one unreadable for good.
  writeContents(keyFile(), "short");
  Keychain keychain(folder(), keyFile());
  EXPECT_EQ(keychain.add(query("a"), bytes("value")), tessaryn::platform::errSecNotAvailable);
  EXPECT_EQ(contentsOf(keyFile()), "short");
  EXPECT_FALSE(fs::exists(groupFile(kGroup)));
}

// A key that cannot be made (no room for it, or its folder cannot be) is reported with the
// system's cause, not only as missing.
TEST_F(KeychainTest, AKeyThatCannotBeMadeIsReportedWithItsCause) {
  std::vector<std::string> lines;
  tessaryn::platform::setNSLogWriter([&](std::string_view line) { lines.emplace_back(line); });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the size limit raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored, the write fails with EFBIG instead, the cause expected in the log line.
  auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
  // afterwards without privileges.
  limited.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The status is kept and judged after the limit is lifted, because the limit holds for the whole
  // process and would also hit test output that goes to a file.
  const auto status = keychain().add(query("a"), bytes("value"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);
  // The writer holds a reference to the local lines, so it must be removed before the test
  // returns.
  tessaryn::platform::setNSLogWriter({});

  EXPECT_EQ(status, tessaryn::platform::errSecNotAvailable);
  EXPECT_FALSE(fs::exists(keyFile()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no usable key in " + keyFile().string() +
                          " (it could not be made: " + std::system_category().message(EFBIG) + ")"),
            std::string::npos)
      << lines[0];
}

// The write itself fails (the file may not grow past a limit) after the old file was read:
// the call says so and the old file stays whole.
TEST_F(KeychainTest, AFailedWriteIsReportedAndChangesNothing) {
  ASSERT_EQ(keychain().add(query("a"), bytes("small")), tessaryn::platform::errSecSuccess);
  const std::string before = contentsOf(groupFile(kGroup));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Room for 512 bytes: the 4096-byte value cannot fit, so the write breaks off partway. Reading
  // is not limited, so the old file can still be opened first.
  limited.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  tessaryn::platform::OSStatus status = keychain().update(query("a"), std::vector<std::uint8_t>(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(status, tessaryn::platform::errSecIO);
  // Byte for byte the same, so the old file was not even sealed again with equal contents.
  EXPECT_EQ(contentsOf(groupFile(kGroup)), before);
  std::string value;
  ASSERT_EQ(read(keychain(), query("a"), value), tessaryn::platform::errSecSuccess);
  EXPECT_EQ(value, "small");
  // No temporary file is left beside the group file.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder() / "groups")) ++entries;
  EXPECT_EQ(entries, 1);
}

// A process killed between writing a group's new file and renaming it leaves the temporary
// beside it; the next process to open that group removes it, and nothing else.
TEST_F(KeychainTest, ATemporaryLeftByAKilledWriterGoesWithTheNextOpening) {
  ASSERT_EQ(keychain().add(query("a"), bytes("kept")), tessaryn::platform::errSecSuccess);
  const auto groups = folder() / "groups";
  // The temporary carries its group's name between the leading dot and ".keychain.tmp.", which is
  // how it can be told from the one of "group.other" below.
  const auto stale = groups / ("." + std::string(kGroup) + ".keychain.tmp.Ab12Cd");
  const auto otherGroups = groups / ".group.other.keychain.tmp.Ef34Gh";
  const auto unrelated = groups / "notes.txt";
  for (const auto& file : {stale, otherGroups, unrelated}) writeContents(file, "half a file");

  // A new instance stands for the next process; the fixture's keychain has already opened this
  // group during the add.
  Keychain nextLaunch(folder(), keyFile());
  std::string value;
  ASSERT_EQ(read(nextLaunch, query("a"), value), tessaryn::platform::errSecSuccess);
  EXPECT_EQ(value, "kept");
  EXPECT_FALSE(fs::exists(stale));
  // Another group's temporary is that group's to judge, when it is opened.
  EXPECT_TRUE(fs::exists(otherGroups));
  EXPECT_TRUE(fs::exists(unrelated));
  // The group has no file of its own, so the read finds nothing, yet opening it still clears its
  // leftover.
  ASSERT_EQ(read(nextLaunch, query("a", "group.other"), value),
            tessaryn::platform::errSecItemNotFound);
  EXPECT_FALSE(fs::exists(otherGroups));
  EXPECT_TRUE(fs::exists(unrelated));
}

// A process killed while it made the installation key leaves the key's temporary (a copy of a
// key) beside it: before its link, with no key made, or after, beside the key in use. The next
// keychain to load the key removes it either way, and nothing else.
TEST_F(KeychainTest, AKeyTemporaryLeftByAKilledMakerGoesWithTheNextLoad) {
  for (const bool keyMade : {false, true}) {
    SCOPED_TRACE(keyMade ? "killed after its link" : "killed before its link");
    std::error_code ignored;
    fs::remove_all(keyFile().parent_path(), ignored);
    // The items go together with the key: a file sealed under the removed key would not open under
    // the one made next.
    fs::remove_all(folder(), ignored);
    if (keyMade) {
      // Scoped to this block, so the instance that made the key is gone before the next launch
      // loads it.
      Keychain first(folder(), keyFile());
      ASSERT_EQ(first.add(query("a"), bytes("kept")), tessaryn::platform::errSecSuccess);
    } else {
      fs::create_directories(keyFile().parent_path());
    }
    const auto stale = keyFile().parent_path() / ".installation.key.Ab12Cd";
    const auto unrelated = keyFile().parent_path() / "notes.txt";
    // The leftover has the 32 bytes of a real key, so its size does not give it away.
    for (const auto& file : {stale, unrelated}) writeContents(file, std::string(32, 'k'));

    Keychain nextLaunch(folder(), keyFile());
    std::string value;
    // With the key made, the item opens under it, which shows that the leftover was not taken for
    // the key. Otherwise the store is empty, and the read itself has a new key made, as the last
    // check of the round confirms.
    EXPECT_EQ(read(nextLaunch, query("a"), value),
              keyMade ? tessaryn::platform::errSecSuccess : tessaryn::platform::errSecItemNotFound);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_TRUE(fs::exists(keyFile()));
  }
}

TEST_F(KeychainTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kItemsEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // No key exists when the threads start, so they race to make it as well as to add items. All
    // 40 items go into one group file, where a read and rewrite without a lock would drop another
    // writer's item, and two different keys would leave the file unreadable to some.
    threads.emplace_back([this, t] {
      // Each writer opens the folder on its own, as another process would.
      Keychain own(folder(), keyFile());
      for (int i = 0; i < kItemsEach; ++i) {
        // Thread and index together make the name unique, such as "2-7", so no add can fail as a
        // duplicate. The name doubles as the value, which exposes a mix-up between items.
        std::string name = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(own.add(query(name), bytes(name)), tessaryn::platform::errSecSuccess);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kItemsEach; ++i) {
      std::string name = std::to_string(t) + "-" + std::to_string(i);
      std::string value;
      EXPECT_EQ(read(keychain(), query(name), value), tessaryn::platform::errSecSuccess) << name;
      EXPECT_EQ(value, name);
    }
  }
}

TEST(KeychainStandard, LivesUnderTheHomeAndUsesAHostKeyWhenGiven) {
  test_support::TempHome home;
  auto standard = Keychain::standard();
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(standard->folder(), home.path() / "Keychains");
  // While the home stays the same, a second call returns the same instance.
  EXPECT_EQ(Keychain::standard(), standard);
  ASSERT_EQ(standard->add(KeychainQuery{"s", "a", std::nullopt}, bytes("v")),
            tessaryn::platform::errSecSuccess);
  EXPECT_TRUE(fs::exists(home.path() / "KeychainKey" / "installation.key"));

  // A second home while the first is still in scope: standard() has to follow the change rather
  // than keep returning the earlier instance.
  test_support::TempHome second;
  tessaryn::platform::KeychainKey hostKey{};
  hostKey.fill(0x5a);
  // Set before standard() is called for the new home, so that its keychain starts with the host's
  // key and has no reason to make a key file.
  Keychain::setInstallationKey(hostKey);
  auto withHostKey = Keychain::standard();
  ASSERT_NE(withHostKey, nullptr);
  EXPECT_EQ(withHostKey->folder(), second.path() / "Keychains");
  ASSERT_EQ(withHostKey->add(KeychainQuery{"s", "a", std::nullopt}, bytes("v")),
            tessaryn::platform::errSecSuccess);
  EXPECT_FALSE(fs::exists(second.path() / "KeychainKey"));
  // The files opened under the host's key open under it again.
  Keychain again(second.path() / "Keychains", hostKey);
  KeychainItem item;
  EXPECT_EQ(again.copyMatching(KeychainQuery{"s", "a", std::nullopt}, item),
            tessaryn::platform::errSecSuccess);
  // The host key is static state shared by the process; left set, it would carry over into later
  // tests that expect a key file.
  Keychain::setInstallationKey(std::nullopt);
}

}  // namespace
