/// @file
/// How decoded case data reaches its observers: the rate-limited observer registry through which
/// a notification handler delivers its values to callbacks on the main queue. (The table that
/// names each notification opcode's handler is the framework's own:
/// link/notification_handler_table.h.)
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/op_code.h"

namespace tessaryn {

// --- Observer registry -------------------------------------------------------------------------

/// One registered observer: its callback, the least time between two deliveries, and when it
/// last received a value (at first, when it registered), in seconds since the reference date.
/// Thread safety: guarded by the registry that holds it; isRegistered() is shared with the
/// deliveries already queued for it and may be read from any thread.
template <typename Response>
class TessarynNotification {
 public:
  /// What gets the delivered objects.
  using CompletionHandler = std::function<void(const Response&)>;

  /// An observer delivered to at most once per `duration` seconds, the last delivery at
  /// `lastSyncedTime`.
  TessarynNotification(tessaryn::platform::TimeInterval duration, CompletionHandler completionHandler,
                       tessaryn::platform::TimeInterval lastSyncedTime)
      : completionHandler_(std::move(completionHandler)),
        duration_(duration),
        lastSyncedTime_(lastSyncedTime),
        registered_(std::make_shared<std::atomic<bool>>(true)) {}

  /// What gets the delivered objects.
  const CompletionHandler& completionHandler() const { return completionHandler_; }
  /// The least interval between deliveries, in seconds.
  tessaryn::platform::TimeInterval duration() const { return duration_; }
  /// When the last delivery was made.
  tessaryn::platform::TimeInterval lastSyncedTime() const { return lastSyncedTime_; }
  /// Records a delivery's time.
  void setLastSyncedTime(tessaryn::platform::TimeInterval time) { lastSyncedTime_ = time; }

  /// True until the observer is removed or replaced.
  const std::shared_ptr<std::atomic<bool>>& isRegistered() const { return registered_; }
  /// Marks the observer removed.
  void markRemoved() const { registered_->store(false, std::memory_order_release); }

 private:
  CompletionHandler completionHandler_;
  tessaryn::platform::TimeInterval duration_;
  tessaryn::platform::TimeInterval lastSyncedTime_;
  std::shared_ptr<std::atomic<bool>> registered_;
};

/// The observers of one source of case data, keyed by a caller-chosen identifier. Each adopting
/// type owns one registry (its own map and lock). A posted value reaches every observer whose
/// interval has passed since its last delivery; the others get nothing for that post. Each
/// observer gets a copy of its own, so what one does with it is never seen by another or by the
/// poster's cache.
/// Thread safety: any thread. Callbacks run on the main queue, one block per delivery, never
/// on the posting thread and never under the registry's lock. A delivery already queued for an
/// observer that is removed or replaced before it runs is skipped (exactly so when the removal
/// happens on the main queue, as a callback's own removal does).
template <typename Response>
class TessarynNotificationCenter {
 public:
  /// One observer.
  using Notification = TessarynNotification<Response>;
  /// What gets the delivered objects.
  using CompletionHandler = typename Notification::CompletionHandler;

  TessarynNotificationCenter() = default;
  TessarynNotificationCenter(const TessarynNotificationCenter&) = delete;
  TessarynNotificationCenter& operator=(const TessarynNotificationCenter&) = delete;

  /// Registers, or replaces the observer with that identifier (whose waiting time then starts
  /// again). The first delivery comes from a post made more than `duration` seconds later.
  void registerForNotification(std::string identifier, tessaryn::platform::TimeInterval duration,
                               CompletionHandler completionHandler) {
    const tessaryn::platform::TimeInterval now = tessaryn::platform::now().sinceReferenceDate;
    Notification added(duration, std::move(completionHandler), now);
    std::optional<Notification> replaced;  // its callback is released outside the lock
    std::lock_guard lock(mutex_);
    auto it = observers_.find(identifier);
    if (it == observers_.end()) {
      observers_.emplace(std::move(identifier), std::move(added));
      return;
    }
    it->second.markRemoved();
    replaced.emplace(std::exchange(it->second, std::move(added)));
  }

  /// An identifier that is not registered changes nothing.
  void deRegisterForNotification(const std::string& identifier) {
    std::optional<Notification> removed;  // its callback is released outside the lock
    std::lock_guard lock(mutex_);
    auto it = observers_.find(identifier);
    if (it == observers_.end()) return;
    it->second.markRemoved();
    removed.emplace(std::move(it->second));
    observers_.erase(it);
  }

  /// The smallest interval among the observers; none without observers.
  std::optional<tessaryn::platform::TimeInterval> minTimeInterval() const {
    std::lock_guard lock(mutex_);
    std::optional<tessaryn::platform::TimeInterval> smallest;
    for (const auto& [identifier, observer] : observers_) {
      if (!smallest || observer.duration() < *smallest) smallest = observer.duration();
    }
    return smallest;
  }

  /// Whether any observer is registered.
  bool hasObservers() const {
    std::lock_guard lock(mutex_);
    return !observers_.empty();
  }

 private:
  // Only the framework posts, from what the case or the location source delivered (through
  // link/notification_posting.h): a host that could post would hand every observer made-up
  // button presses and readings.
  friend class NotificationPosting;

  // `earliness` lets an observer be served that much before its interval has passed: a
  // sampler ticking at an observer's own interval serves it on every tick, however the tick's
  // moment jitters.
  void postResponseToObserverIfAvailable(const Response& response,
                                         tessaryn::platform::TimeInterval earliness = 0) {
    for (auto& [callback, registered] : observerIfAvailable(earliness)) {
      tessaryn::platform::DispatchQueue::main().async(
          [callback = std::move(callback), registered = std::move(registered), value = response] {
            if (registered->load(std::memory_order_acquire)) callback(value);
          });
    }
  }

  struct Due {
    CompletionHandler callback;
    std::shared_ptr<std::atomic<bool>> registered;
  };

  /// The callbacks of the observers due now; each is marked as delivered now.
  std::vector<Due> observerIfAvailable(tessaryn::platform::TimeInterval earliness) {
    std::vector<Due> due;
    std::lock_guard lock(mutex_);
    for (auto& [identifier, observer] : observers_) {
      const tessaryn::platform::TimeInterval now = tessaryn::platform::now().sinceReferenceDate;
      if (observer.lastSyncedTime() + observer.duration() < now + earliness) {
        observer.setLastSyncedTime(now);
        if (observer.completionHandler()) {
          due.push_back({observer.completionHandler(), observer.isRegistered()});
        }
      }
    }
    return due;
  }

  mutable std::mutex mutex_;
  std::map<std::string, Notification> observers_;
};

}  // namespace tessaryn
