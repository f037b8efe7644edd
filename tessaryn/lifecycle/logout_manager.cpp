// The disconnect teardown and the cloud-sync stop, each step through its owner; a step whose
// owner is not in this build has nothing running to stop.
#include "tessaryn/lifecycle/logout_manager.h"

#include <functional>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk_access.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/lifecycle/push_notification_parser.h"
#include "tessaryn/core/tessaryn_config.h"
#include "tessaryn/webservice/held_server_grants.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace tessaryn {

namespace {

// Runs `teardown` on the main thread, waiting for it when called from elsewhere.
void teardownOnMain(const std::function<void()>& teardown) {
  // A sync onto the main queue from the main thread itself would deadlock, so there the teardown
  // runs directly.
  if (tessaryn::platform::RunLoop::isMainThread()) {
    teardown();
  } else {
    // Blocks the caller until the teardown is done, so it must not hold a lock the main thread may
    // need.
    tessaryn::platform::DispatchQueue::main().sync(teardown);
  }
}

// Must run on the main thread; both callers get there through teardownOnMain. The first half runs
// for either value of the flag.
void stopCloudSyncOnMain(bool resetAuthToken) {
  const auto services = LifecycleServices::current();
  if (services.cloudCredentials) {
    services.cloudCredentials->resetCachedAuthToken();
    services.cloudCredentials->resetCachedDeviceSettings();
  }
  if (services.configurableRateRecords) services.configurableRateRecords->stopCRRObservers();
  if (services.liveFeed) services.liveFeed->stopLiveOnDisconnect();
  if (services.issueReporting) services.issueReporting->stopIssueReporting();
  if (services.distanceTravelled) services.distanceTravelled->stopCalculatingDistanceTravelled();
  if (services.serverReports) {
    services.serverReports->stopBatteryStatusObserver();
    services.serverReports->stopLocationUpdateObserver();
  }
  if (services.operationTime) services.operationTime->stopOperationTimeCalculation();
  // A disconnect passes false and ends here: only cached copies are gone, and the stored
  // credentials can serve the next connection.
  if (!resetAuthToken) return;
  // Grants still held would let the registration step take the same case as enrolled without
  // asking the server, and set the registered flag again.
  HeldServerGrants::shared().forget();
  VevezIrodOperations::setVevezIrodRegistered(false);
  if (services.cloudCredentials) {
    services.cloudCredentials->resetStoredAuthToken();
    services.cloudCredentials->resetStoredDeviceSettings();
  }
  KeychainWrapper::wipeAllKeychain();
}

}  // namespace

void LogoutManager::caseDisconnected() {
  teardownOnMain([] {
    // Goes first: on the main thread it runs at once, cancels a pending enrolment retry and drops
    // the step in flight, so an enrolment, certificate or settings answer arriving later carries
    // an outdated ticket and is ignored.
    PostConnectManager::shared().stopQueue();
    const auto services = LifecycleServices::current();
    if (services.sessionControl) services.sessionControl->leaveSessionControl();
    VevezIrodOperations::setAllDevicesInactive();
    PushNotificationParser::shared().forgetEnrolmentVerdict();
    stopCloudSyncOnMain(false);
    if (services.powerManagement) services.powerManagement->invalidateBatteryTimer();
    // Posted after the stops above, so an observer does not react while they are still being made.
    tessaryn::platform::NotificationCenter::defaultCenter().post(NotificationName::RegistrationStatusChanged);
    if (ShouldEnableDebugOption) {
      if (services.dailySync) services.dailySync->resetDailyRecordSynced();
      // The three verdicts are set by the post-connect steps; resetting them keeps one session's
      // results from passing for the next one's.
      TSDiagnoseSDKAccess::setAuthenticationAPIDone(TSDiagnoseSDK::DefaultDiagnoseResultForAPI());
      TSDiagnoseSDKAccess::setCrrDetailsAPIDone(TSDiagnoseSDK::DefaultDiagnoseResultForAPI());
      TSDiagnoseSDKAccess::setSettingsAPIDone(TSDiagnoseSDK::DefaultDiagnoseResultForAPI());
    }
  });
}

void LogoutManager::stopCloudSync(bool resetAuthToken) {
  teardownOnMain([resetAuthToken] { stopCloudSyncOnMain(resetAuthToken); });
}

}  // namespace tessaryn
