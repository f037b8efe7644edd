// Helpers of the accessory tests: a delegate that records stream events, a Unix-domain
// listener standing in for an accessory, and a waitable list of posted notifications.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tessaryn/platform/accessory/stream.h"
#include "tessaryn/platform/run_loop.h"
#include "support/main_loop_fixture.h"

namespace accessory_test {

struct RecordedEvent {
  tessaryn::platform::Stream* stream;
  tessaryn::platform::StreamEvent event;
  bool onMainThread;
};

class RecordingDelegate : public tessaryn::platform::StreamDelegate {
 public:
  void stream(tessaryn::platform::Stream& stream, tessaryn::platform::StreamEvent event) override {
    if (onEvent) onEvent(stream, event);
    std::lock_guard lock(mutex_);
    events_.push_back({&stream, event, tessaryn::platform::RunLoop::isMainThread()});
    changed_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<tessaryn::platform::StreamEvent> eventsOf(const tessaryn::platform::Stream& stream) const {
    std::vector<tessaryn::platform::StreamEvent> result;
    for (const auto& e : events()) {
      if (e.stream == &stream) result.push_back(e.event);
    }
    return result;
  }

  // Waits until `stream` has had `event` (real time bounded by the safety timeout).
  bool waitFor(const tessaryn::platform::Stream& stream, tessaryn::platform::StreamEvent event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::kSafetyTimeout, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const RecordedEvent& e) {
        return e.stream == &stream && e.event == event;
      });
    });
  }

  // Runs inside the delegate call, before it is recorded.
  std::function<void(tessaryn::platform::Stream&, tessaryn::platform::StreamEvent)> onEvent;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// A listening Unix-domain socket at `path`, as an accessory's endpoint.
class Listener {
 public:
  explicit Listener(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    std::copy(text.begin(), text.end(), address.sun_path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << text;
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection, or -1 when none comes within the safety timeout.
  int accept() {
    pollfd poller{fd_, POLLIN, 0};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(test_support::kSafetyTimeout);
    if (::poll(&poller, 1, static_cast<int>(ms.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
};

// Reads exactly `count` bytes from a blocking descriptor.
inline std::vector<std::uint8_t> readExactly(int fd, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, bytes.data() + done, count - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace accessory_test
