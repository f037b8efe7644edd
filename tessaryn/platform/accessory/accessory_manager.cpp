// The folder watch: inotify on the accessory folder, registered with the watch loop's
// io_context. Every batch of events leads to one rescan of the folder, compared with the
// accessories known before, so that overflowed or coalesced events cannot leave the list and
// the announcements out of step. Where the watch cannot be made (no inotify instance or
// descriptor left to the user or the process), the folder is read on a short timer instead,
// compared the same way: a case that leaves and comes back is still seen.
#include "tessaryn/platform/accessory/accessory_manager.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "tessaryn/platform/detail/run_loop_context.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/log.h"

namespace tessaryn::platform {
namespace fs = std::filesystem;

namespace {

// Descriptors are a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxDescriptorSize = 64 * 1024;

// A host and a case simulator started with different TESSARYN_HOME (or TESSARYN_ACCESSORY_DIR)
// never meet, and nothing else would say so: after this long without a case the folder watched
// is named again, once.
constexpr double kNoCaseNoticeSeconds = 10.0;

// IN_CREATE: a socket file is made by bind(), never written; an accessory's endpoint that
// appears may lift its unreachable mark.
constexpr std::uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                     IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

using AccessoryMap = std::map<std::string, EAAccessory>;

bool isDescriptorName(const std::string& name) {
  // Atomic writes leave hidden temporary files beside the descriptor; they are not ones.
  return name.size() > 5 && name.front() != '.' && name.ends_with(".json");
}

// Which file an accessory's endpoint is now: none when there is none. A socket made again by a
// case that came back is another file, even at the same path and under the same descriptor.
struct EndpointFile {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t changedNanoseconds = 0;
  bool operator==(const EndpointFile&) const = default;
};

std::optional<EndpointFile> endpointFile(const EAAccessory& accessory) {
  struct stat info {};
  if (::lstat(accessory.endpoint.path.c_str(), &info) != 0) return std::nullopt;
  return EndpointFile{info.st_dev, info.st_ino,
                      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 +
                          info.st_ctim.tv_nsec};
}

// Accessories reported unreachable, shared by every manager of the process, and the managers
// to tell. A reported accessory stays here while its descriptor and its endpoint do: a new
// descriptor names a new connection ID, so it no longer matches, and an endpoint made again (a
// case that left and came back under the same descriptor, or that listens only after writing
// it) lifts the mark. Only the latest few are kept.
struct Unreachable {
  static constexpr std::size_t kKept = 64;
  struct Mark {
    EAAccessory accessory;
    std::optional<EndpointFile> endpoint;
  };
  std::mutex mutex;
  std::vector<Mark> marks;
  std::vector<std::weak_ptr<EAAccessoryManager::State>> managers;
};

Unreachable& unreachable() {
  static auto* registry = new Unreachable;
  return *registry;
}

bool isUnreachable(const EAAccessory& accessory) {
  auto& registry = unreachable();
  std::lock_guard lock(registry.mutex);
  auto& marks = registry.marks;
  const auto found = std::find_if(marks.begin(), marks.end(), [&](const Unreachable::Mark& mark) {
    return mark.accessory == accessory;
  });
  if (found == marks.end()) return false;
  if (found->endpoint == endpointFile(accessory)) return true;
  // Its endpoint was made again since it refused: the accessory is there to be tried.
  marks.erase(found);
  return false;
}

// Why the folder cannot be watched, for the log: the system's text for `code`.
std::string systemText(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

struct EAAccessoryManager::State : std::enable_shared_from_this<State> {
  State(AccessoryResult<fs::path> folder, NotificationCenter& center, RunLoop& loop)
      : folder(std::move(folder)), center(center), loop(loop) {}

  const AccessoryResult<fs::path> folder;
  NotificationCenter& center;
  RunLoop& loop;
  EAAccessoryManager* owner = nullptr;

  mutable std::mutex mutex;
  // Last modification time of each descriptor already reported as unreadable.
  mutable std::map<std::string, fs::file_time_type> reported;
  int registrations = 0;
  int inotify = -1;
  std::unique_ptr<detail::WatchedDescriptor> watch;
  // The folder is read on a timer, as it could not be watched.
  bool polling = false;
  std::uint64_t generation = 0;
  AccessoryMap known;
  // Whether an accessory has ever been listed, and whether the no-case notice was scheduled.
  bool anySeen = false;
  bool noticeScheduled = false;

  AccessoryMap scanLocked() const {
    AccessoryMap found;
    if (!folder) return found;
    std::error_code error;
    fs::directory_iterator entries(folder.value(), error);
    if (error) return found;
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      if (!isDescriptorName(name)) continue;
      // Links are not followed: a descriptor is a file of this folder.
      if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
      const auto modified = entry.last_write_time(error);
      std::optional<NSError> problem;
      std::optional<std::string> text;
      const auto size = entry.file_size(error);
      if (error) continue;
      if (size > kMaxDescriptorSize) {
        problem = accessoryError(AccessoryErrorCode::invalidDescriptor, "The file is too large.");
      } else {
        std::error_code readError;
        text = readFile(entry.path(), readError);
        if (!text) continue;  // gone between listing and reading
      }
      if (text) {
        auto parsed = parseAccessoryDescriptor(*text, folder.value());
        if (parsed && isUnreachable(parsed.value())) {
          problem = accessoryError(AccessoryErrorCode::endpointUnavailable,
                                   "The accessory's endpoint refuses connections; it is tried "
                                   "again when the descriptor changes.");
        } else if (parsed) {
          reported.erase(name);
          found.emplace(name, std::move(parsed).value());
          continue;
        } else {
          problem = parsed.error();
        }
      }
      auto previous = reported.find(name);
      if (previous == reported.end() || previous->second != modified) {
        reported[name] = modified;
        NSLog("Accessory descriptor " + entry.path().string() +
              " ignored: " + problem->localizedDescription);
      }
    }
    return found;
  }

  void startLocked() {
    if (!folder) {
      NSLog("Accessory notifications unavailable: " + folder.error().localizedDescription);
      return;
    }
    inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int failure = inotify < 0 ? errno : 0;
    if (inotify >= 0 && ::inotify_add_watch(inotify, folder.value().c_str(), kWatchMask) < 0) {
      failure = errno;
    }
    if (failure == 0) {
      watch = std::make_unique<detail::WatchedDescriptor>(loop);
      std::error_code error;
      watch->assign(inotify, error);
      if (error) {
        failure = error.value();
        watch.reset();
      }
    }
    if (failure != 0) {
      stopLocked();
      NSLog("Cannot watch " + folder.value().string() + " for a case's descriptor (" +
            systemText(failure) + "; the system's inotify instances or the process's file "
            "descriptors may be used up): the folder is read every " +
            std::to_string(static_cast<int>(EAAccessoryManager::kFolderReadInterval * 1000)) +
            " ms instead");
      polling = true;
      scheduleReadLocked();
    } else {
      NSLog("Watching " + folder.value().string() + " for a case's descriptor");
    }
    known = scanLocked();
    anySeen = anySeen || !known.empty();
    if (!noticeScheduled) {
      noticeScheduled = true;
      loop.asyncAfter(kNoCaseNoticeSeconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->noticeIfNoCase();
      });
    }
    armLocked();
  }

