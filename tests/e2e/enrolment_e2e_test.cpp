// Enrolment and the calls that follow it against tessaryn-org-sim over loopback HTTPS, with the
// real store, keychain and credential row: a case not yet enrolled gets its code, an enrolled
// one its credentials, login, push token and device report; a refused login still sends those
// two; one enrolment run at a time; the MQTT identity checked before anything is kept; the
// settings stored and announced; shock events and scans uploaded once and marked synced; and
// the post-connect steps driven through all of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "support/watched_syncs.h"
#include "support/web_service_fixture.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/crr/crr_factory_setting.h"
#include "tessaryn/database/credential_records.h"
#include "tessaryn/database/host_device_records.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/lifecycle/logout_manager.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/lifecycle/push_notification_parser.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/location/safe_driver_manager.h"
#include "tessaryn/model/barcode.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/keychain/keychain.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/platform/user_defaults.h"
#include "tessaryn/screens/home_view_controller.h"
#include "tessaryn/screens/peripheral_cards.h"
#include "tessaryn/screens/registration_view_controller.h"
#include "tessaryn/screens/screen_services.h"
#include "tessaryn/screens/tessaryn_screens.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/credential_token_store.h"
#include "tessaryn/webservice/device_calls.h"
#include "tessaryn/webservice/device_setting_service.h"
#include "tessaryn/webservice/held_server_grants.h"
#include "tessaryn/webservice/mqtt_certificate_service.h"
#include "tessaryn/webservice/registration_service.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/upload_services.h"
#include "tools/org_sim/org_simulator.h"

namespace {

using namespace tessaryn;
using tessaryn::platform::NSError;

// A completion's outcome, waited for from the test thread.
template <class... Args>
struct CountedOutcome {
  std::mutex mutex;
  int calls = 0;
  std::tuple<Args...> values;

  auto completion() {
    return [this](Args... args) {
      std::lock_guard lock(mutex);
      ++calls;
      values = std::make_tuple(std::move(args)...);
    };
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
  template <std::size_t I>
  auto get() {
    std::lock_guard lock(mutex);
    return std::get<I>(values);
  }
};

using FlowOutcome = CountedOutcome<bool, std::optional<NSError>>;
using ErrorOutcome = CountedOutcome<std::optional<NSError>>;

class EnrolmentE2E : public test_support::WebServiceFixture {
 protected:
  void SetUp() override {
    WebServiceFixture::SetUp();
    // No push token or case row of an earlier test of the same process.
    TessarynSettingsAccess::resetForTesting();
    simulator_ = std::make_unique<org_sim::OrgSimulator>();
    simulator_->start();
    simulator_->ca().write(home() / "ca", false);
    WebServiceSettings::setServerUrl(simulator_->baseUrl());
    WebServiceSettings::setCaFile((home() / "ca" / "ca.pem").string());
    // The credential row itself, as the SDK installs it.
    setAuthTokenStore(std::make_shared<CredentialRowTokenStore>());
    TessarynFileManager::setAppGroupIdentifierSource([] { return std::string(kGroup); });
    // The folders (the certificate's among them) under this test's home, not an earlier one's.
    TessarynFileManager::resetForTesting();
    auto container = std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", TSDatabaseManager::shared().managedObjectModel(), home() / "Database");
    TSDatabaseManager::shared().setPersistentContainer(container);
    auto row = runOnMain(
        [] { return MOVevezIrod::saveVevezIrod({kSerial, "2.5.4", "VX-1", true, false}); });
    ASSERT_TRUE(row);
    TessarynSettingsAccess::setVevezIrodMO(row);
    tessaryn::platform::Device::current().setIdentifierForVendor("0f1e2d3c-aaaa-bbbb-cccc-000000000001");
    // The connected case's details, which the device report reads.
    auto details = std::make_shared<VevezIrodDetails>("80%", "2.5.4", kSerial, "VX-1", true, false,
                                                      "MB-1", 1001, 4);
    setConnectedVevezIrodSource([details] { return details; });
    auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
    for (auto name : {NotificationName::PresentRegistrationView,
                      NotificationName::RegistrationStatusChanged,
                      NotificationName::RegistrationFailed,
                      NotificationName::DeviceSettingsUpdated}) {
      tokens_.push_back(center.addObserver(name, [this, name](const tessaryn::platform::Notification& n) {
        std::lock_guard lock(mutex_);
        posted_.emplace_back(std::string(name), n.object);
      }));
    }
  }

  void TearDown() override {
    for (auto token : tokens_) tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(token);
    simulator_->releaseHeld();
    HttpClient::shared().cancelAllAndWait();
    simulator_->stop();
    drainMain();
    // A settings update sends the shock-alert conditions to the connected case, which has no
    // session here. They end now, on this test's clock, so none waits in the process-wide
    // request queue ahead of a later suite's case.
    TessarynTaskQueue::shared()->cancelAllOperations();
    advance(60);  // the one being written times out
    EXPECT_TRUE(waitUntil([] { return TessarynTaskQueue::shared()->waitingCallers().empty(); }));
    drainMain();
    TessarynSettingsAccess::resetForTesting();
    TessarynFileManager::setAppGroupIdentifierSource(nullptr);
    TessarynFileManager::resetForTesting();
    setConnectedVevezIrodSource({});
    tessaryn::platform::Device::current().reset();
    WebServiceFixture::TearDown();
  }

  org_sim::OrgSimulator& sim() { return *simulator_; }

  std::vector<std::pair<std::string, std::any>> posted(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::any>> out;
    for (const auto& entry : posted_) {
      if (entry.first == name) out.push_back(entry);
    }
    return out;
  }

  bool runFlow(FlowOutcome& outcome) {
    runOnMain([&] { RegistrationService().startRegistrationFlow(outcome.completion()); });
    return waitUntil([&] { return outcome.count() >= 1; });
  }

  // Enrolled on the server, with credentials stored and a token pair from the password grant.
  void enrolAndLogIn() {
    sim().enrol(kSerial, "client-7", "client secret/7&x=1", "case-secret-7");
    TessarynSettingsAccess::updateAPNSToken("push-token-1");
    FlowOutcome flow;
    ASSERT_TRUE(runFlow(flow));
    ASSERT_TRUE(flow.get<0>());
    ASSERT_FALSE(flow.get<1>()) << *flow.get<1>();
    ASSERT_TRUE(waitUntil([&] { return sim().requestsFor("rest/device/update").size() == 1; }));
    // The push token goes alongside the report; a test that clears the log after this must not
    // see it arrive late.
    ASSERT_TRUE(waitUntil([&] {
      return sim().requestsFor("rest/hostDevice/updateFCMId/push-token-1").size() == 1;
    }));
  }

  std::size_t count(const std::string& path) { return sim().requestsFor(path).size(); }

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::any>> posted_;
  std::vector<tessaryn::platform::NotificationCenter::Token> tokens_;
  std::unique_ptr<org_sim::OrgSimulator> simulator_;
};

// Every run without a push token fails saying so, the log says it once, and once more after a
// token came and went.
TEST_F(EnrolmentE2E, NothingLeavesBeforeThePushTokenIsKnownAndTheFailureSaysWhy) {
  const auto noTokenLines = [&] { return log().linesWith("No push token has been given").size(); };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    FlowOutcome flow;
    ASSERT_TRUE(runFlow(flow));
    EXPECT_FALSE(flow.get<0>());
    ASSERT_TRUE(flow.get<1>());
    EXPECT_EQ(flow.get<1>()->code, 420);
    EXPECT_EQ(flow.get<1>()->domain, "com.tessaryn.error");
    EXPECT_NE(flow.get<1>()->localizedDescription.find("No push token has been given"),
              std::string::npos);
  }
  EXPECT_EQ(noTokenLines(), 1u);
  EXPECT_TRUE(sim().requests().empty());

