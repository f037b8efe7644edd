// The web services against tessaryn-org-sim over loopback HTTPS under a throw-away CA: every
// endpoint's method, path, headers and body; a 401 renewed once and resent (a token expired on
// command, or past its lifetime); concurrent requests sharing one refresh; a refused refresh
// followed by the password grant; an endless refusal ending in an error; the key exchange and
// the decryption of credentials; the 60 s time-out on the driven clock; an unknown CA refused;
// and a whole exchange's log holding no secret; the calls a session waits on going ahead of a
// backlog of uploads; and uploads that waited through a refresh leaving with the new token.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tessaryn/platform/store/persistent_container.h"
#include "support/web_service_fixture.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/model/barcode.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/data_decryption.h"
#include "tessaryn/webservice/device_calls.h"
#include "tessaryn/webservice/device_setting_service.h"
#include "tessaryn/webservice/refresh_token_service.h"
#include "tessaryn/webservice/upload_services.h"
#include "tessaryn/webservice/registration_service.h"
#include "tessaryn/webservice/rsa_key_exchange_service.h"
#include "support/outcome.h"
#include "tools/org_sim/org_simulator.h"

namespace {

using namespace tessaryn;
using test_support::WebResult;

class WebServicesE2E : public test_support::WebServiceFixture {
 protected:
  void SetUp() override {
    WebServiceFixture::SetUp();
    org_sim::OrgSimulator::Options options;
    options.requestLog = &simulatorLog_;
    options.tokenLifetimeSeconds = tokenLifetimeSeconds();
    simulator_ = std::make_unique<org_sim::OrgSimulator>(options);
    simulator_->start();
    simulator_->ca().write(home() / "ca", false);
    WebServiceSettings::setServerUrl(simulator_->baseUrl());
    WebServiceSettings::setCaFile((home() / "ca" / "ca.pem").string());
  }

  void TearDown() override {
    simulator_->releaseHeld();
    HttpClient::shared().cancelAllAndWait();
    simulator_->stop();
    TessarynSettingsAccess::setVevezIrodMO(nullptr);
    WebServiceFixture::TearDown();
  }

  org_sim::OrgSimulator& sim() { return *simulator_; }
  // How long the server's access tokens live.
  virtual std::int64_t tokenLifetimeSeconds() const { return 3600; }

  // The case enrolled on the server and its credentials and tokens in the token row.
  void enrolAndLogIn() {
    sim().enrol(kSerial, "client-7", "client-secret-7&x=1", "case-secret-7");
    const auto [access, refresh] = sim().issueTokens(kSerial);
    store().setRow(AuthTokenRow{"client-7", "client-secret-7&x=1", "case-secret-7", access, refresh});
  }

  // The case's row, as the connection lifecycle makes it; the key exchange reads its serial.
  void saveCaseRow() {
    auto container = std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", TSDatabaseManager::shared().managedObjectModel(), home() / "Database");
    TSDatabaseManager::shared().setPersistentContainer(container);
    auto row = runOnMain([] { return MOVevezIrod::saveVevezIrod({kSerial, "2.5.4", "VX-1", true, false}); });
    ASSERT_TRUE(row);
    TessarynSettingsAccess::setVevezIrodMO(row);
  }

  void exchangeKeys() {
    std::optional<std::optional<tessaryn::platform::NSError>> outcome;
    std::mutex mutex;
    RSAKeyExchangeService service;
    service.performKeyExchange([&](std::optional<tessaryn::platform::NSError> error) {
      std::lock_guard lock(mutex);
      outcome = error;
    });
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(mutex);
      return outcome.has_value();
    }));
    ASSERT_FALSE(*outcome) << **outcome;
  }

  // Scans "SCAN-0" onwards handed to the upload as the live path does, each with its outcome.
  static std::vector<std::unique_ptr<test_support::Outcome<HeldRowUploadOutcome>>> submitScans(
      int count) {
    std::vector<std::unique_ptr<test_support::Outcome<HeldRowUploadOutcome>>> uploads;
    for (int i = 0; i < count; ++i) {
      uploads.push_back(std::make_unique<test_support::Outcome<HeldRowUploadOutcome>>());
      std::vector<AddBarcodeService::UnsavedScan> one;
      one.push_back({Barcode("SCAN-" + std::to_string(i), 0, 0,
                             tessaryn::platform::Date{2000.0 + i}, ECBarCodeType::code128,
                             ScanMode::standard),
                     {uploads.back()->completion(), {}}});
      AddBarcodeService::submitUnsavedBarcodes(std::move(one));
    }
    return uploads;
  }

  RequestModel settingsRequest() const {
    return RequestModel{*endpointUrl(WebServiceURL::getDeviceSettings), std::nullopt,
                        std::nullopt, HTTPMethod::get};
  }

  std::ostringstream simulatorLog_;
  std::unique_ptr<org_sim::OrgSimulator> simulator_;
};

