// Observers are held by shared_ptr so that a post can call a snapshot of them with the lock
// released; each carries a removed flag that is checked right before every call, which is
// what lets a block remove itself or others in the middle of a post.
#include "tessaryn/platform/notification_center.h"

#include <algorithm>
#include <atomic>

namespace tessaryn::platform {

struct NotificationCenter::Observer {
  Token token;
  std::string name;  // empty: every name
  std::optional<DispatchQueue> queue;
  Block block;
  std::atomic<bool> removed{false};
};

NotificationCenter::NotificationCenter() = default;

NotificationCenter::~NotificationCenter() {
  // Queued calls that outlive the centre must not run.
  std::lock_guard lock(mutex_);
  for (auto& observer : observers_) observer->removed = true;
}

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter();
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string_view name, Block block) {
  if (!block) return 0;
  std::lock_guard lock(mutex_);
  auto observer = std::make_shared<Observer>();
  observer->token = nextToken_++;
  observer->name = name;
  observer->block = std::move(block);
  observers_.push_back(observer);
  return observer->token;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string_view name,
                                                          DispatchQueue queue, Block block) {
  if (!block) return 0;
  std::lock_guard lock(mutex_);
  auto observer = std::make_shared<Observer>();
  observer->token = nextToken_++;
  observer->name = name;
  observer->queue = std::move(queue);
  observer->block = std::move(block);
  observers_.push_back(observer);
  return observer->token;
}

void NotificationCenter::removeObserver(Token token) {
  // Destroyed outside the lock: the block may own objects whose destructors post.
  std::shared_ptr<Observer> removed;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(observers_.begin(), observers_.end(),
                              [token](const auto& observer) { return observer->token == token; });
    if (found == observers_.end()) return;
    removed = std::move(*found);
    observers_.erase(found);
    removed->removed = true;
  }
}

void NotificationCenter::post(Notification notification) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& observer : observers_) {
      if (observer->name.empty() || observer->name == notification.name) {
        matching.push_back(observer);
      }
    }
  }
  if (matching.empty()) return;

  std::shared_ptr<const Notification> shared;
  for (const auto& observer : matching) {
    if (observer->removed) continue;
    if (!observer->queue) {
      observer->block(notification);
      continue;
    }
    if (!shared) shared = std::make_shared<const Notification>(notification);
    observer->queue->async([observer, shared] {
      if (!observer->removed) observer->block(*shared);
    });
  }
}

void NotificationCenter::post(std::string_view name, std::any object) {
  post(Notification{std::string(name), std::move(object), std::nullopt});
}

}  // namespace tessaryn::platform
