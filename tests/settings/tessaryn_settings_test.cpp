// The settings hub: the document loaded from the store when empty and handed out as copies,
// the announced update, the refresh timer and its network and period rules, the credential
// and push-token caches and the two health checks.
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/lifecycle/built_in_owners.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database_fixture.h"
#include "support/full_filesystem.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/reachability.h"
#include "settings/settings_document.h"
#include "tessaryn/database/credential_records.h"
#include "tessaryn/database/host_device_records.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/sealed_text.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/webservice/credential_token_store.h"

namespace {

using nlohmann::json;
using tessaryn::platform::NetworkStatus;
using tessaryn::HealthCheckupStatus;
using tessaryn::TessarynSettings;
using tessaryn::TessarynSettingsAccess;

struct CountingDownload : tessaryn::DeviceSettingsOwner {
  std::atomic<int> calls{0};
  void getDeviceSettings(tessaryn::ErrorCompletion) override { ++calls; }
};

class SettingsHubTest : public database_test::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    TessarynSettingsAccess::resetForTesting();
    setNetwork(NetworkStatus::reachableViaWiFi);
  }
  void TearDown() override {
    TessarynSettingsAccess::resetForTesting();
    tessaryn::LifecycleServices::install(tessaryn::builtInOwners());
    DatabaseFixture::TearDown();
  }

  static TessarynSettings& hub() { return TessarynSettings::shared(); }

  // The watcher has a monitor only for a server address; the first use makes it.
  void setNetwork(NetworkStatus status) {
    tessaryn::TessarynReachability::setBaseUrlSource(
        [] { return std::optional<std::string>("https://org.example/"); });
    auto monitor = tessaryn::TessarynReachability::shared().reachability();
    ASSERT_TRUE(monitor);
    monitor->setStatusOverride(status);
  }

  // A saved case row, current and connected.
  void connectCase(const std::string& serialNumber) {
    auto row = runOnMain([&] {
      return tessaryn::MOVevezIrod::saveVevezIrod({serialNumber, "2.5.4", "M1"});
    });
    ASSERT_TRUE(row);
    TessarynSettingsAccess::setVevezIrodMO(row);
    connect(serialNumber);
  }

  static tessaryn::DeviceSettings document(const std::function<void(json&)>& change = {}) {
    json document = settings_test::fullDocument();
    if (change) change(document["settingMapping"]["mobileDataTransferSetting"]);
    return settings_test::decodedDocument(document);
  }
};

TEST_F(SettingsHubTest, NothingStoredGivesNothingAndAStoredDocumentIsLoadedOnNextRead) {
  EXPECT_FALSE(hub().mobileDataTransferSettings());
  EXPECT_FALSE(hub().operationalLimits());
  EXPECT_FALSE(hub().environmentalLimits());
  connectCase("VX1");
  EXPECT_FALSE(hub().operationalLimits());
  tessaryn::MODeviceSettings::saveDeviceSettings(document());
  EXPECT_EQ(hub().hasReceivedSettings().status, HealthCheckupStatus::failed);
  const auto limits = hub().operationalLimits();
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->adminShockLimits, 3.5f);
  EXPECT_EQ(
      hub().hasReceivedSettings(),
      (tessaryn::DiagnoseResult{"Settings available in database.",
                                "Settings available in database.", HealthCheckupStatus::success}));
  // Reset empties memory only; the stored document comes back on the next read.
  TessarynSettingsAccess::resetDeviceSettings();
  EXPECT_EQ(hub().hasReceivedSettings().result, "Settings are not available in database.");
  EXPECT_TRUE(hub().environmentalLimits());
}

TEST_F(SettingsHubTest, ReadersGetCopies) {
  TessarynSettingsAccess::updateDeviceSettings(document());
  auto copy = hub().operationalLimits();
  ASSERT_TRUE(copy);
  copy->adminShockLimits = 99.0f;
  copy->wsWeekdaysList.clear();
  EXPECT_EQ(hub().operationalLimits()->adminShockLimits, 3.5f);
  EXPECT_EQ(hub().operationalLimits()->wsWeekdaysList.size(), 2u);
}