// Every endpoint: what leaves the phone is what the server's table expects.
TEST_F(WebServicesE2E, EveryEndpointArrivesWithItsMethodPathHeadersAndBody) {
  enrolAndLogIn();
  const auto access = *store().authToken()->accessToken;
  const nlohmann::json object = {{"serialNumber", kSerial}, {"level", 57}};
  const nlohmann::json array = nlohmann::json::array({{{"time", 1}, {"value", 2.5}}});
  struct Row {
    WebServiceURL endpoint;
    std::string suffix;  // as the service passes it, before encoding
  };
  const std::vector<Row> rows = {
      {WebServiceURL::checkIfRegistered, ""},
      {WebServiceURL::updateDeviceInfo, ""},
      {WebServiceURL::updateAPNSToken, "fcm:tok/en?&x=1"},
      {WebServiceURL::unEnrollDevice, kSerial},
      {WebServiceURL::keyExchangeService, ""},
      {WebServiceURL::getSSlCertificateService, ""},
      {WebServiceURL::updateBaseCaseBatteryStatus, "57"},
      {WebServiceURL::updateHostDeviceBatteryStatus, "83"},
      {WebServiceURL::addOperationTimeDataEvent, ""},
      {WebServiceURL::getDeviceSettings, ""},
      {WebServiceURL::addUserDefinedShockEvent, ""},
      {WebServiceURL::addTessarynDefinedShockEvent, ""},
      {WebServiceURL::addBarcodeData, ""},
      {WebServiceURL::addLiveFeedAccelerationEvent, ""},
      {WebServiceURL::addDistanceTravelledDailyEvent, ""},
      {WebServiceURL::addWorkingEnvironmentDailyEvent, ""},
      {WebServiceURL::addBarometricPressureDailyEvent, ""},
      {WebServiceURL::addHeatIndexDailyEvent, ""},
      {WebServiceURL::addBarcodeDailyEvent, ""},
      {WebServiceURL::addDistanceTravelledRealTimeEvent, ""},
      {WebServiceURL::addWorkingEnvironmentRealTimeEvent, ""},
      {WebServiceURL::addBarometricPressureRealTimeEvent, ""},
      {WebServiceURL::addHeatIndexRealTimeEvent, ""},
      {WebServiceURL::blackListApp, ""},
      {WebServiceURL::whiteListApp, ""},
      {WebServiceURL::updateDeviceLocation, ""},
      {WebServiceURL::getIssueType, ""},
      {WebServiceURL::addIssue, ""},
  };
  for (const auto& row : rows) {
    const std::string path = std::string(rawValue(row.endpoint));
    const auto* rule = [&]() -> const org_sim::EndpointRule* {
      for (const auto& r : org_sim::endpointRules()) {
        if (r.path == path) return &r;
      }
      return nullptr;
    }();
    ASSERT_TRUE(rule) << path;
    SCOPED_TRACE(path);
    RequestModel model{*endpointUrl(row.endpoint, row.suffix), std::nullopt, std::nullopt,
                       rule->method == "POST" ? HTTPMethod::post : HTTPMethod::get};
    if (rule->body == "object") model.parameters = object;
    if (rule->body == "array") model.parametersArray = array;
    if (org_sim::isDailyPath(path)) {
      // The daily endpoints take only one day's record of their kind.
      nlohmann::json record = {{"time", 1700006399000}};
      for (const auto& key : org_sim::dailyRecordKeys().at(path)) {
        if (key != "time") record[key] = 1;
      }
      model.parametersArray = nlohmann::json::array({record});
    }
    sim().clearRequests();
    WebResult result;
    if (rule->bearer) {
      SecureWebService::sendRequest(model, result.completion());
    } else {
      UnSecureWebService::sendRequest(model, result.completion());
    }
    ASSERT_TRUE(waitFor(result));
    const auto received = sim().requests();
    ASSERT_EQ(received.size(), 1u);
    const auto& request = received.front();
    EXPECT_EQ(request.method, rule->method);
    EXPECT_EQ(request.path, path + row.suffix);  // the suffix arrives whole, as one value
    if (rule->bearer) {
      EXPECT_EQ(request.authorization, "bearer " + access);
      EXPECT_EQ(request.contentType, "application/json");
    } else {
      EXPECT_FALSE(request.authorization);
    }
    if (rule->body == "none") {
      EXPECT_TRUE(request.body.empty());
    } else {
      EXPECT_EQ(request.contentType, "application/json");
      EXPECT_EQ(nlohmann::json::parse(request.body),
                rule->body == "object" ? object : *model.parametersArray);
    }
    // The simulator refuses what breaks its table (405, 422); nothing here does, apart from
    // the made-up bodies of the enrolment check and the key exchange, and the MQTT identity,
    // which it hands out only after a key exchange (409).
    if (path != "rest/register/checkIfRegistered" && path != "rest/handShake/init" &&
        path != "rest/handShake/getSslCert") {
      EXPECT_EQ(request.status, 200);
      EXPECT_FALSE(result.error) << *result.error;
    }
  }
}

