// A lifecycle test bench: a fresh store, keychain and main loop per test, every owner of the
// post-connect steps, the teardown and the push handling replaced by one recording fake, and
// the post-connect manager, push parser and diagnostic verdicts back at their start state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/database_fixture.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk_access.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/lifecycle/push_notification_parser.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace lifecycle_test {

using tessaryn::PostConnectManager;
using tessaryn::PostConnectStep;

// Records every call, in order, and answers the way a test sets it up. Completions and
// step finishes come later on other queues, as the real owners' do.
// Thread safety: any thread.
class FakeOwners final : public tessaryn::CaseDetailsOwner,
                         public tessaryn::SensorDetailsOwner,
                         public tessaryn::SensorNotificationsOwner,
                         public tessaryn::PowerManagementOwner,
                         public tessaryn::RegistrationFlow,
                         public tessaryn::MQTTCertificateOwner,
                         public tessaryn::DeviceSettingsOwner,
                         public tessaryn::ConfigurableRateRecordsOwner,
                         public tessaryn::LiveFeedOwner,
                         public tessaryn::IssueReportingOwner,
                         public tessaryn::DailySyncOwner,
                         public tessaryn::DistanceTravelledOwner,
                         public tessaryn::ServerReportsOwner,
                         public tessaryn::OfflineSyncOwner,
                         public tessaryn::SafeDriverOwner,
                         public tessaryn::HistoricalCleanupOwner,
                         public tessaryn::OperationTimeOwner,
                         public tessaryn::CloudCredentialsOwner,
                         public tessaryn::SessionControlOwner {
 public:
  // How the registration flow ends.
  bool isRegistered = true;
  // The four errors are copied when the matching call arrives, not when its answer is sent. A test
  // sets them before the step runs; a change made while an answer is held does not reach that
  // answer.
  std::optional<tessaryn::platform::NSError> registrationError;
  std::optional<tessaryn::platform::NSError> certificateError;
  std::optional<tessaryn::platform::NSError> settingsError;
  std::optional<tessaryn::platform::NSError> unenrolError;
  // Replaces the case-details behaviour (by default: finished on the main queue).
  std::function<void()> onCaseDetails;

  std::vector<std::string> events() const {
    // Returns a copy made under the lock, so a caller can walk it while other threads go on
    // recording.
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The calls that did not come on the main thread.
  std::vector<std::string> callsOffMain() const {
    std::lock_guard lock(mutex_);
    return offMain_;
  }
  void clear() {
    // Clears the two records only. Held answers and the holding mode stay as they are.
    std::lock_guard lock(mutex_);
    events_.clear();
    offMain_.clear();
  }
  std::size_t count(const std::string& event) const {
    // Counts on the copy from events(), which takes the lock itself. Locking mutex_ here as well
    // would deadlock, since it is not recursive.
    auto all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
  }

  // Installs this fake as every owner.
  void installAsEveryOwner(const std::shared_ptr<FakeOwners>& self) {
    // Starts from an empty set and replaces whatever was installed. self has to be the pointer
    // that owns this object: the services keep it alive until the next install, such as the empty
    // one in resetLifecycle.
    tessaryn::LifecycleServices services;
    services.caseDetails = self;
    services.sensorDetails = self;
    services.sensorNotifications = self;
    services.powerManagement = self;
    // Each request for a flow gets this same object, so registration calls land in the same record
    // as the rest.
    services.makeRegistrationFlow = [self]() -> std::shared_ptr<tessaryn::RegistrationFlow> {
      return self;
    };
    services.mqttCertificate = self;
    services.deviceSettings = self;
    services.configurableRateRecords = self;
    services.liveFeed = self;
    services.issueReporting = self;
    services.dailySync = self;
    services.distanceTravelled = self;
    services.serverReports = self;
    services.offlineSync = self;
    services.safeDriver = self;
    services.historicalCleanup = self;
    services.operationTime = self;
    services.cloudCredentials = self;
    services.sessionControl = self;
    tessaryn::LifecycleServices::install(std::move(services));
  }

  void getVevezIrodDetails() override {
    record("vevezIrodDetails");
    // A test's replacement takes over completely: nothing here marks the step as finished then, so
    // the replacement must do so if the queue is to move on.
    if (onCaseDetails) return onCaseDetails();
    tessaryn::platform::DispatchQueue::main().async(
        [] { PostConnectManager::shared().markAsFinish(PostConnectStep::vevezIrodDetails); });
  }
  void getVevezIrodSensorDetails() override {
    record("vevezIrodSensorDetails");
    // Finishes from a global queue, unlike the details step above, so the manager also gets its
    // finish calls off the main thread.
    tessaryn::platform::DispatchQueue::global().async(
        [] { PostConnectManager::shared().markAsFinish(PostConnectStep::vevezIrodSensorDetails); });
  }
  void startSensorNotifications() override {
    record("turnOnSensorNotifications");
    tessaryn::platform::DispatchQueue::global().async([] {
      PostConnectManager::shared().markAsFinish(PostConnectStep::turnOnSensorNotifications);
    });
  }
  // Records the step's name, not the method's, because stepsRun looks for step names. Like the
  // other methods that only record, it reports no finish.
  void applyDefaultAlgorithm() override { record("powerManagement"); }
  void invalidateBatteryTimer() override { record("invalidateBatteryTimer"); }
  void startRegistrationFlow(RegistrationCompletion completion) override {
    record("registrationProcess");
    // Goes through answer, so a test can hold it back. The result and error are captured now,
    // which keeps a later change to the fields out of this answer.
    answer("registrationProcess", [completion, registered = isRegistered, error = registrationError] {
      completion(registered, error);
    });
  }
  void unEnrollDevice(tessaryn::ErrorCompletion completion) override {
    record("unEnrollDevice");
    // Sent directly and not through answer, so holdServerAnswers does not delay it.
    tessaryn::platform::DispatchQueue::global().async(
        [completion, error = unenrolError] { completion(error); });
  }
  void getSSLCerificate(tessaryn::ErrorCompletion completion) override {
    record("downloadMQTTCertificate");
    answer("downloadMQTTCertificate", [completion, error = certificateError] { completion(error); });
  }
  void getDeviceSettings(tessaryn::ErrorCompletion completion) override {
    // A call without a completion gets an event name of its own, so a test can tell the two kinds
    // apart. It then returns early: there is nobody to answer, and heldCount does not rise.
    record(completion ? "getDeviceSettings" : "getDeviceSettings without completion");
    if (!completion) return;
    answer("getDeviceSettings", [completion, error = settingsError] { completion(error); });
  }
  void startCRRObservers() override { record("configurableRateRecords"); }
  void stopCRRObservers() override { record("stopCRRObservers"); }
  void startLiveFeedForSensors(std::int64_t milliseconds) override {
    // The interval is part of the event: 500 gives "sensorLiveFeed 500". A count of the bare
    // "sensorLiveFeed" therefore does not find it.
    record("sensorLiveFeed " + std::to_string(milliseconds));
  }
  void startLiveFeedForLocation(std::int64_t milliseconds) override {
    record("locationLiveFeed " + std::to_string(milliseconds));
  }
  void stopLiveOnDisconnect() override { record("stopLiveOnDisconnect"); }
  void startIssueReporting() override { record("issueReporting"); }
  void stopIssueReporting() override { record("stopIssueReporting"); }
  void startStandardDataDailySync() override { record("standartDailySync"); }
  void resetDailyRecordSynced() override { record("resetDailyRecordSynced"); }
  void startCalculatingDistanceTravelled() override { record("calculateDistanceTravel"); }
  void stopCalculatingDistanceTravelled() override { record("stopCalculatingDistanceTravelled"); }
  void setupBatteryStatusObserver() override { record("updateBatteryStatus"); }
  void setupLocationUpdateObserver() override { record("updateLocation"); }
  void stopBatteryStatusObserver() override { record("stopBatteryStatusObserver"); }
  void stopLocationUpdateObserver() override { record("stopLocationUpdateObserver"); }
  void syncOfflineDatabase() override {
    record("syncOfflineDatabase");
    // Finishes from this fake's own queue, not from the global or main one.
    offlineQueue_.async(
        [] { PostConnectManager::shared().markAsFinish(PostConnectStep::syncOfflineDatabase); });
  }
  void startSafeDriverJourneyInitially() override { record("startSafeDriverJourney"); }
  void cleanHistoricalDatabase() override { record("historicalDataCleanup"); }
  void stopOperationTimeCalculation() override { record("stopOperationTimeCalculation"); }
  void resetCachedAuthToken() override { record("resetCachedAuthToken"); }
  void resetCachedDeviceSettings() override { record("resetCachedDeviceSettings"); }
  // Kept distinct from resetCachedAuthToken, so a test can tell that a disconnection drops the
  // cached token and leaves the stored one alone.
  void resetStoredAuthToken() override { record("resetStoredAuthToken"); }
  void resetStoredDeviceSettings() override { record("resetStoredDeviceSettings"); }
  void leaveSessionControl() override { record("leaveSessionControl"); }

  // From now on the enrolment, certificate and settings answers wait until the test releases
  // them, as a slow server's do.
  void holdServerAnswers() {
    std::lock_guard lock(mutex_);
    // Stays on for the life of the fake. releaseHeld lets out one answer at a time, and answers
    // that come later are held again.
    holding_ = true;
  }
  // How many answers for `step` wait.
  std::size_t heldCount(const std::string& step) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        held_.begin(), held_.end(), [&](const auto& entry) { return entry.first == step; }));
  }
  // Sends the oldest waiting answer for `step`, from a background queue; false when none waits.
  bool releaseHeld(const std::string& step) {
    std::function<void()> answer;
    {
      std::lock_guard lock(mutex_);
      // answer appends at the back, so the first match is the oldest. With A, B, A waiting,
      // releasing A sends the first one and leaves B, A.
      auto it = std::find_if(held_.begin(), held_.end(),
                             [&](const auto& entry) { return entry.first == step; });
      if (it == held_.end()) return false;
      // Moved out before the erase, which destroys the entry, and sent after the lock is gone.
      answer = std::move(it->second);
      held_.erase(it);
    }
    tessaryn::platform::DispatchQueue::global().async(std::move(answer));
    return true;
  }

  void record(const std::string& event) {
    // Both lists change under one lock, so a call made off the main thread keeps its place in
    // each. Public because fixtures also record notifications here.
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    if (!tessaryn::platform::RunLoop::isMainThread()) offMain_.push_back(event);
  }

 private:
  void answer(const std::string& step, std::function<void()> send) {
    {
      std::lock_guard lock(mutex_);
      // The flag is checked and the answer stored under one lock, so an answer is either held or
      // sent, not both.
      if (holding_) {
        held_.emplace_back(step, std::move(send));
        return;
      }
    }
    tessaryn::platform::DispatchQueue::global().async(std::move(send));
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> offMain_;
  bool holding_ = false;
  // Step name and the answer waiting for it, oldest first.
  std::vector<std::pair<std::string, std::function<void()>>> held_;
  tessaryn::platform::DispatchQueue offlineQueue_{"OfflineDatabaseSyncQueue"};
};

