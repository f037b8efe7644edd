// The offline manager and the lifecycle's owners of the flush and the server reports.
#include "tessaryn/offline/tessaryn_offline_manager.h"

#include <memory>

#include "tessaryn/issues/environment_issues_db_synchroniser.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/lifecycle/tessaryn_reachability.h"
#include "tessaryn/offline/offline_db_synchroniser.h"
#include "tessaryn/offline/tessaryn_notification_observer.h"

namespace tessaryn {

TessarynOfflineManager& TessarynOfflineManager::shared() {
  static auto* instance = new TessarynOfflineManager();
  return *instance;
}

TessarynOfflineManager::TessarynOfflineManager()
    : offlineDatabaseSyncQueue_("OfflineDatabaseSyncQueue") {}

void TessarynOfflineManager::syncOfflineDatabase() {
  if (TessarynReachability::shared().reachabilityStatus() ==
      tessaryn::platform::NetworkStatus::notReachable) {
    PostConnectManager::shared().markAsFinish(PostConnectStep::syncOfflineDatabase);
    return;
  }
  offlineDatabaseSyncQueue_.async([] {
    ShockEventDBSynchroniser::shared().syncShockEvents();
    BarcodeDBSynchroniser::shared().syncBarcodes();
    EnvironmentIssuesDBSynchroniser::shared().syncEnvironmentIssues();
    if (auto records = LifecycleServices::current().configurableRateRecords) {
      records->startCRRObservers();
    } else {
      logNotAvailable("Offline flush: CRRFactorySetting is");
    }
    // The following steps belong on the main queue, not on this one.
    tessaryn::platform::DispatchQueue::main().async(
        [] { PostConnectManager::shared().markAsFinish(PostConnectStep::syncOfflineDatabase); });
  });
}

namespace {

struct OfflineFlush final : OfflineSyncOwner {
  void syncOfflineDatabase() override { TessarynOfflineManager::shared().syncOfflineDatabase(); }
};

struct ServerReports final : ServerReportsOwner {
  void setupBatteryStatusObserver() override {
    TessarynNotificationObserver::setupBatteryStatusObserver();
  }
  void setupLocationUpdateObserver() override {
    TessarynNotificationObserver::setupLocationUpdateObserver();
  }
  void stopBatteryStatusObserver() override {
    TessarynNotificationObserver::stopBatteryStatusObserver();
  }
  void stopLocationUpdateObserver() override {
    TessarynNotificationObserver::stopLocationUpdateObserver();
  }
};

}  // namespace

void addOfflineOwners(LifecycleServices& services) {
  services.offlineSync = std::make_shared<OfflineFlush>();
  services.serverReports = std::make_shared<ServerReports>();
}

}  // namespace tessaryn
