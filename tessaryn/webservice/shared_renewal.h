// One renewal in flight at a time: the first caller starts it, later callers wait for the
// same outcome. Used by the refresh grant and the password grant. And the wait renewals keep
// after the server refused the case's login.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tessaryn/platform/clock.h"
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

// After the server refused the case's password grant, the request path renews nothing for a
// while: a server that no longer knows the case would otherwise be asked for three grants an
// upload (the refresh, the password grant and its resend), each refused. The first wait is
// kFirstSeconds, each refusal after it doubles the wait up to kLongestSeconds; a grant the
// server takes, or new credentials from the enrolment check, end it. The enrolment's own login
// is no renewal and never waits. Times are the platform clock's. The retry policy
// (retry_policy.h) is told both, so that uploads wait while the login is refused and go once
// one is taken.
// Thread safety: any thread.
class RenewalBackoff {
 public:
  static constexpr double kFirstSeconds = 10.0;
  static constexpr double kLongestSeconds = 320.0;

  static RenewalBackoff& shared();

  // The server refused a password grant: renewals wait, twice as long as after the refusal
  // before (the first time kFirstSeconds). Returns the wait in seconds.
  double loginRefused();
  // The server took a grant, or the enrolment stored new credentials: renewals go at once.
  void clear();
  // Seconds before a renewal may start; zero when one may start now.
  double secondsLeft() const;

 private:
  RenewalBackoff() = default;

  mutable std::mutex mutex_;
  // While renewals wait: until when (platform uptime).
  std::optional<tessaryn::platform::Clock::Duration> until_;
  std::size_t refusals_ = 0;
};

}  // namespace tessaryn
