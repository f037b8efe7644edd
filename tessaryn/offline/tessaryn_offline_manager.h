// The offline flush after each connection: when the network is reachable, the shock events,
// barcode scans and issues that could not be sent are flushed in the background, the
// configurable-rate records are started again, and the post-connect step is finished without
// waiting for any upload.
#pragma once

#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn {

// Thread safety: any thread.
class TessarynOfflineManager {
 public:
  static TessarynOfflineManager& shared();

  // Offline: finishes the step at once, on the calling thread, and sends nothing. Otherwise
  // queues the three flushes and the records' restart on "OfflineDatabaseSyncQueue" and then
  // finishes the step on the main queue, where the following steps run.
  void syncOfflineDatabase();

  TessarynOfflineManager(const TessarynOfflineManager&) = delete;
  TessarynOfflineManager& operator=(const TessarynOfflineManager&) = delete;

 private:
  TessarynOfflineManager();

  tessaryn::platform::DispatchQueue offlineDatabaseSyncQueue_;
};

// Fills the offline-flush and server-report owners of `services`.
void addOfflineOwners(LifecycleServices& services);

}  // namespace tessaryn