// A server that answers uploads slowly and a case that scans faster than it answers: the
// uploads pile up in the HTTP client. A token refresh, the settings fetch and the enrolment
// (key exchange, check, password grant) still reach the server while every upload slot but one is held, and
// the uploads go out once each, in the order they were made.
TEST_F(WebServicesE2E, EnrolmentTokenAndSettingsCallsGoAheadOfABacklogOfUploads) {
  constexpr const char* kUploads = "rest/barcodeTransation/add";
  constexpr int kScans = 30;
  constexpr int kUploadSlots = 7;  // of the client's 8 transfers
  saveCaseRow();
  enrolAndLogIn();
  TessarynSettingsAccess::updateAPNSToken("push-token-1");
  sim().setDeviceSettings(org_sim::defaultDeviceSettings());
  sim().injectFault(kUploads, org_sim::Fault{.hold = true, .times = -1});
  const auto uploads = submitScans(kScans);
  ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == kUploadSlots; }));

  // One after another, as a session makes them, each answered while the uploads wait.
  using Start = std::function<void(std::function<void(std::optional<tessaryn::platform::NSError>)>)>;
  const std::vector<std::pair<const char*, Start>> calls = {
      {"token refresh", [](auto done) { RefreshTokenService::getRefreshTokenFromServer(done); }},
      {"settings", [](auto done) { DeviceSettingService::getDeviceSettings(done); }},
      {"enrolment (key exchange, check, password grant)",
       [](auto done) {
         RegistrationService().startRegistrationFlow(
             [done](bool registered, std::optional<tessaryn::platform::NSError> error) {
               EXPECT_TRUE(registered);
               done(error);
             });
       }},
  };
  for (const auto& [name, start] : calls) {
    SCOPED_TRACE(name);
    std::mutex mutex;
    std::optional<std::optional<tessaryn::platform::NSError>> outcome;
    start([&](std::optional<tessaryn::platform::NSError> error) {
      std::lock_guard lock(mutex);
      outcome = std::move(error);
    });
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(mutex);
      return outcome.has_value();
    }));
    EXPECT_FALSE(*outcome) << **outcome;
  }
  EXPECT_EQ(sim().heldCount(), kUploadSlots);
  EXPECT_TRUE(sim().requestsFor(kUploads).empty());
  for (const char* path : {"rest/settings/get", "rest/handShake/init",
                           "rest/register/checkIfRegistered"}) {
    EXPECT_EQ(sim().requestsFor(path).size(), 1u) << path;
  }
  EXPECT_EQ(sim().requestsFor("oauth/token").size(), 2u);  // the refresh and the password grant

  // Released a slot-full at a time: each round the server takes the next scans in order.
  for (int next = 0; next < kScans; next += kUploadSlots) {
    const int round = std::min(kUploadSlots, kScans - next);
    ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == round; }));
    sim().releaseHeld();
    ASSERT_TRUE(waitUntil(
        [&] { return sim().requestsFor(kUploads).size() == static_cast<std::size_t>(next + round); }));
    std::set<std::string> taken;
    const auto received = sim().requestsFor(kUploads);
    for (std::size_t i = next; i < received.size(); ++i) {
      taken.insert(nlohmann::json::parse(received[i].body)[0]["barcodeString"].get<std::string>());
    }
    std::set<std::string> expected;
    for (int i = next; i < next + round; ++i) expected.insert("SCAN-" + std::to_string(i));
    EXPECT_EQ(taken, expected);
  }
  for (auto& upload : uploads) EXPECT_TRUE(std::get<0>(upload->wait(harness(), false)).taken);
  EXPECT_EQ(sim().requestsFor(kUploads).size(), static_cast<std::size_t>(kScans));
}

// Uploads wait behind a slow server while another call meets the expired token and renews
// it: those that leave the client's queue after the grant carry the new token, so only those
// sent before it are refused, and each of them goes once more with the new token.
TEST_F(WebServicesE2E, UploadsThatLeaveTheQueueAfterARefreshCarryTheNewToken) {
  constexpr const char* kUploads = "rest/barcodeTransation/add";
  constexpr int kScans = 30;
  constexpr int kUploadSlots = 7;  // of the client's 8 transfers
  saveCaseRow();
  enrolAndLogIn();
  const auto oldAccess = *store().authToken()->accessToken;
  sim().expireAccessTokens();
  sim().injectFault(kUploads, org_sim::Fault{.hold = true, .times = kUploadSlots});
  const auto uploads = submitScans(kScans);
  ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == kUploadSlots; }));
  WebResult settings;
  SecureWebService::sendRequest(settingsRequest(), settings.completion());
  ASSERT_TRUE(waitFor(settings));
  ASSERT_FALSE(settings.error) << *settings.error;
  const auto newAccess = *store().authToken()->accessToken;
  ASSERT_NE(newAccess, oldAccess);

  sim().releaseHeld();
  for (auto& upload : uploads) EXPECT_TRUE(std::get<0>(upload->wait(harness(), false)).taken);
  int refused = 0;
  std::map<std::string, int> taken;
  for (const auto& request : sim().requestsFor(kUploads)) {
    if (request.status == 401) {
      ++refused;
      EXPECT_EQ(request.authorization, "bearer " + oldAccess);
    } else {
      EXPECT_EQ(request.status, 200);
      EXPECT_EQ(request.authorization, "bearer " + newAccess);
      ++taken[nlohmann::json::parse(request.body)[0]["barcodeString"].get<std::string>()];
    }
  }
  EXPECT_EQ(refused, kUploadSlots);
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kScans));
  for (const auto& [scan, times] : taken) EXPECT_EQ(times, 1) << scan;
  EXPECT_EQ(sim().grantsIssued("refresh_token"), 1);
}