  // A token given: the flow goes to the server. Taken away again, the log says it anew.
  TessarynSettingsAccess::updateAPNSToken("push-token-1");
  FlowOutcome withToken;
  ASSERT_TRUE(runFlow(withToken));
  EXPECT_FALSE(sim().requests().empty());
  TessarynSettingsAccess::resetForTesting();
  TessarynSettingsAccess::setVevezIrodMO(runOnMain(
      [] { return MOVevezIrod::saveVevezIrod({kSerial, "2.5.4", "VX-1", true, false}); }));
  FlowOutcome again;
  ASSERT_TRUE(runFlow(again));
  ASSERT_TRUE(again.get<1>());
  EXPECT_NE(again.get<1>()->localizedDescription.find("No push token has been given"),
            std::string::npos);
  EXPECT_EQ(noTokenLines(), 2u);
}

// A call the framework holds back while the server is in trouble ends with a code of its own,
// so that a host tells it by its code from the 420 of a missing push token, which asks the host
// to act: the enrolment, which waits while any endpoint is in trouble, is not sent.
TEST_F(EnrolmentE2E, AHeldBackCallIsToldFromAMissingPushTokenByItsCode) {
  FlowOutcome noToken;
  ASSERT_TRUE(runFlow(noToken));
  ASSERT_TRUE(noToken.get<1>());

  TessarynSettingsAccess::updateAPNSToken("push-token-1");
  RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
  sim().startOutage();
  FlowOutcome troubled;
  ASSERT_TRUE(runFlow(troubled));
  ASSERT_TRUE(troubled.get<1>());
  ASSERT_TRUE(RetryPolicy::shared().serverInTrouble());
  const auto sent = sim().requestCount();

  FlowOutcome heldFlow;
  ASSERT_TRUE(runFlow(heldFlow));
  const auto& held = heldFlow.get<1>();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->domain, noToken.get<1>()->domain);
  EXPECT_EQ(held->code, errorCode(ServerCallErrorCode::notSent));
  EXPECT_NE(held->code, noToken.get<1>()->code);
  EXPECT_TRUE(held->localizedDescription.starts_with("Not sent: the server is in trouble"))
      << held->localizedDescription;
  EXPECT_EQ(noToken.get<1>()->code, 420);
  EXPECT_EQ(sim().requestCount(), sent);
}

// Without the current case row nothing is sent, and the failure says so instead of passing
// for the server's "Bad request": before the flow starts, and when the row goes while the key
// exchange is out (the case set up anew meanwhile).
TEST_F(EnrolmentE2E, WithoutACaseRowNothingIsSentAndTheErrorIsNoServerAnswer) {
  TessarynSettingsAccess::updateAPNSToken("push-token-1");
  const auto expected = noCurrentCaseError();
  {
    TessarynSettingsAccess::setVevezIrodMO(nullptr);
    FlowOutcome flow;
    ASSERT_TRUE(runFlow(flow));
    EXPECT_FALSE(flow.get<0>());
    ASSERT_TRUE(flow.get<1>());
    EXPECT_EQ(*flow.get<1>(), expected);
    ErrorOutcome exchange;
    runOnMain([&] { RSAKeyExchangeService().performKeyExchange(exchange.completion()); });
    ASSERT_TRUE(waitUntil([&] { return exchange.count() == 1; }));
    ASSERT_TRUE(exchange.get<0>());
    EXPECT_EQ(*exchange.get<0>(), expected);
    EXPECT_TRUE(sim().requests().empty());
  }
  {
    auto row = runOnMain([] { return MOVevezIrod::saveVevezIrod({kSerial, "2.5.4", "VX-1", true, false}); });
    TessarynSettingsAccess::setVevezIrodMO(row);
    sim().injectFault("rest/handShake/init", org_sim::Fault{std::nullopt, std::nullopt, {}, true, 1});
    FlowOutcome flow;
    runOnMain([&] { RegistrationService().startRegistrationFlow(flow.completion()); });
    ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == 1; }));
    TessarynSettingsAccess::setVevezIrodMO(nullptr);
    sim().releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return flow.count() == 1; }));
    EXPECT_FALSE(flow.get<0>());
    ASSERT_TRUE(flow.get<1>());
    EXPECT_EQ(*flow.get<1>(), expected);
    EXPECT_NE(flow.get<1>()->code, 400);
    EXPECT_EQ(count("rest/register/checkIfRegistered"), 0u);
  }
}

TEST_F(EnrolmentE2E, ACaseNotYetEnrolledGetsItsCodeAndCountdown) {
  TessarynSettingsAccess::updateAPNSToken("push-token-1");
  FlowOutcome flow;
  ASSERT_TRUE(runFlow(flow));
  EXPECT_FALSE(flow.get<0>());
  EXPECT_FALSE(flow.get<1>());
  EXPECT_EQ(sim().enrolmentState(kSerial), org_sim::EnrolmentState::waiting);

  const auto shown = posted(NotificationName::PresentRegistrationView);
  ASSERT_EQ(shown.size(), 1u);
  const auto* object = std::any_cast<nlohmann::json>(&shown[0].second);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["RegKey"], *sim().registrationCode(kSerial));
  EXPECT_TRUE((*object)["validTill"].is_number_integer());
  EXPECT_FALSE(VevezIrodOperations::isVevezIrodRegistered());

  // The check carried the case and this phone, the push token included.
  const auto check = sim().requestsFor("rest/register/checkIfRegistered");
  ASSERT_EQ(check.size(), 1u);
  const auto body = nlohmann::json::parse(check[0].body);
  EXPECT_EQ(body["baseCase"], (nlohmann::json{{"serialNumber", kSerial}}));
  EXPECT_EQ(body["hostDevice"]["fcmRegId"], "push-token-1");
  EXPECT_EQ(body["hostDevice"]["serialNumber"], "0F1E2D3C-AAAA-BBBB-CCCC-000000000001");
  EXPECT_EQ(body["hostDevice"]["imei"], body["hostDevice"]["serialNumber"]);
  EXPECT_EQ(body["hostDevice"].size(), 8u);
  EXPECT_EQ(count("oauth/token"), 0u);
}

TEST_F(EnrolmentE2E, AnEnrolledCaseStoresItsCredentialsLogsInAndSendsTokenAndReport) {
  tessaryn::platform::Device::current().setBatteryMonitoringEnabled(true);
  tessaryn::platform::Device::current().setBatteryLevel(0.5F);
  auto details = std::make_shared<VevezIrodDetails>("80%", "2.5.4", kSerial, "VX-1", true, false,
                                                    "MB-1", 1001, 4);
  setConnectedVevezIrodSource([details] { return details; });
  enrolAndLogIn();

  const auto row = TessarynSettingsAccess::authToken();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->clientId(), "client-7");
  EXPECT_EQ(row->clientSecret(), "client secret/7&x=1");
  EXPECT_TRUE(row->accessToken());
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
  EXPECT_EQ(posted(NotificationName::RegistrationStatusChanged).size(), 1u);
  EXPECT_EQ(sim().grantsIssued("password"), 1);

  ASSERT_TRUE(waitUntil([&] { return count("rest/hostDevice/updateFCMId/push-token-1") == 1; }));
  const auto report = nlohmann::json::parse(sim().requestsFor("rest/device/update")[0].body);
  EXPECT_EQ(report["baseCase"]["serialNumber"], kSerial);
  EXPECT_EQ(report["hostDevice"]["fcmRegId"], "push-token-1");
  EXPECT_DOUBLE_EQ(report["hostDevice"]["batteryStatus"].get<double>(), 50.0);
  setConnectedVevezIrodSource({});
}

// The host gives the vendor identifier in lower case (see SetUp): the enrolment, the device
// report and the host-device row all name the phone by the same text, or the server would
// count two phones.
TEST_F(EnrolmentE2E, ThePhoneIsNamedAlikeInEveryCall) {
  const std::string phone = "0F1E2D3C-AAAA-BBBB-CCCC-000000000001";
  enrolAndLogIn();
  const auto check =
      nlohmann::json::parse(sim().requestsFor("rest/register/checkIfRegistered").at(0).body);
  const auto report = nlohmann::json::parse(sim().requestsFor("rest/device/update").at(0).body);
  for (const auto* body : {&check, &report}) {
    EXPECT_EQ((*body)["hostDevice"]["serialNumber"], phone);
    EXPECT_EQ((*body)["hostDevice"]["imei"], phone);
  }
  // Without a post-connect queue the new token restarts nothing that could outlive the test.
  PostConnectManager::shared().resetForTesting();
  runOnMain([] { SetAPNSTokenService::setAPNSToken("push-token-2"); });
  const auto row = runOnMain([] { return HostDeviceOperations::getActiveHostDevice(); });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->serialNumber(), phone);
  EXPECT_EQ(row->value("imei").stringValue(), phone);
}

