// Timers: the clock calls back at each deadline (scheduling the next one at once, so a
// long advance of a ManualClock crosses every period) and the fire itself is posted to the
// timer's run loop.
#include "tessaryn/platform/timer.h"

#include <utility>

#include "tessaryn/platform/clock.h"

namespace tessaryn::platform {

struct Timer::Deadline {
  Clock::Duration at;
};

std::shared_ptr<Timer> Timer::scheduledTimer(TimeInterval interval, bool repeats, Block block) {
  return scheduledTimer(interval, repeats, std::move(block), RunLoop::main());
}

std::shared_ptr<Timer> Timer::scheduledTimer(TimeInterval interval, bool repeats, Block block,
                                             RunLoop& loop) {
  auto timer = std::make_shared<Timer>(Private{}, interval, repeats, std::move(block), loop);
  timer->schedule({timer->clock_->uptime() + toDuration(timer->interval_)});
  return timer;
}

Timer::Timer(Private, TimeInterval interval, bool repeats, Block block, RunLoop& loop)
    : interval_(interval > kMinimumInterval ? interval : kMinimumInterval),  // NaN too
      repeats_(repeats),
      loop_(loop.core_),
      clock_(Clock::currentShared()),
      block_(std::make_shared<Block>(std::move(block))) {}

void Timer::schedule(Deadline deadline) {
  std::lock_guard lock(mutex_);
  if (!valid_) return;
  token_ = clock_->schedule(
      deadline.at, [self = shared_from_this(), deadline] { self->deadlineReached(deadline); });
}

void Timer::deadlineReached(Deadline deadline) {
  if (repeats_) schedule({deadline.at + toDuration(interval_)});
  if (!isValid()) return;
  detail::postToLoop(loop_, [self = shared_from_this()] { self->fire(); });
}

void Timer::invalidate() {
  std::shared_ptr<Block> released;
  {
    std::lock_guard lock(mutex_);
    if (!valid_) return;
    valid_ = false;
    clock_->cancel(token_);
    released = std::move(block_);
  }
  // The block's captures are destroyed here, outside the lock (unless it is running now).
}

bool Timer::isValid() const {
  std::lock_guard lock(mutex_);
  return valid_;
}

void Timer::fire() {
  std::shared_ptr<Block> block;
  {
    std::lock_guard lock(mutex_);
    if (!valid_) return;
    block = block_;
  }
  (*block)(*this);
  if (!repeats_) invalidate();
}

}  // namespace tessaryn::platform
