// The safe driver's block and release calls against tessaryn-org-sim over loopback HTTPS: a
// table of calls and outcomes (accepted, refused by the server, no network, no usable server
// address), and a journey over a scripted location source whose speeding blocks the device on
// the server and whose stop releases it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/web_service_fixture.h"
#include "tessaryn/location/safe_driver_manager.h"
#include "tessaryn/platform/location/location_manager.h"
#include "tessaryn/platform/location/scripted_location_source.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/location/safe_driver_server.h"
#include "tools/org_sim/org_simulator.h"

namespace {

using namespace tessaryn;
using tessaryn::platform::NSError;

constexpr const char* kInMotion = "rest/safeDriver/deviceInMotion";
constexpr const char* kNotInMotion = "rest/safeDriver/deviceNotInMotion";

// True on a thread while it is inside one of the calls under test.
thread_local bool insideCall = false;

// One completion's outcome, waited for from the test thread, with where it came.
struct ErrorResult {
  std::mutex mutex;
  int calls = 0;
  std::optional<NSError> error;
  bool answeredInsideCall = false;
  bool answeredOffMain = false;
  SafeDriverErrorCompletion completion() {
    return [this](std::optional<NSError> e) {
      std::lock_guard lock(mutex);
      ++calls;
      error = std::move(e);
      answeredInsideCall = answeredInsideCall || insideCall;
      answeredOffMain = answeredOffMain || !tessaryn::platform::RunLoop::isMainThread();
    };
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::int64_t code() {
    std::lock_guard lock(mutex);
    return error ? error->code : 0;
  }
};

class SafeDriverE2E : public test_support::WebServiceFixture {
 protected:
  void SetUp() override {
    WebServiceFixture::SetUp();
    simulator_ = std::make_unique<org_sim::OrgSimulator>();
    simulator_->start();
    simulator_->ca().write(home() / "ca", false);
    WebServiceSettings::setServerUrl(simulator_->baseUrl());
    WebServiceSettings::setCaFile((home() / "ca" / "ca.pem").string());
    simulator_->enrol(kSerial, "client-7", "client-secret-7", "case-secret-7");
    const auto [access, refresh] = simulator_->issueTokens(kSerial);
    accessToken_ = access;
    store().setRow(AuthTokenRow{"client-7", "client-secret-7", "case-secret-7", access, refresh});
  }

  void TearDown() override {
    simulator_->releaseHeld();
    HttpClient::shared().cancelAllAndWait();
    simulator_->stop();
    WebServiceFixture::TearDown();
  }

  org_sim::OrgSimulator& sim() { return *simulator_; }
  const std::string& accessToken() const { return accessToken_; }

