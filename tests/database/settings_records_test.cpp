// The credential, settings, host-device and daily-sync rows: what each operation stores, that
// the credential row's secrets never reach the store file as plain text, and that the store
// file is the owner's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "database/database_fixture.h"
#include "support/full_filesystem.h"
#include "tessaryn/platform/device.h"
#include "settings/settings_document.h"
#include "tessaryn/database/credential_records.h"
#include "tessaryn/database/daily_sync_record.h"
#include "tessaryn/database/host_device_records.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/sealed_text.h"
#include "tessaryn/platform/keychain/keychain.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::MOAuthToken;
using tessaryn::MODeviceSettings;

class SettingsRecordsTest : public database_test::DatabaseFixture {
 protected:
  std::shared_ptr<tessaryn::MOVevezIrod> makeCurrent(const std::string& serialNumber) {
    auto row = tessaryn::MOVevezIrod::saveVevezIrod({serialNumber, "2.5.4", "M1"});
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(row);
    connect(serialNumber);
    return row;
  }

  // Every byte the store has written so far: the database, its log and shared memory.
  std::string storeBytes() {
    std::string bytes;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path() / "Database")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
  }
};

TEST_F(SettingsRecordsTest, WithoutACurrentCaseNothingIsStored) {
  EXPECT_FALSE(MOAuthToken::getAuthToken());
  EXPECT_FALSE(MOAuthToken::saveAuthToken({"id", "key", "secret"}));
  MOAuthToken::updateAuthToken({"access", "refresh"});
  MOAuthToken::resetAuthToken();
  MODeviceSettings::saveDeviceSettings(settings_test::decodedDocument());
  EXPECT_FALSE(MODeviceSettings::fetchDeviceSettings());
  EXPECT_FALSE(MODeviceSettings::getDeviceSettings());
  MODeviceSettings::resetDeviceSettings();
}

TEST_F(SettingsRecordsTest, CredentialSecretsAreSealedInTheStore) {
  makeCurrent("VX10");
  const auto row =
      MOAuthToken::saveAuthToken({"client-id-7731", "secret-key-PLAINTEXT-1", std::nullopt});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->clientId(), "client-id-7731");
  EXPECT_EQ(row->secretKey(), "secret-key-PLAINTEXT-1");
  EXPECT_FALSE(row->clientSecret());
  MOAuthToken::updateAuthToken({"access-token-PLAINTEXT-2", "refresh-token-PLAINTEXT-3"});
  MOAuthToken::saveAuthToken({"client-id-7731", "secret-key-PLAINTEXT-1", "client-secret-PLAIN-4"});

  // Read back through a fresh context: the row holds the sealed form, the accessors the text.
  auto context = tessaryn::TSDatabaseManager::shared().memorySaveContext();
  auto rows = context->fetch(tessaryn::fetchRequest<MOAuthToken>());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows.value().size(), 1u);
  const auto& stored = dynamic_cast<const MOAuthToken&>(*rows.value().front());
  EXPECT_TRUE(tessaryn::SealedText::isSealed(*stored.value("accessToken").stringValue()));
  EXPECT_EQ(stored.accessToken(), "access-token-PLAINTEXT-2");
  EXPECT_EQ(stored.refreshToken(), "refresh-token-PLAINTEXT-3");
  EXPECT_EQ(stored.clientSecret(), "client-secret-PLAIN-4");

  const std::string bytes = storeBytes();
  ASSERT_NE(bytes.find("client-id-7731"), std::string::npos);  // not a secret: the search works
  for (const char* secret : {"secret-key-PLAINTEXT-1", "access-token-PLAINTEXT-2",
                             "refresh-token-PLAINTEXT-3", "client-secret-PLAIN-4"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }

  // A sealed value moved to another column does not open there.
  EXPECT_FALSE(
      tessaryn::SealedText::open(*stored.value("accessToken").stringValue(), "refreshToken"));

  // Reset clears the texts and keeps the row; new tokens then stand alone.
  MOAuthToken::resetAuthToken();
  MOAuthToken::updateAuthToken({"access-5", "refresh-6"});
  const auto again = MOAuthToken::getAuthToken();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->accessToken(), "access-5");
  EXPECT_FALSE(again->clientId());
  EXPECT_FALSE(again->secretKey());
}