TEST_F(EnrolmentE2E, ARefusedLoginStillSendsTokenAndReportAndReportsTheLoginError) {
  auto details = std::make_shared<VevezIrodDetails>("80%", "2.5.4", kSerial, "VX-1", true, false,
                                                    "MB-1", 1001, 4);
  setConnectedVevezIrodSource([details] { return details; });
  enrolAndLogIn();  // an earlier login left a token pair
  sim().refuseGrants("password", -1);
  FlowOutcome flow;
  ASSERT_TRUE(runFlow(flow));
  EXPECT_TRUE(flow.get<0>());
  ASSERT_TRUE(flow.get<1>());
  EXPECT_EQ(flow.get<1>()->domain, "tessaryn");
  EXPECT_EQ(flow.get<1>()->code, 418);
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
  ASSERT_TRUE(waitUntil([&] {
    return count("rest/device/update") == 2 &&
           count("rest/hostDevice/updateFCMId/push-token-1") == 2;
  }));
  setConnectedVevezIrodSource({});
}

TEST_F(EnrolmentE2E, OneEnrolmentRunAtATimeAndLaterCallersShareItsOutcome) {
  TessarynSettingsAccess::updateAPNSToken("push-token-1");
  sim().injectFault("rest/handShake/init", org_sim::Fault{std::nullopt, std::nullopt, {}, true, 1});
  FlowOutcome first, second;
  runOnMain([&] {
    RegistrationService().startRegistrationFlow(first.completion());
    RegistrationService().startRegistrationFlow(second.completion());
  });
  ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == 1; }));
  sim().releaseHeld();
  ASSERT_TRUE(waitUntil([&] { return first.count() == 1 && second.count() == 1; }));
  EXPECT_EQ(count("rest/handShake/init"), 1u);
  EXPECT_EQ(count("rest/register/checkIfRegistered"), 1u);
  EXPECT_EQ(first.get<0>(), second.get<0>());
  EXPECT_EQ(posted(NotificationName::PresentRegistrationView).size(), 1u);
}

TEST_F(EnrolmentE2E, TheMqttIdentityIsCheckedBeforeAnythingIsKept) {
  enrolAndLogIn();
  auto fetch = [&] {
    auto outcome = std::make_shared<ErrorOutcome>();
    runOnMain([&] { GetSLLCertificateService::getSSLCerificate(outcome->completion()); });
    EXPECT_TRUE(waitUntil([&] { return outcome->count() == 1; }));
    return outcome->get<0>();
  };
  const auto good = sim().mqttMaterial();
  ASSERT_FALSE(fetch());
  const auto path = KeychainWrapper::getValue(KeychainWrapper::Keys::mqttCerP12);
  ASSERT_TRUE(path);
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::password), good.password);
  EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::mqttUrl), "ssl://127.0.0.1");
  EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::portNo), "8883");
  auto read = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(*path), good.pkcs12);
  EXPECT_FALSE(GetSLLCertificateService::checkPkcs12(read(*path), good.password));

  // Each broken reply is refused with 418 and leaves file and keychain as they were.
  const auto other = org_sim::makeClientPkcs12(sim().ca(), "other", "pass-2");
  const std::vector<std::pair<const char*, org_sim::MqttMaterial>> broken = {
      {"wrong pass phrase", {other, "not-the-pass", "ssl://127.0.0.1:8883"}},
      {"not PKCS#12", {std::vector<std::uint8_t>(300, 0x42), "pass-2", "ssl://127.0.0.1:8883"}},
      {"no port", {other, "pass-2", "127.0.0.1:8883"}},
      {"plain scheme", {other, "pass-2", "tcp://127.0.0.1:1883"}},
      {"port out of range", {other, "pass-2", "ssl://127.0.0.1:70000"}},
      {"four parts", {other, "pass-2", "ssl://a:b:8883"}},
  };
  for (const auto& [name, material] : broken) {
    SCOPED_TRACE(name);
    sim().setMqttMaterial(material);
    const auto error = fetch();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 418);
    EXPECT_EQ(read(*path), good.pkcs12);
    EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::password), good.password);
    EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::portNo), "8883");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(*path).parent_path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left behind

  // A file protected with RC2 and 3DES, as older tools make them, opens; it replaces the old
  // one at the same path.
  const auto legacy = org_sim::makeClientPkcs12(sim().ca(), "legacy", "pass-3", true);
  sim().setMqttMaterial({legacy, "pass-3", "mqtts://broker.example:8884"});
  ASSERT_FALSE(fetch());
  EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::mqttCerP12), path);
  EXPECT_EQ(read(*path), legacy);
  EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::mqttUrl), "mqtts://broker.example");
}

TEST_F(EnrolmentE2E, SettingsAreStoredForTheCaseThenAnnounced) {
  enrolAndLogIn();
  sim().setDeviceSettings(org_sim::defaultDeviceSettings());
  ErrorOutcome fetched;
  DeviceSettingService::getDeviceSettings(fetched.completion());
  ASSERT_TRUE(waitUntil([&] { return fetched.count() == 1; }));
  EXPECT_FALSE(fetched.get<0>());
  EXPECT_EQ(posted(NotificationName::DeviceSettingsUpdated).size(), 1u);
  EXPECT_TRUE(MODeviceSettings::getDeviceSettings());
  EXPECT_TRUE(TessarynSettings::shared().mobileDataTransferSettings());

  // A reply that is no document changes nothing and is not announced.
  for (auto [reply, code] : {std::pair{nlohmann::json::array(), 418},
                             std::pair{nlohmann::json{{"displayPreference", 1}}, 418}}) {
    sim().setDeviceSettings(reply);
    ErrorOutcome refused;
    DeviceSettingService::getDeviceSettings(refused.completion());
    ASSERT_TRUE(waitUntil([&] { return refused.count() == 1; }));
    ASSERT_TRUE(refused.get<0>());
    EXPECT_EQ(refused.get<0>()->code, code);
  }
  EXPECT_EQ(posted(NotificationName::DeviceSettingsUpdated).size(), 1u);
  EXPECT_EQ(log().linesWith("Device settings API Error : ").size(), 1u);
  EXPECT_TRUE(MODeviceSettings::getDeviceSettings());
}

// The home screen with the framework's own services: the safe-driver card follows the safe
// driver's settings, which the server's settings bring.
TEST_F(EnrolmentE2E, TheServersSettingsSwitchTheHomeScreensSafeDriverCardOn) {
  namespace ui = tessaryn::platform::ui;
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  // The safe driver lives as long as the process: it starts from no settings, and is left so.
  center.post(NotificationName::DeviceSettingsUpdated);
  enrolAndLogIn();
  ASSERT_TRUE(KeychainWrapper::setBool(true, KeychainWrapper::Keys::safeDriverEnabled));
  tessaryn::platform::UserDefaults::standard()->set(HomeViewController::kShowSafeDriverKey, true);
  ScreenServices::setCurrent({});
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<HomeViewController> home;
  runOnMain([&] {
    registerTessarynScenes();
    window = std::make_shared<ui::Window>();
    home = std::dynamic_pointer_cast<HomeViewController>(
        ui::Storyboard::named("Tessaryn")->instantiateViewController("ViewController"));
    window->setRootViewController(home);
    window->makeKeyAndVisible();
  });
  drainMain();
  const auto safeDriverCard = [&]() -> std::optional<PowerCondition> {
    return runOnMain([&]() -> std::optional<PowerCondition> {
      const auto& cards = home->peripherals();
      if (cards.empty() || cards.back()->sensor != SensorPeripheralMapper::safeDriver) {
        return std::nullopt;
      }
      return cards.back()->powerState;
    });
  };
  EXPECT_EQ(safeDriverCard(), PowerCondition::off) << "no settings yet";

  sim().setDeviceSettings(org_sim::defaultDeviceSettings());
  ErrorOutcome fetched;
  DeviceSettingService::getDeviceSettings(fetched.completion());
  ASSERT_TRUE(waitUntil([&] { return fetched.count() == 1; }));
  ASSERT_FALSE(fetched.get<0>());
  EXPECT_TRUE(waitUntil([&] { return safeDriverCard() == PowerCondition::on; }));
  const auto settings = SafeDriverManager::shared().safeDriverSettings();
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->isSafeDriverEnabled());
  EXPECT_TRUE(log().linesWith("SafeDriverManager is not available").empty());

  runOnMain([&] {
    home.reset();
    window.reset();
  });
  tessaryn::platform::UserDefaults::standard()->set(HomeViewController::kShowSafeDriverKey, false);
  TessarynSettingsAccess::setVevezIrodMO(nullptr);
  TessarynSettingsAccess::resetDeviceSettings();
  center.post(NotificationName::DeviceSettingsUpdated);
  drainMain();
}

