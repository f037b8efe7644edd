// The shared worker pool: grows on demand, shrinks when idle.
#include "platform/detail/worker_pool.h"

#include <chrono>
#include <thread>
#include <utility>

namespace platform::detail {
namespace {

// Far above any real need; only a runaway of blocked tasks reaches it.
constexpr std::size_t kMaxThreads = 512;
// Real time, not the platform clock: this is about idle threads, not about the program.
constexpr auto kIdleLifetime = std::chrono::seconds(10);

void runTask(const std::function<void()>& task) noexcept {
  task();
}

}  // namespace

WorkerPool& WorkerPool::shared() {
  // Never destroyed: detached workers may still be parked on it while the process exits.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (tasks_.size() > idle_ && threads_ < kMaxThreads) {
    std::thread([this] { workerLoop(); }).detach();
    ++threads_;
    ++idle_;  // the new thread starts out waiting for work
  }
  ready_.notify_one();
}

std::size_t WorkerPool::threadCount() {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      if (!ready_.wait_for(lock, kIdleLifetime, [this] { return !tasks_.empty(); })) {
        --idle_;
        --threads_;
        return;
      }
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    runTask(task);
    task = nullptr;  // captures die outside the lock
    lock.lock();
    ++idle_;
  }
}

}  // namespace platform::detail
