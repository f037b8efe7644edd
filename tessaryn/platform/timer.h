/// @file
/// Timers: a block run on a run loop after an interval, once or every interval. Deadlines
/// come from the platform clock, so tests fire timers by advancing a ManualClock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

class Clock;

/// A block run on a run loop after an interval, once or every interval, until invalidated.
///
/// Thread safety: every member may be called from any thread. The block runs on the timer's
/// run loop (fire(): on the caller's thread), never while a lock of the timer is held, so it
/// may invalidate its own timer. While valid, a timer is kept alive by its schedule, as the
/// platform's run loop keeps its timers: a repeating timer runs until invalidated even if
/// nobody holds it.
class TESSARYN_EXPORT Timer : public std::enable_shared_from_this<Timer> {
 public:
  /// What the timer runs; it gets the timer, so that it can invalidate it.
  using Block = std::function<void(Timer&)>;

  /// Intervals below 0.1 ms count as 0.1 ms, as on the platform.
  static constexpr TimeInterval kMinimumInterval = 0.0001;

  /// Schedules a timer whose first fire is `interval` seconds from now on the platform
  /// clock. A repeating timer keeps its period: each deadline is the previous deadline plus
  /// the interval, however late the loop ran the previous fire, and every period crossed
  /// fires once. The block runs on RunLoop::main(), never inside this call.
  static std::shared_ptr<Timer> scheduledTimer(TimeInterval interval, bool repeats, Block block);
  /// The same, on `loop` instead of RunLoop::main().
  static std::shared_ptr<Timer> scheduledTimer(TimeInterval interval, bool repeats, Block block,
                                               RunLoop& loop);

  /// Stops the timer for good and releases its block; fires already queued on the loop do
  /// not run. Calling it again does nothing.
  void invalidate();
  /// False once invalidated, or once a one-shot timer has fired.
  bool isValid() const;
  /// Runs the block now on the calling thread without changing the schedule; a one-shot
  /// timer is invalidated afterwards. Does nothing once invalid.
  void fire();

  /// The interval given at scheduling (at least kMinimumInterval), in seconds.
  TimeInterval timeInterval() const { return interval_; }
  /// Whether the timer fires every interval or once.
  bool repeats() const { return repeats_; }

  /// The constructor's key, which only scheduledTimer() uses: make timers with scheduledTimer().
  struct Private {};
  /// Use scheduledTimer().
  Timer(Private, TimeInterval interval, bool repeats, Block block, RunLoop& loop);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  // A point on the clock's monotonic time, defined where the clock's header is included, so
  // that this header needs neither the clock nor <chrono>.
  struct Deadline;
  void schedule(Deadline deadline);
  void deadlineReached(Deadline deadline);

  const TimeInterval interval_;
  const bool repeats_;
  const std::weak_ptr<detail::RunLoopCore> loop_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mutex_;
  bool valid_ = true;
  std::shared_ptr<Block> block_;
  std::uint64_t token_ = 0;  // the clock's ScheduleToken
};

}  // namespace tessaryn::platform