bool isSynced(const std::shared_ptr<tessaryn::platform::store::ManagedObject>& row) {
  auto context = TSDatabaseManager::shared().memorySaveContext();
  auto fresh = context->existingObject(row->objectID());
  return fresh && fresh.value() && fresh.value()->value("isSynced").boolValue().value_or(false);
}

TEST_F(EnrolmentE2E, ShockEventsAndScansAreUploadedOnceAndMarkedSynced) {
  enrolAndLogIn();
  ShockEvent event("id", "fall", 1600, 0.2f, {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}},
                   tessaryn::platform::now(), ShockEvent::ShockType::tessarynDefined);
  auto shock = PrimaryCoreDataSynchroniser::shared().saveShockEvent(event);
  ASSERT_TRUE(shock);
  auto scan = MOBarcode::storeBarcode(Barcode("4006381333931", 0, 0, tessaryn::platform::now(),
                                              ECBarCodeType::code128, ScanMode::standard));
  ASSERT_TRUE(scan);

  CountedOutcome<RowUploadOutcome> shockDone, secondShock, scanDone;
  AddShockEventService::submitShockEventData(shock, shockDone.completion());
  AddShockEventService::submitShockEventData(shock, secondShock.completion());  // in flight
  AddBarcodeService::submitBarcodeData(scan, scanDone.completion());
  ASSERT_TRUE(waitUntil(
      [&] { return shockDone.count() == 1 && secondShock.count() == 1 && scanDone.count() == 1; }));
  EXPECT_EQ(shockDone.get<0>(), RowUploadOutcome::synced);
  EXPECT_EQ(secondShock.get<0>(), RowUploadOutcome::alreadyUnderWay);
  EXPECT_EQ(scanDone.get<0>(), RowUploadOutcome::synced);
  EXPECT_TRUE(isSynced(shock));
  EXPECT_TRUE(isSynced(scan));
  EXPECT_EQ(count("rest/shockEvent/add"), 0u);

  const auto shocks = sim().requestsFor("rest/tessarynAdminShockEvent/add");
  ASSERT_EQ(shocks.size(), 1u);
  const auto shockBody = nlohmann::json::parse(shocks[0].body);
  ASSERT_EQ(shockBody.size(), 1u);
  EXPECT_TRUE(shockBody[0]["time"].is_string());
  EXPECT_EQ(shockBody[0]["acceleration_vector"].size(), 2u);
  EXPECT_EQ(shockBody[0]["acceleration_vector"][1]["x"], 6.0);
  const auto scans = sim().requestsFor("rest/barcodeTransation/add");
  ASSERT_EQ(scans.size(), 1u);
  const auto scanBody = nlohmann::json::parse(scans[0].body);
  EXPECT_TRUE(scanBody[0]["time"].is_number_integer());
  EXPECT_EQ(scanBody[0]["barcodeString"], "4006381333931");

  // A refused upload leaves the row unsynced for the offline flush; so does a server in
  // trouble, which refuses no row.
  auto another = MOBarcode::storeBarcode(Barcode("X-2", 0, 0));
  for (const auto& [status, outcome] : {std::pair{422, RowUploadOutcome::refused},
                                        std::pair{500, RowUploadOutcome::failed}}) {
    sim().injectFault("rest/barcodeTransation/add", org_sim::Fault{status});
    CountedOutcome<RowUploadOutcome> refused;
    AddBarcodeService::submitBarcodeData(another, refused.completion());
    ASSERT_TRUE(waitUntil([&] { return refused.count() == 1; }));
    EXPECT_EQ(refused.get<0>(), outcome) << status;
    EXPECT_FALSE(isSynced(another));
  }
}

// An upload opens the access token alone, and the keychain file is read for the key that
// opens it once while the file stays as it was; another app's change to it is read once.
TEST_F(EnrolmentE2E, AnUploadReadsTheKeychainOnlyWhenItsFileChanged) {
  enrolAndLogIn();
  const auto upload = [this](const std::string& text) {
    auto scan = MOBarcode::storeBarcode(Barcode(text, 0, 0, tessaryn::platform::now(),
                                                ECBarCodeType::code128, ScanMode::standard));
    ASSERT_TRUE(scan);
    CountedOutcome<RowUploadOutcome> done;
    AddBarcodeService::submitBarcodeData(scan, done.completion());
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    EXPECT_EQ(done.get<0>(), RowUploadOutcome::synced);
  };
  using tessaryn::platform::Keychain;
  upload("FIRST");
  const auto unchanged = Keychain::fileOpenings();
  for (int i = 0; i < 5; ++i) upload("SCAN-" + std::to_string(i));
  EXPECT_EQ(Keychain::fileOpenings() - unchanged, 0u);

  // Another app of the group writes an item of its own: its keychain, on the same files.
  const auto root = tessaryn::platform::homeDirectory();
  ASSERT_TRUE(root);
  Keychain otherApp(Keychain::standard()->folder(), *root / "KeychainKey" / "installation.key");
  const std::vector<std::uint8_t> data{1, 2, 3};
  ASSERT_EQ(otherApp.add({"OtherApp", "item", std::nullopt}, data), tessaryn::platform::errSecSuccess);
  const auto changed = Keychain::fileOpenings();
  upload("AFTER-CHANGE");
  EXPECT_EQ(Keychain::fileOpenings() - changed, 1u);
  EXPECT_EQ(count("rest/barcodeTransation/add"), 7u);
}

TEST_F(EnrolmentE2E, SmallCallsEncodeOutsideValuesAndSkipAnUnknownPhoneLevel) {
  enrolAndLogIn();
  sim().clearRequests();
  TessarynSettingsAccess::updateAPNSToken("tok/en?x=1");
  SetAPNSTokenService::updateAPNSToken();
  UpdateBatteryStatusService::updateBaseCaseBattery(57);
  UpdateBatteryStatusService::updateHostDeviceBattery(-100);  // the platform's unknown level
  UpdateBatteryStatusService::updateHostDeviceBattery(83);
  ErrorOutcome located, types;
  LocationUpdateWebService::updateLocation(52.52, 13.405, located.completion());
  GetIssueTypeService::getIssueType(types.completion());
  ASSERT_TRUE(waitUntil([&] { return located.count() == 1 && types.count() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return sim().requests().size() == 5; }));
  EXPECT_EQ(count("rest/hostDevice/updateFCMId/tok/en?x=1"), 1u);  // decoded by the server
  EXPECT_EQ(count("rest/baseCase/updateBatteryStatus/57"), 1u);
  EXPECT_EQ(count("rest/hostDevice/updateBatteryStatus/83"), 1u);
  EXPECT_EQ(count("rest/hostDevice/updateBatteryStatus/-100"), 0u);
  const auto location = nlohmann::json::parse(sim().requestsFor("rest/device/updateDeviceLocation")[0].body);
  EXPECT_EQ(location, (nlohmann::json{{"latitude", 52.52}, {"longitude", 13.405}}));

  ErrorOutcome nowhere;
  LocationUpdateWebService::updateLocation(std::nan(""), 1.0, nowhere.completion());
  ASSERT_TRUE(waitUntil([&] { return nowhere.count() == 1; }));
  drainMain();
  ASSERT_EQ(nowhere.count(), 1);
  EXPECT_EQ(nowhere.get<0>()->code, 400);
}

// The owners a session needs before the web steps: a stand-in that finishes each at once.
struct CaseStepsDone final : CaseDetailsOwner, SensorDetailsOwner, SensorNotificationsOwner,
                             PowerManagementOwner {
  void getVevezIrodDetails() override {
    PostConnectManager::shared().markAsFinish(PostConnectStep::vevezIrodDetails);
  }
  void getVevezIrodSensorDetails() override {
    PostConnectManager::shared().markAsFinish(PostConnectStep::vevezIrodSensorDetails);
  }
  void startSensorNotifications() override {
    PostConnectManager::shared().markAsFinish(PostConnectStep::turnOnSensorNotifications);
  }
  void applyDefaultAlgorithm() override {}
  void invalidateBatteryTimer() override {}
};

