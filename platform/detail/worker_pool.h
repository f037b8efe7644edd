// The one pool of worker threads behind every dispatch queue and operation queue. Queues
// keep their own order and only hand ready blocks here, so no queue owns a thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::detail {

// Thread safety: any thread. Tasks run on pool threads, never inside submit(). The pool
// adds a thread whenever a task would otherwise wait for a busy one, so a task that blocks
// (a sync call, a semaphore) cannot starve the others; idle threads leave after a while.
class WorkerPool {
 public:
  static WorkerPool& shared();

  // A task must not throw: an exception escaping it ends the process.
  void submit(std::function<void()> task);

  // Threads alive right now (idle or busy); for tests and benchmarks.
  std::size_t threadCount();

 private:
  WorkerPool() = default;
  void workerLoop();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace platform::detail
