/// @file
/// Run loops: one thread at a time takes blocks, timers and stream events in turn.
/// RunLoop::main() is the loop of the host's main thread; the main queue, UI work, time-outs
/// and accessory streams all land there. A host either hands its main thread to run(), or
/// keeps its own event loop and drives this one through eventDescriptor() and runDue().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

namespace detail {
struct RunLoopCore;
struct RunLoopAccess;
/// Posts `block` to the loop if it still exists; does nothing otherwise.
TESSARYN_EXPORT void postToLoop(const std::weak_ptr<RunLoopCore>& loop,
                                std::function<void()> block);
}  // namespace detail

/// An event loop for one thread at a time: it runs posted blocks, due timers and stream events
/// one after another. RunLoop::main() is the one the SDK uses; the host drives it with run()
/// or, from its own event loop, with eventDescriptor() and runDue().
///
/// Thread safety: every member may be called from any thread; blocks run on the thread inside
/// run() (or runDue()), one at a time, in the order they were posted (delayed ones once due).
/// A block must not throw: an exception escaping a block ends the process.
class TESSARYN_EXPORT RunLoop {
 public:
  /// A new loop with nothing queued; no thread runs it until one calls run() or runDue().
  RunLoop();
  /// Destroy a loop only when no thread is inside its run().
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  /// The main loop. Created on first use and never destroyed.
  static RunLoop& main();
  /// True on the thread that is inside RunLoop::main().run() right now.
  static bool isMainThread();
  /// The loop whose run() the calling thread is inside, or null.
  static RunLoop* current();

  /// Runs blocks and events on the calling thread until stop(); may be called again after
  /// it returned. A stop() that comes while no run() is in progress makes the next run()
  /// return at once, so a test may start run() on a thread and stop it without a race.
  /// Calling run() while another thread is inside run() of the same loop throws
  /// std::logic_error.
  void run();
  /// Makes run() return once the block it is running now has finished; blocks still queued stay
  /// queued for the next run(). Does not wait for run() to return. Before any run(): the next
  /// run() returns at once. On the main loop, uploads the SDK has under way at the stop first
  /// get up to 5 s to end, while run() goes on running the loop's blocks and events; a second
  /// stop() meanwhile ends that wait at once. Then run() waits, up to 5 s more, until every row
  /// the SDK saved is synced to the disk.
  void stop();
  /// True while a thread is inside run().
  bool isRunning() const;

  /// Queues `block` to run on the loop's thread after the blocks posted before it; never runs it
  /// inside this call, even on the loop's own thread.
  void async(std::function<void()> block);
  /// Queues `block`, as async() does, once `seconds` have passed on the platform clock (at once
  /// for zero, a negative span or NaN); dropped if the loop is destroyed first.
  void asyncAfter(TimeInterval seconds, std::function<void()> block);

  /// For a host that keeps its own event loop (poll, epoll, Qt, GTK, libuv, asio): a file
  /// descriptor that becomes readable whenever blocks, timers or stream events of this loop are
  /// due. Watch it for reading only and never read from or close it; when it is readable (and
  /// whenever convenient) call runDue() on the thread that drives the loop. Made on the first
  /// call; the same descriptor every time after. Throws std::system_error when it cannot be
  /// made (epoll_create1 or eventfd failed, e.g. out of file descriptors).
  int eventDescriptor();
  /// Runs the blocks and events that are due now on the calling thread, without waiting, and
  /// returns how many ran. It takes at most a bounded batch, so that the host's own events
  /// are not starved; the descriptor stays readable while more is due. Called for the main
  /// loop, the calling thread counts as the main thread while it runs. Throws
  /// std::logic_error while another thread is inside run() or runDue() of the same loop.
  std::size_t runDue();

 private:
  friend class Timer;
  friend struct detail::RunLoopAccess;
  // The request queue marks the replies it awaits, and the tests set the window, through
  // platform/run_loop_polling.h; a host tunes the window with TESSARYN_MAIN_LOOP_BUSY_POLL_US.
  friend class RunLoopPolling;

  // While an event is awaited, the loop keeps polling its events for up to this window before
  // it sleeps, so that an awaited reply finds its thread running instead of waking it. Zero
  // turns polling off. The main loop starts with TESSARYN_MAIN_LOOP_BUSY_POLL_US microseconds
  // (RunLoopPolling::kDefaultBusyPollWindow when unset or unreadable); other loops with none.
  // In microseconds here, so that a host's include needs no <chrono>; RunLoopPolling gives
  // the framework the durations.
  // Sets the polling window (a negative one counts as zero); takes effect at the next wait.
  void setBusyPollWindow(std::int64_t microseconds);
  // The polling window in use, in microseconds.
  std::int64_t busyPollWindowMicroseconds() const;

  // Marks one event as awaited on this loop until the matching endAwaitingEvent(); the first
  // one wakes a sleeping loop, so that it is already polling when the event comes. The end
  // may come before its begin (an event that was quicker than the one telling of it): the
  // two still balance, and the begin then wakes nobody.
  void beginAwaitingEvent();
  // Ends one beginAwaitingEvent().
  void endAwaitingEvent();
  // True while more events were begun than ended.
  bool isAwaitingEvent() const;

  std::shared_ptr<detail::RunLoopCore> core_;
};

}  // namespace tessaryn::platform