class PostConnectE2E : public EnrolmentE2E {
 protected:
  void SetUp() override {
    EnrolmentE2E::SetUp();
    PostConnectManager::shared().resetForTesting();
    PushNotificationParser::shared().resetForTesting();
    auto services = builtInOwners();
    auto done = std::make_shared<CaseStepsDone>();
    services.caseDetails = done;
    services.sensorDetails = done;
    services.sensorNotifications = done;
    services.powerManagement = done;
    LifecycleServices::install(std::move(services));
    setCoreAppSource([] { return std::optional<bool>(true); });
    details_ = std::make_shared<VevezIrodDetails>("80%", "2.5.4", kSerial, "VX-1", true, false,
                                                  "MB-1", 1001, 4);
    setConnectedVevezIrodSource([d = details_] { return d; });
    sim().setDeviceSettings(org_sim::defaultDeviceSettings());
    TessarynSettingsAccess::updateAPNSToken("push-token-1");
  }
  void TearDown() override {
    drainMain();
    // The offline step started the records' publisher, whose connection attempt ran on a
    // thread of its own; the session's teardown would stop it, so the test does too.
    CRRFactorySetting::shared().stopCRRObservers();
    setConnectedVevezIrodSource({});
    setCoreAppSource(nullptr);
    PostConnectManager::shared().resetForTesting();
    PushNotificationParser::shared().resetForTesting();
    LifecycleServices::install(builtInOwners());
    EnrolmentE2E::TearDown();
  }

  bool runSession() {
    runOnMain([] {
      PostConnectManager::shared().startPostConnectQueue();
      PostConnectManager::shared().processQueue();
    });
    return waitUntil([] { return PostConnectManager::shared().isPostConnectionQueueFinished(); }) &&
           waitUntil([&] { return !log().linesWith("Finish with queue.").empty(); });
  }

  // Every request sent so far has had its answer (or its time-out) handled, and what that set
  // off has been sent and handled too.
  void answered() {
    const auto count = [this](const char* text) { return log().linesWith(text).size(); };
    for (int round = 0; round < 20; ++round) {
      ASSERT_TRUE(waitUntil([&] { return count("Response for url: ") >= count("Request Url: "); }));
      const auto sent = count("Request Url: ");
      drainMain();
      if (count("Request Url: ") == sent) return;
    }
  }

  // The link to the case drops and opens again, with nothing changed.
  bool dropAndReopen() {
    const auto row = TessarynSettingsAccess::vevezIrodMO();
    runOnMain([&] {
      TessarynSettingsAccess::setVevezIrodMO(nullptr);
      LogoutManager::caseDisconnected();
      TessarynSettingsAccess::setVevezIrodMO(row);
    });
    return runSession();
  }

  // A scan of the connected case, stored and handed to the live upload as the case's scan is.
  void scan(BarcodeUploadService& live, const std::string& text, double time) {
    std::shared_ptr<MOBarcode> row;
    auto context = TSDatabaseManager::shared().memorySaveContext();
    context->performAndWait([&] {
      row = MOBarcode::insert(
          Barcode(text, 0, 0, tessaryn::platform::Date{time}, ECBarCodeType::code128,
                  ScanMode::standard),
          getObject<MOVevezIrod>(*TessarynSettingsAccess::vevezIrodMO(), *context), *context);
      EXPECT_FALSE(TSDatabaseManager::saveManagedObjectContext(*context));
    });
    ASSERT_TRUE(row);
    live.submitBarcodeData(row);
  }

  // An enrolled case, logged in, whose tokens have both expired since, at a server that
  // refuses every password grant: the live upload of its scans; null when the session failed.
  std::shared_ptr<BarcodeUploadService> loggedInThenRefused() {
    sim().enrol(kSerial, "client-7", "secret-7", "key-7");
    if (!runSession()) return nullptr;
    auto live = makeLiveBarcodeUpload();
    sim().expireAccessTokens();
    sim().expireRefreshTokens();
    sim().refuseGrants("password", -1);
    return live;
  }

  // The server forgets the case while its link stays up. A scan meets the refused login, and
  // the steps ask for the enrolment again once the login's wait is over: true once the code is
  // shown, once.
  bool forgetAndShowTheCode(BarcodeUploadService& live, const std::string& text, double time) {
    sim().forget(kSerial);
    scan(live, text, time);
    answered();
    for (int second = 0; second < 120 && posted(NotificationName::PresentRegistrationView).empty();
         ++second) {
      advance(1);
      answered();
    }
    return posted(NotificationName::PresentRegistrationView).size() == 1;
  }

  // Each scan the server took (answered 200), with how often.
  std::map<std::string, int> takenScans() {
    std::map<std::string, int> scans;
    for (const auto& request : sim().requestsFor(kScanPath)) {
      if (request.status != 200) continue;
      for (const auto& object : nlohmann::json::parse(request.body)) {
        ++scans[object["barcodeString"].get<std::string>()];
      }
    }
    return scans;
  }

  static constexpr const char* kScanPath = "rest/barcodeTransation/add";

  std::shared_ptr<VevezIrodDetails> details_;
};

TEST_F(PostConnectE2E, WaitingThenTheEnrolmentPushRunsTheStepsAgainThroughToTheSettings) {
  ASSERT_TRUE(runSession());
  EXPECT_EQ(posted(NotificationName::PresentRegistrationView).size(), 1u);
  EXPECT_EQ(count("rest/handShake/getSslCert"), 0u);
  EXPECT_EQ(count("rest/settings/get"), 0u);

  // The administrator enrols the case; the server's push reaches the parser.
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  const auto pushes = sim().pendingPushes("push-token-1");
  ASSERT_EQ(pushes.size(), 1u);
  const auto before = log().linesWith("Finish with queue.").size();
  runOnMain([&] { PushNotificationParser::shared().validateResponse(pushes[0]); });
  ASSERT_TRUE(waitUntil([&] { return log().linesWith("Finish with queue.").size() > before; }));
  EXPECT_EQ(count("rest/handShake/init"), 2u);
  EXPECT_EQ(count("rest/handShake/getSslCert"), 1u);
  EXPECT_EQ(count("rest/settings/get"), 1u);
  EXPECT_TRUE(KeychainWrapper::getValue(KeychainWrapper::Keys::mqttCerP12));
  EXPECT_EQ(posted(NotificationName::DeviceSettingsUpdated).size(), 1u);
  EXPECT_TRUE(MODeviceSettings::getDeviceSettings());
}

// The enrolment screen is up when the push arrives, as the home screen shows it while the case
// waits: the steps are restarted once, and each web step after the enrolment runs once.
TEST_F(PostConnectE2E, WithTheEnrolmentScreenUpThePushRunsEachStepOnce) {
  std::shared_ptr<RegistrationViewController> screen;
  runOnMain([&] {
    screen = std::make_shared<RegistrationViewController>();
    screen->loadViewIfNeeded();
  });
  ASSERT_TRUE(runSession());
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  const auto pushes = sim().pendingPushes("push-token-1");
  ASSERT_EQ(pushes.size(), 1u);
  const auto finished = log().linesWith("Finish with queue.").size();
  const auto restarts = log().linesWith("Steps after restart : ").size();
  runOnMain([&] { PushNotificationParser::shared().validateResponse(pushes[0]); });
  EXPECT_EQ(log().linesWith("Steps after restart : ").size(), restarts + 1);
  ASSERT_TRUE(waitUntil([&] { return log().linesWith("Finish with queue.").size() > finished; }));
  ASSERT_TRUE(waitUntil([&] { return count("rest/settings/get") >= 1; }));
  drainMain();
  EXPECT_EQ(count("rest/handShake/init"), 2u);
  EXPECT_EQ(count("rest/handShake/getSslCert"), 1u);
  EXPECT_EQ(count("rest/settings/get"), 1u);
  EXPECT_TRUE(log().linesWith("its finish is ignored").empty());
  EXPECT_EQ(runOnMain([&] { return screen->statusLabel->text(); }),
            "Status: Authentication Successful");
  runOnMain([&] { screen.reset(); });
}

TEST_F(PostConnectE2E, ALoginFailureSkipsTheStepsThatNeedIt) {
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  sim().refuseGrants("password", -1);
  ASSERT_TRUE(runSession());
  EXPECT_EQ(log().linesWith("Steps skipped : [registrationProcess, downloadMQTTCertificate, "
                            "getDeviceSettings, standartDailySync, updateBatteryStatus, "
                            "syncOfflineDatabase]").size(),
            1u);
  EXPECT_EQ(count("rest/handShake/getSslCert"), 0u);
  EXPECT_EQ(count("rest/settings/get"), 0u);
}

