/// @file
/// Named notifications: parts of the SDK that hold no reference to each other, and the host,
/// meet here by name. A post calls its observers synchronously on the posting thread, or
/// hands the notification to the observer's queue when it registered with one.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// One posted notification: its name (tessaryn/core/notification_names.h lists the SDK's), an
/// optional object and optional details.
///
/// Thread safety: a value; any thread.
struct TESSARYN_EXPORT Notification {
  /// Details keyed by name; each notification name says which keys it carries.
  using UserInfo = std::map<std::string, std::any, std::less<>>;

  /// The notification's name.
  std::string name;
  /// What the poster passes along; empty when it passes nothing.
  std::any object;
  /// The details, when the poster gave any.
  std::optional<UserInfo> userInfo;

  /// The object as a T, or null when it holds nothing or something else.
  template <class T>
  const T* objectAs() const {
    return std::any_cast<T>(&object);
  }
};

/// Delivers named notifications to the blocks registered for them. The SDK announces case
/// connections, settings updates and the like on defaultCenter(), where hosts observe them.
///
/// Thread safety: every member may be called from any thread, also from inside an observer's
/// block. Blocks run on the posting thread inside post(), in the order they were added, or on
/// the queue given to addObserver(); never while the centre's lock is held.
class TESSARYN_EXPORT NotificationCenter {
 public:
  /// Identifies one registration; 0 is never handed out.
  using Token = std::uint64_t;
  /// An observer: gets each notification it was registered for.
  using Block = std::function<void(const Notification&)>;

  /// A centre of its own, with no observers (the SDK posts on defaultCenter()).
  NotificationCenter();
  /// Queued calls of this centre's observers that have not started never run.
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  /// The process-wide centre, never destroyed.
  static NotificationCenter& defaultCenter();

  /// Calls `block` for every later post of `name` (of every name when `name` is empty), on the
  /// posting thread inside post(). Returns the registration's token for removeObserver(); an
  /// empty block registers nothing and gives the token 0.
  Token addObserver(std::string_view name, Block block);
  /// The same, with each call queued on `queue` (DispatchQueue::main() for the main thread):
  /// post() returns without waiting for it.
  Token addObserver(std::string_view name, DispatchQueue queue, Block block);

  /// Once this returns, no later post calls the block: neither the rest of a post in progress
  /// nor a queued call that has not started. A call that another thread has already begun
  /// (or begins at this very moment) is not waited for. Unknown tokens are ignored.
  void removeObserver(Token token);

  /// Calls the observers of `notification.name`, and those of every name, that were added
  /// before the post began, in the order they were added: on this thread before post() returns,
  /// or queued on their queue. Observers added during a post wait for the next one.
  void post(Notification notification);
  /// Posts a notification of `name` with `object` and no details.
  void post(std::string_view name, std::any object = {});

 private:
  struct Observer;

  std::mutex mutex_;
  Token nextToken_ = 1;
  std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace tessaryn::platform
