// One renewal in flight at a time: the first caller starts it, later callers wait for the
// same outcome. Used by the refresh grant and the password grant.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tessaryn/platform/error.h"

namespace tessaryn {

// Thread safety: any thread; waiters are called on the thread that finishes the renewal,
// outside the lock.
class SharedRenewal {
 public:
  using Done = std::function<void(std::optional<tessaryn::platform::NSError>)>;
  using Start = std::function<void(Done finish)>;

  // Adds `waiter`; when no renewal is running, starts one with `start`.
  void join(Done waiter, const Start& start) {
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back(std::move(waiter));
      if (running_) return;
      running_ = true;
    }
    start([this](std::optional<tessaryn::platform::NSError> error) {
      std::vector<Done> waiters;
      {
        std::lock_guard lock(mutex_);
        waiters.swap(waiters_);
        running_ = false;
      }
      for (auto& waiter : waiters) {
        if (waiter) waiter(error);
      }
    });
  }

 private:
  std::mutex mutex_;
  bool running_ = false;
  std::vector<Done> waiters_;
};

}  // namespace tessaryn
