// The framework's own clocks for its tests, tools and benchmarks: a clock that moves only when
// advanced, and the way to install a clock as the process's, which the public Clock keeps
// private. Not installed: a host's SDK runs on the real clock.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <memory>
#include <utility>

#include "tessaryn/platform/clock.h"

namespace tessaryn::platform {

// Time that moves only when a test says so. Advancing fires every due deadline in deadline
// order, with uptime() and now() set to that deadline while it fires, so a repeating timer
// fires once per period crossed.
class ManualClock final : public Clock {
 public:
  // A clock standing at `start` that moves only when advanced.
  explicit ManualClock(Date start = Date{});
  ~ManualClock() override;

  Date now() const override;
  Duration uptime() const override;
  ScheduleToken schedule(Duration deadline, std::function<void()> fire) override;
  void cancel(ScheduleToken token) override;

  // Moves time forward (a negative span counts as zero) and fires what falls due on the
  // calling thread. Advances from several threads are taken one at a time.
  void advance(TimeInterval seconds);
  // Moves time forward by `by`, as advance(TimeInterval) does.
  void advance(Duration by);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Installs a clock as the process-wide one, and the real clock again.
class ClockAccess {
 public:
  static void setCurrent(std::shared_ptr<Clock> clock) { Clock::setCurrent(std::move(clock)); }
  static void resetToSystem() { Clock::resetToSystem(); }

  ClockAccess() = delete;
};

}  // namespace tessaryn::platform
