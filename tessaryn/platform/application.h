// The host application as the SDK sees it: whether it is active, the notifications of its
// moves between active, inactive and background, the idle timer and background tasks. Nothing
// on this host moves the application by itself: the host (or a test) reports each move and
// the stand-in posts what the framework observes. It records what it was asked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/clock.h"

namespace tessaryn::platform {

enum class ApplicationState { active, inactive, background };

// Posted on the default notification centre, on the main thread, with the Application* as
// object.
inline constexpr std::string_view ApplicationWillResignActiveNotification =
    "ApplicationWillResignActiveNotification";
inline constexpr std::string_view ApplicationDidBecomeActiveNotification =
    "ApplicationDidBecomeActiveNotification";
inline constexpr std::string_view ApplicationDidEnterBackgroundNotification =
    "ApplicationDidEnterBackgroundNotification";
inline constexpr std::string_view ApplicationWillEnterForegroundNotification =
    "ApplicationWillEnterForegroundNotification";

using BackgroundTaskIdentifier = std::uint64_t;
inline constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;

// Thread safety: every member may be called from any thread. Moves take effect, and their
// notifications are posted, on the main queue, never inside the call that asked for them.
// Expiration handlers run on the main queue, never while the stand-in's lock is held.
class Application {
 public:
  // Platform time a background task may run before its expiration handler is called.
  static constexpr TimeInterval kBackgroundTimeLimit = 30;

  // The process's one application, active from the start.
  static Application& shared();

  ApplicationState applicationState() const;

  // Moves on the main queue; a move that does not apply to the state found there (resigning
  // while not active, becoming active while active) posts nothing.
  // active -> inactive, posting ApplicationWillResignActiveNotification.
  void resignActive();
  // background -> inactive (ApplicationWillEnterForegroundNotification), then
  // inactive -> active (ApplicationDidBecomeActiveNotification).
  void becomeActive();
  // active -> inactive (will resign active), then inactive -> background (did enter
  // background).
  void enterBackground();

  bool isIdleTimerDisabled() const;
  void setIdleTimerDisabled(bool disabled);

  // Starts a task that lets work finish after the application has left the foreground. When
  // it is still running kBackgroundTimeLimit seconds later, `expirationHandler` runs on the
  // main queue; a task the handler leaves running is then ended by the stand-in.
  BackgroundTaskIdentifier beginBackgroundTask(std::string_view name,
                                               std::function<void()> expirationHandler);
  // Ends a running task; an unknown, ended or invalid identifier is ignored.
  void endBackgroundTask(BackgroundTaskIdentifier identifier);

  // What the stand-in was asked, oldest first.
  struct BackgroundTaskRecord {
    BackgroundTaskIdentifier identifier = kInvalidBackgroundTask;
    std::string name;
    bool ended = false;
    // The time limit was reached while it ran.
    bool expired = false;
  };
  std::vector<bool> idleTimerRequests() const;
  std::vector<BackgroundTaskRecord> backgroundTasks() const;

  // The address of this app's page in the system settings.
  static constexpr std::string_view OpenSettingsURLString = "app-settings:";
  // Asks the system to open `url`; nothing opens here, the request is recorded.
  void openURL(std::string url);
  std::vector<std::string> openedURLs() const;

  // Back to the state at start (active, idle timer on, no tasks, nothing recorded). Pending
  // expirations of earlier tasks then do nothing.
  void reset();

 private:
  Application() = default;
  enum class Move { resign, activate, background };
  void queueMove(Move move);
  void expire(BackgroundTaskIdentifier identifier);

  mutable std::mutex mutex_;
  ApplicationState state_ = ApplicationState::active;
  bool idleTimerDisabled_ = false;
  std::vector<bool> idleTimerRequests_;
  std::vector<std::string> openedURLs_;
  BackgroundTaskIdentifier nextTask_ = 1;
  std::vector<BackgroundTaskRecord> tasks_;
  std::map<BackgroundTaskIdentifier, std::function<void()>> expirationHandlers_;
};

}  // namespace tessaryn::platform