// The key that seals the secrets is read from the keychain file once while the file stays as
// it was; a key another app of the group wrote in its place is the one used from then on.
TEST_F(SettingsRecordsTest, TheSealingKeyIsReadAgainOnlyWhenTheKeychainFileChanged) {
  using tessaryn::platform::Keychain;
  makeCurrent("VX11");
  ASSERT_TRUE(MOAuthToken::saveAuthToken({"client-id", "secret-key-1", "client-secret-1"}));
  MOAuthToken::updateAuthToken({"access-1", "refresh-1"});
  const auto row = MOAuthToken::getAuthToken();
  ASSERT_TRUE(row);
  ASSERT_EQ(row->accessToken(), "access-1");
  const auto unchanged = Keychain::fileOpenings();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(row->accessToken(), "access-1");
    EXPECT_EQ(row->refreshToken(), "refresh-1");
    EXPECT_EQ(row->clientSecret(), "client-secret-1");
  }
  EXPECT_EQ(Keychain::fileOpenings() - unchanged, 0u);

  // Another app of the group, with its own keychain on the same files, replaces the key.
  Keychain otherApp(Keychain::standard()->folder(),
                    home_.path() / "KeychainKey" / "installation.key");
  tessaryn::platform::KeychainKey replaced{};
  replaced.fill(0x5A);
  ASSERT_EQ(otherApp.update({std::string(tessaryn::SealedText::kKeychainService),
                             std::string(tessaryn::SealedText::kKeychainAccount), std::nullopt},
                            replaced),
            tessaryn::platform::errSecSuccess);
  const auto changed = Keychain::fileOpenings();
  // What was sealed under the old key no longer opens; what is sealed now opens.
  EXPECT_FALSE(row->accessToken());
  EXPECT_EQ(Keychain::fileOpenings() - changed, 1u);
  MOAuthToken::updateAuthToken({"access-2", "refresh-2"});
  const auto again = MOAuthToken::getAuthToken();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->accessToken(), "access-2");
  EXPECT_EQ(Keychain::fileOpenings() - changed, 1u);
}

TEST_F(SettingsRecordsTest, ASealingKeyTheKeychainCannotTakeIsKeptInMemoryUntilItCan) {
  using tessaryn::platform::Keychain;
  const tessaryn::platform::KeychainQuery query{
      std::string(tessaryn::SealedText::kKeychainService),
      std::string(tessaryn::SealedText::kKeychainAccount), std::nullopt};
  // The app has read its keychain (its installation key is made), and has no sealing key yet.
  const auto keychain = Keychain::standard();
  tessaryn::platform::KeychainItem item;
  ASSERT_EQ(keychain->copyMatching(query, item), tessaryn::platform::errSecItemNotFound);
  std::optional<std::string> sealed;
  {
    test_support::FullFilesystem full;
    if (!full.active()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
    sealed = tessaryn::SealedText::seal("client-secret-1", "clientSecret");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(tessaryn::SealedText::open(*sealed, "clientSecret"), "client-secret-1");
    advance(5);  // offered again, still refused: the key in memory stays the key
    EXPECT_EQ(tessaryn::SealedText::open(*sealed, "clientSecret"), "client-secret-1");
  }
  // Room again: opening a value offers the key only every 5 s, sealing one (which may then be
  // stored) offers it first, at once.
  EXPECT_EQ(tessaryn::SealedText::open(*sealed, "clientSecret"), "client-secret-1");
  EXPECT_EQ(keychain->copyMatching(query, item), tessaryn::platform::errSecItemNotFound);
  const auto second = tessaryn::SealedText::seal("client-secret-2", "clientSecret");
  ASSERT_TRUE(second);
  ASSERT_EQ(keychain->copyMatching(query, item), tessaryn::platform::errSecSuccess);
  EXPECT_EQ(logged("kept in memory for this process"), 1u);
  EXPECT_EQ(logged("kept in memory is stored now"), 1u);

  // Read back from the keychain (its file changed under another app), the stored key is the one
  // the value was sealed under.
  Keychain otherApp(keychain->folder(), home_.path() / "KeychainKey" / "installation.key");
  ASSERT_EQ(otherApp.add({"OtherService", "other", std::nullopt},
                         std::vector<std::uint8_t>{1, 2, 3}),
            tessaryn::platform::errSecSuccess);
  const auto openings = Keychain::fileOpenings();
  EXPECT_EQ(tessaryn::SealedText::open(*sealed, "clientSecret"), "client-secret-1");
  EXPECT_EQ(tessaryn::SealedText::open(*second, "clientSecret"), "client-secret-2");
  EXPECT_GT(Keychain::fileOpenings(), openings);
}

TEST_F(SettingsRecordsTest, TheStoreFileIsOwnerOnly) {
  makeCurrent("VX11");
  bool sawStore = false;
  for (const auto& entry : fs::recursive_directory_iterator(home_.path() / "Database")) {
    if (!entry.is_regular_file()) continue;
    sawStore = true;
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u) << entry.path();
  }
  EXPECT_TRUE(sawStore);
}