TEST_F(WebServicesE2E, ExpiredTokenIsRefreshedOnceAndTheRequestResentWithTheNewToken) {
  enrolAndLogIn();
  const auto oldAccess = *store().authToken()->accessToken;
  sim().expireAccessTokens();
  WebResult result;
  SecureWebService::sendRequest(settingsRequest(), result.completion());
  ASSERT_TRUE(waitFor(result));
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.value, nlohmann::json::object());
  const auto newAccess = *store().authToken()->accessToken;
  EXPECT_NE(newAccess, oldAccess);

  const auto received = sim().requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].path, "rest/settings/get");
  EXPECT_EQ(received[0].status, 401);
  EXPECT_EQ(received[1].path, "oauth/token");
  EXPECT_EQ(received[1].method, "POST");
  EXPECT_EQ(received[1].query.at("grant_type"), "refresh_token");
  EXPECT_EQ(received[1].query.at("client_secret"), "client-secret-7&x=1");  // encoded, arrives whole
  EXPECT_TRUE(received[1].body.empty());
  EXPECT_EQ(received[2].authorization, "bearer " + newAccess);
  EXPECT_EQ(received[2].status, 200);
  EXPECT_EQ(result.callCount(), 1);
  EXPECT_EQ(log().linesWith("Auth Token expired --- calling refresh token").size(), 1u);
}

// Against a server whose access tokens live two seconds.
class ShortLivedTokensE2E : public WebServicesE2E {
 protected:
  std::int64_t tokenLifetimeSeconds() const override { return 2; }
};

// A token that has outlived its lifetime is refused by time alone: the request meets one 401,
// the token is renewed once and the request sent again, and the requests after it go with the
// new token.
TEST_F(ShortLivedTokensE2E, ATokenPastItsLifetimeIsRenewedOnceAndTheRequestsAfterItAreTaken) {
  enrolAndLogIn();
  const auto handedOut = std::chrono::steady_clock::now();
  const auto oldAccess = *store().authToken()->accessToken;
  const auto settings = [&] {
    WebResult result;
    SecureWebService::sendRequest(settingsRequest(), result.completion());
    EXPECT_TRUE(waitFor(result));
    EXPECT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.callCount(), 1);
  };
  settings();
  std::this_thread::sleep_until(handedOut + std::chrono::milliseconds(2100));
  for (int i = 0; i < 3; ++i) settings();

  std::vector<std::string> seen;
  for (const auto& request : sim().requests()) {
    seen.push_back(request.path + " " + std::to_string(request.status));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"rest/settings/get 200", "rest/settings/get 401", "oauth/token 200",
                                            "rest/settings/get 200", "rest/settings/get 200",
                                            "rest/settings/get 200"}));
  EXPECT_EQ(sim().grantsIssued("refresh_token"), 1);
  EXPECT_NE(*store().authToken()->accessToken, oldAccess);
}

TEST_F(WebServicesE2E, ConcurrentRequestsShareOneRefresh) {
  enrolAndLogIn();
  sim().expireAccessTokens();
  constexpr int kRequests = 6;
  std::vector<std::unique_ptr<WebResult>> results;
  std::vector<std::thread> callers;
  for (int i = 0; i < kRequests; ++i) results.push_back(std::make_unique<WebResult>());
  for (int i = 0; i < kRequests; ++i) {
    callers.emplace_back([&, i] { SecureWebService::sendRequest(settingsRequest(), results[i]->completion()); });
  }
  for (auto& caller : callers) caller.join();
  for (auto& result : results) {
    ASSERT_TRUE(waitFor(*result));
    EXPECT_FALSE(result->error) << *result->error;
    EXPECT_EQ(result->callCount(), 1);
  }
  EXPECT_EQ(sim().grantsIssued("refresh_token"), 1);
  EXPECT_EQ(sim().requestsFor("oauth/token").size(), 1u);
  EXPECT_EQ(store().updates(), 1);
}

// Another request's refresh that lands while this one is being built: the request left with
// the old token, so its 401 is answered with the token now stored, not with a second refresh.
// The store swaps in the refreshed row right after the first read, every time, on both body
// paths.
TEST_F(WebServicesE2E, ARefreshLandingWhileARequestIsBuiltIsNotRepeated) {
  class RefreshedAfterFirstRead : public test_support::InMemoryAuthTokenStore {
   public:
    std::optional<AuthTokenRow> authToken() override {
      auto row = InMemoryAuthTokenStore::authToken();
      std::lock_guard lock(mutex_);
      if (refreshed_ && !swapped_) {
        swapped_ = true;
        setRow(*refreshed_);
      }
      return row;
    }
    void refreshAfterNextRead(AuthTokenRow row) {
      std::lock_guard lock(mutex_);
      refreshed_ = std::move(row);
      swapped_ = false;
    }

   private:
    std::mutex mutex_;
    std::optional<AuthTokenRow> refreshed_;
    bool swapped_ = false;
  };
  enrolAndLogIn();
  auto racing = std::make_shared<RefreshedAfterFirstRead>();
  racing->setRow(store().authToken());
  setAuthTokenStore(racing);

  const nlohmann::json array = nlohmann::json::array({{{"time", 1}, {"value", 2.5}}});
  const std::vector<std::pair<std::string, RequestModel>> paths = {
      {"object body", settingsRequest()},
      {"array body", RequestModel{*endpointUrl(WebServiceURL::addLiveFeedAccelerationEvent),
                                  std::nullopt, array, HTTPMethod::post}},
  };
  for (const auto& [label, model] : paths) {
    SCOPED_TRACE(label);
    const auto oldAccess = *racing->authToken()->accessToken;
    sim().expireAccessTokens();
    const auto [access, refresh] = sim().issueTokens(kSerial);
    racing->refreshAfterNextRead(
        AuthTokenRow{"client-7", "client-secret-7&x=1", "case-secret-7", access, refresh});
    sim().clearRequests();
    WebResult result;
    SecureWebService::sendRequest(model, result.completion());
    ASSERT_TRUE(waitFor(result));
    EXPECT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.callCount(), 1);
    const auto received = sim().requests();
    EXPECT_TRUE(sim().requestsFor("oauth/token").empty());
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].authorization, "bearer " + oldAccess);
    EXPECT_EQ(received[0].status, 401);
    EXPECT_EQ(received[1].authorization, "bearer " + access);
    EXPECT_EQ(received[1].status, 200);
  }
  setAuthTokenStore(nullptr);
}