// The server is in trouble as the case connects (every request answered 500): the enrolment
// fails and is told, and is asked again once the server's back-off is over, one request each
// time while the trouble lasts; once the server answers, the steps go through to the settings
// in the same connection.
TEST_F(PostConnectE2E, AnEnrolmentTheServerFailedIsAskedAgainAfterItsBackOff) {
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
  sim().startOutage();
  const auto failures = [&] { return posted(NotificationName::RegistrationFailed).size(); };
  ASSERT_TRUE(runSession());
  // Each failure is told, and its retry set, on the main queue, before the clock moves on.
  ASSERT_TRUE(waitUntil([&] { return failures() == 1; }));
  drainMain();
  EXPECT_EQ(count("rest/handShake/init"), 1u);
  advance(RetryPolicy::shared().secondsUntilRetry() + 0.1);
  ASSERT_TRUE(waitUntil([&] { return failures() == 2; }));
  drainMain();
  EXPECT_EQ(count("rest/handShake/init"), 2u);
  EXPECT_EQ(sim().requestCount(), 2u);

  sim().endOutage();
  advance(RetryPolicy::shared().secondsUntilRetry() + 0.1);
  ASSERT_TRUE(waitUntil([&] { return count("rest/settings/get") == 1; }));
  EXPECT_EQ(count("rest/handShake/init"), 3u);
  EXPECT_EQ(count("rest/handShake/getSslCert"), 1u);
  EXPECT_FALSE(RetryPolicy::shared().serverInTrouble());
}

// A case logged in before connects again into an outage (every request answered 500), as a
// relaunched host does, while its scans go up, one a second: the uploads probe their endpoint
// on its own back-off, and the enrolment run probes the endpoints it goes to on theirs, never at
// the uploads' times. A closed upload endpoint, for its part, holds no enrolment back.
TEST_F(PostConnectE2E, TheEnrolmentKeepsToItsOwnEndpointsBackOff) {
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  ASSERT_TRUE(runSession());
  const auto live = makeLiveBarcodeUpload();
  RetryPolicy::shared().resetForTesting({}, [] { return 0.5; });
  HeldServerGrants::shared().forget();
  sim().startOutage();
  sim().clearRequests();
  ASSERT_TRUE(runSession());
  answered();
  for (int second = 0; second < 60; ++second) {
    scan(*live, "O-" + std::to_string(second), 9000.0 + second);
    answered();
    advance(1);
    answered();
  }
  // 0.75 s, then 1.5, 3 ... 24 s in the jitter's middle: seven in the minute.
  EXPECT_LE(count("rest/handShake/init"), 7u);
  EXPECT_GE(count("rest/handShake/init"), 5u);
  EXPECT_GE(count(kScanPath), 5u);

  sim().endOutage();
  sim().closeRequestsOfRows(1);
  for (int second = 0; second < 90 && count("rest/settings/get") == 0; ++second) {
    advance(1);
    answered();
  }
  EXPECT_EQ(count("rest/settings/get"), 1u);
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
  sim().closeRequestsOfRows(std::nullopt);
}

// The token service fails right after the enrolment check (every grant answered 500 for 25 s,
// the rest served). What the server answered stands: each run that goes again asks the grant
// only, at the grant endpoint's growing back-off, not the key exchange and the check it took.
// Once grants are served, the case logs in and its steps go through to the settings.
TEST_F(PostConnectE2E, ATokenServiceDownAfterTheEnrolmentCheckIsAskedOnlyForTheGrant) {
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  RetryPolicy::shared().resetForTesting({}, [] { return 0.5; });
  sim().startOutage(std::nullopt, org_sim::OrgSimulator::OutageOf::grants);
  ASSERT_TRUE(runSession());
  answered();
  for (int second = 0; second < 25; ++second) {
    advance(1);
    answered();
  }
  EXPECT_LE(sim().requestCount(), 10u);
  EXPECT_EQ(count("rest/handShake/init"), 1u);
  EXPECT_EQ(count("rest/register/checkIfRegistered"), 1u);
  EXPECT_GE(count("oauth/token"), 4u);

  sim().endOutage();
  for (int second = 0; second < 120 && count("rest/settings/get") == 0; ++second) {
    advance(1);
    answered();
  }
  EXPECT_EQ(count("rest/settings/get"), 1u);
  EXPECT_EQ(count("rest/handShake/getSslCert"), 1u);
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
  EXPECT_FALSE(RetryPolicy::shared().serverInTrouble());
}

// The check stands while the token endpoint fails; then the server forgets the case, and a
// request's renewal meets the refused login. That refusal voids what the check said: the
// enrolment asked for again goes from its check and shows the code once the login's wait is
// over, asking for no grant the server would refuse.
TEST_F(PostConnectE2E, ALoginRefusedOnARenewalAsksTheEnrolmentCheckAgain) {
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  RetryPolicy::shared().resetForTesting({}, [] { return 0.5; });
  sim().startOutage(std::nullopt, org_sim::OrgSimulator::OutageOf::grants);
  ASSERT_TRUE(runSession());
  answered();
  ASSERT_EQ(count("rest/register/checkIfRegistered"), 1u);

  sim().endOutage();
  sim().forget(kSerial);
  const auto grants = count("oauth/token");
  auto service = std::make_shared<RegistrationService>();
  std::atomic<bool> renewed{false};
  runOnMain([&] { service->renewLogin([&](auto) { renewed = true; }); });
  ASSERT_TRUE(waitUntil([&] { return renewed.load(); }));
  answered();
  ASSERT_EQ(count("oauth/token"), grants + 1);
  for (int second = 0; second < 15 && posted(NotificationName::PresentRegistrationView).empty();
       ++second) {
    advance(1);
    answered();
  }
  EXPECT_EQ(posted(NotificationName::PresentRegistrationView).size(), 1u);
  EXPECT_EQ(count("rest/register/checkIfRegistered"), 2u);
  EXPECT_EQ(count("oauth/token"), grants + 1);
}

// The link to the same case drops and opens again, ten times, with nothing changed: each
// reopen goes on with what the server gave the case, so it costs at most two requests (the
// battery levels) and never a key exchange, enrolment check, token or identity. A new firmware
// version sends the device report again, and only that.
TEST_F(PostConnectE2E, AReopenedLinkToTheSameCaseGoesOnWithWhatTheServerGaveIt) {
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  ASSERT_TRUE(runSession());
  ASSERT_EQ(count("oauth/token"), 1u);
  ASSERT_EQ(count("rest/handShake/getSslCert"), 1u);
  ASSERT_TRUE(waitUntil([&] { return count("rest/device/update") == 1; }));
  const auto row = TessarynSettingsAccess::vevezIrodMO();
  const auto dropAndReopen = [&] {
    runOnMain([&] {
      TessarynSettingsAccess::setVevezIrodMO(nullptr);
      LogoutManager::caseDisconnected();
      TessarynSettingsAccess::setVevezIrodMO(row);
    });
    return runSession();
  };
  const auto before = sim().requests().size();
  for (int drop = 0; drop < 10; ++drop) ASSERT_TRUE(dropAndReopen()) << "drop " << drop;
  // What a reopen sent has arrived or ends now; nothing later can add to the counts.
  HttpClient::shared().cancelAllAndWait();
  const auto all = sim().requests();
  std::map<std::string, int> perPath;
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) {
    ++perPath[it->path];
  }
  std::ostringstream sent;
  for (const auto& [path, n] : perPath) sent << path << " " << n << "; ";
  EXPECT_LE(all.size() - before, 20u) << sent.str();
  for (const auto* path : {"oauth/token", "rest/handShake/getSslCert", "rest/handShake/init",
                           "rest/register/checkIfRegistered", "rest/settings/get",
                           "rest/device/update"}) {
    EXPECT_EQ(perPath[path], 0) << path << " asked again: " << sent.str();
  }
  EXPECT_EQ(log().linesWith("is enrolled and logged in since its last connection").size(), 10u);
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());

  // The case comes back on new firmware: the report says so, and nothing else is asked.
  auto updated = std::make_shared<VevezIrodDetails>("80%", "2.6.0", kSerial, "VX-1", true, false,
                                                    "MB-1", 1001, 4);
  setConnectedVevezIrodSource([updated] { return updated; });
  ASSERT_TRUE(dropAndReopen());
  ASSERT_TRUE(waitUntil([&] { return count("rest/device/update") == 2; }));
  const auto report = nlohmann::json::parse(sim().requestsFor("rest/device/update").back().body);
  EXPECT_EQ(report["baseCase"]["fwversionNumber"], "2.6.0");
  EXPECT_EQ(count("oauth/token"), 1u);
  EXPECT_EQ(count("rest/handShake/getSslCert"), 1u);
}

