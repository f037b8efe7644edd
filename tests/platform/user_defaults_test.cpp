// User defaults: typed values that survive a reopen, owner-only files written atomically,
// corrupt or unwritable files that neither crash nor lose what was set.
#include "tessaryn/platform/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "support/file_contents.h"
#include "support/temp_home.h"
#include "tessaryn/platform/files.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::platform::UserDefaults;
using test_support::contentsOf;
using test_support::modeOf;
using test_support::TempHome;

// Sets values through one UserDefaults handle and reads them back through another, or straight
// from the JSON file under home_. Handles open at the same time share their values, so a test that
// checks what reached the disk first lets go of its handles, by a scope, a temporary or reset(),
// and then calls standard() again. Tests of damaged files work the other way round and put the
// file in place before they open a handle. googletest builds the fixture anew for each test, and
// home_ with it.
class UserDefaultsTest : public testing::Test {
 protected:
  fs::path standardFile() const { return home_.path() / "Preferences" / "standard.json"; }

  // Both calls return an error that tests false on success. The corrupt-file test calls this once
  // per text, so a folder that already exists has to count as success. A failed ASSERT leaves only
  // this helper, not the calling test.
  void writeStandardFile(std::string_view text) {
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(standardFile().parent_path()));
    ASSERT_FALSE(tessaryn::platform::writeFileAtomically(standardFile(), text));
  }

  TempHome home_;
};

TEST_F(UserDefaultsTest, TypedValuesSurviveAReopen) {
  // A NUL and two bytes that never occur in UTF-8: they could not be stored as a plain JSON
  // string.
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xFE, 0xFF};
  // nlohmann turns a list of pairs that start with a string into an object: {"limits": [1, 2.5,
  // null], "on": true}.
  const nlohmann::json nested = {{"limits", {1, 2.5, nullptr}}, {"on", true}};
  {
    auto defaults = UserDefaults::standard();
    ASSERT_EQ(defaults->file(), standardFile());
    EXPECT_TRUE(defaults->set("hasRunBefore", true));
    EXPECT_TRUE(defaults->set("count", -42));
    EXPECT_TRUE(defaults->set("big", std::int64_t{1} << 62));
    EXPECT_TRUE(defaults->set("ratio", 0.1));
    EXPECT_TRUE(defaults->set("name", "Vintra"));
    EXPECT_TRUE(defaults->set("names", std::vector<std::string>{"a", "", "ü"}));
    EXPECT_TRUE(defaults->set("bytes", bytes));
    EXPECT_TRUE(defaults->set("empty", std::vector<std::uint8_t>{}));
    EXPECT_TRUE(defaults->setJSON("nested", nested));
    // JSON has no number for NaN or infinity, and nlohmann writes both as null, so these two come
    // back only if they are stored in another form.
    EXPECT_TRUE(defaults->set("nan", std::nan("")));
    EXPECT_TRUE(defaults->set("infinity", -HUGE_VAL));
  }
  // The first handle is gone: this one reads the file.
  auto reopened = UserDefaults::standard();
  EXPECT_EQ(reopened->getBool("hasRunBefore"), true);
  EXPECT_EQ(reopened->getInteger("count"), -42);
  EXPECT_EQ(reopened->getInteger("big"), std::int64_t{1} << 62);
  EXPECT_EQ(reopened->getDouble("ratio"), 0.1);
  // A literal converts to bool more readily than to std::string; reading a string here shows that
  // it was not stored as a flag.
  EXPECT_EQ(reopened->getString("name"), "Vintra");
  EXPECT_EQ(reopened->getStringArray("names"), (std::vector<std::string>{"a", "", "ü"}));
  EXPECT_EQ(reopened->getData("bytes"), bytes);
  // Empty data is a value: an absent one would be nullopt and fail the comparison.
  EXPECT_EQ(reopened->getData("empty"), std::vector<std::uint8_t>{});
  EXPECT_EQ(reopened->getJSON("nested"), nested);
  // NaN equals nothing, itself included, hence isnan; value_or(0) makes a missing value fail.
  EXPECT_TRUE(std::isnan(reopened->getDouble("nan").value_or(0)));
  EXPECT_EQ(reopened->getDouble("infinity"), -HUGE_VAL);
  EXPECT_TRUE(reopened->synchronize());
}

