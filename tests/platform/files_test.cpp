// The root folder, app-group containers and the shared file primitives: where things go,
// that they are owner-only, and that a bad identifier or a failed write touches nothing.
#include "tessaryn/platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/file_contents.h"
#include "support/temp_home.h"
#include "tessaryn/platform/log.h"

namespace {

namespace fs = std::filesystem;
using test_support::contentsOf;
using test_support::modeOf;
using test_support::ScopedEnvironment;
using test_support::TempHome;

// Sorted because directory_iterator promises no order. Hidden names are listed too, so a forgotten
// temporary file shows up; subfolders are not entered.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// umask only ever removes bits, so a strict one shows whether modes are set exactly.
class ScopedUmask {
 public:
  // umask() returns the old mask while setting the new one, which is the one way to read it. The
  // mask belongs to the whole process, so it is put back at the end of the scope.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(Files, HomeDirectoryFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> tessarynHome, xdgDataHome, home;
    std::optional<fs::path> expected;
  };
  // TESSARYN_HOME is used as it stands, while an app folder is added to the two fallbacks. An
  // empty value counts as unset, and a relative XDG_DATA_HOME is ignored in favour of HOME.
  const Case cases[] = {
      {"/srv/t", "/xdg", "/home/u", fs::path("/srv/t")},
      {"", "/xdg", "/home/u", fs::path("/xdg/tessaryn")},
      {std::nullopt, "/xdg", "/home/u", fs::path("/xdg/tessaryn")},
      {std::nullopt, "relative/xdg", "/home/u", fs::path("/home/u/.local/share/tessaryn")},
      {std::nullopt, std::nullopt, "/home/u", fs::path("/home/u/.local/share/tessaryn")},
  };
  for (const Case& c : cases) {
    ScopedEnvironment tessaryn("TESSARYN_HOME", c.tessarynHome);
    ScopedEnvironment xdg("XDG_DATA_HOME", c.xdgDataHome);
    ScopedEnvironment home("HOME", c.home);
    EXPECT_EQ(tessaryn::platform::homeDirectory(), c.expected)
        << c.tessarynHome.value_or("(unset)") << " " << c.xdgDataHome.value_or("(unset)");
  }
}

TEST(Files, AHomeOpenToOthersIsWarnedAboutOnce) {
  TempHome temp;
  std::vector<std::string> lines;
  // The writer collects the log lines in a local vector, so it has to be removed again before the
  // test returns.
  tessaryn::platform::setNSLogWriter([&](std::string_view line) { lines.emplace_back(line); });
  // Each mode gets its own folder. The second open folder is warned about as well, so "once" holds
  // for each folder and not for the whole process.
  for (const unsigned mode : {0700u, 0750u, 0755u}) {
    const fs::path root = temp.path() / ("home-" + std::to_string(mode));
    fs::create_directory(root);
    ::chmod(root.c_str(), mode);
    ScopedEnvironment home("TESSARYN_HOME", root.string());
    lines.clear();
    EXPECT_EQ(tessaryn::platform::homeDirectory(), root);
    // The repeated call returns the same path and must not add a second line.
    EXPECT_EQ(tessaryn::platform::homeDirectory(), root);
    if (mode == 0700u) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // An ASSERT, because the next check reads lines[0].
      ASSERT_EQ(lines.size(), 1u) << mode;
      EXPECT_NE(lines[0].find("TESSARYN_HOME " + root.string() + " is open to other users"),
                std::string::npos)
          << lines[0];
    }
  }
  tessaryn::platform::setNSLogWriter({});
}

TEST(Files, ContainerIsAnOwnerOnlyFolderUnderAppGroups) {
  TempHome home;
  // 0277 removes the owner's write bit and everything for group and others. A folder made with
  // mode 0700 would come out as 0500, and nothing could be created inside it, so the mode has to
  // be set explicitly after creation.
  ScopedUmask strict(0277);
  auto container = tessaryn::platform::containerURL("group.com.example.tessaryn");
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(*container, home.path() / "AppGroups" / "group.com.example.tessaryn");
  EXPECT_TRUE(fs::is_directory(*container));
  EXPECT_EQ(modeOf(*container), 0700u);
  // The folder in between is created by the same call and must be just as private.
  EXPECT_EQ(modeOf(home.path() / "AppGroups"), 0700u);
  // A second lookup finds the same folder.
  EXPECT_EQ(tessaryn::platform::containerURL("group.com.example.tessaryn"), container);
}

TEST(Files, InvalidGroupIdentifierGivesNoPathAndCreatesNothing) {
  TempHome home;
  // Two dots in a row are refused anywhere, also inside a name, and so are both kinds of slash.
  // The last entry gives its length because a C string would end at the NUL and turn it into the
  // valid name "a".
  const std::string bad[] = {
      "",
      ".",
      "..",
      "a/b",
      "/etc",
      "../escape",
      "a\\b",
      "..hidden",
      "trailing..",
      "a..b",
      std::string("a\0b", 3),
  };
  for (const std::string& identifier : bad) {
    EXPECT_FALSE(tessaryn::platform::isValidGroupIdentifier(identifier)) << identifier;
    EXPECT_EQ(tessaryn::platform::containerURL(identifier), std::nullopt) << identifier;
  }
  // The identifier is checked before anything is created: not even the AppGroups folder appears.
  EXPECT_TRUE(entriesOf(home.path()).empty());

  // A single leading dot, single dots between parts and spaces remain allowed.
  for (const char* good : {"group.com.example", "x", ".hidden", "a.b.c", "with space"}) {
    EXPECT_TRUE(tessaryn::platform::isValidGroupIdentifier(good)) << good;
  }
}

