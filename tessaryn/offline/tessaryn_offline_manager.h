// The offline flush after each connection: when the network is reachable, the shock events,
// barcode scans and issues that could not be sent are flushed in the background, the
// configurable-rate records are started again, and the post-connect step is finished without
// waiting for any upload. The flushes run again, within the connection, when the server is
// back after trouble or takes the case's login again, and when a probe may go while rows wait
// for it.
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
  // The server is back (RetryPolicy's resume): with a case connected and the network up, the
  // shock-event, scan and issue flushes run now, outside the post-connect steps.
  void resumeFlushes();
  // Work waits for the server and a probe may go (RetryPolicy's retry due): the shock-event and
  // scan flushes run, the first to ask sending one row as the probe.
  void retryFlushes();
  // The serial queue the flushes start on ("OfflineDatabaseSyncQueue"), before each runs on its
  // uploader's queue.
  tessaryn::platform::DispatchQueue& queue() { return offlineDatabaseSyncQueue_; }

  TessarynOfflineManager(const TessarynOfflineManager&) = delete;
  TessarynOfflineManager& operator=(const TessarynOfflineManager&) = delete;

 private:
  TessarynOfflineManager();

  tessaryn::platform::DispatchQueue offlineDatabaseSyncQueue_;
};

// Fills the offline-flush and server-report owners of `services`.
void addOfflineOwners(LifecycleServices& services);

}  // namespace tessaryn
