// The live-sample writer: turns the live data that reaches the phone (sensor samples, shock
// events, distance hops) into rows of the current case. Samples are queued and stored in
// background blocks on the database queue; a shock event is stored at once and its saved row
// returned, because its caller hands that row straight to an uploader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/database/distance_travelled_records.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/environment.h"
#include "tessaryn/model/motion.h"
#include "tessaryn/model/shock_event.h"

namespace tessaryn {

// Thread safety: any thread.
//
// The queued operations return at once. Samples are gathered for a short window and stored
// together in one save on the database queue, in the order handed over: one commit a second
// instead of one per burst of notifications. A sample belongs to the case row that was current
// when it was handed over; without one it is not stored. The window's samples are stored at
// once, without waiting for the window to end, when the current case row changes (the case
// disconnected, or another became current), when the application enters the background, on
// flush(), and at exit. A process killed outright loses at most the window's samples; a shock
// event is never held back.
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
  // case row (the session's case row is not current yet, or could not be saved): the event is
  // then stored with no case by UnsavedLiveRows and goes to the row once it is current. Null
  // too when the save fails (logged): the event is then kept in memory, stored once it can be
  // and sent from memory meanwhile. Each call works in a context of its own that
  // lives as long as the returned row, so nothing piles up in the writer however many events
  // a process stores.
  std::shared_ptr<MOShockEvent> saveShockEvent(const ShockEvent& shockEvent);

  // The longest a handed-over sample waits before its save starts.
  static constexpr tessaryn::platform::TimeInterval kBatchWindow = 1.0;

  // Queues the save of every waiting sample now; returns at once. Blocks queued on the
  // database queue after this call see those rows.
  void flush();
  // The same, and waits (at most `timeout` seconds) until they are stored; false when the
  // wait ran out. On the database queue itself the samples are stored before it returns.
  bool flushAndWait(tessaryn::platform::TimeInterval timeout = 10);

 private:
  PrimaryCoreDataSynchroniser();

  using Sample = std::variant<Acceleration, Motion, IMU, Environment, DistanceTravelled>;
  struct Pending {
    Sample sample;
    tessaryn::platform::Date handedOver;
  };
  struct Batch {
    std::shared_ptr<MOVevezIrod> vevezIrod;
    std::vector<Pending> samples;
  };
  void enqueue(Sample sample);
  // The open window's samples, and a new window; called with mutex_ held.
  Batch takeBatchLocked();
  static void queueSave(Batch batch);
  static void store(const Batch& batch, tessaryn::platform::store::ManagedObjectContext& context);

  std::mutex mutex_;
  Batch pending_;
  // Counts the windows, so that a window's timer that fires after it was flushed stores nothing
  // of the next one.
  std::uint64_t window_ = 0;
};

}  // namespace tessaryn