// The server lost the case's tokens: the refresh it refuses is answered by the password grant,
// whose fresh pair is used as it is (no refresh of it), and the request goes with it.
TEST_F(WebServicesE2E, RefusedRefreshLeadsToThePasswordGrantAndTheRequestWithItsPair) {
  enrolAndLogIn();
  sim().expireAccessTokens();
  sim().expireRefreshTokens();
  WebResult result;
  SecureWebService::sendRequest(settingsRequest(), result.completion());
  ASSERT_TRUE(waitFor(result));
  ASSERT_FALSE(result.error) << *result.error;

  std::vector<std::string> grants;
  for (const auto& request : sim().requestsFor("oauth/token")) {
    grants.push_back(request.query.at("grant_type") + " " + std::to_string(request.status));
  }
  EXPECT_EQ(grants, (std::vector<std::string>{"refresh_token 401", "password 200"}));
  const auto password = sim().requestsFor("oauth/token")[1];
  EXPECT_EQ(password.query.at("serialNo"), kSerial);
  EXPECT_EQ(password.query.at("secretKey"), "case-secret-7");
  EXPECT_EQ(password.query.at("client_id"), "client-7");
  EXPECT_EQ(log().linesWith("Refresh Token expired --- calling get auth token").size(), 1u);
  EXPECT_EQ(sim().requestsFor("rest/settings/get").back().authorization,
            "bearer " + *store().authToken()->accessToken);
}

// Once the server has refused the login, renewals wait: a request refused meanwhile ends with
// the refusal and asks for no grant, and the wait doubles with each refusal until a grant the
// server takes ends it.
TEST_F(WebServicesE2E, AServerThatRefusesForeverEndsInOneErrorAndRenewalsThenWait) {
  enrolAndLogIn();
  sim().expireAccessTokens();
  sim().refuseGrants("refresh_token", -1);
  sim().refuseGrants("password", -1);
  WebResult result;
  SecureWebService::sendRequest(settingsRequest(), result.completion());
  ASSERT_TRUE(waitFor(result));
  drainMain();
  EXPECT_EQ(result.callCount(), 1);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, 418);  // the password grant's failure, wrapped
  EXPECT_EQ(result.error->domain, "tessaryn");
  EXPECT_EQ(sim().requestsFor("rest/settings/get").size(), 1u);
  // The refresh and one password grant: a refused login is not sent again at once.
  EXPECT_EQ(sim().requestsFor("oauth/token").size(), 2u);

  const auto send = [&](const RequestModel& model, bool secure) {
    WebResult outcome;
    if (secure) {
      SecureWebService::sendRequest(model, outcome.completion());
    } else {
      UnSecureWebService::sendRequest(model, outcome.completion());
    }
    EXPECT_TRUE(waitFor(outcome));
    drainMain();
    EXPECT_EQ(outcome.callCount(), 1);
    return outcome.error;
  };
  // Within the wait, what needs the login is held back before it leaves: no request, no grant.
  sim().clearRequests();
  for (int upload = 0; upload < 3; ++upload) {
    const auto error = send(settingsRequest(), true);
    ASSERT_TRUE(error);
    EXPECT_TRUE(isHeldBack(*error)) << error->localizedDescription;
  }
  EXPECT_TRUE(sim().requests().empty());

  // Once the wait is over, one request asks again with its renewal; refused, the next wait is
  // twice as long, and within it nothing goes.
  advance(RenewalBackoff::kFirstSeconds);
  ASSERT_TRUE(send(settingsRequest(), true));
  EXPECT_EQ(sim().requestsFor("rest/settings/get").size(), 1u);
  EXPECT_EQ(sim().requestsFor("oauth/token").size(), 2u);
  advance(RenewalBackoff::kFirstSeconds);
  ASSERT_TRUE(send(settingsRequest(), true));
  EXPECT_EQ(sim().requestsFor("rest/settings/get").size(), 1u);
  EXPECT_EQ(sim().requestsFor("oauth/token").size(), 2u);

  // A request without bearer token that is always refused, the wait over and the grants taken
  // again: one password grant, one resend, then the refusal itself.
  advance(RenewalBackoff::kFirstSeconds);
  sim().refuseGrants("password", 0);
  org_sim::Fault refusal;
  refusal.status = 401;
  refusal.times = -1;
  sim().injectFault("rest/register/checkIfRegistered", refusal);
  sim().clearRequests();
  const auto unsecure = send(RequestModel{*endpointUrl(WebServiceURL::checkIfRegistered),
                                          nlohmann::json{{"a", 1}}, std::nullopt, HTTPMethod::post},
                             false);
  ASSERT_TRUE(unsecure);
  EXPECT_EQ(unsecure->domain, "com.tessaryn.webservice");
  EXPECT_EQ(unsecure->code, 401);
  EXPECT_EQ(sim().requestsFor("rest/register/checkIfRegistered").size(), 2u);
  EXPECT_EQ(sim().requestsFor("oauth/token").size(), 1u);
  // The grant the server took ended the wait: an expired token is refreshed at once.
  sim().refuseGrants("refresh_token", 0);
  sim().expireAccessTokens();
  sim().clearRequests();
  EXPECT_FALSE(send(settingsRequest(), true));
  EXPECT_EQ(sim().requestsFor("oauth/token").size(), 1u);
}

