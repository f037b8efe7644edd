// The framework's own way to a run loop's polling while an event is awaited, which the public
// RunLoop keeps private: the request queue marks the replies it awaits on the main loop, and the
// tests set and read the window. Not installed: a host sets the main loop's window with
// TESSARYN_MAIN_LOOP_BUSY_POLL_US.
#pragma once

#include <chrono>

#include "tessaryn/platform/run_loop.h"

namespace tessaryn::platform {

// Thread safety: as RunLoop's, any thread.
class RunLoopPolling {
 public:
  // Off by default: on two cores the polling took processor time from the threads that bring
  // the reply and made round trips slower, not faster.
  static constexpr std::chrono::microseconds kDefaultBusyPollWindow{0};

  static void setBusyPollWindow(RunLoop& loop, std::chrono::microseconds window) {
    loop.setBusyPollWindow(window.count());
  }
  static std::chrono::microseconds busyPollWindow(const RunLoop& loop) {
    return std::chrono::microseconds(loop.busyPollWindowMicroseconds());
  }
  static void beginAwaitingEvent(RunLoop& loop) { loop.beginAwaitingEvent(); }
  static void endAwaitingEvent(RunLoop& loop) { loop.endAwaitingEvent(); }
  static bool isAwaitingEvent(const RunLoop& loop) { return loop.isAwaitingEvent(); }

  RunLoopPolling() = delete;
};

}  // namespace tessaryn::platform