// The server unenrols the case while its link stays up: the enrolment is asked for again on
// that link at once, its code shown, and once the administrator enrols the case again its
// steps run through to the settings, as they would at a new connection.
TEST_F(PostConnectE2E, AnUnenrolmentOnTheOpenLinkAsksForTheEnrolmentAgain) {
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  ASSERT_TRUE(runSession());
  ASSERT_EQ(count("rest/register/checkIfRegistered"), 1u);
  ASSERT_TRUE(posted(NotificationName::PresentRegistrationView).empty());

  runOnMain([] {
    PushNotificationParser::shared().validateResponse(
        nlohmann::json{{"aps", {{"data", {{"type", "Unenroll_Device"}}}}}});
  });
  ASSERT_TRUE(waitUntil([&] { return posted(NotificationName::PresentRegistrationView).size() == 1; }));
  EXPECT_EQ(count(std::string("rest/register/unenrollDevice/") + kSerial), 1u);
  EXPECT_EQ(count("rest/register/checkIfRegistered"), 2u);
  EXPECT_FALSE(VevezIrodOperations::isVevezIrodRegistered());

  const auto finished = log().linesWith("Finish with queue.").size();
  sim().enrol(kSerial, "client-8", "secret-8", "key-8");
  const auto pushes = sim().pendingPushes("push-token-1");
  ASSERT_FALSE(pushes.empty());
  runOnMain([&] { PushNotificationParser::shared().validateResponse(pushes.back()); });
  ASSERT_TRUE(waitUntil([&] { return log().linesWith("Finish with queue.").size() > finished; }));
  ASSERT_TRUE(waitUntil([&] { return count("rest/settings/get") == 2; }));
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
  EXPECT_EQ(sim().requestsFor("oauth/token").back().query.at("client_id"), "client-8");
}

// A restart from the enrolment (an enrolment push, a new push token, the network back) asks
// the server again, as does the next case: only a reopen to the same case goes on.
TEST_F(PostConnectE2E, ARestartOrAnotherCaseAsksTheServerAgain) {
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  ASSERT_TRUE(runSession());
  const auto finished = log().linesWith("Finish with queue.").size();
  runOnMain([] { PostConnectManager::shared().restartQueue(PostConnectStep::registrationProcess); });
  ASSERT_TRUE(waitUntil([&] { return log().linesWith("Finish with queue.").size() > finished; }));
  EXPECT_EQ(count("oauth/token"), 2u);
  EXPECT_EQ(count("rest/handShake/getSslCert"), 2u);

  // Another accessory with the same case serial is another case.
  runOnMain([] { LogoutManager::caseDisconnected(); });
  UnsavedLiveRows::shared().accessoryConnected("ACC-OTHER");
  ASSERT_TRUE(runSession());
  UnsavedLiveRows::shared().resetForTesting();
  EXPECT_EQ(count("oauth/token"), 3u);
  EXPECT_EQ(count("rest/handShake/getSslCert"), 3u);
  EXPECT_EQ(count("rest/settings/get"), 3u);
}

// Both of the case's tokens expired and the server refuses every password grant for two
// minutes while the case scans one a second. The enrolment check goes on answering that the
// case is enrolled, with the credentials it holds; that is no login, and the login's wait grows
// with each refusal, while what needs the login waits for it: a few uploads in those two
// minutes, not one every ten seconds for each waiting scan. Once a grant is taken, every scan
// arrives in the same launch, each once.
TEST_F(PostConnectE2E, ARefusedLoginCostsFewUploadsAndEveryScanArrivesOnceItIsTaken) {
  const auto live = loggedInThenRefused();
  ASSERT_TRUE(live);
  const auto before = sim().requestCount(kScanPath);
  constexpr int kScans = 120;
  for (int second = 0; second < kScans; ++second) {
    scan(*live, "R-" + std::to_string(second), 9000.0 + second);
    answered();
    advance(1);
    answered();
  }
  EXPECT_LE(sim().requestCount(kScanPath) - before, 12u);
  EXPECT_TRUE(takenScans().empty());

  sim().refuseGrants("password", 0);
  for (int step = 0; step < 600 && takenScans().size() < kScans; ++step) {
    advance(1);
    answered();
  }
  const auto scans = takenScans();
  EXPECT_EQ(scans.size(), static_cast<std::size_t>(kScans));
  for (const auto& [text, times] : scans) EXPECT_EQ(times, 1) << text;
}

// The server refuses every password grant for ten minutes, both of the case's tokens expired:
// a scan's renewal meets the refusal, the enrolment is asked for again, and its runs meet the
// refusal too. Then a request's renewal has a login taken (the password grant that follows the
// refused refresh): the enrolment run that goes next finds the same credentials and goes on with
// that login instead of asking for a grant of its own.
TEST_F(PostConnectE2E, ALoginTakenAfterARefusalServesTheEnrolmentAskedForMeanwhile) {
  RetryPolicy::shared().resetForTesting({}, [] { return 0.5; });
  const auto live = loggedInThenRefused();
  ASSERT_TRUE(live);
  scan(*live, "L-0", 9000.0);
  answered();
  for (int second = 0; second < 600; ++second) {
    advance(1);
    answered();
  }
  ASSERT_TRUE(takenScans().empty());
  ASSERT_TRUE(RetryPolicy::shared().loginRefused());
  const auto checks = count("rest/register/checkIfRegistered");

  sim().refuseGrants("password", 0);
  const auto before = sim().requestsFor("oauth/token").size();
  ErrorOutcome renewal;
  runOnMain([&] { RegistrationService::shared().renewLogin(renewal.completion()); });
  ASSERT_TRUE(waitUntil([&] { return renewal.count() == 1; }));
  ASSERT_FALSE(renewal.get<0>());
  for (int second = 0; second < 60 && takenScans().empty(); ++second) {
    advance(1);
    answered();
  }
  EXPECT_EQ(takenScans().count("L-0"), 1u);
  // The enrolment that waited for the login has gone by now, through to its settings.
  for (int second = 0; second < 60; ++second) {
    advance(1);
    answered();
  }
  EXPECT_GT(count("rest/register/checkIfRegistered"), checks);
  std::vector<std::string> grants;
  const auto all = sim().requestsFor("oauth/token");
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) {
    grants.push_back(it->query.at("grant_type") + " " + std::to_string(it->status));
  }
  EXPECT_EQ(grants, (std::vector<std::string>{"password 200"}));
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
}

// The server no longer knows the case (an administrator removed it), while the case holds its
// credentials and tokens from before. Once its enrolment check hands a code, nothing goes in the
// case's name: five minutes of scans cost no upload. Enrolled again, the case's scans all go.
TEST_F(PostConnectE2E, ACaseTheServerNoLongerKnowsUploadsNothingUntilEnrolledAgain) {
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  ASSERT_TRUE(runSession());
  const auto live = makeLiveBarcodeUpload();
  int scanned = 0;
  ASSERT_TRUE(forgetAndShowTheCode(*live, "F-" + std::to_string(scanned), 9000.0 + scanned));
  ++scanned;
  const auto before = sim().requestCount(kScanPath);
  for (; scanned < 150; ++scanned) {
    scan(*live, "F-" + std::to_string(scanned), 9000.0 + scanned);
    answered();
    advance(2);
    answered();
  }
  EXPECT_EQ(sim().requestCount(kScanPath), before);
  EXPECT_TRUE(RetryPolicy::shared().caseIsNotEnrolled());

  // Enrolled again: the push runs the steps, and every scan goes.
  sim().enrol(kSerial, "client-9", "secret-9", "key-9");
  const auto pushes = sim().pendingPushes("push-token-1");
  ASSERT_FALSE(pushes.empty());
  runOnMain([&] { PushNotificationParser::shared().validateResponse(pushes.back()); });
  for (int step = 0; step < 600 && takenScans().size() < 150; ++step) {
    answered();
    advance(1);
  }
  const auto scans = takenScans();
  EXPECT_EQ(scans.size(), 150u);
  for (const auto& [text, times] : scans) EXPECT_EQ(times, 1) << text;
}

