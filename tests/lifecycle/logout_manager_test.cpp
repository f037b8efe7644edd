// The disconnect teardown and the cloud-sync stop: everything they stop is stopped, in order;
// a disconnection keeps the enrolment while an unenrolment forgets it; a teardown called off
// the main thread runs there and has finished when the call returns.
#include "tessaryn/lifecycle/logout_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "lifecycle_fixture.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk_access.h"

namespace {

using tessaryn::KeychainWrapper;
using tessaryn::LogoutManager;
using tessaryn::PostConnectManager;
using tessaryn::TSDiagnoseSDK;
using tessaryn::VevezIrodOperations;
using Events = std::vector<std::string>;

// Starts from a registered case whose session has already run, calls one of the two teardown entry
// points and compares the whole list of recorded events with the expected order. The fake owners
// and the status observer write to the same list, so the posted notification has its place among
// the owners' calls. These nine names are the part both entry points share: a disconnection runs
// them between leaving session control and its closing events, while stopCloudSync begins with
// them and then drops the stored token and settings.
const Events kCloudSyncStops = {
    "resetCachedAuthToken",      "resetCachedDeviceSettings",  "stopCRRObservers",
    "stopLiveOnDisconnect",      "stopIssueReporting",         "stopCalculatingDistanceTravelled",
    "stopBatteryStatusObserver", "stopLocationUpdateObserver", "stopOperationTimeCalculation"};

class TeardownTest : public lifecycle_test::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    statusToken_ = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
        tessaryn::NotificationName::RegistrationStatusChanged,
        [this](const tessaryn::platform::Notification&) { fakes->record("RegistrationStatusChanged"); });
    // A registered case, connected, with its connection material in the keychain.
    auto row = tessaryn::MOVevezIrod::saveVevezIrod({"SN-1", "2.5.4", "VX-1", true, false});
    ASSERT_TRUE(row);
    // The row must be current before the session runs, because the server steps wait while there
    // is no current case row.
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(row);
    VevezIrodOperations::setVevezIrodRegistered(true);
    ASSERT_TRUE(KeychainWrapper::setValue("broker.example.com", KeychainWrapper::Keys::mqttUrl));
    setCoreApp(true);
    runSession();
    // The tests compare complete event lists and the first log lines, so what the session itself
    // recorded has to go first.
    fakes->clear();
    clearLog();
  }
  void TearDown() override {
    // The callback uses this fixture and its fakes, so it is removed before the base class tears
    // down.
    tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(statusToken_);
    LifecycleFixture::TearDown();
  }

  // A missing result and an empty list both count as no active case.
  bool caseIsActive() {
    auto active = VevezIrodOperations::getAllActiveVevezIrods();
    return active && !active->empty();
  }

 private:
  tessaryn::platform::NotificationCenter::Token statusToken_ = 0;
};

TEST_F(TeardownTest, DisconnectionStopsEverythingAndKeepsTheEnrolment) {
  // Gives the settings verdict a value that differs from the default, so that the check at the end
  // of the test can only pass if the teardown resets it.
  tessaryn::TSDiagnoseSDKAccess::setSettingsAPIDone(
      {"x", "y", tessaryn::HealthCheckupStatus::success});
  runOnMain([] { LogoutManager::caseDisconnected(); });

  // One event, the nine shared stops and three closing events make thirteen; an extra, missing or
  // misplaced call fails the comparison.
  Events expected = {"leaveSessionControl"};
  expected.insert(expected.end(), kCloudSyncStops.begin(), kCloudSyncStops.end());
  expected.insert(expected.end(), {"invalidateBatteryTimer", "RegistrationStatusChanged",
                                   "resetDailyRecordSynced"});
  EXPECT_EQ(fakes->events(), expected);
  EXPECT_TRUE(fakes->callsOffMain().empty());

  // The post-connect steps are stopped, not removed.
  const auto queue = PostConnectManager::shared().postConnectQueue();
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue->finishedSteps());
  const auto general = linesTagged("GN");
  // The log was cleared after the session, so these lines come from the teardown. The stop is
  // logged even though the session had left no step to run.
  ASSERT_GE(general.size(), 2u);
  EXPECT_EQ(general[0], "Stopped all next steps.");
  EXPECT_EQ(general[1], "Finish with queue.");

  EXPECT_FALSE(caseIsActive());
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
  EXPECT_EQ(KeychainWrapper::getValue(KeychainWrapper::Keys::mqttUrl), "broker.example.com");
  for (const auto& verdict :
       {TSDiagnoseSDK::authenticationAPIDone(), TSDiagnoseSDK::crrDetailsAPIDone(),
        TSDiagnoseSDK::settingsAPIDone()}) {
    EXPECT_EQ(verdict.result, "API call has not been made yet.");
    EXPECT_EQ(verdict, TSDiagnoseSDK::DefaultDiagnoseResultForAPI());
  }
}

