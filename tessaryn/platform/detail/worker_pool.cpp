// The shared worker pool: grows on demand, shrinks when idle. Hand-offs between threads
// dominate the cost of a request (a reply is a chain of them), so each sleeping thread has a
// wake-up of its own and exactly the chosen one is woken, outside the lock.
#include "tessaryn/platform/detail/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>

namespace tessaryn::platform::detail {
namespace {

// Far above any real need; only a runaway of blocked tasks reaches it.
constexpr std::size_t kMaxThreads = 512;
// Real time, not the platform clock: this is about idle threads, not about the program.
constexpr auto kIdleLifetime = std::chrono::seconds(10);
void runTask(PoolTask& task) noexcept {
  task();
}

// The tasks queued to run after the current one on this pool thread; none off the pool.
thread_local std::deque<PoolTask>* followUps = nullptr;

}  // namespace

// A sleeping thread waits on a word of its own, with the pool's lock let go, rather than on a
// condition variable: a thread woken from a condition variable takes the lock back marked as
// contended, so letting go of it right after cost one more system call per hand-off, on the
// path of every request.
//
// Raw futex calls rather than std::counting_semaphore::try_acquire_until (libstdc++ 12, which
// spins and yields before it waits), measured side by side (Release, taskset -c 6,7, medians of
// three): a serial queue's hop (dispatch_bench SerialQueueHop) takes 11.6 us and 5.8 us of
// processor time here, 16.2 us and 8.4 us with the semaphore; a case round trip with one
// caller (request_queue_bench depth:1) went the other way, 16.8 us here, 14.5 us with it.
// std::atomic::wait has no time-out, which the idle lifetime needs.
struct WorkerPool::Parker {
  static constexpr std::uint32_t kIdle = 0;
  // Taken off the sleepers by a submit() that wakes it; set under the pool's lock, and read
  // as final under it.
  static constexpr std::uint32_t kClaimed = 1;
  // In (or on its way into) the futex wait: only then does a claim need a system call.
  static constexpr std::uint32_t kAsleep = 2;

  std::atomic<std::uint32_t> state{kIdle};

  // Until claimed or `lifetime` has passed; the caller's look under the lock tells which.
  void sleep(std::chrono::steady_clock::duration lifetime) {
    std::uint32_t idle = kIdle;
    // Claimed before it got here: no wait at all.
    if (!state.compare_exchange_strong(idle, kAsleep, std::memory_order_acquire)) return;
    const auto deadline = std::chrono::steady_clock::now() + lifetime;
    while (state.load(std::memory_order_acquire) == kAsleep) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{static_cast<time_t>(seconds.count()),
                          static_cast<long>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds)
                                  .count())};
      // Returns at once when the word has changed; a wake-up meant for an earlier sleep (or a
      // signal) only brings another look.
      ::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, kAsleep, &wait, nullptr, 0);
    }
  }
  // Under the pool's lock: claims the thread; true when it must be woken (after the lock).
  bool claim() { return state.exchange(kClaimed, std::memory_order_release) == kAsleep; }
  void wake() { ::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
  // Under the pool's lock, once the thread is back from sleep(): whether it was claimed. Leaves
  // the word idle for the next sleep.
  bool takeClaim() { return state.exchange(kIdle, std::memory_order_relaxed) == kClaimed; }

 private:
  std::uint32_t* word() { return reinterpret_cast<std::uint32_t*>(&state); }
};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

WorkerPool::WorkerPool() = default;

WorkerPool& WorkerPool::shared() {
  // Never destroyed: detached workers may still be parked on it while the process exits.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

void WorkerPool::submit(PoolTask task) {
  Parker* wake = nullptr;
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Idle threads that are awake look at the queue before they sleep.
    const std::size_t awake = idle_ - sleepers_.size();
    if (tasks_.size() > awake && !sleepers_.empty()) {
      Parker* chosen = sleepers_.back();
      sleepers_.pop_back();
      // One that has not gone to sleep yet sees the claim on its way, and needs no wake-up.
      if (chosen->claim()) wake = chosen;
    }
    if (tasks_.size() > idle_ && threads_ < kMaxThreads) {
      spawn = true;
      ++threads_;
      ++idle_;  // the new thread starts out looking for work
    }
  }
  // Without the lock, so that the woken thread does not at once wait for it. The parker
  // outlives its thread, so this is safe even if that thread has moved on.
  if (wake) wake->wake();
  if (!spawn) return;
  try {
    std::thread([this] { workerLoop(); }).detach();
  } catch (...) {
    std::lock_guard lock(mutex_);
    --threads_;
    --idle_;
    throw;
  }
}

bool WorkerPool::runAfterCurrentTask(PoolTask& task) {
  if (followUps == nullptr) return false;
  followUps->push_back(std::move(task));
  return true;
}

std::size_t WorkerPool::threadCount() {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mutex_);
  Parker* parker;
  if (freeParkers_.empty()) {
    parkers_.push_back(std::make_unique<Parker>());
    parker = parkers_.back().get();
  } else {
    parker = freeParkers_.back();
    freeParkers_.pop_back();
  }
  std::deque<PoolTask> after;
  for (;;) {
    if (tasks_.empty()) {
      sleepers_.push_back(parker);
      lock.unlock();
      parker->sleep(kIdleLifetime);
      lock.lock();
      // Under the lock the answer is final: a submit() that chose this thread after its time
      // ran out has taken it off the sleepers, and its task is waiting.
      const bool woken = parker->takeClaim();
      if (!woken) {
        // Nobody chose this thread while it slept: it is still among the sleepers.
        sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), parker));
        if (tasks_.empty()) {
          --idle_;
          --threads_;
          freeParkers_.push_back(parker);
          return;
        }
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    followUps = &after;
    runTask(task);
    task.reset();  // captures die outside the lock
    // One at a time and in order, each free to queue more.
    while (!after.empty()) {
      task = std::move(after.front());
      after.pop_front();
      runTask(task);
      task.reset();
    }
    followUps = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace tessaryn::platform::detail
