// The watch is an inotify instance on the one file, registered with the run loop's io_context.
// Each wake-up drains every queued event and runs the handler once, as a coalescing
// file-system event source would.
#include "tessaryn/lifecycle/file_monitor.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/detail/run_loop_context.h"

namespace tessaryn {

namespace {

// Every change the platform's vnode source reports: write and extend (modify), attributes and
// link count (attrib), rename (move self) and delete (delete self).
constexpr std::uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;

}  // namespace

struct FileMonitor::State : std::enable_shared_from_this<State> {
  explicit State(std::function<void()> handler) : handler(std::move(handler)) {}

  const std::function<void()> handler;

  mutable std::mutex mutex;
  std::unique_ptr<platform::detail::WatchedDescriptor> watch;
  int descriptor = -1;
  bool stopped = false;

  bool start(const std::filesystem::path& path, tessaryn::platform::RunLoop& loop) {
    // Only a regular file is watched; a link in its place would lead the watch elsewhere.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      print(PrintCategory::Error,
            "TS: Unable to monitor " + path.string() + ": not a regular file");
      return false;
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      print(PrintCategory::Error,
            "TS: Unable to monitor " + path.string() + ": " + std::strerror(errno));
      return false;
    }
    if (::inotify_add_watch(fd, path.c_str(), kWatchMask) < 0) {
      print(PrintCategory::Error,
            "TS: Unable to monitor " + path.string() + ": " + std::strerror(errno));
      ::close(fd);
      return false;
    }
    std::lock_guard lock(mutex);
    watch = std::make_unique<platform::detail::WatchedDescriptor>(loop);
    std::error_code error;
    watch->assign(fd, error);
    if (error) {
      print(PrintCategory::Error,
            "TS: Unable to monitor " + path.string() + ": " + error.message());
      watch.reset();
      ::close(fd);
      return false;
    }
    descriptor = fd;
    armLocked();
    return true;
  }

  void armLocked() {
    watch->async_wait(asio::posix::descriptor_base::wait_read,
                      [weak = weak_from_this()](const std::error_code& error) {
                        if (auto self = weak.lock()) self->changed(error);
                      });
  }

  void stopLocked() {
    stopped = true;
    watch.reset();  // closes the descriptor it owns and cancels the wait
    descriptor = -1;
  }

  // Runs on the loop's thread.
  void changed(const std::error_code& error) {
    {
      std::lock_guard lock(mutex);
      if (error || stopped || !watch) return;
      bool watchEnded = false;
      alignas(inotify_event) char buffer[4096];
      for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count <= 0) break;
        for (ssize_t offset = 0; offset < count;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
          if ((event->mask & IN_IGNORED) != 0) watchEnded = true;
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (watchEnded) {
        // The file is gone; the watch is not moved to whatever takes its place.
        stopLocked();
      } else {
        armLocked();
      }
    }
    if (handler) handler();
  }
};

FileMonitor::FileMonitor(std::filesystem::path url, std::function<void()> completionHandler,
                         tessaryn::platform::RunLoop& loop)
    : fileURL_(std::move(url)), state_(std::make_shared<State>(std::move(completionHandler))) {
  if (!state_->start(fileURL_, loop)) {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
}

FileMonitor::~FileMonitor() {
  std::lock_guard lock(state_->mutex);
  state_->stopLocked();
}

bool FileMonitor::isActive() const {
  std::lock_guard lock(state_->mutex);
  return !state_->stopped && state_->watch != nullptr;
}

}  // namespace tessaryn
