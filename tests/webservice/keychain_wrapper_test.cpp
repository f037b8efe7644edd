// KeychainWrapper: the thirteen keys, values that survive a reopen and never lie in the files as
// plain text, the Error lines of failed operations, the wipe, and the store's refusal to work
// before it knows the app group.
#include "tessaryn/webservice/keychain_wrapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "support/file_contents.h"
#include "support/temp_home.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/keychain/keychain.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::KeychainWrapper;
using Keys = KeychainWrapper::Keys;
using test_support::contentsOf;

constexpr const char* kWrapperGroup = "group.com.example.cases";

// KeychainWrapper is used through static calls and keeps its state between them, so each test
// starts and ends with a reset. The fixture also collects the log lines, because the wrapper gives
// its callers only false or no value and puts the cause in the log.
class KeychainWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the source is set; wherever a test resets again, it also gives a
    // source again before it uses the store.
    KeychainWrapper::resetForTesting();
    KeychainWrapper::setAccessGroupSource([] { return std::string(kWrapperGroup); });
    // The writer holds a pointer to this fixture, so TearDown has to replace it before lines_ and
    // mutex_ are destroyed.
    tessaryn::setLogWriter([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    tessaryn::setLogWriter({});
    KeychainWrapper::resetForTesting();
  }

  // The text of each Error line written so far ("ER| <time>: <text>").
  std::vector<std::string> errorLines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& line : lines_) {
      // The first colon followed by a space ends the time. Colons inside a time such as 12:30:05
      // have no space after them, and later ones in the text stay: "ER| 12:30:05: a: b" gives "a:
      // b".
      auto separator = line.find(": ");
      if (line.starts_with("ER|") && separator != std::string::npos) {
        texts.push_back(line.substr(separator + 2));
      }
    }
    return texts;
  }
  void clearLines() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // This must match the place where the wrapper's own keychain keeps the group's items, since
  // tests damage that file directly.
  fs::path groupFile() const {
    return home_.path() / "Keychains" / "groups" / (std::string(kWrapperGroup) + ".keychain");
  }

  test_support::TempHome home_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(KeychainWrapperKeys, RawValuesAndCaseNames) {
  struct Row {
    Keys key;
    const char* rawValue;
    const char* caseName;
  };
  // The order of the rows counts: the first eleven must stand as in allValues, which is compared
  // by index below, and the two keys outside it come last. The raw values are the names that items
  // are stored under, so changing one would leave existing items out of reach.
  const Row rows[] = {
      {Keys::secretKey, "Tessaryn.SSL.secretKey", "secretKey"},
      {Keys::initVector, "Tessaryn.SSL.initVector", "initVector"},
      {Keys::mqttCerP12, "Tessaryn.MQTT.mqttCerP12", "mqttCerP12"},
      {Keys::portNo, "Tessaryn.MQTT.portNo", "portNo"},
      {Keys::mqttUrl, "Tessaryn.MQTT.mqttUrl", "mqttUrl"},
      {Keys::password, "Tessaryn.MQTT.password", "password"},
      {Keys::caseBatteryLow, "Tessaryn.PM.caseBatteryLow", "caseBatteryLow"},
      {Keys::tabletBatteryHigh, "Tessaryn.PM.tabletBatteryHigh", "tabletBatteryHigh"},
      {Keys::tabletBatteryLow, "Tessaryn.PM.tabletBatteryLow", "tabletBatteryLow"},
      {Keys::checkPeriod, "Tessaryn.PM.checkPeriod", "checkPeriod"},
      {Keys::safeDriverEnabled, "Tessaryn.SD.safeDriverEnabled", "safeDriverEnabled"},
      {Keys::safeDriverDeviceBlocked, "Tessaryn.SD.safeDriverDeviceBlocked",
       "safeDriverDeviceBlocked"},
      {Keys::recordLogs, "Tessaryn.DO.recordLogs", "recordLogs"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(KeychainWrapper::rawValue(row.key), row.rawValue);
    EXPECT_EQ(KeychainWrapper::caseName(row.key), row.caseName);
    EXPECT_EQ(KeychainWrapper::keyFromRawValue(row.rawValue), row.key);
  }
  // The lookup is exact: a single capital letter more, or the case name without its prefix, finds
  // no key.
  EXPECT_EQ(KeychainWrapper::keyFromRawValue("Tessaryn.SSL.SecretKey"), std::nullopt);
  EXPECT_EQ(KeychainWrapper::keyFromRawValue("secretKey"), std::nullopt);

  // An ASSERT, because the loop below uses the same index for rows.
  ASSERT_EQ(KeychainWrapper::allValues.size(), 11u);
  for (std::size_t i = 0; i < KeychainWrapper::allValues.size(); ++i) {
    EXPECT_EQ(KeychainWrapper::allValues[i], rows[i].key);
  }
}

TEST_F(KeychainWrapperTest, ValuesSurviveAReopen) {
  ASSERT_TRUE(KeychainWrapper::setValue("0123456789abcdef", Keys::secretKey));
  ASSERT_TRUE(KeychainWrapper::setValue("8883", Keys::portNo));
  ASSERT_TRUE(KeychainWrapper::setBool(true, Keys::recordLogs));

  // As after a restart: a fresh store, which reads the key file again.
  KeychainWrapper::resetForTesting();
  tessaryn::platform::Keychain::setInstallationKey(std::nullopt);
  KeychainWrapper::setAccessGroupSource([] { return std::string(kWrapperGroup); });

  EXPECT_EQ(KeychainWrapper::getValue(Keys::secretKey), "0123456789abcdef");
  EXPECT_EQ(KeychainWrapper::getValue(Keys::portNo), "8883");
  EXPECT_EQ(KeychainWrapper::getBool(Keys::recordLogs), true);
  EXPECT_TRUE(errorLines().empty());
}

TEST_F(KeychainWrapperTest, ValuesAreNotReadableAsPlainTextInTheFiles) {
  const std::string secret = "S3cretKeyMaterial-42";
  const std::string passPhrase = "pkcs12-pass-phrase";
  ASSERT_TRUE(KeychainWrapper::setValue(secret, Keys::secretKey));
  ASSERT_TRUE(KeychainWrapper::setValue(passPhrase, Keys::password));

  int files = 0;
  // The whole home is walked, not just the group file, so a copy left in any other file there
  // would be found too.
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string contents = contentsOf(entry.path());
    EXPECT_EQ(contents.find(secret), std::string::npos) << entry.path();
    EXPECT_EQ(contents.find(passPhrase), std::string::npos) << entry.path();
    // The names of the items must be hidden as well as their values.
    EXPECT_EQ(contents.find("Tessaryn.SSL"), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 2);  // the group's items and the key
  EXPECT_TRUE(fs::exists(groupFile()));
}

TEST_F(KeychainWrapperTest, ItemsLieInTheAppGroupUnderTheTessarynAccount) {
  ASSERT_TRUE(KeychainWrapper::setValue("ssl://broker.example", Keys::mqttUrl));
  auto keychain = tessaryn::platform::Keychain::standard();
  ASSERT_NE(keychain, nullptr);
  tessaryn::platform::KeychainItem item;
  // Reads past the wrapper with the key, account and group written out, so a change to any of the
  // three in the wrapper fails here even if its own reads and writes still agree.
  ASSERT_EQ(keychain->copyMatching({"Tessaryn.MQTT.mqttUrl", "Tessaryn", kWrapperGroup}, item),
            tessaryn::platform::errSecSuccess);
  EXPECT_EQ(std::string(item.data.begin(), item.data.end()), "ssl://broker.example");
}

TEST_F(KeychainWrapperTest, AMissingItemReadsAsNoValueAndLogsNoItemFound) {
  EXPECT_EQ(KeychainWrapper::getValue(Keys::secretKey), std::nullopt);
  EXPECT_EQ(KeychainWrapper::getBool(Keys::safeDriverEnabled), std::nullopt);
  // Lines name the key by its case name, not its raw value, and a Boolean read is worded like a
  // text read.
  EXPECT_EQ(errorLines(),
            (std::vector<std::string>{
                "Error reading password from keychain: noItemFound for key: secretKey",
                "Error reading password from keychain: noItemFound for key: safeDriverEnabled"}));
}

TEST_F(KeychainWrapperTest, DeletingAMissingItemLogsNothing) {
  // For a delete, a missing item is success; only reads treat it as an error worth a line.
  EXPECT_TRUE(KeychainWrapper::deleteValue(Keys::checkPeriod));
  EXPECT_TRUE(errorLines().empty());
}

TEST_F(KeychainWrapperTest, AFailedWriteIsReportedAndKeepsWhatWasStored) {
  ASSERT_TRUE(KeychainWrapper::setValue("1883", Keys::portNo));
  const std::string stored = contentsOf(groupFile());
  // A file that no longer opens: the write must fail, not replace it.
  {
    // The enclosing block closes the stream, so all bytes have reached the file before it is read
    // back below. The write asserted above guarantees that stored is not empty, which back()
    // needs.
    std::ofstream damaged(groupFile(), std::ios::binary | std::ios::trunc);
    // One bit of the last byte flipped: writing a fixed byte left the file whole whenever its
    // last byte already was that one (one run in 256).
    damaged << stored.substr(0, stored.size() - 1) << static_cast<char>(stored.back() ^ 0x01);
  }
  const std::string damaged = contentsOf(groupFile());

  EXPECT_FALSE(KeychainWrapper::setValue("8883", Keys::portNo));
  // This key was never stored, yet its write fails too: the group's items share one file, and that
  // file cannot be read.
  EXPECT_FALSE(KeychainWrapper::setBool(true, Keys::safeDriverEnabled));
  EXPECT_FALSE(KeychainWrapper::deleteValue(Keys::portNo));
  EXPECT_EQ(contentsOf(groupFile()), damaged);
  // The two write errors name their key; the delete error does not.
  EXPECT_EQ(errorLines(),
            (std::vector<std::string>{
                "Error updating keychain: unhandledError(status: -26275) for key: portNo",
                "Error updating keychain: unhandledError(status: -26275) for key: "
                "safeDriverEnabled",
                "Error deleting keychain item - unhandledError(status: -26275)"}));
}

TEST_F(KeychainWrapperTest, WipeDeletesElevenKeysAndKeepsBlockedAndRecordLogs) {
  for (Keys key : KeychainWrapper::allValues) {
    ASSERT_TRUE(KeychainWrapper::setValue("1", key));
  }
  ASSERT_TRUE(KeychainWrapper::setBool(true, Keys::safeDriverDeviceBlocked));
  ASSERT_TRUE(KeychainWrapper::setBool(true, Keys::recordLogs));
  // A key that holds nothing passes silently.
  ASSERT_TRUE(KeychainWrapper::deleteValue(Keys::mqttCerP12));

  EXPECT_TRUE(KeychainWrapper::wipeAllKeychain());
  // This has to come before the reads below, since each read of a wiped key logs an Error line of
  // its own.
  EXPECT_TRUE(errorLines().empty());
  for (Keys key : KeychainWrapper::allValues) {
    EXPECT_EQ(KeychainWrapper::getValue(key), std::nullopt) << KeychainWrapper::caseName(key);
  }
  EXPECT_EQ(KeychainWrapper::getBool(Keys::safeDriverDeviceBlocked), true);
  EXPECT_EQ(KeychainWrapper::getBool(Keys::recordLogs), true);
}

TEST_F(KeychainWrapperTest, AWipeGoesOnPastAFailingKey) {
  // Every key's delete fails on the damaged group file; each is still tried and logged.
  ASSERT_TRUE(KeychainWrapper::setValue("1", Keys::secretKey));
  fs::resize_file(groupFile(), 3);
  // Drops whatever was logged before the wipe, so that the count below is the wipe's alone: eleven
  // keys, eleven lines.
  clearLines();
  EXPECT_FALSE(KeychainWrapper::wipeAllKeychain());
  EXPECT_EQ(errorLines().size(), KeychainWrapper::allValues.size());
}

// Until the host's app group is known nothing is written anywhere, and the first group found
// is kept for the life of the process.
TEST_F(KeychainWrapperTest, BeforeTheAppGroupIsKnownNothingIsStored) {
  // SetUp has already given a source that knows the group, so the test must start over to get a
  // store without one.
  KeychainWrapper::resetForTesting();
  std::optional<std::string> group;
  // The source captures the variable by reference, so assigning to it below changes what the
  // wrapper is told on its next question.
  KeychainWrapper::setAccessGroupSource([&group] { return group; });

  EXPECT_FALSE(KeychainWrapper::setValue("early", Keys::secretKey));
  EXPECT_EQ(KeychainWrapper::getValue(Keys::secretKey), std::nullopt);
  // Not even the directory is made by the refused write or read.
  EXPECT_FALSE(fs::exists(home_.path() / "Keychains"));
  // One line for the write and one for the read.
  EXPECT_EQ(errorLines().size(), 2u);
  EXPECT_EQ(errorLines()[0],
            "Keychain used before the app-group identifier is known, for key: secretKey");

  group = kWrapperGroup;
  ASSERT_TRUE(KeychainWrapper::setValue("later", Keys::secretKey));
  // If the wrapper asked its source again, the read below would look in this other group and find
  // no value.
  group = "group.other";
  EXPECT_EQ(KeychainWrapper::getValue(Keys::secretKey), "later");
  EXPECT_TRUE(fs::exists(groupFile()));
}

}  // namespace
