// The resend of stored configurable-rate records: when the broker connects, the rows of the
// connected case are published oldest first on their kinds' topics, in batches of at most
// 100, 10 ms apart, and each row is deleted once its PUBLISH was written to the broker's
// connection. A lost connection (the stop flag) ends the run before its next row; a publish
// that fails or is refused ends it too, keeping that row; the rest wait for the next
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "tessaryn/crr/crr_containers.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn {

// Thread safety: any thread. Runs execute one at a time, in the order asked for, on the
// serial queue "DatabaseSaveQueueIssues" of this instance, each with a context of its own.
class CRRDBSynchroniser {
 public:
  static constexpr std::size_t kMaxFetchLimit = 100;
  // The pause after each resent record.
  static constexpr std::chrono::milliseconds kPause{10};
  // How long a record may take to be written to the broker's connection.
  static constexpr std::chrono::seconds kWriteTimeout{5};

  static CRRDBSynchroniser& shared();

  // Set when the broker connection is lost, cleared when it is made.
  bool stopSynchingEntries() const { return stopSynchingEntries_.load(); }
  void setStopSynchingEntries(bool stop) { stopSynchingEntries_.store(stop); }

  // Queue one run of the kind and return at once.
  void syncAcceleration() { sync(CRRKind::acceleration); }
  void syncTemperature() { sync(CRRKind::temperature); }
  void syncHumidity() { sync(CRRKind::humidity); }
  void syncHeatIndex() { sync(CRRKind::heatIndex); }
  void syncAltitude() { sync(CRRKind::altitude); }
  void syncLocation() { sync(CRRKind::location); }
  void syncDistanceTravelledData() { sync(CRRKind::distanceTravelled); }
  void syncIMUData() { sync(CRRKind::imu); }
  void sync(CRRKind kind);

  // Runs `block` on the run queue after every run queued so far (tests wait with it).
  void afterQueuedRuns(std::function<void()> block);

  CRRDBSynchroniser(const CRRDBSynchroniser&) = delete;
  CRRDBSynchroniser& operator=(const CRRDBSynchroniser&) = delete;

 private:
  CRRDBSynchroniser();
  void run(CRRKind kind);

  std::atomic<bool> stopSynchingEntries_{false};
  tessaryn::platform::DispatchQueue databaseSaveQueueIssues_;
};

}  // namespace tessaryn
