// The real clock (system time, a steady uptime and one timer thread that hands due
// deadlines on), the manual clock tests advance, and the process-wide choice between them.
#include "tessaryn/platform/manual_clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessaryn::platform {
namespace {

// Deadlines in firing order: by time, then by the order they were scheduled.
using DeadlineKey = std::pair<Clock::Duration, ScheduleToken>;
using DeadlineMap = std::map<DeadlineKey, std::function<void()>>;

void eraseToken(DeadlineMap& deadlines, ScheduleToken token) {
  for (auto it = deadlines.begin(); it != deadlines.end(); ++it) {
    if (it->first.second == token) {
      deadlines.erase(it);
      return;
    }
  }
}

// Thread safety: any thread. Deadlines fire on the clock's own timer thread, started on
// the first schedule() and never stopped (the clock lives as long as the process).
class SystemClock final : public Clock {
 public:
  Date now() const override {
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return Date::fromUnix(std::chrono::duration<double>(sinceEpoch).count());
  }

  Duration uptime() const override {
    return std::chrono::duration_cast<Duration>(
        std::chrono::steady_clock::now().time_since_epoch());
  }

  ScheduleToken schedule(Duration deadline, std::function<void()> fire) override {
    ScheduleToken token;
    bool wake;
    {
      std::lock_guard lock(mutex_);
      token = ++lastToken_;
      deadlines_.emplace(DeadlineKey{deadline, token}, std::move(fire));
      if (!threadStarted_) {
        threadStarted_ = true;
        std::thread([this] { timerThread(); }).detach();
      }
      // The timer thread needs waking only for a deadline before the one it sleeps until.
      wake = deadline < sleepingUntil_;
      if (wake) sleepingUntil_ = deadline;  // one wake-up is enough for several such calls
    }
    // The clock lives as long as the process, so the lock need not be held for this.
    if (wake) wakeUp_.notify_one();
    return token;
  }

  void cancel(ScheduleToken token) override {
    std::lock_guard lock(mutex_);
    eraseToken(deadlines_, token);
  }

 private:
  void timerThread() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (deadlines_.empty()) {
        sleepingUntil_ = Duration::max();
        wakeUp_.wait(lock);
        continue;
      }
      auto first = deadlines_.begin();
      std::chrono::steady_clock::time_point due(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(first->first.first));
      if (std::chrono::steady_clock::now() < due) {
        sleepingUntil_ = first->first.first;
        wakeUp_.wait_until(lock, due);
        continue;
      }
      sleepingUntil_ = Duration::min();
      auto fire = std::move(first->second);
      deadlines_.erase(first);
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wakeUp_;
  DeadlineMap deadlines_;
  ScheduleToken lastToken_ = 0;
  bool threadStarted_ = false;
  // The deadline the timer thread sleeps until; min while it is awake.
  Duration sleepingUntil_ = Duration::min();
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
  std::shared_ptr<Clock> current = system;
  // current.get(), for readers that need no reference count: every clock ever installed
  // stays alive, so the pointer never dangles.
  std::atomic<Clock*> currentRaw{system.get()};
  // Every clock ever installed, so references handed out by current() stay valid.
  std::vector<std::shared_ptr<Clock>> retired;
};

Registry& registry() {
  // Never destroyed: timers and queues may still read the clock while the process exits.
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

Clock& Clock::current() {
  return *registry().currentRaw.load(std::memory_order_acquire);
}

std::shared_ptr<Clock> Clock::currentShared() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.current;
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!clock) clock = r.system;
  if (clock == r.current) return;
  if (r.current != r.system) r.retired.push_back(r.current);
  r.current = std::move(clock);
  r.currentRaw.store(r.current.get(), std::memory_order_release);
}

void Clock::resetToSystem() {
  setCurrent(nullptr);
}

struct ManualClock::State {
  Date start;
  std::mutex mutex;
  Duration uptime{0};
  DeadlineMap deadlines;
  ScheduleToken lastToken = 0;
  // Keeps two advancing threads from interleaving their firings.
  std::mutex advancing;
};

ManualClock::ManualClock(Date start) : state_(std::make_unique<State>()) {
  state_->start = start;
}

ManualClock::~ManualClock() = default;

Date ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->start + toSeconds(state_->uptime);
}

Clock::Duration ManualClock::uptime() const {
  std::lock_guard lock(state_->mutex);
  return state_->uptime;
}

ScheduleToken ManualClock::schedule(Duration deadline, std::function<void()> fire) {
  std::lock_guard lock(state_->mutex);
  ScheduleToken token = ++state_->lastToken;
  state_->deadlines.emplace(DeadlineKey{deadline, token}, std::move(fire));
  return token;
}

void ManualClock::cancel(ScheduleToken token) {
  std::lock_guard lock(state_->mutex);
  eraseToken(state_->deadlines, token);
}

void ManualClock::advance(TimeInterval seconds) {
  advance(toDuration(seconds));
}

void ManualClock::advance(Duration by) {
  std::lock_guard advancing(state_->advancing);
  std::unique_lock lock(state_->mutex);
  const Duration target = state_->uptime + std::max(by, Duration::zero());
  for (;;) {
    auto first = state_->deadlines.begin();
    if (first == state_->deadlines.end() || first->first.first > target) break;
    // A deadline already in the past fires at the present moment; time never runs back.
    state_->uptime = std::max(state_->uptime, first->first.first);
    auto fire = std::move(first->second);
    state_->deadlines.erase(first);
    lock.unlock();
    fire();
    lock.lock();
  }
  state_->uptime = target;
}

Date now() {
  return Clock::current().now();
}

}  // namespace tessaryn::platform