// The server closes a kept-alive connection without answering the upload it carried. The HTTP
// engine does not send it again on a fresh connection by itself: the request ends without an
// answer, reaching the server once, and only the retry policy may say it goes again.
TEST_F(WebServicesE2E, AnUploadClosedWithoutAnAnswerOnAKeptAliveConnectionReachesTheServerOnce) {
  enrolAndLogIn();
  sim().closeOnRowHolding("CLOSE-ME");
  const nlohmann::json body = nlohmann::json::array(
      {{{"time", 1}, {"barcodeString", "CLOSE-ME"}, {"scanModeId", 0}, {"barcodeTypeId", 0}}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RetryPolicy::shared().resetForTesting(test_support::immediateReturn());
    // A call answered on the connection the upload then goes on.
    WebResult opened;
    SecureWebService::sendRequest(settingsRequest(), opened.completion());
    ASSERT_TRUE(waitFor(opened));
    ASSERT_FALSE(opened.error);
    WebResult upload;
    RequestModel model{*endpointUrl(WebServiceURL::addBarcodeData), std::nullopt, body,
                       HTTPMethod::post, /*bulk=*/true};
    SecureWebService::sendRequest(std::move(model), upload.completion());
    ASSERT_TRUE(waitFor(upload));
    ASSERT_TRUE(upload.error);
    EXPECT_EQ(upload.error->code, 418);
    EXPECT_EQ(sim().requestCount("rest/barcodeTransation/add"),
              static_cast<std::uint64_t>(round + 1));
  }
}

// A 429 or 503 that says when to ask again: the next request does not go before it, up to the
// longest back-off (60 s), and goes once it is over.
TEST_F(WebServicesE2E, ARetryAfterIsKeptBeforeTheServerIsAskedAgain) {
  enrolAndLogIn();
  struct Case {
    int status;
    int retryAfter;
    double waited;
  };
  for (const auto& c : {Case{503, 30, 30}, Case{429, 120, 60}}) {
    SCOPED_TRACE(c.retryAfter);
    RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
    sim().clearRequests();
    org_sim::OutageAnswer answer;
    answer.status = c.status;
    answer.retryAfterSeconds = c.retryAfter;
    sim().startOutage(std::nullopt, org_sim::OrgSimulator::OutageOf::everything, answer);
    WebResult first;
    SecureWebService::sendRequest(settingsRequest(), first.completion());
    ASSERT_TRUE(waitFor(first));
    ASSERT_TRUE(first.error);
    EXPECT_EQ(first.error->code, c.status);
    sim().endOutage();
    advance(c.waited - 1);
    WebResult early;
    SecureWebService::sendRequest(settingsRequest(), early.completion());
    ASSERT_TRUE(waitFor(early));
    ASSERT_TRUE(early.error);
    EXPECT_TRUE(isHeldBack(*early.error)) << early.error->localizedDescription;
    EXPECT_EQ(sim().requestsFor("rest/settings/get").size(), 1u);
    advance(1);
    WebResult due;
    SecureWebService::sendRequest(settingsRequest(), due.completion());
    ASSERT_TRUE(waitFor(due));
    EXPECT_FALSE(due.error);
    EXPECT_EQ(sim().requestsFor("rest/settings/get").size(), 2u);
  }
}

// The case's battery goes to the server each minute, and at each new connection: a link that
// drops every ten seconds reports six times a minute. While the server is in trouble each report
// waits its turn as every request does, so that ten minutes of such reports cost the server no
// more than the back-off's probes, and the first report after its return goes.
TEST_F(WebServicesE2E, BatteryReportsWaitTheirTurnWhileTheServerIsInTrouble) {
  enrolAndLogIn();
  RetryPolicy::shared().resetForTesting(test_support::immediateReturn(), [] { return 0.5; });
  sim().clearRequests();
  sim().startOutage();
  const std::string battery = "rest/baseCase/updateBatteryStatus/80";
  const auto handled = [&] {
    return log().linesWith("Response for url: ").size() +
           log().linesWith("Held back by the retry policy: ").size();
  };
  const auto report = [&] {
    const auto before = handled();
    runOnMain([] { UpdateBatteryStatusService::updateBaseCaseBattery(80); });
    return waitUntil([&] { return handled() > before; });
  };
  constexpr int kReports = 60;
  for (int i = 0; i < kReports; ++i) {
    ASSERT_TRUE(report());
    drainMain();
    advance(10);
  }
  const auto during = sim().requestsFor(battery).size();
  EXPECT_GE(during, 1u);
  // The back-off grows to about a minute: some eighteen probes in ten minutes.
  EXPECT_LE(during, 20u);
  EXPECT_FALSE(log().linesWith("Held back by the retry policy: ").empty());
  sim().endOutage();
  advance(60);
  ASSERT_TRUE(report());
  drainMain();
  EXPECT_EQ(sim().requestsFor(battery).size(), during + 1);
  EXPECT_FALSE(RetryPolicy::shared().serverInTrouble());
}

// A 400 to an upload refuses its rows, as a 422 does: it is not answered by renewing the
// token and sending the rows again, which would only meet the same refusal.
TEST_F(WebServicesE2E, AnUploadRefused400IsNotSentAgainWithARenewedToken) {
  enrolAndLogIn();
  saveCaseRow();
  for (const int status : {400, 422}) {
    SCOPED_TRACE(status);
    sim().clearRequests();
    sim().refuseRowHolding("BAD-ROW", status);
    test_support::Outcome<HeldRowUploadOutcome> outcome;
    std::vector<AddBarcodeService::UnsavedScan> scans;
    scans.push_back({Barcode("BAD-ROW", 0, 0, tessaryn::platform::Date{3000.0},
                             ECBarCodeType::code128, ScanMode::standard),
                     {outcome.completion(), {}}});
    AddBarcodeService::submitUnsavedBarcodes(std::move(scans));
    const auto [told] = outcome.wait(harness());
    EXPECT_FALSE(told.taken);
    EXPECT_EQ(told.refusedWith, status);
    EXPECT_EQ(sim().requestsFor("rest/barcodeTransation/add").size(), 1u);
    EXPECT_TRUE(sim().requestsFor("oauth/token").empty());
  }
}

TEST_F(WebServicesE2E, KeyExchangeStoresTheServersKeyAndCredentialsDecrypt) {
  saveCaseRow();
  exchangeKeys();
  const auto exchanged = sim().exchangedKey(kSerial);
  ASSERT_TRUE(exchanged);
  EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::secretKey), exchanged->first);
  EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::initVector), exchanged->second);
  const auto first = sim().requestsFor("rest/handShake/init").back();
  const auto firstKey = nlohmann::json::parse(first.body)["publicKey"].get<std::string>();
  EXPECT_EQ(firstKey.size(), 216u);
  EXPECT_FALSE(first.authorization);

  // A second exchange sends another key, and the keychain then holds the second pair.
  exchangeKeys();
  const auto second = sim().requestsFor("rest/handShake/init").back();
  EXPECT_NE(nlohmann::json::parse(second.body)["publicKey"].get<std::string>(), firstKey);
  EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::secretKey),
            sim().exchangedKey(kSerial)->first);

  auto check = [&] {
    WebResult result;
    UnSecureWebService::sendRequest(
        RequestModel{*endpointUrl(WebServiceURL::checkIfRegistered),
                     nlohmann::json{{"baseCase", {{"serialNumber", kSerial}}},
                                    {"hostDevice", {{"fcmRegId", "push"}, {"ostype", kDeviceOSType}}}},
                     std::nullopt, HTTPMethod::post},
        result.completion());
    EXPECT_TRUE(waitFor(result));
    EXPECT_FALSE(result.error);
    return RegistrationDetails::decode(*result.value);
  };

  // Waiting for enrolment: the code decrypts with the stored pair.
  const auto waiting = check();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->isWaitingForEnrolment());
  const auto key = *KeychainWrapper::getValue(KeychainWrapper::Keys::secretKey);
  const auto iv = *KeychainWrapper::getValue(KeychainWrapper::Keys::initVector);
  EXPECT_EQ(DataDecryption::aesDecrypt(key, iv, *waiting->regKey), sim().registrationCode(kSerial));
  EXPECT_TRUE(waiting->validTill);

  // Enrolled: the three credentials decrypt.
  sim().enrol(kSerial, "client-42", "secret-of-client-42", "case-key-42");
  const auto enrolled = check();
  ASSERT_TRUE(enrolled);
  EXPECT_FALSE(enrolled->isWaitingForEnrolment());
  const auto clear = RegistrationService::decryptRegistrationDetails(*enrolled);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->clientId, "client-42");
  EXPECT_EQ(clear->clientSecret, "secret-of-client-42");
  EXPECT_EQ(clear->secretKey, "case-key-42");
}