 private:
  std::unique_ptr<org_sim::OrgSimulator> simulator_;
  std::string accessToken_;
};

TEST_F(SafeDriverE2E, BlockAndReleaseCalls) {
  enum class Setup { server, refusal, noNetwork, noServer, badServer };
  struct Case {
    const char* name;
    bool block;
    Setup setup;
    std::int64_t error;  // 0: none
    bool sent;
  };
  const Case cases[] = {
      {"block accepted", true, Setup::server, 0, true},
      {"release accepted", false, Setup::server, 0, true},
      {"block refused by the server", true, Setup::refusal, 500, true},
      {"release refused by the server", false, Setup::refusal, 500, true},
      {"block without a network", true, Setup::noNetwork, 100, false},
      {"release without a server address", false, Setup::noServer, 400, false},
      {"block with an address that is no URL", true, Setup::badServer, 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* path = c.block ? kInMotion : kNotInMotion;
    sim().clearRequests();
    setNetwork(tessaryn::platform::NetworkStatus::reachableViaWiFi);
    WebServiceSettings::setServerUrl(sim().baseUrl());
    switch (c.setup) {
      case Setup::server:
        break;
      case Setup::refusal:
        sim().injectFault(path, org_sim::Fault{.status = 500, .times = 2});  // both callers
        break;
      case Setup::noNetwork:
        setNetwork(tessaryn::platform::NetworkStatus::notReachable);
        break;
      case Setup::noServer:
        WebServiceSettings::setServerUrl(std::nullopt);
        break;
      case Setup::badServer:
        WebServiceSettings::setServerUrl("https://[::1/");
        break;
    }
    // From a host thread and from the main queue: every answer, a refusal before sending
    // too, comes on the main queue after the call has returned.
    for (const bool fromMain : {false, true}) {
      SCOPED_TRACE(fromMain ? "called on the main queue" : "called on a host thread");
      sim().clearRequests();
      // The server's 500 to the first caller would hold the second back for its back-off.
      RetryPolicy::shared().resetForTesting(test_support::immediateReturn());
      ErrorResult result;
      const auto call = [&] {
        insideCall = true;
        if (c.block) {
          SafeDriverServices::blackListUserDevice(result.completion());
        } else {
          SafeDriverServices::whiteListUserDevice(result.completion());
        }
        insideCall = false;
      };
      if (fromMain) {
        runOnMain(call);
      } else {
        call();
      }
      ASSERT_TRUE(waitUntil([&] { return result.count() == 1; }));
      drainMain();
      EXPECT_EQ(result.count(), 1);
      EXPECT_FALSE(result.answeredInsideCall);
      EXPECT_FALSE(result.answeredOffMain);
      EXPECT_EQ(result.code(), c.error);
      const auto requests = sim().requestsFor(path);
      ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
      if (c.sent) {
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].authorization, "bearer " + accessToken());
        EXPECT_TRUE(requests[0].body.empty());
      }
    }
  }
}

// A journey end to end: fixes of a scripted source, the validator's block on the server once
// the speed is held, and a stop that releases the device there.
TEST_F(SafeDriverE2E, SpeedingBlocksTheDeviceOnTheServerAndStopReleasesIt) {
  using tessaryn::platform::CLAuthorizationStatus;
  using tessaryn::platform::CLLocation;
  using tessaryn::platform::CLLocationManager;
  CLLocationManager::setAuthorizationStatus(CLAuthorizationStatus::authorizedWhenInUse);
  auto source = tessaryn::platform::ScriptedLocationSource::create();
  std::shared_ptr<TSLocationManager> location;
  std::shared_ptr<SafeDriverManager> safeDriver;
  OperationLimits limits;
  limits.speedUnit.unit = MeasurementUnit::safeDriverKilometerPerHour;
  limits.blackListSpeedThreshold = 80;
  limits.blacklistAboveThresholdSpeedTimeDuration = 5;
  limits.whiteListSpeedThreshold = 20;
  limits.whitelistBelowThresholdSpeedTimeDuration = 5;
  limits.endUserManualOverriden = true;
  std::mutex mutex;
  std::vector<SafeDriverModel> reports;
  runOnMain([&] {
    location = TSLocationManager::create(CLLocationManager::create(source));
    safeDriver = SafeDriverManager::create({[limits] { return std::optional(limits); },
                                            [&] { return location; },
                                            SafeDriverServer::organisationServer(), [] {}});
    safeDriver->registerForSafeDriverJourneyNotifications(
        [&](std::optional<SafeDriverModel> report, std::optional<NSError>) {
          std::lock_guard lock(mutex);
          if (report) reports.push_back(*report);
        });
  });
  ErrorResult started;
  safeDriver->startSafeDriverJourney(started.completion());
  ASSERT_TRUE(waitUntil([&] { return started.count() == 1; }));  // on the main queue
  drainMain();
  ASSERT_EQ(started.count(), 1);
  EXPECT_FALSE(started.answeredOffMain);
  EXPECT_EQ(started.code(), 0);

  const auto reportCount = [&] {
    std::lock_guard lock(mutex);
    return reports.size();
  };
  // Each fix is evaluated, and its report handed over, before the clock moves on.
  const auto fix = [&](double metresPerSecond) {
    for (int second = 0; second < 3; ++second) advance(1);
    const auto before = reportCount();
    source->move(CLLocation({48.1, 11.5}, tessaryn::platform::now(), metresPerSecond));
    ASSERT_TRUE(waitUntil([&] { return reportCount() > before; }));
  };
  fix(25);  // 90 km/h: the countdown starts
  fix(25);
  EXPECT_TRUE(sim().requestsFor(kInMotion).empty());
  fix(25);  // held for 6 s
  ASSERT_TRUE(waitUntil([&] { return sim().requestsFor(kInMotion).size() == 1; }));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return !reports.empty() && reports.size() >= 5;  // 2 countdowns, 1 tick or more, 2 plain
  }));
  drainMain();
  EXPECT_EQ(KeychainWrapper::getBool(KeychainWrapper::Keys::safeDriverDeviceBlocked), true);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports.back().currentState, SafeDriverState::blocked);
  }

  ErrorResult stopped;
  safeDriver->stopSafeDriverJourney(stopped.completion());
  ASSERT_TRUE(waitUntil([&] { return stopped.count() == 1; }));
  EXPECT_EQ(stopped.code(), 0);
  EXPECT_EQ(sim().requestsFor(kNotInMotion).size(), 1u);
  EXPECT_EQ(KeychainWrapper::getBool(KeychainWrapper::Keys::safeDriverDeviceBlocked), false);
  EXPECT_EQ(KeychainWrapper::getBool(KeychainWrapper::Keys::safeDriverEnabled), false);

  runOnMain([&] {
    safeDriver.reset();
    location.reset();
  });
  CLLocationManager::resetAuthorizationStatus();
}

}  // namespace