class LifecycleFixture : public database_test::DatabaseFixture {
 protected:
  void SetUp() override {
    // The store has to exist before the case row is saved at the end of this method.
    DatabaseFixture::SetUp();
    tessaryn::KeychainWrapper::resetForTesting();
    tessaryn::KeychainWrapper::setAccessGroupSource(
        [] { return std::string("group.com.example.lifecycle"); });
    // Has to come before the fakes go in, because it installs an empty set of services.
    resetLifecycle();
    // The source captures this, so TearDown takes it out again. It reads under the lock because
    // the question may come from another thread than the one calling setCoreApp.
    tessaryn::setCoreAppSource([this]() -> std::optional<bool> {
      std::lock_guard lock(configMutex_);
      return isCoreApp_;
    });
    fakes = std::make_shared<FakeOwners>();
    fakes->installAsEveryOwner(fakes);
    // The case's identity as the case-details step saves it: the steps after it act for this
    // case. Tests of a case that has gone clear it.
    auto row = tessaryn::MOVevezIrod::saveVevezIrod({"SN-LIFECYCLE", "2.5.4", "VX-1", true, false});
    // Checked before the move: without a saved row there is no current case for the steps to act
    // for.
    ASSERT_TRUE(row);
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(std::move(row));
  }

  void TearDown() override {
    // Runs the blocks still waiting on the main queue while the owners and the store are in place.
    // The reset follows, and the base teardown comes last.
    drainMain();
    resetLifecycle();
    tessaryn::setCoreAppSource(nullptr);
    tessaryn::KeychainWrapper::resetForTesting();
    DatabaseFixture::TearDown();
  }