TEST_F(WebServicesE2E, ARequestWithoutAnswerTimesOutAfterSixtySecondsOfTheDrivenClock) {
  enrolAndLogIn();
  org_sim::Fault hold;
  hold.hold = true;
  sim().injectFault("rest/settings/get", hold);
  WebResult result;
  SecureWebService::sendRequest(settingsRequest(), result.completion());
  ASSERT_TRUE(waitUntil([&] { return sim().heldCount() == 1; }));
  advance(59.0);
  EXPECT_EQ(result.callCount(), 0);
  advance(1.0);
  ASSERT_TRUE(waitFor(result));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, "com.tessaryn.webservice");
  EXPECT_EQ(result.error->code, 418);
  EXPECT_EQ(result.error->localizedDescription, "The request timed out.");
}

TEST_F(WebServicesE2E, AServerVouchedForByAnotherCaIsRefused) {
  enrolAndLogIn();
  org_sim::OrgSimulator stranger;  // a CA of its own
  stranger.start();
  WebServiceSettings::setServerUrl(stranger.baseUrl());
  for (const bool systemStore : {false, true}) {
    if (systemStore) WebServiceSettings::setCaFile(std::nullopt);
    // No answer came from the first: the second would wait for the server's back-off.
    RetryPolicy::shared().resetForTesting(test_support::immediateReturn());
    WebResult result;
    SecureWebService::sendRequest(settingsRequest(), result.completion());
    ASSERT_TRUE(waitFor(result));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, 418);
    EXPECT_NE(result.error->localizedDescription.find("certificate"), std::string::npos)
        << result.error->localizedDescription;
  }
  EXPECT_TRUE(stranger.requests().empty());  // no request crossed the refused link
  stranger.stop();
}

