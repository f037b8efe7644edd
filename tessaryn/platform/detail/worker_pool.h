// The one pool of worker threads behind every dispatch queue and operation queue. Queues
// keep their own order and only hand ready blocks here, so no queue owns a thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tessaryn/platform/detail/pool_task.h"

namespace tessaryn::platform::detail {

// Thread safety: any thread. Tasks run on pool threads, never inside submit(). The pool
// adds a thread whenever a task would otherwise wait for a busy one, so a task that blocks
// (a sync call, a semaphore) cannot starve the others; idle threads leave after a while.
// A thread that runs out of work sleeps at once: watching the queue burnt processor time
// that a phone's two cores need elsewhere, for no latency gain. A sleeping thread is woken
// only for work no awake thread can take, one thread per task, the one that fell asleep last.
class WorkerPool {
 public:
  static WorkerPool& shared();

  // A task must not throw: an exception escaping it ends the process.
  void submit(PoolTask task);

  // On a pool thread inside a task: `task` runs on this same thread as soon as the current
  // task has returned (after any queued this way before it), and no thread is woken for it;
  // true then. False, with `task` left as it was, on any other thread. For work that the
  // current task makes ready as its very last act, so that it could not start much sooner
  // on another thread anyway.
  static bool runAfterCurrentTask(PoolTask& task);

  // Threads alive right now (idle or busy); for tests and benchmarks.
  std::size_t threadCount();

 private:
  struct Parker;

  WorkerPool();
  void workerLoop();

  std::mutex mutex_;
  std::deque<PoolTask> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // not running a task: starting, sleeping or in between
  // Sleeping threads, the one that fell asleep last at the back.
  std::vector<Parker*> sleepers_;
  // Every parker ever made, kept so that a late wake-up never reaches a freed one; a thread
  // that leaves hands its own on to the next new thread.
  std::vector<std::unique_ptr<Parker>> parkers_;
  std::vector<Parker*> freeParkers_;
};

}  // namespace tessaryn::platform::detail