  void setCoreApp(bool isCoreApp) {
    std::lock_guard lock(configMutex_);
    isCoreApp_ = isCoreApp;
  }
  void setSafeDriver(bool enabled) {
    ASSERT_TRUE(tessaryn::KeychainWrapper::setBool(
        enabled, tessaryn::KeychainWrapper::Keys::safeDriverEnabled));
  }

  // What the connection manager does when a session opens, then waits until every step is done.
  void runSession() {
    // Both calls share one main-thread block, so no other main-queue work gets in between them.
    runOnMain([] {
      PostConnectManager::shared().startPostConnectQueue();
      PostConnectManager::shared().processQueue();
    });
    waitForQueueToFinish();
  }
  void waitForQueueToFinish() {
    // Lets work already queued on main run before the flag is read. The second drain, after the
    // wait, runs what the last steps put on main, so their events are recorded when this returns.
    drainMain();
    ASSERT_TRUE(
        waitUntil([] { return PostConnectManager::shared().isPostConnectionQueueFinished(); }));
    drainMain();
  }

  // The steps the fakes were asked to run, in order (every event that names a step).
  std::vector<std::string> stepsRun() const {
    std::vector<std::string> steps;
    for (const auto& event : fakes->events()) {
      // Needs an exact match with a step name, so stop calls and events with an interval added
      // drop out. A step that ran twice is listed twice.
      for (const auto& c : tessaryn::EnumCases<PostConnectStep>::all) {
        if (event == c.name) steps.push_back(event);
      }
    }
    return steps;
  }