  // The folder followed, by its watch or by reading it on a timer.
  bool followingLocked() const { return watch != nullptr || polling; }

  void scheduleReadLocked() {
    loop.asyncAfter(EAAccessoryManager::kFolderReadInterval,
                    [weak = weak_from_this(), expected = generation] {
                      if (auto self = weak.lock()) self->readAgain(expected);
                    });
  }

  // Runs on the watch loop: the folder, which cannot be watched, is read again.
  void readAgain(std::uint64_t expected) {
    std::vector<std::pair<std::string_view, EAAccessory>> announcements;
    {
      std::lock_guard lock(mutex);
      if (expected != generation || !polling) return;
      announcements = compareLocked();
      scheduleReadLocked();
    }
    announce(std::move(announcements));
  }

  // Runs on the watch loop, once.
  void noticeIfNoCase() {
    std::lock_guard lock(mutex);
    if (anySeen || !followingLocked()) return;
    NSLog("No case has appeared in " + folder.value().string() + " after " +
          std::to_string(static_cast<int>(kNoCaseNoticeSeconds)) +
          " s. A case writes its descriptor there: a case simulator started with another "
          "TESSARYN_HOME or TESSARYN_ACCESSORY_DIR writes it elsewhere.");
  }

  void stopLocked() {
    ++generation;
    polling = false;
    if (watch) {
      watch.reset();  // closes the inotify descriptor it owns
      inotify = -1;
    }
    if (inotify >= 0) ::close(inotify);
    inotify = -1;
    known.clear();
  }

  void armLocked() {
    if (!watch) return;
    watch->async_wait(asio::posix::descriptor_base::wait_read,
                      [weak = weak_from_this(), generation = generation](const std::error_code& e) {
                        if (auto self = weak.lock()) self->changed(generation, e);
                      });
  }

  // Runs on the watch loop: an accessory was reported unreachable. The folder is compared
  // again as after a change in it.
  void rescan(std::uint64_t expected) {
    std::vector<std::pair<std::string_view, EAAccessory>> announcements;
    {
      std::lock_guard lock(mutex);
      if (expected != generation || !followingLocked()) return;
      announcements = compareLocked();
    }
    announce(std::move(announcements));
  }

