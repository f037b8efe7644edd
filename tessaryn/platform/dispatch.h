/// @file
/// Dispatch queues, groups, semaphores and once-only initialisation. Serial and concurrent
/// queues keep their own order and hand ready blocks to one shared worker pool; the main
/// queue hands its blocks to RunLoop::main().
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

namespace detail {
struct QueueCore;
}

/// A queue of blocks run in order, one at a time or several at once, on the process's worker
/// threads. DispatchQueue::main() runs its blocks on the main run loop instead; the SDK's
/// completions and observers arrive there.
///
/// A DispatchQueue is a handle: copies share one queue, which lives while a handle or a queued
/// block needs it.
///
/// Thread safety: every member may be called from any thread. Blocks run on pool threads
/// (main queue: on the main run loop's thread), except those given to sync(), which run on
/// the calling thread as soon as it is their turn. A block given to async() must not throw:
/// an exception escaping it ends the process.
class TESSARYN_EXPORT DispatchQueue {
 public:
  /// Serial queues run one block at a time, in order; concurrent ones start blocks in order and
  /// may run several at once.
  enum class Attributes { serial, concurrent };

  /// A new, empty queue named `label` (for logs and currentLabel()), serial unless
  /// `attributes` says concurrent.
  explicit DispatchQueue(std::string label, Attributes attributes = Attributes::serial);

  /// The main queue: serial, its blocks run on RunLoop::main()'s thread. Its label is "main".
  static DispatchQueue main();
  /// The process-wide concurrent queue, labelled "global". Barriers on it are ordinary
  /// blocks, since a barrier there would stall every user of the process.
  static DispatchQueue global();

  /// The name given at creation.
  const std::string& label() const;
  /// True while the calling code runs as a block of this queue (for the main queue: on the
  /// main thread).
  bool isCurrent() const;
  /// The label of the queue whose block the calling thread is running: the innermost one
  /// when sync() calls nest, "main" on the main thread outside any other queue, else empty.
  static std::string currentLabel();

  /// Queues `block` to run on the queue after the blocks queued before it; never runs it
  /// inside this call.
  void async(std::function<void()> block);
  /// Queues `block`, as async() does, once `seconds` have passed on the platform clock (at once
  /// for zero, a negative span or NaN); the clock's timer thread does the queueing. Never runs
  /// it inside this call.
  void asyncAfter(TimeInterval seconds, std::function<void()> block);
  /// Concurrent queues: waits until every earlier block has ended, runs alone, and only
  /// then lets later blocks start. On a serial queue the same as async().
  void asyncBarrier(std::function<void()> block);

  /// Runs `block` on the calling thread once it is its turn on this queue, and returns its
  /// result. An exception from the block reaches the caller (the queue is released first).
  /// Called from a block of this same serial queue, or syncBarrier() from a block of this
  /// same concurrent queue, it would wait for itself forever: it throws std::logic_error
  /// instead. sync() from a block of the same concurrent queue runs the block at once.
  /// DispatchQueue::main().sync() from the main thread throws std::logic_error; from other
  /// threads it runs the block on the main thread (which must then not throw) and waits.
  template <class F>
  std::invoke_result_t<F&> sync(F&& block) {
    return syncReturning(std::forward<F>(block), false);
  }
  template <class F>
  /// sync() as a barrier: on a concurrent queue the block runs alone, after every earlier block
  /// and before any later one; on a serial queue the same as sync().
  std::invoke_result_t<F&> syncBarrier(F&& block) {
    return syncReturning(std::forward<F>(block), true);
  }

  /// Equal when both handles share one queue.
  bool operator==(const DispatchQueue& other) const { return core_ == other.core_; }

 private:
  explicit DispatchQueue(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}

  template <class F>
  std::invoke_result_t<F&> syncReturning(F&& block, bool barrier) {
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
      syncBlock([&block] { block(); }, barrier);
    } else {
      std::optional<Result> result;
      syncBlock([&block, &result] { result.emplace(block()); }, barrier);
      return std::move(*result);
    }
  }
  void syncBlock(const std::function<void()>& block, bool barrier);

  std::shared_ptr<detail::QueueCore> core_;
};

/// Counts pending tasks, so that a block can be queued, or a thread can wait, until all of
/// them have ended.
///
/// A DispatchGroup is a handle: copies share one group.
///
/// Thread safety: every member may be called from any thread; notify blocks run on their
/// queue, never inside the call that released them.
class TESSARYN_EXPORT DispatchGroup {
 public:
  /// A new group with no pending task.
  DispatchGroup();

  /// Adds one pending task; each needs one leave().
  void enter();
  /// Ends one pending task; the last one queues the notify blocks and wakes the waiting
  /// threads. A leave() without a matching enter() throws std::logic_error and changes nothing.
  void leave();
  /// Queues `block` on `queue` as a pending task of the group: enter() now, leave() once the
  /// block has run.
  void async(DispatchQueue queue, std::function<void()> block);
  /// Queues `block` on `queue` once the group is empty: at once if it is empty now.
  void notify(DispatchQueue queue, std::function<void()> block);
  /// Blocks the calling thread until the group is empty. The timeout is real (steady) time,
  /// not platform-clock time, since the thread really waits; false when it ran out first.
  bool wait(TimeInterval timeout);
  /// Blocks the calling thread until the group is empty, however long that takes.
  void wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// A counting semaphore: wait() blocks the calling thread until another thread signals.
///
/// Thread safety: any thread.
class TESSARYN_EXPORT DispatchSemaphore {
 public:
  /// Starts with `value` available signals.
  explicit DispatchSemaphore(long value = 0);
  ~DispatchSemaphore();
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  /// Adds one signal, waking one waiting thread if there is one.
  void signal();
  /// Blocks the calling thread until a signal is available and takes it.
  void wait();
  /// Blocks the calling thread for at most `timeout` seconds of real (steady) time, as
  /// DispatchGroup::wait does, until a signal is available, and takes it; false, taking
  /// nothing, when the time ran out first.
  bool wait(TimeInterval timeout);

 private:
  // Its lock, condition variable and count, in the implementation file: <condition_variable>
  // stays out of the hosts' files.
  struct State;
  const std::unique_ptr<State> state_;
};

/// Once-only initialisation: runs its block once per instance, whichever thread comes first;
/// the others wait until it has run.
///
/// Thread safety: any thread. A block that throws does not count as run.
class TESSARYN_EXPORT DispatchOnce {
 public:
  template <class F>
  /// Runs `block` on the calling thread unless it has run on this instance already.
  void operator()(F&& block) {
    std::call_once(flag_, std::forward<F>(block));
  }

 private:
  std::once_flag flag_;
};

}  // namespace tessaryn::platform
