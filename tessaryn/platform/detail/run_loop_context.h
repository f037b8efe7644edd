// The run loop's asio side, for the framework's own sources and the in-tree tools only (the
// detail/ folders are not installed, so hosts never see asio). Descriptors that deliver events
// on a loop are registered through WatchedDescriptor, so that a host driving the loop from its
// own event loop (RunLoop::eventDescriptor()) is woken for their events too.
#pragma once

#include <asio.hpp>
#include <memory>
#include <system_error>

#include "tessaryn/platform/run_loop.h"

namespace tessaryn::platform::detail {

struct RunLoopAccess {
  static asio::io_context& context(RunLoop& loop);
  static std::shared_ptr<RunLoopCore> core(RunLoop& loop);
};

// The io_context behind `loop`: handlers registered on it run on the loop's thread like any
// other block.
inline asio::io_context& loopContext(RunLoop& loop) {
  return RunLoopAccess::context(loop);
}

// What a watched descriptor's events are for.
enum class WatchedFor { reading, writing };

// Adds `fd` to (or removes it from) what wakes a host-driven loop.
void watchDescriptor(RunLoopCore& core, int fd, WatchedFor watchedFor);
void unwatchDescriptor(RunLoopCore& core, int fd);

// A stream descriptor on a run loop. Thread safety: as asio's descriptor (one thread at a time).
class WatchedDescriptor : public asio::posix::stream_descriptor {
 public:
  using Base = asio::posix::stream_descriptor;

  explicit WatchedDescriptor(RunLoop& loop, WatchedFor watchedFor = WatchedFor::reading)
      : Base(loopContext(loop)), core_(RunLoopAccess::core(loop)), watchedFor_(watchedFor) {}
  WatchedDescriptor(RunLoop& loop, int fd)
      : Base(loopContext(loop), fd), core_(RunLoopAccess::core(loop)) {
    watch(fd);
  }
  ~WatchedDescriptor() { unwatch(); }
  WatchedDescriptor(const WatchedDescriptor&) = delete;
  WatchedDescriptor& operator=(const WatchedDescriptor&) = delete;

  void assign(int fd, std::error_code& error) {
    unwatch();
    Base::assign(fd, error);
    if (!error) watch(fd);
  }
  // The registration ends before the descriptor closes: the host's watch would otherwise
  // outlive it wherever the same open file has another descriptor.
  void close(std::error_code& error) {
    unwatch();
    Base::close(error);
  }

 private:
  void watch(int fd) {
    watched_ = fd;
    if (auto core = core_.lock()) watchDescriptor(*core, fd, watchedFor_);
  }
  void unwatch() {
    if (watched_ < 0) return;
    if (auto core = core_.lock()) unwatchDescriptor(*core, watched_);
    watched_ = -1;
  }

  // Weak: a pending handler that holds this descriptor must not keep its loop alive.
  std::weak_ptr<RunLoopCore> core_;
  const WatchedFor watchedFor_ = WatchedFor::reading;
  int watched_ = -1;
};

}  // namespace tessaryn::platform::detail
