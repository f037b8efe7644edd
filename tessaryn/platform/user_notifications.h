// Local user notifications: requests that show a title and a message after a delay. In a
// desktop session (DISPLAY or WAYLAND_DISPLAY set and notify-send on PATH) they are shown with
// notify-send; otherwise they are written as a log line. The centre records every request and
// every delivery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/error.h"

namespace tessaryn::platform {

struct NotificationContent {
  std::string title;
  std::string body;
  // The default notification sound; false: silent.
  bool defaultSound = false;
  std::string categoryIdentifier;
};

struct TimeIntervalNotificationTrigger {
  // Seconds of platform time after the request was added; must be above zero.
  TimeInterval timeInterval = 0;
  bool repeats = false;
};

struct NotificationRequest {
  std::string identifier;
  NotificationContent content;
  TimeIntervalNotificationTrigger trigger;
};

// The localised form of `key` from the table the host gave, or the key itself.
std::string localizedUserNotificationString(std::string_view key);
void setLocalizedUserNotificationStrings(
    std::map<std::string, std::string, std::less<>> table);

// notify-send's path when a desktop session is there to show notifications: DISPLAY or
// WAYLAND_DISPLAY set and not empty, and an executable notify-send in an absolute folder of
// PATH. No value otherwise.
std::optional<std::filesystem::path> desktopNotifier();

// The arguments notify-send is started with (the program's name first). They are handed to
// the program as they are, never to a shell; "--" ends the options, so a title that begins
// with '-' is shown as it is.
std::vector<std::string> desktopNotifierArguments(
    const NotificationContent& content);

// Thread safety: every member may be called from any thread. Completions and the presenter
// run on the centre's own serial queue, never inside the call that caused them and never
// while the centre's lock is held.
class UserNotificationCenter {
 public:
  // Shows one delivered notification.
  using Presenter = std::function<void(const NotificationRequest&)>;

  static UserNotificationCenter& current();

  // Schedules `request`, replacing a pending request of the same identifier. A trigger
  // interval that is not above zero (or not a number), or an empty identifier, schedules
  // nothing and fails the completion. The completion, when given, is called once.
  void add(NotificationRequest request,
           std::function<void(std::optional<NSError>)> completion = {});
  void removeAllPendingNotificationRequests();

  std::vector<NotificationRequest> pendingNotificationRequests() const;
  // Every request whose trigger fired, oldest first; those that were not shown (no
  // authorisation) included.
  std::vector<NotificationRequest> deliveredNotifications() const;

  // The host's authorisation: without it requests are still accepted and delivered, but not
  // shown. Authorised at start.
  void setAuthorized(bool authorized);

  // Replaces the way notifications are shown (an empty presenter restores notify-send or the
  // log line).
  void setPresenter(Presenter presenter);

  // Nothing pending or delivered, authorised, the default presenter. Triggers of earlier
  // requests that are still on their way do nothing.
  void reset();

  static constexpr std::string_view kErrorDomain = "platform.UserNotificationCenter";

 private:
  UserNotificationCenter();
  void fire(const std::string& identifier, std::uint64_t generation);
  void schedule(const std::string& identifier, std::uint64_t generation, TimeInterval delay);

  DispatchQueue queue_;
  mutable std::mutex mutex_;
  struct Pending {
    NotificationRequest request;
    std::uint64_t generation = 0;
  };
  std::map<std::string, Pending> pending_;
  std::vector<NotificationRequest> delivered_;
  std::uint64_t nextGeneration_ = 1;
  bool authorized_ = true;
  Presenter presenter_;
};

}  // namespace tessaryn::platform
