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
void runTask(const std::function<void()>& task) noexcept {
  task();
}

// The tasks queued to run after the current one on this pool thread; none off the pool.
thread_local std::deque<std::function<void()>>* followUps = nullptr;

}  // namespace

// A sleeping thread waits on a word of its own, with the pool's lock let go, rather than on a
// condition variable: a thread woken from a condition variable takes the lock back marked as
// contended, so letting go of it right after cost one more system call per hand-off, on the
// path of every request.
struct WorkerPool::Parker {
  // 1 once a submit() has taken the thread off the sleepers to wake it; set under the pool's
  // lock, and read as final under it.
  std::atomic<std::uint32_t> claimed{0};

  // Until claimed or `lifetime` has passed; may also return early, which the caller's look
  // under the lock sorts out.
  void sleep(std::chrono::steady_clock::duration lifetime) {
    const auto deadline = std::chrono::steady_clock::now() + lifetime;
    while (claimed.load(std::memory_order_acquire) == 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{static_cast<time_t>(seconds.count()),
                          static_cast<long>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds)
                                  .count())};
      // Returns at once when the word is no longer 0; a wake-up meant for an earlier sleep
      // (or a signal) only brings another look.
      ::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, 0u, &wait, nullptr, 0);
    }
  }
  void wake() { ::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

 private:
  std::uint32_t* word() { return reinterpret_cast<std::uint32_t*>(&claimed); }
};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

WorkerPool::WorkerPool() = default;

WorkerPool& WorkerPool::shared() {
  // Never destroyed: detached workers may still be parked on it while the process exits.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

void WorkerPool::submit(std::function<void()> task) {
  Parker* wake = nullptr;
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Idle threads that are awake look at the queue before they sleep.
    const std::size_t awake = idle_ - sleepers_.size();
    if (tasks_.size() > awake && !sleepers_.empty()) {
      wake = sleepers_.back();
      sleepers_.pop_back();
      wake->claimed.store(1, std::memory_order_release);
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

bool WorkerPool::runAfterCurrentTask(std::function<void()>& task) {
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
  std::deque<std::function<void()>> after;
  for (;;) {
    if (tasks_.empty()) {
      sleepers_.push_back(parker);
      lock.unlock();
      parker->sleep(kIdleLifetime);
      lock.lock();
      // Under the lock the answer is final: a submit() that chose this thread after its time
      // ran out has taken it off the sleepers, and its task is waiting.
      const bool woken = parker->claimed.exchange(0, std::memory_order_relaxed) != 0;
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
    task = nullptr;  // captures die outside the lock
    // One at a time and in order, each free to queue more.
    while (!after.empty()) {
      task = std::move(after.front());
      after.pop_front();
      runTask(task);
      task = nullptr;
    }
    followUps = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace tessaryn::platform::detail
