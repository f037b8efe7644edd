#include "tessaryn/webservice/shared_renewal.h"

#include <algorithm>

#include "tessaryn/webservice/retry_policy.h"

namespace tessaryn {

RenewalBackoff& RenewalBackoff::shared() {
  static auto* instance = new RenewalBackoff();
  return *instance;
}

double RenewalBackoff::loginRefused() {
  const auto now = tessaryn::platform::Clock::current().uptime();
  double wait = 0;
  {
    std::lock_guard lock(mutex_);
    // The retry policy's back-off, without jitter: a login is one phone's own, no crowd's.
    wait = Backoff{kFirstSeconds, kLongestSeconds}.delay(++refusals_, 1.0);
    until_ = now + tessaryn::platform::toDuration(wait);
  }
  // Uploads wait as long, and then one asks again.
  RetryPolicy::shared().loginWasRefused(wait);
  return wait;
}

void RenewalBackoff::clear() {
  {
    std::lock_guard lock(mutex_);
    until_.reset();
    refusals_ = 0;
  }
  // What waited for the login goes now.
  RetryPolicy::shared().loginWasTaken();
}

double RenewalBackoff::secondsLeft() const {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  if (!until_ || now >= *until_) return 0;
  return tessaryn::platform::toSeconds(*until_ - now);
}

}  // namespace tessaryn