  std::vector<std::pair<std::string_view, EAAccessory>> compareLocked() {
    std::vector<std::pair<std::string_view, EAAccessory>> announcements;
    AccessoryMap now = scanLocked();
    anySeen = anySeen || !now.empty();
    for (const auto& [name, accessory] : known) {
      auto current = now.find(name);
      if (current == now.end() || current->second != accessory) {
        announcements.emplace_back(EAAccessoryDidDisconnectNotification, accessory);
      }
    }
    for (const auto& [name, accessory] : now) {
      auto previous = known.find(name);
      if (previous == known.end() || previous->second != accessory) {
        announcements.emplace_back(EAAccessoryDidConnectNotification, accessory);
      }
    }
    known = std::move(now);
    return announcements;
  }

  void announce(std::vector<std::pair<std::string_view, EAAccessory>> announcements) {
    for (auto& [name, accessory] : announcements) {
      {
        std::lock_guard lock(mutex);
        if (owner == nullptr || registrations == 0) return;
      }
      Notification notification;
      notification.name = std::string(name);
      notification.object = owner;
      notification.userInfo = Notification::UserInfo{};
      notification.userInfo->emplace(std::string(EAAccessoryKey), std::move(accessory));
      center.post(std::move(notification));
    }
  }

  // Runs on the watch loop.
  void changed(std::uint64_t expected, const std::error_code& error) {
    std::vector<std::pair<std::string_view, EAAccessory>> announcements;
    {
      std::lock_guard lock(mutex);
      if (error || expected != generation || !watch) return;
      bool watchEnded = false;
      alignas(inotify_event) char buffer[4096];
      for (;;) {
        const ssize_t count = ::read(inotify, buffer, sizeof buffer);
        if (count <= 0) break;
        for (ssize_t offset = 0; offset < count;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
          if ((event->mask & IN_IGNORED) != 0) watchEnded = true;
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      announcements = compareLocked();
      if (watchEnded) {
        // The folder itself went away; nothing more can be watched.
        NSLog("Accessory folder " + folder.value().string() + " is gone; watch ended");
        ++generation;
        watch.reset();
        inotify = -1;
      } else {
        armLocked();
      }
    }
    announce(std::move(announcements));
  }
};

EAAccessoryManager& EAAccessoryManager::shared() {
  // Never destroyed: notifications may still name it while the process exits.
  static auto* manager = new EAAccessoryManager(accessoryDirectory());
  return *manager;
}

EAAccessoryManager::EAAccessoryManager(AccessoryResult<fs::path> folder, NotificationCenter& center,
                                       RunLoop& loop)
    : state_(std::make_shared<State>(std::move(folder), center, loop)) {
  state_->owner = this;
  auto& registry = unreachable();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.managers, [](const auto& manager) { return manager.expired(); });
  registry.managers.push_back(state_);
}

EAAccessoryManager::~EAAccessoryManager() {
  std::lock_guard lock(state_->mutex);
  state_->owner = nullptr;
  state_->registrations = 0;
  state_->stopLocked();
}

const AccessoryResult<fs::path>& EAAccessoryManager::folder() const {
  return state_->folder;
}

std::vector<EAAccessory> EAAccessoryManager::connectedAccessories() const {
  AccessoryMap found;
  {
    std::lock_guard lock(state_->mutex);
    found = state_->scanLocked();
  }
  std::vector<EAAccessory> accessories;
  accessories.reserve(found.size());
  for (auto& entry : found) accessories.push_back(std::move(entry.second));
  // The map is ordered by file name, so equal IDs keep a stable order.
  std::stable_sort(
      accessories.begin(), accessories.end(),
      [](const EAAccessory& a, const EAAccessory& b) { return a.connectionID < b.connectionID; });
  return accessories;
}

void EAAccessoryManager::registerForLocalNotifications() {
  std::lock_guard lock(state_->mutex);
  if (state_->registrations++ == 0) state_->startLocked();
}

void EAAccessoryManager::unregisterForLocalNotifications() {
  std::lock_guard lock(state_->mutex);
  if (state_->registrations == 0) return;
  if (--state_->registrations == 0) state_->stopLocked();
}

}  // namespace tessaryn::platform

namespace tessaryn::platform {

void reportAccessoryUnreachable(const EAAccessory& accessory) {
  std::vector<std::shared_ptr<EAAccessoryManager::State>> managers;
  {
    auto& registry = unreachable();
    std::lock_guard lock(registry.mutex);
    auto& marks = registry.marks;
    std::erase_if(marks, [&](const Unreachable::Mark& mark) { return mark.accessory == accessory; });
    if (marks.size() == Unreachable::kKept) marks.erase(marks.begin());
    marks.push_back({accessory, endpointFile(accessory)});
    for (const auto& weak : registry.managers) {
      if (auto manager = weak.lock()) managers.push_back(std::move(manager));
    }
  }
  for (const auto& manager : managers) {
    std::uint64_t generation;
    {
      std::lock_guard lock(manager->mutex);
      generation = manager->generation;
    }
    manager->loop.async([weak = std::weak_ptr(manager), generation] {
      if (auto self = weak.lock()) self->rescan(generation);
    });
  }
}

}  // namespace tessaryn::platform
