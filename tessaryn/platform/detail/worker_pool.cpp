// The shared worker pool: grows on demand, shrinks when idle. Hand-offs between threads
// dominate the cost of a request (a reply is a chain of them), so each sleeping thread has a
// wake-up of its own and exactly the chosen one is woken, outside the lock.
#include "tessaryn/platform/detail/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

struct WorkerPool::Parker {
  std::condition_variable woken;
  bool claimed = false;  // taken off the sleepers by a submit() that wakes it
};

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
      wake->claimed = true;
    }
    if (tasks_.size() > idle_ && threads_ < kMaxThreads) {
      spawn = true;
      ++threads_;
      ++idle_;  // the new thread starts out looking for work
    }
  }
  // Without the lock, so that the woken thread does not at once wait for it. The parker
  // outlives its thread, so this is safe even if that thread has moved on.
  if (wake) wake->woken.notify_one();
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
      const bool woken =
          parker->woken.wait_for(lock, kIdleLifetime, [parker] { return parker->claimed; });
      parker->claimed = false;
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
