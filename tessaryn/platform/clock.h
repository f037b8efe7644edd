/// @file
/// The one clock of the process. "Now", delayed blocks and timers all read it, so a test
/// swaps in a ManualClock (platform/manual_clock.h, the framework's own) and advances time
/// instead of sleeping. A host reads wall time through platform/date.h; this header, with
/// the monotonic side and its `<chrono>`, stays out of the umbrella.
///
/// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// Identifies one scheduled call of a Clock.
using ScheduleToken = std::uint64_t;

/// Seconds as a clock duration, rounded to the nearest nanosecond so that a deadline set
/// 0.1 s ahead and an advance of 0.1 s land on the same tick.
/// Spans beyond about 95 years are cut to that (NaN counts as zero) so the conversion
/// cannot overflow.
inline std::chrono::nanoseconds toDuration(TimeInterval seconds) {
  constexpr TimeInterval kLimit = 3.0e9;
  if (!(seconds == seconds)) seconds = 0;
  seconds = seconds > kLimit ? kLimit : (seconds < -kLimit ? -kLimit : seconds);
  return std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}
/// A clock duration in seconds.
inline TimeInterval toSeconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

/// The process's one source of time: the wall clock, a monotonic uptime, and deadlines that
/// hand work on to a queue. Every delayed block, timer and time-out of the SDK reads it; the
/// real clock is the system's, with one timer thread of its own for the deadlines.
///
/// Thread safety: every member may be called from any thread.
class TESSARYN_EXPORT Clock {
 public:
  /// Monotonic time, in nanoseconds.
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  /// The wall-clock time now (the system clock for the real clock).
  virtual Date now() const = 0;
  /// Monotonic time since an arbitrary start; deadlines are measured on it.
  virtual Duration uptime() const = 0;

  /// Calls `fire` once uptime() has reached `deadline`. The real clock calls it on its own
  /// timer thread, a ManualClock on the thread that advances it; either way `fire` must only
  /// hand work on (post to a queue), never do the work itself. Never called from inside
  /// schedule().
  virtual ScheduleToken schedule(Duration deadline, std::function<void()> fire) = 0;
  /// Cancels the scheduled call of `token`: it is never fired. Cancelling a fired or unknown
  /// token does nothing; a call already under way is not waited for.
  virtual void cancel(ScheduleToken token) = 0;

  /// The process-wide clock; the real clock unless a test installed another. A clock once
  /// installed stays alive until the process ends, so a reference taken here never dangles
  /// even when a test swaps the clock while other threads still read it.
  static Clock& current();
  /// The process-wide clock, as current() gives it, for an owner that keeps it (a timer keeps
  /// the clock it was scheduled on).
  static std::shared_ptr<Clock> currentShared();

 private:
  // Only the framework's tests, tools and benchmarks swap the process's clock (through
  // platform/manual_clock.h): a host that did would move every timer and deadline of the SDK.
  friend class ClockAccess;

  // Installs `clock` as the process-wide clock.
  static void setCurrent(std::shared_ptr<Clock> clock);
  // Installs the real clock again.
  static void resetToSystem();
};

}  // namespace tessaryn::platform
