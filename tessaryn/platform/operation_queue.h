/// @file
/// Operations and operation queues. A queue starts its operations in the order they were
/// added, at most maxConcurrentOperationCount at a time; an operation counts as running from
/// its start() until it announces that it has finished, which may be long after start()
/// returned, so asynchronous work keeps the next operation waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessaryn/platform/clock.h"

namespace tessaryn::platform {

/// The observable properties an operation announces changes of.
enum class OperationKey { isExecuting, isFinished, isCancelled };
/// Whether an announcement comes before or after the change.
enum class ChangePhase { willChange, didChange };

class OperationQueue;
namespace detail {
struct OperationQueueCore;
}

/// A unit of work for an OperationQueue. The base class runs main() synchronously from
/// start() and keeps its own flags; an asynchronous operation overrides start(),
/// isExecuting() and isFinished(), and announces each change of its flags with
/// willChangeValue()/didChangeValue() so that its queue sees when it has finished.
/// Thread safety: every member may be called from any thread. Observers run synchronously on
/// the announcing thread, without any lock of the operation held; they may read the
/// operation's flags. Code that finishes an operation must hold a shared_ptr to it while it
/// announces: the queue lets go of its own reference in the didChange of isFinished.
class Operation : public std::enable_shared_from_this<Operation> {
 public:
  /// Hears of each announced change.
  using Observer = std::function<void(Operation&, OperationKey, ChangePhase)>;
  /// Identifies one observer; see addObserver().
  using ObserverToken = std::uint64_t;

  Operation() = default;
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  /// The name given with setName(); a subclass may put its own together only when asked.
  virtual std::string name() const;
  /// Sets the name.
  void setName(std::string name);

  /// Whether cancel() was called.
  bool isCancelled() const { return cancelled_.load(); }
  /// Marks the operation cancelled (announcing isCancelled). Stops nothing by itself: a
  /// queued operation is still started in its turn and must finish by itself.
  virtual void cancel();

  /// Base behaviour: finishes at once when cancelled, else runs main() and then finishes.
  virtual void start();
  /// Whether the operation runs.
  virtual bool isExecuting() const { return executing_.load(); }
  /// Whether the operation has ended.
  virtual bool isFinished() const { return finished_.load(); }

  /// Announces that `key` is about to change.
  void willChangeValue(OperationKey key) { announce(key, ChangePhase::willChange); }
  /// Announces that `key` has changed.
  void didChangeValue(OperationKey key) { announce(key, ChangePhase::didChange); }

  /// Adds an observer of the announcements; gives its token.
  ObserverToken addObserver(Observer observer);
  /// An announcement already under way on another thread may still reach the observer.
  void removeObserver(ObserverToken token);

 protected:
  /// The work of a synchronous operation; called by the base start().
  virtual void main() {}

 private:
  friend class OperationQueue;
  friend struct detail::OperationQueueCore;

  void announce(OperationKey key, ChangePhase phase);
  void setBaseFlag(OperationKey key, std::atomic<bool>& flag, bool value);
  // The queue holding the operation hears of its finish directly rather than as an observer:
  // an observer costs four allocations per operation, and a firmware update queues thousands.
  void setQueue(std::shared_ptr<detail::OperationQueueCore> queue);

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> enqueued_{false};
  // Whether an observer was ever added; until then only the finish is announced to anyone.
  std::atomic<bool> observed_{false};

  /// Replaced, never changed in place, so an announcement takes the list without copying it.
  using ObserverList = std::vector<std::pair<ObserverToken, std::shared_ptr<const Observer>>>;

  mutable std::mutex mutex_;
  std::string name_;
  ObserverToken lastToken_ = 0;
  std::shared_ptr<const ObserverList> observers_;
  // The queue while the operation is in it; it keeps the queue alive until then, as an
  // operation added to a queue that is destroyed still starts and finishes.
  std::shared_ptr<detail::OperationQueueCore> queue_;
};

/// Runs one block; finishes when the block returns.
class BlockOperation : public Operation {
 public:
  /// An operation that runs `block`.
  explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}

 protected:
  void main() override {
    if (block_) block_();
  }

 private:
  std::function<void()> block_;
};

/// Thread safety: every member may be called from any thread. Operations' start() runs on
/// threads of the shared worker pool. Destroying the queue abandons nothing: operations
/// already added still start in turn and run to their end (so an operation that never
/// finishes keeps its queue alive).
class OperationQueue {
 public:
  /// No limit.
  static constexpr int kDefaultMaxConcurrentOperationCount = -1;

  /// A queue called `name`.
  explicit OperationQueue(std::string name = {});
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  /// The queue's name.
  std::string name() const;
  /// Sets the queue's name.
  void setName(std::string name);

  /// How many operations may run at once; negative: no limit.
  int maxConcurrentOperationCount() const;
  /// A negative count means no limit; 0 holds every operation until the count is raised.
  void setMaxConcurrentOperationCount(int count);

  /// Throws std::invalid_argument, changing nothing, for a null operation, one that was
  /// already added to a queue, or one that has already finished.
  void addOperation(std::shared_ptr<Operation> operation);
  /// Adds a BlockOperation that runs `block`.
  void addOperation(std::function<void()> block);

  /// The unfinished operations, in the order they were added.
  std::vector<std::shared_ptr<Operation>> operations() const;
  /// How many operations are unfinished.
  std::size_t operationCount() const;

  /// Marks every unfinished operation cancelled; a running one goes on until it finishes.
  void cancelAllOperations();

  /// Blocks until the queue holds no operation. The timeout is real (steady) time, since
  /// the thread really waits; false when it ran out first.
  bool waitUntilAllOperationsAreFinished(TimeInterval timeout);
  /// Blocks until the queue holds no operation, however long that takes.
  void waitUntilAllOperationsAreFinished();

  /// True on a thread that is inside start() of an operation of this queue.
  bool isCurrent() const;

  /// While one lives on a thread, the operations that become startable because an operation
  /// was added or finished on that thread are not handed to the worker pool: they start on
  /// this thread when the outermost one ends, in order, outside every lock. For code that
  /// adds or finishes an operation and knows that the next one's start() returns quickly, so
  /// that it need not wake another thread for it. Cancelled operations, and operations that
  /// finish inside those starts, go the usual way.
  /// Thread safety: make and destroy on one thread.
  class StartNextHere {
   public:
    StartNextHere();
    ~StartNextHere();
    StartNextHere(const StartNextHere&) = delete;
    StartNextHere& operator=(const StartNextHere&) = delete;
  };

  /// While one lives on a worker-pool thread, the operations that become startable because an
  /// operation finished on that thread start on it too, once the task it is running now (the
  /// finishing operation's start(), say) has returned, instead of on a thread woken for them.
  /// For an operation that finishes itself as the last thing its start() does: the next one
  /// could not start much sooner elsewhere, and a burst of them keeps one thread awake
  /// instead of waking one per operation. On other threads it changes nothing.
  /// Thread safety: make and destroy on one thread.
  class StartNextAfterThisTask {
   public:
    StartNextAfterThisTask();
    ~StartNextAfterThisTask();
    StartNextAfterThisTask(const StartNextAfterThisTask&) = delete;
    StartNextAfterThisTask& operator=(const StartNextAfterThisTask&) = delete;
  };

 private:
  std::shared_ptr<detail::OperationQueueCore> core_;
};

}  // namespace tessaryn::platform
