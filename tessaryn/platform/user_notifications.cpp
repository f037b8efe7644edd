// The local-notification stand-in: triggers wait on the centre's queue for platform time to
// pass; a generation number per request lets a replaced or removed request's trigger find
// nothing to deliver. Showing starts notify-send directly (posix_spawn, no shell) and reaps it
// on a global-queue block, so nobody waits for the desktop.
#include "tessaryn/platform/user_notifications.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "tessaryn/platform/log.h"

// Carries a local notification from request to screen. add() checks a request, stores it under its
// identifier and queues a delayed block; when that block runs, fire() confirms under the lock that
// the request is still the current one, moves it to the delivered list and shows it once the lock
// is released, through the presenter if one is set, otherwise through notify-send or the log. One
// mutex guards the pending map, the delivered list, the authorisation and the presenter, while the
// localisation table has a mutex of its own.
extern char** environ;

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

std::mutex& localizationMutex() {
  // Allocated once and never deleted, so a thread still running during static destruction at exit
  // finds a live mutex; the table below is kept the same way.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::map<std::string, std::string, std::less<>>& localizationTable() {
  static auto* table = new std::map<std::string, std::string, std::less<>>;
  return *table;
}

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void showWithNotifier(const fs::path& program, const NotificationContent& content) {
  std::vector<std::string> arguments = desktopNotifierArguments(content);
  std::vector<char*> argv;
  // argv borrows the character buffers of the strings in arguments, so that vector must stay alive
  // and unchanged until posix_spawn returns.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads end of file at once instead of sharing this process's standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = 0;
  int result = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno. On failure there is no
  // child, so nothing is left to reap.
  if (result != 0) {
    NSLog("Local notification could not be shown (notify-send: error " + std::to_string(result) +
          "): " + content.title);
    return;
  }
  DispatchQueue::global().async([child] {
    int status = 0;
    // Waits again when a signal interrupts the call; without a completed wait the exited child
    // would stay behind as a zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

void showNotification(const NotificationRequest& request) {
  if (auto program = desktopNotifier()) {
    showWithNotifier(*program, request.content);
    return;
  }
  NSLog("Local notification: " + request.content.title + ": " + request.content.body);
}

}  // namespace

std::string localizedUserNotificationString(std::string_view key) {
  std::lock_guard lock(localizationMutex());
  auto& table = localizationTable();
  // The transparent comparator lets find() take the string_view without building a std::string.
  // The result is a copy, so it stays valid when the table is replaced later.
  if (auto found = table.find(key); found != table.end()) return found->second;
  return std::string(key);
}

void setLocalizedUserNotificationStrings(std::map<std::string, std::string, std::less<>> table) {
  std::lock_guard lock(localizationMutex());
  localizationTable() = std::move(table);
}

std::optional<fs::path> desktopNotifier() {
  if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view folders(path);
  while (!folders.empty()) {
    std::size_t end = folders.find(':');
    // For the last entry end is npos, and substr then takes all that remains: "/usr/bin:/bin"
    // yields "/usr/bin", then "/bin", then an empty view that ends the loop.
    fs::path folder(folders.substr(0, end));
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
    // A relative entry would make the program depend on the current folder.
    if (!folder.is_absolute()) continue;
    fs::path candidate = folder / "notify-send";
    std::error_code error;
    // The error_code overload turns a missing or unreadable folder into false instead of an
    // exception, so the search goes on to the next entry.
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::vector<std::string> desktopNotifierArguments(const NotificationContent& content) {
  std::vector<std::string> arguments{"notify-send", "--"};
  // notify-send needs a summary: an empty title gives its place to the message.
  if (content.title.empty()) {
    arguments.push_back(content.body);
  } else {
    arguments.push_back(content.title);
    if (!content.body.empty()) arguments.push_back(content.body);
  }
  return arguments;
}

UserNotificationCenter::UserNotificationCenter() : queue_("platform.UserNotificationCenter") {}

UserNotificationCenter& UserNotificationCenter::current() {
  static auto* center = new UserNotificationCenter;
  return *center;
}

void UserNotificationCenter::add(NotificationRequest request,
                                 std::function<void(std::optional<NSError>)> completion) {
  std::optional<NSError> error;
  const TimeInterval delay = request.trigger.timeInterval;
  // The comparison is written as !(delay > 0) because NaN fails every comparison and is thereby
  // rejected along with zero and negatives; infinity needs its own test.
  if (request.identifier.empty()) {
    error = NSError{std::string(kErrorDomain), 1, "A notification request needs an identifier"};
  } else if (!(delay > 0) || std::isinf(delay)) {
    error = NSError{std::string(kErrorDomain), 2,
                    "A notification trigger's time interval must be above zero"};
  }
  if (!error) {
    std::lock_guard lock(mutex_);
    // Each accepted request takes a fresh number. If "a" is added as 1 and again as 2, the first
    // trigger finds 2 in the map, sees that it differs from its own 1 and delivers nothing.
    std::uint64_t generation = nextGeneration_++;
    // Copied first because the request is moved into the map on the next line, while schedule()
    // still needs the identifier.
    std::string identifier = request.identifier;
    pending_.insert_or_assign(identifier, Pending{std::move(request), generation});
    schedule(identifier, generation, delay);
  }
  if (completion) {
    // Reports only whether the request was accepted, not that it was delivered.
    queue_.async(
        [completion = std::move(completion), error = std::move(error)] { completion(error); });
  }
}

void UserNotificationCenter::schedule(const std::string& identifier, std::uint64_t generation,
                                      TimeInterval delay) {
  queue_.asyncAfter(delay, [this, identifier, generation] { fire(identifier, generation); });
}

void UserNotificationCenter::fire(const std::string& identifier, std::uint64_t generation) {
  NotificationRequest request;
  Presenter presenter;
  bool show = false;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(identifier);
    if (found == pending_.end() || found->second.generation != generation) return;
    request = found->second.request;
    if (request.trigger.repeats) {
      // The next round keeps the same generation and the entry stays pending, so replacing or
      // removing the request also ends the repetition.
      schedule(identifier, generation, request.trigger.timeInterval);
    } else {
      pending_.erase(found);
    }
    delivered_.push_back(request);
    // Copied out under the lock so that showing happens without it; a presenter may then call back
    // into the centre without deadlocking.
    show = authorized_;
    presenter = presenter_;
  }
  if (!show) return;
  if (presenter) {
    presenter(request);
  } else {
    showNotification(request);
  }
}

void UserNotificationCenter::removeAllPendingNotificationRequests() {
  std::lock_guard lock(mutex_);
  pending_.clear();
}

std::vector<NotificationRequest> UserNotificationCenter::pendingNotificationRequests() const {
  std::lock_guard lock(mutex_);
  std::vector<NotificationRequest> requests;
  for (const auto& [identifier, pending] : pending_) requests.push_back(pending.request);
  return requests;
}

std::vector<NotificationRequest> UserNotificationCenter::deliveredNotifications() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

void UserNotificationCenter::setAuthorized(bool authorized) {
  std::lock_guard lock(mutex_);
  authorized_ = authorized;
}

void UserNotificationCenter::setPresenter(Presenter presenter) {
  // Declared before the lock so that it is destroyed after the unlock: destroying the old
  // presenter's captures can run other code, which must not happen with the mutex held.
  Presenter previous;
  std::lock_guard lock(mutex_);
  previous = std::exchange(presenter_, std::move(presenter));
}

void UserNotificationCenter::reset() {
  Presenter previous;
  std::lock_guard lock(mutex_);
  // nextGeneration_ is deliberately left running. Restarting it could give a new request the
  // number that an old trigger under the same identifier still carries.
  pending_.clear();
  delivered_.clear();
  authorized_ = true;
  previous = std::exchange(presenter_, {});
}

}  // namespace tessaryn::platform