TEST_F(UserDefaultsTest, AbsentKeyOrOtherTypeGivesNoValue) {
  auto defaults = UserDefaults::standard();
  defaults->set("flag", true);
  defaults->set("count", 3);
  defaults->set("text", "3");
  EXPECT_EQ(defaults->getBool("missing"), std::nullopt);
  EXPECT_EQ(defaults->getInteger("flag"), std::nullopt);
  EXPECT_EQ(defaults->getBool("count"), std::nullopt);
  EXPECT_EQ(defaults->getInteger("text"), std::nullopt);
  EXPECT_EQ(defaults->getData("text"), std::nullopt);
  // The one crossing between types accepted here: the integer 3 also reads as 3.0, while a flag is
  // no integer and the text "3" no number.
  EXPECT_EQ(defaults->getDouble("count"), 3.0);
  EXPECT_EQ(defaults->getJSON("count"), 3);

  // A new value of another type replaces the old one.
  defaults->set("count", "three");
  EXPECT_EQ(defaults->getInteger("count"), std::nullopt);
  EXPECT_EQ(defaults->getString("count"), "three");
}

TEST_F(UserDefaultsTest, RemovedKeyStaysRemovedAfterAReopen) {
  UserDefaults::standard()->set("showSafeDriverInPeripheralList", true);
  UserDefaults::standard()->remove("showSafeDriverInPeripheralList");
  EXPECT_FALSE(UserDefaults::standard()->contains("showSafeDriverInPeripheralList"));
  // Removing the last key leaves an empty object, not an empty file, which would count as corrupt
  // at the next opening.
  EXPECT_EQ(contentsOf(standardFile()), "{}\n");
}

TEST_F(UserDefaultsTest, HandlesOfOneFileShareTheirValues) {
  auto first = UserDefaults::standard();
  auto second = UserDefaults::standard();
  first->set("k", 1);
  EXPECT_EQ(second->getInteger("k"), 1);
}

TEST_F(UserDefaultsTest, FileAndFolderAreOwnerOnly) {
  // This mask also takes the owner's write bit: a file created with 0600 would end as 0400 and a
  // folder created with 0700 as 0500. The mask belongs to the whole process, so it is put back
  // right after the write.
  mode_t previous = ::umask(0277);
  UserDefaults::standard()->set("k", 1);
  ::umask(previous);
  EXPECT_EQ(modeOf(standardFile()), 0600u);
  EXPECT_EQ(modeOf(standardFile().parent_path()), 0700u);
}

TEST_F(UserDefaultsTest, CorruptFileStartsEmptyAndIsKeptUntilTheNextChange) {
  // No JSON, no content, an object cut off halfway, valid JSON that is not an object, and bytes
  // that are not UTF-8.
  const char* corrupt[] = {"not json", "", "{\"hasRunBefore\": {\"bool\": tr", "[1, 2]",
                           "\xFF\xFE"};
  for (const char* text : corrupt) {
    writeStandardFile(text);
    {
      auto defaults = UserDefaults::standard();
      EXPECT_EQ(defaults->getBool("hasRunBefore"), std::nullopt) << text;
      ASSERT_TRUE(defaults->loadError().has_value()) << text;
      // With nothing set there is nothing to write, so neither this nor removing an absent key may
      // touch the damaged file.
      EXPECT_TRUE(defaults->synchronize());
      defaults->remove("absent");
      EXPECT_EQ(contentsOf(standardFile()), text);

      // The first real change replaces the file. The handle then goes with the scope, so that the
      // check below reads from disk and the next round's text is not hidden by shared values.
      defaults->set("hasRunBefore", true);
    }
    EXPECT_EQ(UserDefaults::standard()->getBool("hasRunBefore"), true) << text;
  }
}

