// The application stand-in: state moves and expirations are queued on the main queue, and the
// notifications are posted there after the lock is released.
#include "tessaryn/platform/application.h"

#include <utility>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/log.h"
#include "tessaryn/platform/notification_center.h"

namespace tessaryn::platform {

// Keeps a simulated application state, and records of idle-timer, URL and background-task
// requests, behind one mutex. The three public moves go through queueMove, which changes the state
// in a block on the main queue and posts after unlocking. A background task lives as an entry in
// expirationHandlers_ from its begin until its end, its expiry or a reset, while tasks_ keeps the
// record. The instance is never destroyed, so queued blocks can hold a bare this.
Application& Application::shared() {
  static auto* application = new Application;
  return *application;
}

ApplicationState Application::applicationState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Application::resignActive() {
  queueMove(Move::resign);
}

void Application::becomeActive() {
  queueMove(Move::activate);
}

void Application::enterBackground() {
  queueMove(Move::background);
}

// The state is read when the block runs, not when the move is asked for, so moves queued back to
// back each start from the result of the one before.
void Application::queueMove(Move move) {
  DispatchQueue::main().async([this, move] {
    // Collected under the lock and posted after it, in the order of the steps. The views point at
    // constants with static storage, so they outlive the block.
    std::vector<std::string_view> posts;
    {
      std::lock_guard lock(mutex_);
      switch (move) {
        case Move::resign:
          if (state_ == ApplicationState::active) {
            state_ = ApplicationState::inactive;
            posts.push_back(ApplicationWillResignActiveNotification);
          }
          break;
        case Move::activate:
          // The two steps chain through state_: from background this one leaves inactive, which
          // the next test picks up, giving two posts; from inactive only the second step runs, and
          // from active neither does.
          if (state_ == ApplicationState::background) {
            state_ = ApplicationState::inactive;
            posts.push_back(ApplicationWillEnterForegroundNotification);
          }
          if (state_ == ApplicationState::inactive) {
            state_ = ApplicationState::active;
            posts.push_back(ApplicationDidBecomeActiveNotification);
          }
          break;
        case Move::background:
          // From active both steps run, posting will-resign-active and then did-enter-background;
          // from inactive just the latter is posted.
          if (state_ == ApplicationState::active) {
            state_ = ApplicationState::inactive;
            posts.push_back(ApplicationWillResignActiveNotification);
          }
          if (state_ == ApplicationState::inactive) {
            state_ = ApplicationState::background;
            posts.push_back(ApplicationDidEnterBackgroundNotification);
          }
          break;
      }
    }
    for (auto name : posts) NotificationCenter::defaultCenter().post(name, this);
  });
}

bool Application::isIdleTimerDisabled() const {
  std::lock_guard lock(mutex_);
  return idleTimerDisabled_;
}

void Application::setIdleTimerDisabled(bool disabled) {
  std::lock_guard lock(mutex_);
  idleTimerDisabled_ = disabled;
  // Repeated values are recorded too, so the list shows requests and not changes.
  idleTimerRequests_.push_back(disabled);
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::string_view name,
                                                          std::function<void()> expirationHandler) {
  BackgroundTaskIdentifier identifier;
  {
    std::lock_guard lock(mutex_);
    identifier = nextTask_++;
    tasks_.push_back(BackgroundTaskRecord{identifier, std::string(name)});
    // The entry is stored even when the handler is empty, because its presence in the map is what
    // marks the task as running.
    expirationHandlers_[identifier] = std::move(expirationHandler);
  }
  // The timer is not cancelled when the task ends; expire then finds no entry and returns. The
  // block carries the identifier alone, so the handler can be released early.
  DispatchQueue::main().asyncAfter(kBackgroundTimeLimit,
                                   [this, identifier] { expire(identifier); });
  return identifier;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is released
  // first, then the handler.
  std::function<void()> handler;
  std::lock_guard lock(mutex_);
  for (auto& task : tasks_) {
    if (task.identifier == identifier) task.ended = true;
  }
  // The handler leaves the map under the lock but is destroyed after it is released, since
  // destroying what it captured may call back into the stand-in.
  if (auto found = expirationHandlers_.find(identifier); found != expirationHandlers_.end()) {
    handler = std::move(found->second);
    expirationHandlers_.erase(found);
  }
}

// Looks the task up twice, before and after the handler, with the lock free in between so that the
// handler can call endBackgroundTask itself.
void Application::expire(BackgroundTaskIdentifier identifier) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    auto found = expirationHandlers_.find(identifier);
    if (found == expirationHandlers_.end()) return;
    // Copied, not moved: the entry has to stay in the map so that the second lookup can tell
    // whether the handler ended the task.
    handler = found->second;
    for (auto& task : tasks_) {
      if (task.identifier == identifier) task.expired = true;
    }
  }
  if (handler) handler();

  bool stillRunning = false;
  {
    std::lock_guard lock(mutex_);
    // Zero when the handler, or another thread, ended the task or reset the application meanwhile;
    // then nothing is logged.
    stillRunning = expirationHandlers_.count(identifier) != 0;
  }
  if (stillRunning) {
    NSLog("Background task " + std::to_string(identifier) +
          " was still running when its time ran out; ended");
    endBackgroundTask(identifier);
  }
}

std::vector<bool> Application::idleTimerRequests() const {
  std::lock_guard lock(mutex_);
  return idleTimerRequests_;
}

std::vector<Application::BackgroundTaskRecord> Application::backgroundTasks() const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

// nextTask_ is left alone, so identifiers are not reused and a timer from before the reset cannot
// expire a task begun after it.
void Application::reset() {
  std::map<BackgroundTaskIdentifier, std::function<void()>> handlers;
  std::lock_guard lock(mutex_);
  state_ = ApplicationState::active;
  idleTimerDisabled_ = false;
  idleTimerRequests_.clear();
  openedURLs_.clear();
  tasks_.clear();
  handlers.swap(expirationHandlers_);
}

void Application::openURL(std::string url) {
  std::lock_guard lock(mutex_);
  openedURLs_.push_back(std::move(url));
}

std::vector<std::string> Application::openedURLs() const {
  std::lock_guard lock(mutex_);
  return openedURLs_;
}

}  // namespace tessaryn::platform
