// The registry of lifecycle owners, the owners already in this build, and the host-configuration
// read the lifecycle shares.
#include "tessaryn/core/lifecycle_services.h"

#include <mutex>
#include <string>
#include <utility>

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
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/lifecycle/tessaryn_manager_access.h"
#include "tessaryn/lifecycle/vevezirod_startup_report.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/offline/tessaryn_offline_manager.h"
#include "tessaryn/sensors/motion_notification_handler.h"
#include "tessaryn/location/distance_travelled_manager.h"
#include "tessaryn/location/safe_driver_manager.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/sensors/vevez_irod_settings.h"
#include "tessaryn/webservice/web_service_owners.h"

namespace tessaryn {

namespace {

// Provides the lifecycle with the owners of the features it starts and stops, and tells it whether
// the host is the core app. Small adapters forward to the real parts and are gathered in one
// bundle, which is built when the registry is first used. Readers take a copy of the bundle under
// the registry's mutex and call the owners without it; writers replace the bundle or edit it in
// place. The same mutex guards an optional source for the core-app answer, which takes precedence
// over the stored configuration.
struct ConnectionManagerCaseDetails final : CaseDetailsOwner {
  void getVevezIrodDetails() override { ConnectionManager::shared().getVevezIrodDetails(); }
};

// A fresh report for each run of the step; the run keeps it alive until it has finished.
struct StartupSensorDetails final : SensorDetailsOwner {
  void getVevezIrodSensorDetails() override {
    // The pointer from create() is dropped at the end of this statement, unlike the report that
    // SharedStartupReport in the seams keeps for both its calls.
    VevezirodStartupReport::create()->getVevezIrodSensorDetails();
  }
};

// Holds no state and looks up the shared object on each call, so making the adapter for the bundle
// does not yet touch PowerManagement.
struct SharedPowerManagement final : PowerManagementOwner {
  void applyDefaultAlgorithm() override { PowerManagement::shared().applyDefaultAlgorithm(); }
  void invalidateBatteryTimer() override { PowerManagement::shared().invalidateBatteryTimer(); }
};

// The step finishes once the product-defined shock condition is answered.
struct DefaultSensorSettings final : SensorNotificationsOwner {
  void startSensorNotifications() override {
    // Returning from this method does not finish the step; only the callback marks it, so the step
    // stays open until the callback runs. The lambda captures nothing and thus does not depend on
    // this adapter still being alive.
    VevezIrodSettings::shared().startSensorNotifications([] {
      PostConnectManager::shared().markAsFinish(PostConnectStep::turnOnSensorNotifications);
    });
  }
};

// The hub's caches and the stored credential and settings rows.
struct SettingsCloudCredentials final : CloudCredentialsOwner {
  // The token and the device settings each have a cached and a stored copy, and each method resets
  // just one of them. Resetting everything takes all four calls.
  void resetCachedAuthToken() override { TessarynSettings::shared().resetAuthToken(); }
  void resetCachedDeviceSettings() override { TessarynSettings::shared().resetDeviceSettings(); }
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
  void startCRRObservers() override { CRRFactorySetting::shared().startCRRObservers(); }
  void stopCRRObservers() override { CRRFactorySetting::shared().stopCRRObservers(); }
};

// Sensors and location are started separately, each with its own milliseconds value passed on
// unchanged, but they share a single stop call.
struct SharedLiveFeed final : LiveFeedOwner {
  void startLiveFeedForSensors(std::int64_t milliseconds) override {
    LiveFeedFactory::shared().startLiveFeedForSensors(milliseconds);
  }
  void startLiveFeedForLocation(std::int64_t milliseconds) override {
    LiveFeedFactory::shared().startLiveFeedForLocation(milliseconds);
  }
  void stopLiveOnDisconnect() override { LiveFeedFactory::shared().stopLiveOnDisconnect(); }
};

struct SharedIssueReporting final : IssueReportingOwner {
  void startIssueReporting() override { IRFactory::shared().startIssueReporting(); }
  void stopIssueReporting() override { IRFactory::shared().stopIssueReporting(); }
};

struct SharedStoredIssues final : StoredIssuesOwner {
  void syncEnvironmentIssues() override {
    EnvironmentIssuesDBSynchroniser::shared().syncEnvironmentIssues();
  }
};

struct MotionOperationTime final : OperationTimeOwner {
  void stopOperationTimeCalculation() override {
    OperationTimeNotificationHandler::stopOperationTimeCalculation();
  }
};

struct DailySync final : DailySyncOwner {
  void startStandardDataDailySync() override { DailySyncOperations::startStandardDataDailySync(); }
  void resetDailyRecordSynced() override { DailySyncOperations::resetDailyRecordSynced(); }
};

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

struct ServiceRegistry {
  std::mutex mutex;
  // Runs builtIn() while the static in serviceRegistry() is still being initialised. Neither
  // builtIn() nor the helpers it calls may use current(), install() or update(), which would
  // re-enter that initialisation.
  LifecycleServices services = LifecycleServices::builtIn();
  // Empty until setCoreAppSource() is called; while it is empty, hostIsCoreApp() reads the stored
  // configuration.
  CoreAppSource coreAppSource;
};

// Never deleted, so owners can still be reached from code that runs while the process exits.
ServiceRegistry& serviceRegistry() {
  static auto* instance = new ServiceRegistry();
  return *instance;
}

}  // namespace

// Makes new adapters on each call, but those that forward to shared objects act on the same state
// whichever bundle they came from.
LifecycleServices LifecycleServices::builtIn() {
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
  // Fills in further owners on the same bundle. The assignments after this call would win if it
  // had set one of the same fields, so moving it can change which owner is used.
  addWebServiceOwners(services);
  services.dailySync = std::make_shared<DailySync>();
  services.distanceTravelled = std::make_shared<SharedDistanceTravelled>();
  addOfflineOwners(services);
  services.safeDriver = std::make_shared<SharedSafeDriver>();
  return services;
}

// The copy keeps its owners alive while the caller uses them, even if install() swaps the bundle
// meanwhile. It is a snapshot: later updates do not show in it.
LifecycleServices LifecycleServices::current() {
  auto& r = serviceRegistry();
  std::lock_guard lock(r.mutex);
  return r.services;
}

// Replaces the whole bundle without merging, so an owner left null in the argument is null for
// later readers. Use update() to change a single owner.
void LifecycleServices::install(LifecycleServices services) {
  auto& r = serviceRegistry();
  LifecycleServices previous;
  {
    std::lock_guard lock(r.mutex);
    previous = std::exchange(r.services, std::move(services));
  }
  // `previous` is released here, outside the lock, in case an owner's destructor calls back.
}

// Edits the live bundle under the lock, so two concurrent updates cannot overwrite each other as a
// current() and install() pair could. `edit` must not call back into the functions here that take
// the registry's mutex, since it is not recursive.
void LifecycleServices::update(const std::function<void(LifecycleServices&)>& edit) {
  auto& r = serviceRegistry();
  LifecycleServices previous;
  {
    std::lock_guard lock(r.mutex);
    // Keeps replaced owners alive past the lock. If `edit` overwrites liveFeed and nobody else
    // holds the old owner, its count drops from 2 to 1, and its destructor runs only when
    // `previous` goes out of scope.
    previous = r.services;
    edit(r.services);
  }
}

// An empty function removes the source and brings back the read of the stored configuration.
void setCoreAppSource(CoreAppSource source) {
  auto& r = serviceRegistry();
  std::lock_guard lock(r.mutex);
  r.coreAppSource = std::move(source);
}

bool hostIsCoreApp() {
  CoreAppSource source;
  {
    auto& r = serviceRegistry();
    std::lock_guard lock(r.mutex);
    // Copied so that the source runs without the mutex: it may then call current(), and a
    // concurrent setCoreAppSource() cannot destroy it during the call.
    source = r.coreAppSource;
  }
  // A source that is set has the last word. If it gives no value the result is false, even when
  // the stored configuration says core app.
  if (source) return source().value_or(false);
  const auto config = TessarynManagerAccess::tessarynConfig();
  // A configuration that has not been stored yet counts as not being the core app.
  return config && config->isCoreApp();
}

// Uses the General category, so an absent feature is not logged as an error. `what` opens the
// message: "Live feed" gives "Live feed not available in this build".
void logNotAvailable(std::string_view what) {
  print(PrintCategory::General, std::string(what) + " not available in this build");
}

}  // namespace tessaryn