// A process killed between writing the defaults' new file and renaming it leaves the temporary
// beside the file; the next process to open the defaults removes it, and nothing else.
TEST_F(UserDefaultsTest, ATemporaryLeftByAKilledWriteGoesWithTheNextOpening) {
  UserDefaults::standard()->set("kept", 1);
  const auto folder = home_.path() / "Preferences";
  const auto stale = folder / ".standard.json.tmp.Ab12Cd";
  const auto unrelated = folder / "other.json";
  // Both files hold the same unfinished text, so only the name can decide which one is removed.
  for (const auto& file : {stale, unrelated}) std::ofstream(file) << "{\"half\":";
  // No handle is left: the defaults are opened again, as by the next process.
  EXPECT_EQ(UserDefaults::standard()->getInteger("kept"), 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(UserDefaultsTest, EntriesOfUnknownShapeAreIgnoredButKept) {
  // A readable entry is an object whose member names the type, such as {"bool": true}. Here
  // "plain" lacks that wrapper, "future" names an unknown type, and "flag" has a known type with a
  // value that does not fit it.
  writeStandardFile(R"({"plain": 5, "future": {"date": 1.5}, "flag": {"bool": "yes"}})");
  auto defaults = UserDefaults::standard();
  EXPECT_FALSE(defaults->loadError().has_value());
  EXPECT_EQ(defaults->getInteger("plain"), std::nullopt);
  EXPECT_EQ(defaults->getBool("flag"), std::nullopt);
  EXPECT_TRUE(defaults->contains("future"));
  // Any change rewrites the file, which is where entries that were not understood could get lost.
  defaults->set("new", 1);
  auto written = nlohmann::json::parse(contentsOf(standardFile()));
  EXPECT_EQ(written["future"], nlohmann::json({{"date", 1.5}}));
  EXPECT_EQ(written["plain"], 5);
}

TEST_F(UserDefaultsTest, TextThatIsNotUtf8IsRefusedAndChangesNothing) {
  auto defaults = UserDefaults::standard();
  defaults->set("name", "kept");
  // \xC3 opens a two-byte sequence, but "(" cannot continue it.
  EXPECT_FALSE(defaults->set("name", "\xC3("));
  EXPECT_FALSE(defaults->set("bad\xFFkey", true));
  // One bad element refuses the whole array; "ok" is not stored on its own.
  EXPECT_FALSE(defaults->set("names", std::vector<std::string>{"ok", "\xFF"}));
  EXPECT_FALSE(defaults->set("null", static_cast<const char*>(nullptr)));
  EXPECT_EQ(defaults->getString("name"), "kept");
  EXPECT_FALSE(defaults->contains("names"));
  EXPECT_EQ(nlohmann::json::parse(contentsOf(standardFile())).size(), 1u);
}

TEST_F(UserDefaultsTest, FailedWriteKeepsTheValueAndSynchronizeRetriesIt) {
  // A file where the Preferences folder should be makes every write fail.
  std::ofstream(home_.path() / "Preferences") << "in the way";
  auto defaults = UserDefaults::standard();
  // set() tells whether the value was accepted, not whether it reached the disk; synchronize() and
  // lastWriteError() tell that.
  EXPECT_TRUE(defaults->set("hasRunBefore", true));
  EXPECT_EQ(defaults->getBool("hasRunBefore"), true);
  EXPECT_FALSE(defaults->synchronize());
  EXPECT_TRUE(defaults->lastWriteError().has_value());

  fs::remove(home_.path() / "Preferences");
  EXPECT_TRUE(defaults->synchronize());
  EXPECT_FALSE(defaults->lastWriteError().has_value());
  // Drops the handle, so that the value below must come from the file and not from memory.
  defaults.reset();
  EXPECT_EQ(UserDefaults::standard()->getBool("hasRunBefore"), true);
}

TEST_F(UserDefaultsTest, SuiteLivesInItsAppGroupContainer) {
  auto suite = UserDefaults::suite("group.com.example");
  ASSERT_NE(suite, nullptr);
  EXPECT_EQ(suite->file(), home_.path() / "AppGroups" / "group.com.example" / "Library" /
                               "Preferences" / "group.com.example.json");
  suite->set("k", "suite");
  EXPECT_FALSE(UserDefaults::standard()->contains("k"));
  EXPECT_EQ(UserDefaults::suite("group.com.example")->getString("k"), "suite");

  // A suite's name becomes part of its path: "../Preferences" under AppGroups would lead to the
  // standard Preferences folder. Such names give no handle at all.
  for (const char* bad : {"", "..", "../Preferences", "a/b"}) {
    EXPECT_EQ(UserDefaults::suite(bad), nullptr) << bad;
  }
}

// "t<writer>.<index>", appended piece by piece: g++ 12 misreads `"t" + std::string&&` as an
// overlapping copy.
std::string concurrentWriterKey(int writer, int index) {
  std::string key = "t";
  key += std::to_string(writer);
  key += '.';
  key += std::to_string(index);
  return key;
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  auto defaults = UserDefaults::standard();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([defaults, t] {
      for (int i = 0; i < 25; ++i) {
        // Four writers with 25 keys each make 100 different keys, so no write may replace another
        // and all must be found afterwards. The read only adds traffic: "t0.0" may not be set yet,
        // so its result is ignored.
        defaults->set(concurrentWriterKey(t, i), i);
        (void)defaults->getInteger("t0.0");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  defaults.reset();
  auto reopened = UserDefaults::standard();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(reopened->getInteger(concurrentWriterKey(t, i)), i);
    }
  }
}

}  // namespace