TEST_F(SettingsRecordsTest, OneSettingsRowPerCaseHoldingTheLastDocument) {
  makeCurrent("VX12");
  auto first = settings_test::fullDocument();
  MODeviceSettings::saveDeviceSettings(settings_test::decodedDocument(first));
  const auto created = MODeviceSettings::fetchDeviceSettings()->createdAt();
  advance(60);
  first["settingMapping"]["operationalLimits"]["adminShockLimits"] = 2.5;
  MODeviceSettings::saveDeviceSettings(settings_test::decodedDocument(first));
  auto rows = MODeviceSettings::saveContext()->fetch(tessaryn::fetchRequest<MODeviceSettings>());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows.value().size(), 1u);
  const auto row = MODeviceSettings::fetchDeviceSettings();
  EXPECT_EQ(row->createdAt(), created);
  EXPECT_EQ(row->updatedAt() - created, 60.0);
  EXPECT_EQ(
      MODeviceSettings::getDeviceSettings()->settingMapping.operationalLimits.adminShockLimits,
      2.5f);

  // A document that no longer decodes reads as none and stays stored.
  row->setValue("settingObject", std::string("{\"displayPreference\":{}}"));
  EXPECT_FALSE(MODeviceSettings::getDeviceSettings());
  EXPECT_EQ(logged("Error while decoding device settings: Missing value at displayPreference.id"),
            1u);
  EXPECT_TRUE(MODeviceSettings::fetchDeviceSettings());

  MODeviceSettings::resetDeviceSettings();
  EXPECT_FALSE(MODeviceSettings::fetchDeviceSettings());
}

// A bad download is never stored: whatever it was, the stored document stays the last good one.
TEST_F(SettingsRecordsTest, ABadDocumentLeavesTheStoredOneUntouched) {
  makeCurrent("VX13");
  const auto good = settings_test::decodedDocument();
  MODeviceSettings::saveDeviceSettings(good);
  const std::string stored = MODeviceSettings::fetchDeviceSettings()->settingObject();
  for (const auto& change : std::vector<std::function<void(nlohmann::json&)>>{
           [](nlohmann::json& d) { d.erase("displayPreference"); },
           [](nlohmann::json& d) { d["displayPreference"]["detectCurrentTimezone"] = 1; },
           [](nlohmann::json& d) { d["settingMapping"]["id"] = 7.5; },
           [](nlohmann::json& d) {
             d["settingMapping"]["operationalLimits"]["speedUnit"]["unit"] = "Kilometerperhour";
           }}) {
    auto document = settings_test::fullDocument();
    change(document);
    const auto decoded = tessaryn::DeviceSettings::decode(document.dump());
    ASSERT_FALSE(decoded);
    if (decoded) MODeviceSettings::saveDeviceSettings(decoded.value());
    EXPECT_EQ(MODeviceSettings::fetchDeviceSettings()->settingObject(), stored);
  }
  EXPECT_EQ(MODeviceSettings::getDeviceSettings()->encode(), good.encode());
}

TEST_F(SettingsRecordsTest, HostDeviceRowIsKeyedByTheVendorIdentifier) {
  using tessaryn::platform::store::Value;
  EXPECT_FALSE(tessaryn::HostDeviceOperations::getActiveHostDevice());

  const std::string vendor = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  tessaryn::platform::Device::current().setIdentifierForVendor(vendor);
  const auto record = [&](const char* token) {
    return tessaryn::platform::store::Dictionary{{"apnsToken", Value(token)},
                                       {"serialNumber", Value(vendor)},
                                       {"imei", Value(vendor)},
                                       {"deviceModel", Value("Phone 15")},
                                       {"brandName", Value("Phone")},
                                       {"os_version", Value("17.2")},
                                       {"os_type", Value("IOS")},
                                       {"isActive", Value(true)},
                                       {"createdAt", Value(tessaryn::platform::now())},
                                       {"updatedAt", Value(tessaryn::platform::now())},
                                       {"isSynced", Value(false)}};
  };
  tessaryn::HostDeviceOperations::addNewHostDevice(record("t1"));
  tessaryn::HostDeviceOperations::addNewHostDevice(record("t2"));
  auto rows = tessaryn::HostDeviceOperations::managedObjectContext()->fetch(
      tessaryn::fetchRequest<tessaryn::MOHostDevice>());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(tessaryn::HostDeviceOperations::getAPNSToken(), "t2");
  const auto row = tessaryn::HostDeviceOperations::getActiveHostDevice();
  EXPECT_EQ(row->serialNumber(), vendor);
  EXPECT_TRUE(row->value("mdmDeviceId").isNil());
  tessaryn::platform::Device::current().reset();
}

TEST_F(SettingsRecordsTest, DailySyncRowsStartAtOneInstantPerCase) {
  const auto first = makeCurrent("VX14");
  const auto second = makeCurrent("VX15");
  auto context = tessaryn::MOVevezIrod::saveContext();
  const tessaryn::platform::Date start = tessaryn::platform::now();
  const auto a = tessaryn::MODailySync::insert(start, first, *context);
  const auto b = tessaryn::MODailySync::insert(start + 5, second, *context);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(tessaryn::TSDatabaseManager::saveManagedObjectContext(*context));
  for (const auto date : {a->barcode(), a->barometricPressure(), a->distanceTravelled(),
                          a->heatIndex(), a->workingEnvironment(), a->operationTime()}) {
    EXPECT_EQ(date, start);
  }
  EXPECT_TRUE(a->value("serialNumber").isNil());
  EXPECT_EQ(a->vevezIrod(), first);
  EXPECT_EQ(b->vevezIrod(), second);
  EXPECT_EQ(b->heatIndex(), start + 5);
}

}  // namespace