TEST_F(WebServicesE2E, TheLogOfAWholeExchangeHoldsNoSecret) {
  saveCaseRow();
  exchangeKeys();
  sim().enrol(kSerial, "client-log-1", "client-secret-log-1", "case-secret-log-1");
  WebResult check;
  UnSecureWebService::sendRequest(
      RequestModel{*endpointUrl(WebServiceURL::checkIfRegistered),
                   nlohmann::json{{"baseCase", {{"serialNumber", kSerial}}}, {"hostDevice", nlohmann::json::object()}},
                   std::nullopt, HTTPMethod::post},
      check.completion());
  ASSERT_TRUE(waitFor(check));
  ASSERT_FALSE(check.error);
  const auto enrolled = RegistrationDetails::decode(*check.value);
  const auto clear = RegistrationService::decryptRegistrationDetails(*enrolled);
  ASSERT_TRUE(clear);
  store().setRow(AuthTokenRow{clear->clientId, clear->clientSecret, clear->secretKey, std::nullopt,
                              std::nullopt});
  std::optional<std::optional<tessaryn::platform::NSError>> login;
  std::mutex mutex;
  RegistrationService::shared().authenticateUser([&](std::optional<tessaryn::platform::NSError> error) {
    std::lock_guard lock(mutex);
    login = error;
  });
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return login.has_value();
  }));
  ASSERT_FALSE(*login);
  const auto firstTokens = *store().authToken();
  sim().expireAccessTokens();
  WebResult upload;
  SecureWebService::sendRequest(
      RequestModel{*endpointUrl(WebServiceURL::addUserDefinedShockEvent), std::nullopt,
                   nlohmann::json::array({{{"magnitude", 3.5}}}), HTTPMethod::post},
      upload.completion());
  ASSERT_TRUE(waitFor(upload));
  ASSERT_FALSE(upload.error);
  const auto secondTokens = *store().authToken();
  // The push token travels in the path; it appears in the log neither as given nor encoded.
  const std::string pushToken = "fcmLogToken1:APA91bHx-y_z";
  TessarynSettingsAccess::updateAPNSToken(pushToken);
  SetAPNSTokenService::updateAPNSToken();
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& line : log().lines()) {
      if (line.find("Response for url: ") != std::string::npos &&
          line.find("updateFCMId/") != std::string::npos)
        return true;
    }
    return false;
  }));

  const auto aes = *sim().exchangedKey(kSerial);
  std::vector<std::string> secrets = {
      *firstTokens.accessToken,  *firstTokens.refreshToken, *secondTokens.accessToken,
      *secondTokens.refreshToken, "client-secret-log-1",     "case-secret-log-1",
      aes.first,                 aes.second,                *enrolled->clientSecret,
      *enrolled->secretKey,      *enrolled->clientId,       "bearer ",
      "grant_type",              "client_secret=",          pushToken,
      "fcmLogToken1%3AAPA91bHx-y_z"};
  const auto lines = log().lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "\"" << secret << "\" in: " << line;
    }
  }
  EXPECT_FALSE(
      log().linesWith("Request Url: " + simulator_->baseUrl() + "rest/hostDevice/updateFCMId/***").empty());
  // Release lines show the method, the path without its query and the status.
  EXPECT_FALSE(log().linesWith("Request Url: " + simulator_->baseUrl() + "oauth/token\\n    Method: POST").empty());
  EXPECT_FALSE(log().linesWith("Response for url: " + simulator_->baseUrl() + "oauth/token\\n    Response: status 200").empty());
  // The simulator's own request log masks them too.
  const auto simulatorLines = simulatorLog_.str();
  for (const auto& secret : secrets) {
    if (secret == "grant_type" || secret == "bearer ") continue;  // the masked forms name them
    EXPECT_EQ(simulatorLines.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
