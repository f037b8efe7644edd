// Run loops: an asio io_context that one thread runs, taking blocks, timers and stream
// events in turn. RunLoop::main() is the loop the host runs on its main thread; the main
// queue, UI work, time-outs and accessory streams all land there.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "tessaryn/platform/clock.h"

namespace tessaryn::platform {

namespace detail {
struct RunLoopCore;
// Posts `block` to the loop if it still exists; does nothing otherwise.
void postToLoop(const std::weak_ptr<RunLoopCore>& loop, std::function<void()> block);
}  // namespace detail

// Thread safety: every member may be called from any thread; blocks run on the thread
// inside run(), one at a time, in the order they were posted (delayed ones once due).
// A block must not throw: an exception escaping a block ends the process.
class RunLoop {
 public:
  RunLoop();
  // Destroy a loop only when no thread is inside its run().
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The main loop. Created on first use and never destroyed.
  static RunLoop& main();
  // True on the thread that is inside RunLoop::main().run() right now.
  static bool isMainThread();
  // The loop whose run() the calling thread is inside, or null.
  static RunLoop* current();

  // Runs blocks and events on the calling thread until stop(); may be called again after
  // it returned. A stop() that comes while no run() is in progress makes the next run()
  // return at once, so a test may start run() on a thread and stop it without a race.
  // Calling run() while another thread is inside run() of the same loop throws
  // std::logic_error.
  void run();
  void stop();
  bool isRunning() const;

  // Queues `block`; never runs it inside this call, even on the loop's own thread.
  void async(std::function<void()> block);
  // Queues `block` once `seconds` have passed on the platform clock.
  void asyncAfter(TimeInterval seconds, std::function<void()> block);

  // While an event is awaited, the loop keeps polling its events for up to this window before
  // it sleeps, so that an awaited reply finds its thread running instead of waking it. Zero
  // turns polling off. The main loop starts with TESSARYN_MAIN_LOOP_BUSY_POLL_US microseconds
  // (kDefaultBusyPollWindow when unset or unreadable); other loops with none. Off by default:
  // on two cores the polling took processor time from the threads that bring the reply and
  // made round trips slower, not faster.
  static constexpr std::chrono::microseconds kDefaultBusyPollWindow{0};
  void setBusyPollWindow(std::chrono::microseconds window);
  std::chrono::microseconds busyPollWindow() const;

  // Marks one event as awaited on this loop until the matching endAwaitingEvent(); the first
  // one wakes a sleeping loop, so that it is already polling when the event comes. The end
  // may come before its begin (an event that was quicker than the one telling of it): the
  // two still balance, and the begin then wakes nobody.
  void beginAwaitingEvent();
  void endAwaitingEvent();
  bool isAwaitingEvent() const;

  // For sources that deliver events on this loop (stream sockets): register them on this
  // context, and their handlers run on the loop's thread like any other block.
  asio::io_context& context();

 private:
  friend class Timer;
  std::shared_ptr<detail::RunLoopCore> core_;
};

}  // namespace tessaryn::platform