TEST(Files, CachesAndDocumentsAreOwnerOnlyFoldersUnderTheRoot) {
  TempHome home;
  // With this mask the folders reach 0700 only if their mode is set separately from creating them.
  ScopedUmask strict(0277);
  EXPECT_EQ(tessaryn::platform::cachesDirectory(), home.path() / "Caches");
  EXPECT_EQ(tessaryn::platform::documentsDirectory(), home.path() / "Documents");
  EXPECT_EQ(modeOf(home.path() / "Caches"), 0700u);
  EXPECT_EQ(modeOf(home.path() / "Documents"), 0700u);
}

TEST(Files, OwnerOnlyDirectoryCreatesParentsAndLeavesExistingFoldersAlone) {
  TempHome home;
  fs::create_directory(home.path() / "shared");
  // Sets the mode explicitly, since the process's umask may have reduced the one
  // create_directory() gave.
  fs::permissions(home.path() / "shared", fs::perms(0755));

  // The result is an error code, so false means success. New folders on the way become 0700, but
  // the existing parent keeps its 0755.
  EXPECT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(home.path() / "shared" / "a" / "b"));
  EXPECT_EQ(modeOf(home.path() / "shared"), 0755u);
  EXPECT_EQ(modeOf(home.path() / "shared" / "a"), 0700u);
  EXPECT_EQ(modeOf(home.path() / "shared" / "a" / "b"), 0700u);

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next call.
  std::ofstream(home.path() / "file") << "x";
  EXPECT_EQ(tessaryn::platform::createOwnerOnlyDirectory(home.path() / "file" / "sub"),
            std::errc::not_a_directory);
  // An existing path counts as success only when it is a folder; a file in its place is reported.
  EXPECT_EQ(tessaryn::platform::createOwnerOnlyDirectory(home.path() / "file"), std::errc::not_a_directory);
}

TEST(Files, AtomicWriteReplacesTheWholeFileWithTheChosenMode) {
  TempHome home;
  ScopedUmask strict(0277);
  fs::path file = home.path() / "state.json";
  // The first content is much longer than the second, so a write that reused the old file without
  // cutting it would leave old bytes after "new". Under the strict mask 0600 would shrink to 0400
  // if the mode were left to file creation.
  ASSERT_FALSE(tessaryn::platform::writeFileAtomically(file, std::string(100000, 'o')));
  EXPECT_EQ(modeOf(file), 0600u);

  ASSERT_FALSE(tessaryn::platform::writeFileAtomically(file, "new", fs::perms(0640)));
  EXPECT_EQ(contentsOf(file), "new");
  EXPECT_EQ(modeOf(file), 0640u);
  // The temporary file used for the replacement must be gone, with the target as the one entry
  // left.
  EXPECT_EQ(entriesOf(home.path()), std::vector<std::string>{"state.json"});

  // Uses the byte-vector form with a NUL, a byte above 0x7F and a newline, which must all arrive
  // unchanged. The expected string needs its length for the same reason.
  const std::vector<std::uint8_t> bytes = {0, 1, 0xFF, '\n'};
  ASSERT_FALSE(tessaryn::platform::writeFileAtomically(file, bytes));
  EXPECT_EQ(contentsOf(file), std::string("\0\1\xFF\n", 4));
}

TEST(Files, FailedAtomicWriteLeavesNoPartialOrTemporaryFile) {
  TempHome home;
  // A folder with contents cannot be renamed over, so the write fails after the data went
  // into the temporary file.
  fs::path blocked = home.path() / "blocked";
  fs::create_directories(blocked / "inside");
  // True means an error was returned. The target must keep its contents, and the temporary file
  // has to be removed on this path too.
  EXPECT_TRUE(tessaryn::platform::writeFileAtomically(blocked, "data"));
  EXPECT_EQ(entriesOf(home.path()), std::vector<std::string>{"blocked"});
  EXPECT_EQ(entriesOf(blocked), std::vector<std::string>{"inside"});

  // A missing parent is an error here; unlike createOwnerOnlyDirectory(), the write does not
  // create it.
  EXPECT_EQ(tessaryn::platform::writeFileAtomically(home.path() / "missing" / "file", "data"),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(entriesOf(home.path()), std::vector<std::string>{"blocked"});
}

TEST(Files, ReadFileGivesBytesOrTheError) {
  TempHome home;
  fs::path file = home.path() / "bytes";
  // The NUL in the middle shows that reading goes by the file's size and does not stop at a
  // terminator.
  ASSERT_FALSE(tessaryn::platform::writeFileAtomically(file, std::string("a\0b", 3)));
  std::error_code error;
  EXPECT_EQ(tessaryn::platform::readFile(file, error), std::string("a\0b", 3));
  EXPECT_FALSE(error);

  // A missing file gives std::nullopt and not an empty string, so it can be told apart from an
  // empty file, and error carries the reason.
  EXPECT_EQ(tessaryn::platform::readFile(home.path() / "absent", error), std::nullopt);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

}  // namespace