TEST_F(SettingsHubTest, AnUpdateIsAnnouncedBeforeTheTimerIsArmed) {
  std::optional<float> seen;
  bool timerWhileAnnounced = true;
  bool objectIsDocument = false;
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  const auto token = center.addObserver(
      tessaryn::NotificationName::DeviceSettingsUpdated, [&](const tessaryn::platform::Notification& n) {
        seen = hub().operationalLimits()->tessarynShockLimits;
        timerWhileAnnounced = TessarynSettingsAccess::deviceSettingCheckTimer() != nullptr;
        objectIsDocument = std::any_cast<tessaryn::DeviceSettings>(&n.object) != nullptr;
      });
  TessarynSettingsAccess::updateDeviceSettings(document());
  center.removeObserver(token);
  EXPECT_EQ(seen, 15.0f);
  EXPECT_FALSE(timerWhileAnnounced);
  EXPECT_TRUE(objectIsDocument);
  EXPECT_TRUE(TessarynSettingsAccess::deviceSettingCheckTimer());
}

struct ArmingCase {
  const char* what;
  NetworkStatus network;
  std::function<void(json&)> change;
  std::optional<double> period;  // none: no timer
};

// The refresh timer after an update: its period, whether the network permits it, and no timer
// for an interval that is not a period (frequency of zero or below).
TEST_F(SettingsHubTest, RefreshTimerArmingTable) {
  const auto perHour = [](int frequency) {
    return [frequency](json& t) {
      t["settingCheckFrequency"] = frequency;
      t["settingCheckFrequencyUnit"] = "per hour";
    };
  };
  const std::vector<ArmingCase> cases = {
      {"hourly on Wi-Fi", NetworkStatus::reachableViaWiFi, perHour(1), 3600.0},
      {"twice an hour", NetworkStatus::reachableViaWiFi, perHour(2), 1800.0},
      {"no unit", NetworkStatus::reachableViaWiFi,
       [](json& t) {
         t["settingCheckFrequency"] = 1;
         t.erase("settingCheckFrequencyUnit");
       },
       86400.0},
      {"switched off still arms", NetworkStatus::reachableViaWiFi,
       [](json& t) {
         t["settingCheckEnabled"] = false;
         t["settingCheckFrequency"] = 4;
       },
       21600.0},
      {"cellular allowed", NetworkStatus::reachableViaWWAN, perHour(1), 3600.0},
      {"cellular not allowed", NetworkStatus::reachableViaWWAN,
       [](json& t) {
         t["settingCheckFrequency"] = 1;
         t["settingCheckCellularOrWiFi"] = false;
       },
       std::nullopt},
      {"no network", NetworkStatus::notReachable, perHour(1), std::nullopt},
      {"frequency zero", NetworkStatus::reachableViaWiFi, perHour(0), std::nullopt},
      {"negative frequency", NetworkStatus::reachableViaWiFi, perHour(-2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an armed timer, which the update must replace or remove.
    setNetwork(NetworkStatus::reachableViaWiFi);
    TessarynSettingsAccess::updateDeviceSettings(document(perHour(6)));
    const auto before = TessarynSettingsAccess::deviceSettingCheckTimer();
    ASSERT_TRUE(before);
    setNetwork(c.network);
    TessarynSettingsAccess::updateDeviceSettings(document(c.change));
    EXPECT_FALSE(before->isValid());
    const auto timer = TessarynSettingsAccess::deviceSettingCheckTimer();
    if (c.period) {
      ASSERT_TRUE(timer);
      EXPECT_TRUE(timer->isValid());
      EXPECT_TRUE(timer->repeats());
      EXPECT_EQ(timer->timeInterval(), *c.period);
    } else {
      EXPECT_FALSE(timer);
    }
  }
}

TEST_F(SettingsHubTest, EachTickStartsADownloadEvenAfterAReset) {
  auto download = std::make_shared<CountingDownload>();
  tessaryn::LifecycleServices::update(
      [&](tessaryn::LifecycleServices& s) { s.deviceSettings = download; });
  runOnMain([&] {
    TessarynSettingsAccess::updateDeviceSettings(document([](json& t) {
      t["settingCheckFrequency"] = 1;
      t["settingCheckFrequencyUnit"] = "per hour";
    }));
  });
  advance(3599);
  EXPECT_EQ(download->calls, 0);
  advance(1);
  EXPECT_EQ(download->calls, 1);
  TessarynSettingsAccess::resetDeviceSettings();
  advance(3600);
  EXPECT_EQ(download->calls, 2);

  tessaryn::LifecycleServices::update(
      [](tessaryn::LifecycleServices& s) { s.deviceSettings = nullptr; });
  advance(3600);
  EXPECT_EQ(logged("Settings refresh: DeviceSettingService is not available in this build"), 1u);
}

TEST_F(SettingsHubTest, CredentialRowAndPushTokenCaches) {
  EXPECT_FALSE(TessarynSettingsAccess::authToken());
  EXPECT_EQ(hub().hasAuthenticatedSuccessfully(),
            (tessaryn::DiagnoseResult{
                "AuthToken not available in database.",
                "Something went wrong that shouldn't happen. Please check if authentication API "
                "succeed.",
                HealthCheckupStatus::failed}));
  connectCase("VX2");
  const auto row = TessarynSettingsAccess::authToken();
  ASSERT_TRUE(row);
  EXPECT_EQ(TessarynSettingsAccess::authToken(), row);
  EXPECT_EQ(hub().hasAuthenticatedSuccessfully().status, HealthCheckupStatus::success);
  TessarynSettingsAccess::resetAuthToken();
  EXPECT_TRUE(TessarynSettingsAccess::authToken());

  EXPECT_FALSE(hub().apnsToken());
  TessarynSettingsAccess::updateAPNSToken("push-token-1");
  EXPECT_EQ(hub().apnsToken(), "push-token-1");
}

// The row that enrolment ("client-9", "key-9", "secret-9") and the first grant ("access-1",
// "refresh-1") wrote.
void expectEnrolledAndFirstGrant(const std::optional<tessaryn::AuthTokenRow>& row) {
  ASSERT_TRUE(row);
  EXPECT_EQ(row->clientId, "client-9");
  EXPECT_EQ(row->secretKey, "key-9");
  EXPECT_EQ(row->clientSecret, "secret-9");
  EXPECT_EQ(row->accessToken, "access-1");
  EXPECT_EQ(row->refreshToken, "refresh-1");
}

// The web services read and renew tokens through this store: it must see the row enrolment
// wrote and report a renewal as stored only when it was.
TEST_F(SettingsHubTest, TheRequestPathsTokenStoreIsTheCurrentCasesCredentialRow) {
  tessaryn::CredentialRowTokenStore store;
  EXPECT_FALSE(store.authToken());
  EXPECT_FALSE(store.updateAuthToken({"access-0", "bearer", "refresh-0", 3600, "all"}));

  connectCase("VX3");
  ASSERT_TRUE(tessaryn::MOAuthToken::saveAuthToken({"client-9", "key-9", "secret-9"}));
  ASSERT_TRUE(store.updateAuthToken({"access-1", "bearer", "refresh-1", 3600, "all"}));
  expectEnrolledAndFirstGrant(store.authToken());
}

// A pair granted while the store refuses writes (a full disk) is used from memory, not
// thrown away, and written once the store takes writes again.
TEST_F(SettingsHubTest, TokensTheStoreRefusesAreUsedFromMemoryAndStoredLater) {
  tessaryn::CredentialRowTokenStore store;
  connectCase("VX4");
  ASSERT_TRUE(tessaryn::MOAuthToken::saveAuthToken({"client-9", "key-9", "secret-9"}));
  ASSERT_TRUE(store.updateAuthToken({"access-1", "bearer", "refresh-1", 3600, "all"}));
  const auto storedAccess = [] {
    // What the file holds, read afresh.
    auto context = tessaryn::TSDatabaseManager::shared().memorySaveContext();
    auto request = tessaryn::fetchRequest<tessaryn::MOAuthToken>();
    auto rows = context->fetch(request);
    if (!rows || rows.value().empty()) return std::optional<std::string>();
    return std::dynamic_pointer_cast<tessaryn::MOAuthToken>(rows.value().front())->accessToken();
  };
  {
    test_support::FullFilesystem full;
    if (!full.active()) GTEST_SKIP() << "no file-size limit can be set here";
    EXPECT_TRUE(store.updateAuthToken({"access-2", "bearer", "refresh-2", 3600, "all"}));
    EXPECT_TRUE(store.holdsTokens());
    EXPECT_EQ(logged("they are used from memory until the store takes writes again"), 1u);
    auto row = store.authToken();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->accessToken, "access-2");
    EXPECT_EQ(row->refreshToken, "refresh-2");
    // Still full when the next try comes: still held, still used.
    advance(tessaryn::CredentialRowTokenStore::kStoreRetrySeconds);
    row = store.authToken();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->accessToken, "access-2");
    EXPECT_TRUE(store.holdsTokens());
  }
  EXPECT_EQ(storedAccess(), "access-1");
  // Room again: the next read after the retry interval writes the pair.
  advance(tessaryn::CredentialRowTokenStore::kStoreRetrySeconds);
  const auto row = store.authToken();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->accessToken, "access-2");
  EXPECT_FALSE(store.holdsTokens());
  EXPECT_EQ(storedAccess(), "access-2");
  EXPECT_EQ(logged("The tokens kept in memory are stored now."), 1u);
}

