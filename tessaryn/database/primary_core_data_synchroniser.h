// The live-sample writer: turns the live data that reaches the phone (sensor samples, shock
// events, distance hops) into rows of the current case. Samples are queued and stored in
// background blocks on the database queue; a shock event is stored at once and its saved row
// returned, because its caller hands that row straight to an uploader.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "tessaryn/database/distance_travelled_records.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/environment.h"
#include "tessaryn/model/motion.h"
#include "tessaryn/model/shock_event.h"

namespace tessaryn {

// Thread safety: any thread.
//
// The queued operations return at once. Samples handed over while no block of the writer is
// waiting get one queued; samples handed over before it runs join it, so a burst is stored in
// one save instead of one save per sample, in the order handed over. The current case row is
// read when the block runs: without one (a block that runs after a disconnection) nothing is
// stored; after another case became current, the rows go to that case.
class PrimaryCoreDataSynchroniser {
 public:
  static PrimaryCoreDataSynchroniser& shared();

  PrimaryCoreDataSynchroniser(const PrimaryCoreDataSynchroniser&) = delete;
  PrimaryCoreDataSynchroniser& operator=(const PrimaryCoreDataSynchroniser&) = delete;

  void saveAcceleration(const Acceleration& acceleration);
  void saveMotion(const Motion& motion);
  // Four rows: the inertial row and its three vector rows.
  void saveIMU(const IMU& imu);
  void saveEnvironment(const Environment& environment);
  // The stored fix is the hop's end point, the previous fix its start point.
  void saveDistanceTravel(const DistanceTravelled& distance);

  // Stores the event with its samples and returns the saved row. Null when there is no current
  // case row (the session's case row is not current yet, or could not be saved) or the save
  // fails (logged): the event is then kept by UnsavedLiveRows, stored once it can be and sent
  // from memory meanwhile. Each call works in a context of its own that
  // lives as long as the returned row, so nothing piles up in the writer however many events
  // a process stores.
  std::shared_ptr<MOShockEvent> saveShockEvent(const ShockEvent& shockEvent);

 private:
  PrimaryCoreDataSynchroniser() = default;

  using Sample = std::variant<Acceleration, Motion, IMU, Environment, DistanceTravelled>;
  void enqueue(Sample sample);
  void queueBlock();
  std::vector<Sample> takeBatch();

  std::mutex mutex_;
  std::vector<Sample> pending_;
  bool blockQueued_ = false;
};

}  // namespace tessaryn
