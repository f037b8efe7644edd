// The offline manager and the lifecycle's owners of the flush and the server reports.
#include "tessaryn/offline/tessaryn_offline_manager.h"

#include <memory>
#include <mutex>

#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/post_connect_control.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/offline/offline_db_synchroniser.h"
#include "tessaryn/offline/tessaryn_notification_observer.h"
#include "tessaryn/offline/unsaved_rows_retry.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/webservice/retry_policy.h"

namespace tessaryn {

TessarynOfflineManager& TessarynOfflineManager::shared() {
  static auto* instance = new TessarynOfflineManager();
  return *instance;
}

TessarynOfflineManager::TessarynOfflineManager()
    : offlineDatabaseSyncQueue_("OfflineDatabaseSyncQueue") {}

namespace {

// Without a post-connect manager there is no queue whose step this could finish.
void finishStep() {
  if (auto* steps = postConnectControl()) steps->markAsFinish(PostConnectStep::syncOfflineDatabase);
}

}  // namespace

void TessarynOfflineManager::syncOfflineDatabase() {
  if (TessarynReachability::shared().reachabilityStatus() ==
      tessaryn::platform::NetworkStatus::notReachable) {
    finishStep();
    return;
  }
  offlineDatabaseSyncQueue_.async([] {
    ShockEventDBSynchroniser::shared().syncShockEvents();
    BarcodeDBSynchroniser::shared().syncBarcodes();
    const auto owners = LifecycleServices::current();
    if (owners.storedIssues) {
      owners.storedIssues->syncEnvironmentIssues();
    } else {
      logNotAvailable("Offline flush: EnvironmentIssuesDBSynchroniser is");
    }
    if (owners.configurableRateRecords) {
      owners.configurableRateRecords->startCRRObservers();
    } else {
      logNotAvailable("Offline flush: CRRFactorySetting is");
    }
    // The following steps belong on the main queue, not on this one.
    tessaryn::platform::DispatchQueue::main().async(finishStep);
  });
}

namespace {

bool connectedAndReachable() {
  return connectedSerialNumber() && TessarynReachability::shared().reachabilityStatus() !=
                                        tessaryn::platform::NetworkStatus::notReachable;
}

}  // namespace

void TessarynOfflineManager::resumeFlushes() {
  if (!connectedAndReachable()) return;
  offlineDatabaseSyncQueue_.async([] {
    ShockEventDBSynchroniser::shared().syncShockEvents();
    BarcodeDBSynchroniser::shared().syncBarcodes();
    const auto owners = LifecycleServices::current();
    if (owners.storedIssues) owners.storedIssues->syncEnvironmentIssues();
  });
}

void TessarynOfflineManager::retryFlushes() {
  if (!connectedAndReachable()) return;
  // The issues' flush sends every stored issue at once, never one as a probe: it waits for the
  // server's return.
  offlineDatabaseSyncQueue_.async([] {
    ShockEventDBSynchroniser::shared().syncShockEvents();
    BarcodeDBSynchroniser::shared().syncBarcodes();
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
  UnsavedRowsRetry::shared().install();
  static std::once_flag resume;
  std::call_once(resume, [] {
    RetryPolicy::shared().onResume([] { TessarynOfflineManager::shared().resumeFlushes(); });
    RetryPolicy::shared().onRetryDue([] { TessarynOfflineManager::shared().retryFlushes(); });
    // A row the server refused goes again once its own wait is over, not at the next connection.
    onRefusedRowDue([] { TessarynOfflineManager::shared().retryFlushes(); });
  });
  services.offlineSync = std::make_shared<OfflineFlush>();
  services.serverReports = std::make_shared<ServerReports>();
}

}  // namespace tessaryn