// A case enrolled while the store refuses writes: its new credential row is not saved, and the
// tokens granted after it are held. Both are used from memory, and both are written once the
// store takes writes again, the hub then reading the row saved.
TEST_F(SettingsHubTest, CredentialsOfARowTheStoreRefusedAreStoredWithTheHeldTokens) {
  tessaryn::CredentialRowTokenStore store;
  connectCase("VX5");
  const auto stored = [] {
    // What the file holds, read afresh.
    auto context = tessaryn::TSDatabaseManager::shared().memorySaveContext();
    auto rows = context->fetch(tessaryn::fetchRequest<tessaryn::MOAuthToken>());
    std::optional<tessaryn::AuthTokenRow> row;
    if (!rows || rows.value().empty()) return row;
    const auto saved = std::dynamic_pointer_cast<tessaryn::MOAuthToken>(rows.value().front());
    row = tessaryn::AuthTokenRow{saved->clientId(), saved->clientSecret(), saved->secretKey(),
                                 saved->accessToken(), saved->refreshToken()};
    return row;
  };
  // The keychain's sealing key was made before the disk filled, as by any earlier launch.
  ASSERT_TRUE(tessaryn::SealedText::seal("secret", "clientSecret"));
  {
    test_support::FullFilesystem full;
    if (!full.active()) GTEST_SKIP() << "no file-size limit can be set here";
    // As enrolment does: the row it wrote becomes the hub's.
    const auto row = tessaryn::MOAuthToken::saveAuthToken({"client-9", "key-9", "secret-9"});
    ASSERT_TRUE(row);
    TessarynSettingsAccess::updateAuthToken(row);
    EXPECT_TRUE(store.updateAuthToken({"access-1", "bearer", "refresh-1", 3600, "all"}));
    EXPECT_TRUE(store.holdsTokens());
    const auto used = store.authToken();
    ASSERT_TRUE(used);
    EXPECT_EQ(used->clientId, "client-9");
    EXPECT_EQ(used->accessToken, "access-1");
  }
  EXPECT_FALSE(stored() && stored()->clientId);
  advance(tessaryn::CredentialRowTokenStore::kStoreRetrySeconds);
  EXPECT_EQ(store.accessToken(), "access-1");
  EXPECT_FALSE(store.holdsTokens());
  expectEnrolledAndFirstGrant(stored());
  expectEnrolledAndFirstGrant(store.authToken());
  // Renewed later: the row the hub reads is the one the renewal writes.
  ASSERT_TRUE(store.updateAuthToken({"access-2", "bearer", "refresh-2", 3600, "all"}));
  EXPECT_EQ(store.accessToken(), "access-2");
  EXPECT_EQ(stored()->accessToken, "access-2");
}

TEST_F(SettingsHubTest, PushTokenIsLoadedFromTheActiveHostDevice) {
  tessaryn::platform::Device::current().setIdentifierForVendor("6A2F41A3-C54C-4B1E-9D3A-28B1D6A0C7E1");
  tessaryn::HostDeviceOperations::addNewHostDevice(
      {{"apnsToken", tessaryn::platform::store::Value("stored-token")},
       {"isActive", tessaryn::platform::store::Value(true)},
       {"brandName", tessaryn::platform::store::Value("Phone")},
       {"deviceModel", tessaryn::platform::store::Value("Phone 15")},
       {"imei", tessaryn::platform::store::Value("6A2F41A3-C54C-4B1E-9D3A-28B1D6A0C7E1")},
       {"os_type", tessaryn::platform::store::Value("IOS")},
       {"os_version", tessaryn::platform::store::Value("17.0")}});
  EXPECT_EQ(hub().apnsToken(), "stored-token");
  tessaryn::platform::Device::current().reset();
}

}  // namespace
