// The lifecycle owners of this build: each forwards to the shared object of its folder.
#include "tessaryn/lifecycle/built_in_owners.h"

#include "tessaryn/crr/crr_factory_setting.h"
#include "tessaryn/crr/live_feed_factory.h"
#include "tessaryn/dailysync/daily_sync_operations.h"
#include "tessaryn/database/credential_records.h"
#include "tessaryn/database/database_cleanup_manager.h"
#include "tessaryn/device/power_management.h"
#include "tessaryn/issues/environment_issues_db_synchroniser.h"
#include "tessaryn/issues/ir_factory.h"
#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/lifecycle/session_switcher.h"
#include "tessaryn/lifecycle/vevezirod_startup_report.h"
#include "tessaryn/offline/tessaryn_offline_manager.h"
#include "tessaryn/sensors/motion_notification_handler.h"
#include "tessaryn/location/distance_travelled_manager.h"
#include "tessaryn/location/safe_driver_manager.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/sensors/vevez_irod_settings.h"
#include "tessaryn/webservice/web_service_owners.h"
#include "tessaryn/device/power_management_access.h"

namespace tessaryn {

namespace {

// Connects the lifecycle's owner interfaces to the objects that do the work, so that the lifecycle
// can drive them through one LifecycleServices value. builtInOwners puts a new adapter in each
// slot it assigns and lets two helper functions add the web service and offline owners. The
// adapters hold no fields and look up their target at the moment of each call, so separate sets
// still act on the same shared objects. Most calls are plain forwards; the sensor details step
// creates a report for each run, and the sensor notifications step passes a callback that reports
// its completion to PostConnectManager.
struct ConnectionManagerCaseDetails final : CaseDetailsOwner {
  void getVevezIrodDetails() override { ConnectionManager::shared().getVevezIrodDetails(); }
};

// A fresh report for each run of the step; the run keeps it alive until it has finished.
struct StartupSensorDetails final : SensorDetailsOwner {
  void getVevezIrodSensorDetails() override {
    // The pointer from create() is dropped at the end of this statement, so this owner cannot
    // reach the report again to query or cancel it.
    VevezirodStartupReport::create()->getVevezIrodSensorDetails();
  }
};

// Both calls act on the same shared PowerManagement, but the timer is reached through
// PowerManagementAccess, which is handed that object as an argument.
struct SharedPowerManagement final : PowerManagementOwner {
  void applyDefaultAlgorithm() override { PowerManagement::shared().applyDefaultAlgorithm(); }
  void invalidateBatteryTimer() override {
    PowerManagementAccess::invalidateBatteryTimer(PowerManagement::shared());
  }
};

// The step finishes once the product-defined shock condition is answered.
struct DefaultSensorSettings final : SensorNotificationsOwner {
  void startSensorNotifications() override {
    // The callback captures nothing, so it does not depend on this owner still existing when the
    // answer comes. It looks up PostConnectManager only when it runs.
    VevezIrodSettings::shared().startSensorNotifications([] {
      // A return from startSensorNotifications does not finish the step; this call does. The step
      // named here must stay the one this owner serves, or another step would be marked finished
      // in its place.
      PostConnectManager::shared().markAsFinish(PostConnectStep::turnOnSensorNotifications);
    });
  }
};

// The hub's caches and the stored credential and settings rows.
struct SettingsCloudCredentials final : CloudCredentialsOwner {
  // Cache and stored row are cleared by separate calls, and neither reaches the other from here. A
  // caller that wants the token gone altogether has to make both this call and
  // resetStoredAuthToken; the device settings are split in the same way.
  void resetCachedAuthToken() override { TessarynSettingsAccess::resetAuthToken(); }
  void resetCachedDeviceSettings() override { TessarynSettingsAccess::resetDeviceSettings(); }
  void resetStoredAuthToken() override { MOAuthToken::resetAuthToken(); }
  void resetStoredDeviceSettings() override { MODeviceSettings::resetDeviceSettings(); }
};

struct SharedHistoricalCleanup final : HistoricalCleanupOwner {
  void cleanHistoricalDatabase() override {
    DatabaseCleanupManager::shared().cleanHistoricalDatabase();
  }
};

// Starts the records (publisher and observers) after each connection; the teardown stops them.
struct SharedConfigurableRateRecords final : ConfigurableRateRecordsOwner {
  // Start and stop go to the same shared object, so a stop made through one set of owners also
  // ends what another set started.
  void startCRRObservers() override { CRRFactorySetting::shared().startCRRObservers(); }
  void stopCRRObservers() override { CRRFactorySetting::shared().stopCRRObservers(); }
};

struct SharedLiveFeed final : LiveFeedOwner {
  // The interval is handed on in milliseconds without a check here, so a zero or negative value
  // reaches LiveFeedFactory as it is. Sensors and location are started separately, each with its
  // own interval.
  void startLiveFeedForSensors(std::int64_t milliseconds) override {
    LiveFeedFactory::shared().startLiveFeedForSensors(milliseconds);
  }
  void startLiveFeedForLocation(std::int64_t milliseconds) override {
    LiveFeedFactory::shared().startLiveFeedForLocation(milliseconds);
  }
  void stopLiveOnDisconnect() override { LiveFeedFactory::shared().stopLiveOnDisconnect(); }
};

// A start that finds no connected case, no settings document or the switch off leaves things as
// they are, so it cannot stand in for a stop. The daily checks of distance and operation time do
// not depend on either call.
struct SharedIssueReporting final : IssueReportingOwner {
  void startIssueReporting() override { IRFactory::shared().startIssueReporting(); }
  void stopIssueReporting() override { IRFactory::shared().stopIssueReporting(); }
};

// Kept apart from SharedIssueReporting: starting or stopping the reporting does not call this
// sync, so the lifecycle has to ask for it itself.
struct SharedStoredIssues final : StoredIssuesOwner {
  void syncEnvironmentIssues() override {
    EnvironmentIssuesDBSynchroniser::shared().syncEnvironmentIssues();
  }
};

// The interface is served by a static function, so there is no shared object to look up. Only the
// stop passes through here; this owner has no call that starts the calculation.
struct MotionOperationTime final : OperationTimeOwner {
  void stopOperationTimeCalculation() override {
    OperationTimeNotificationHandler::stopOperationTimeCalculation();
  }
};

// Starting the sync and resetting the synced record are independent calls; neither triggers the
// other here, so their order is up to the caller.
struct DailySync final : DailySyncOwner {
  void startStandardDataDailySync() override { DailySyncOperations::startStandardDataDailySync(); }
  void resetDailyRecordSynced() override { DailySyncOperations::resetDailyRecordSynced(); }
};

// Holds no state of its own, so repeated starts or stops are passed on each time rather than
// filtered here.
struct SharedDistanceTravelled final : DistanceTravelledOwner {
  void startCalculatingDistanceTravelled() override {
    DistanceTravelledManager::shared().startCalculatingDistanceTravelled();
  }
  void stopCalculatingDistanceTravelled() override {
    DistanceTravelledManager::shared().stopCalculatingDistanceTravelled();
  }
};

struct SharedSafeDriver final : SafeDriverOwner {
  void startSafeDriverJourneyInitially() override {
    SafeDriverManager::shared().startSafeDriverJourneyInitially();
  }
};

struct SharedSessionControl final : SessionControlOwner {
  void leaveSessionControl() override { TessarynSessionSwitcher::shared().leaveSessionControl(); }
};

}  // namespace

LifecycleServices builtInOwners() {
  // Slots begin as LifecycleServices sets them by default. A new interface needs its own line
  // below or in one of the two helpers, otherwise its slot keeps that default.
  LifecycleServices services;
  services.caseDetails = std::make_shared<ConnectionManagerCaseDetails>();
  services.sensorDetails = std::make_shared<StartupSensorDetails>();
  services.sensorNotifications = std::make_shared<DefaultSensorSettings>();
  services.cloudCredentials = std::make_shared<SettingsCloudCredentials>();
  services.powerManagement = std::make_shared<SharedPowerManagement>();
  services.sessionControl = std::make_shared<SharedSessionControl>();
  services.historicalCleanup = std::make_shared<SharedHistoricalCleanup>();
  services.configurableRateRecords = std::make_shared<SharedConfigurableRateRecords>();
  services.liveFeed = std::make_shared<SharedLiveFeed>();
  services.issueReporting = std::make_shared<SharedIssueReporting>();
  services.storedIssues = std::make_shared<SharedStoredIssues>();
  services.operationTime = std::make_shared<MotionOperationTime>();
  // Adds its owners to the set built so far. If a slot is written twice the later write stays, so
  // an assignment moved across this call can change which owner wins.
  addWebServiceOwners(services);
  services.dailySync = std::make_shared<DailySync>();
  services.distanceTravelled = std::make_shared<SharedDistanceTravelled>();
  // The same holds here: this runs after the web service owners, so it would replace any slot that
  // both of them fill.
  addOfflineOwners(services);
  services.safeDriver = std::make_shared<SharedSafeDriver>();
  return services;
}

}  // namespace tessaryn