TEST_F(TeardownTest, UnenrolmentForgetsEnrolmentAndCredentialsOnly) {
  runOnMain([] { LogoutManager::stopCloudSync(); });
  // Nine shared stops and two resets make eleven events. The full comparison also shows that no
  // RegistrationStatusChanged is posted here, although the registered flag turns false.
  Events expected = kCloudSyncStops;
  expected.insert(expected.end(), {"resetStoredAuthToken", "resetStoredDeviceSettings"});
  EXPECT_EQ(fakes->events(), expected);
  EXPECT_FALSE(VevezIrodOperations::isVevezIrodRegistered());
  EXPECT_FALSE(KeychainWrapper::getValue(KeychainWrapper::Keys::mqttUrl));
  // Not a disconnection: the session, the steps and the case row are left alone.
  EXPECT_TRUE(caseIsActive());
  EXPECT_EQ(logged("Stopped all next steps."), 0u);
}

TEST_F(TeardownTest, ATeardownOffTheMainThreadRunsThereAndIsDoneOnReturn) {
  // As when the core app closes its session on resigning active, on a global queue.
  std::promise<Events> seen;
  tessaryn::platform::DispatchQueue::global().async([this, &seen] {
    LogoutManager::caseDisconnected();
    // The events are copied on the calling thread as soon as the call returns. A teardown that was
    // merely queued on the main thread could still be unfinished here.
    seen.set_value(fakes->events());
  });
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(test_support::kSafetyTimeout), std::future_status::ready);
  const auto events = future.get();
  ASSERT_FALSE(events.empty());
  // This is the closing event of a disconnection, so finding it last means the sequence had run to
  // its end.
  EXPECT_EQ(events.back(), "resetDailyRecordSynced");
  EXPECT_TRUE(fakes->callsOffMain().empty());
}

TEST_F(TeardownTest, ASecondDisconnectionRunsEveryStepAgain) {
  runOnMain([] {
    LogoutManager::caseDisconnected();
    LogoutManager::caseDisconnected();
  });
  // The first event and a late one stand for the whole sequence: the second call is not cut short
  // because the case is already gone.
  EXPECT_EQ(fakes->count("leaveSessionControl"), 2u);
  EXPECT_EQ(fakes->count("RegistrationStatusChanged"), 2u);
}

TEST_F(TeardownTest, WithoutOwnersTheTeardownStillDoesItsOwnPart) {
  // Installing an empty set of services detaches the fakes as owners, but the observer from SetUp
  // still records into them. The notification is thus the one event left, while the case row and
  // the step queue are handled without an owner.
  tessaryn::LifecycleServices::install({});
  runOnMain([] { LogoutManager::caseDisconnected(); });
  EXPECT_EQ(fakes->events(), Events{"RegistrationStatusChanged"});
  EXPECT_FALSE(caseIsActive());
  EXPECT_TRUE(PostConnectManager::shared().isPostConnectionQueueFinished());
}

}  // namespace