// The server forgets the case (its state lost) while the link stays up: the case meets the
// refused login, its enrolment is asked for again and its code shown. Once the administrator
// enrols it, the enrolment push has it enrolled and logged in again within 5 s, whatever is
// left of the refused login's wait, and the scan the server refused goes in the seconds after.
TEST_F(PostConnectE2E, AForgottenCaseIsEnrolledAgainWithinFiveSecondsOfItsPush) {
  RetryPolicy::shared().resetForTesting({}, [] { return 0.5; });
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  ASSERT_TRUE(runSession());
  const auto live = makeLiveBarcodeUpload();
  ASSERT_TRUE(forgetAndShowTheCode(*live, "G-0", 9000.0));

  sim().enrol(kSerial, "client-9", "secret-9", "key-9");
  const auto pushes = sim().pendingPushes("push-token-1");
  ASSERT_FALSE(pushes.empty());
  runOnMain([&] { PushNotificationParser::shared().validateResponse(pushes.back()); });
  const auto loggedIn = [&] {
    for (const auto& grant : sim().requestsFor("oauth/token")) {
      if (grant.status == 200 && grant.query.at("client_id") == "client-9") return true;
    }
    return false;
  };
  answered();
  for (int second = 0; second < 5 && !loggedIn(); ++second) {
    advance(1);
    answered();
  }
  EXPECT_TRUE(loggedIn());
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
  for (int second = 0; second < 5 && takenScans().empty(); ++second) {
    advance(1);
    answered();
  }
  EXPECT_EQ(takenScans().count("G-0"), 1u);
}

// The enrolment push arrives while a run that began before it is in flight: the server answered
// that run's check (not enrolled) before the administrator's approval. The push's restart joins
// that run, whose outcome is older than the push: the enrolment goes again, through to the
// settings, without waiting for another connection.
TEST_F(PostConnectE2E, APushThatMeetsARunInFlightIsNotAnsweredByThatRunsOlderCheck) {
  ASSERT_TRUE(runSession());
  ASSERT_EQ(posted(NotificationName::PresentRegistrationView).size(), 1u);
  org_sim::Fault held;
  held.holdAnswer = true;
  sim().injectFault("rest/register/checkIfRegistered", held);
  runOnMain([] { PostConnectManager::shared().restartQueue(PostConnectStep::registrationProcess); });
  ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == 1; }));

  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  const auto pushes = sim().pendingPushes("push-token-1");
  ASSERT_FALSE(pushes.empty());
  runOnMain([&] { PushNotificationParser::shared().validateResponse(pushes.back()); });
  EXPECT_EQ(count("rest/register/checkIfRegistered"), 2u);
  sim().releaseHeld();
  ASSERT_TRUE(waitUntil([&] { return count("rest/settings/get") == 1; }));
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
  EXPECT_EQ(count("rest/register/checkIfRegistered"), 3u);
  EXPECT_EQ(log().linesWith("while an enrolment run was in flight").size(), 1u);
}

// A two-minute outage (every request answered 500) meets a case that has not logged in yet.
// Whether the case stays connected or its link drops and opens again every five seconds, each
// new connection's steps ask the retry policy for their turn: the server is asked as often
// either way, once per back-off, and the log says when the enrolment goes again.
TEST_F(PostConnectE2E, ALinkThatDropsEveryFewSecondsAsksAServerInTroubleNoMoreThanOneThatStays) {
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  std::vector<std::uint64_t> asked;
  for (const bool drops : {false, true}) {
    SCOPED_TRACE(drops);
    RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
    HeldServerGrants::shared().forget();
    sim().startOutage();
    const auto before = sim().requestCount();
    ASSERT_TRUE(runSession());
    for (int second = 0; second < 120; ++second) {
      advance(1);
      answered();
      if (drops && second % 5 == 4) {
        ASSERT_TRUE(dropAndReopen());
      }
    }
    answered();
    asked.push_back(sim().requestCount() - before);
    sim().endOutage();
    for (int step = 0; step < 150 && count("rest/settings/get") == 0; ++step) {
      advance(1);
      answered();
    }
    EXPECT_FALSE(RetryPolicy::shared().serverInTrouble());
    sim().clearRequests();
  }
  EXPECT_LE(asked[1], asked[0]);
  EXPECT_LE(asked[0], 10u);
  EXPECT_FALSE(log().linesWith("The enrolment is tried again in").empty());
  EXPECT_FALSE(log().linesWith("or as soon as the server answers again.").empty());
}

// The push token and the device report go once for an enrolled case, with its enrolment; the
// server answers that one request at launch with `status` while the steps around it go through.
struct OnceCallFault {
  const char* name;
  const char* path;
  int status;
  // Whether it goes again on the same link: after trouble, not after a refusal.
  bool goesAgain;
};

void PrintTo(const OnceCallFault& fault, std::ostream* out) { *out << fault.name; }

class OnceCallAtLaunchE2E : public PostConnectE2E,
                            public ::testing::WithParamInterface<OnceCallFault> {};

// The call does not count as sent. After trouble it goes again once the server may be asked, on
// the same link, and is taken within a minute; once taken, a reopened link does not send it
// again. A refusal is not sent again on that link (the same request would meet it again), but
// a reopened link asks once more.
TEST_P(OnceCallAtLaunchE2E, TheCallCountsAsSentOnlyOnceTheServerTookIt) {
  const auto fault = GetParam();
  const std::string path = fault.path;
  RetryPolicy::shared().resetForTesting({}, [] { return 0.5; });
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  sim().injectFault(path, org_sim::Fault{fault.status});
  ASSERT_TRUE(runSession());
  answered();
  const auto taken = [&] {
    const auto requests = sim().requestsFor(path);
    return std::count_if(requests.begin(), requests.end(),
                         [](const auto& request) { return request.status == 200; });
  };
  ASSERT_FALSE(sim().requestsFor(path).empty());
  ASSERT_EQ(sim().requestsFor(path)[0].status, fault.status);
  for (int second = 0; second < 60 && taken() == 0; ++second) {
    advance(1);
    answered();
  }
  if (fault.goesAgain) {
    EXPECT_EQ(taken(), 1);
  } else {
    EXPECT_EQ(count(path), 1u);
  }

  const auto sent = count(path);
  ASSERT_TRUE(dropAndReopen());
  answered();
  EXPECT_EQ(count(path), fault.goesAgain ? sent : sent + 1);
  EXPECT_EQ(taken(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    PushTokenAndDeviceReport, OnceCallAtLaunchE2E,
    ::testing::Values(
        OnceCallFault{"PushToken503", "rest/hostDevice/updateFCMId/push-token-1", 503, true},
        OnceCallFault{"DeviceReport503", "rest/device/update", 503, true},
        OnceCallFault{"PushToken404", "rest/hostDevice/updateFCMId/push-token-1", 404, false}),
    [](const ::testing::TestParamInfo<OnceCallFault>& info) { return info.param.name; });

}  // namespace

namespace {

// A session whose store's log syncs the disk refuses from the start.
class PostConnectWithRefusedLogSyncs : public PostConnectE2E {
 protected:
  test_support::WatchedSyncs watched_;
};

// The disk refuses the store's log syncs while the case logs in: the new tokens cannot be
// stored and are used from memory, then stored once the disk takes writes again. The scans of
// the session all reach the server, each once: nothing waits for a moment that has passed.
TEST_F(PostConnectWithRefusedLogSyncs, TokensTheStoreRefusedAtLoginStillCarryEveryScan) {
  sim().enrol(kSerial, "client-7", "secret-7", "key-7");
  watched_.refuseLogSyncs(true);
  // Refused before the session starts, not at whichever of its saves the sync thread meets the
  // refusal: a save the sync thread fails to sync makes the store sync each commit itself, and
  // so fail it, from the next save on.
  auto context = TSDatabaseManager::shared().memorySaveContext();
  getObject<MOVevezIrod>(*TessarynSettingsAccess::vevezIrodMO(), *context)
      ->setValue("firmwareVersion", std::string("2.5.5"));
  TSDatabaseManager::saveManagedObjectContext(*context);
  ASSERT_TRUE(waitUntil([&] {
    const auto syncs = watched_.syncs();
    return std::any_of(syncs.begin(), syncs.end(),
                       [](const auto& sync) { return sync.log && sync.failed; });
  }));
  ASSERT_TRUE(runSession());
  watched_.refuseLogSyncs(false);
  const auto live = makeLiveBarcodeUpload();
  constexpr int kScans = 30;
  for (int i = 0; i < kScans; ++i) {
    scan(*live, "T-" + std::to_string(i), 9000.0 + i);
    answered();
    advance(1);
    answered();
  }
  for (int step = 0; step < 120 && takenScans().size() < kScans; ++step) {
    advance(1);
    answered();
  }
  const auto scans = takenScans();
  EXPECT_EQ(scans.size(), static_cast<std::size_t>(kScans));
  for (const auto& [text, times] : scans) EXPECT_EQ(times, 1) << text;
  EXPECT_FALSE(log().linesWith("they are used from memory").empty());
}

}  // namespace
