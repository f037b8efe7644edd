#include "tessaryn/webservice/shared_renewal.h"

#include <algorithm>

namespace tessaryn {

RenewalBackoff& RenewalBackoff::shared() {
  static auto* instance = new RenewalBackoff();
  return *instance;
}

double RenewalBackoff::loginRefused() {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  const double wait = nextWait_;
  until_ = now + tessaryn::platform::toDuration(wait);
  nextWait_ = std::min(nextWait_ * 2, kLongestSeconds);
  return wait;
}

void RenewalBackoff::clear() {
  std::lock_guard lock(mutex_);
  until_.reset();
  nextWait_ = kFirstSeconds;
}

double RenewalBackoff::secondsLeft() const {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  if (!until_ || now >= *until_) return 0;
  return tessaryn::platform::toSeconds(*until_ - now);
}

}  // namespace tessaryn