  // The text of each captured line of one category tag ("GN", "ER", "PR"), in order.
  std::vector<std::string> linesTagged(const std::string& tag) {
    std::vector<std::string> texts;
    for (const auto& line : logLines()) {
      // Splits at the first ": " and skips its two characters, so "GN|x: a: b" gives "a: b". A
      // line without the separator is left out.
      const auto separator = line.find(": ");
      if (line.starts_with(tag + "|") && separator != std::string::npos) {
        texts.push_back(line.substr(separator + 2));
      }
    }
    return texts;
  }

  std::shared_ptr<FakeOwners> fakes;

 private:
  // Runs at both ends of a test, because the manager, the parser, the services and the verdicts
  // are shared by the whole process and would carry over into the next test.
  static void resetLifecycle() {
    PostConnectManager::shared().resetForTesting();
    tessaryn::PushNotificationParser::shared().resetForTesting();
    // An empty set drops the services' references to the fake, so no owner from one test is called
    // in another.
    tessaryn::LifecycleServices::install({});
    using tessaryn::TSDiagnoseSDK;
    using tessaryn::TSDiagnoseSDKAccess;
    TSDiagnoseSDKAccess::setAuthenticationAPIDone(TSDiagnoseSDK::DefaultDiagnoseResultForAPI());
    TSDiagnoseSDKAccess::setCrrDetailsAPIDone(TSDiagnoseSDK::DefaultDiagnoseResultForAPI());
    TSDiagnoseSDKAccess::setSettingsAPIDone(TSDiagnoseSDK::DefaultDiagnoseResultForAPI());
  }

  // Guards isCoreApp_, which a test may change while the source installed in SetUp reads it.
  std::mutex configMutex_;
  bool isCoreApp_ = false;
};

}  // namespace lifecycle_test
