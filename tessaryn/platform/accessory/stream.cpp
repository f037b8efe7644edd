// Streams over a non-blocking descriptor. Each stream owns its own duplicate of the descriptor
// for reading or writing, and a second duplicate registered with its run loop's io_context.
// The output stream's writability waits become its events; the input stream reads ahead on
// the registered duplicate, so that a reply costs the loop one read and no questions, and its
// reads are handed out from that buffer. Every touch of the registered descriptor happens
// under the stream's lock; the events themselves run on the loop without it.
#include "tessaryn/platform/accessory/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "tessaryn/platform/detail/run_loop_context.h"

namespace tessaryn::platform {
namespace {

NSError posixError(int code) {
  return NSError{std::string(kStreamErrorDomain), code, std::strerror(code)};
}

bool isSocket(int descriptor) {
  struct stat info {};
  return ::fstat(descriptor, &info) == 0 && S_ISSOCK(info.st_mode);
}

int bytesWaiting(int descriptor) {
  int count = 0;
  if (::ioctl(descriptor, FIONREAD, &count) != 0) return 0;
  return count;
}

// The behaviour both directions share: status, delegate, schedule and the readiness wait.
template <class Base>
class DescriptorStream : public Base, public std::enable_shared_from_this<DescriptorStream<Base>> {
 public:
  DescriptorStream(int descriptor, bool socket) : descriptor_(descriptor), socket_(socket) {}

  ~DescriptorStream() override {
    std::lock_guard lock(mutex_);
    watch_.reset();
    if (descriptor_ >= 0) ::close(descriptor_);
  }

  void setDelegate(std::weak_ptr<StreamDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }

  std::shared_ptr<StreamDelegate> delegate() const override {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }

  void schedule(RunLoop& loop, std::string_view /*mode*/) override {
    std::lock_guard lock(mutex_);
    if (loop_ == &loop || status_ == StreamStatus::closed) return;
    unwatchLocked();
    loop_ = &loop;
    if (status_ == StreamStatus::open) {
      watchLocked();
      armLocked();
    }
  }

  void remove(RunLoop& loop, std::string_view /*mode*/) override {
    std::lock_guard lock(mutex_);
    if (loop_ != &loop) return;
    unwatchLocked();
    loop_ = nullptr;
  }

  void open() override {
    std::lock_guard lock(mutex_);
    if (status_ != StreamStatus::notOpen) return;
    if (loop_ == nullptr) {
      status_ = StreamStatus::open;
      return;
    }
    status_ = StreamStatus::opening;
    loop_->async([weak = this->weak_from_this(), generation = generation_] {
      if (auto self = weak.lock()) self->opened(generation);
    });
  }

  void close() override {
    std::lock_guard lock(mutex_);
    if (status_ == StreamStatus::closed) return;
    status_ = StreamStatus::closed;
    unwatchLocked();
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
  }

  StreamStatus streamStatus() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }

  std::optional<NSError> streamError() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }

 protected:
  // Delivers now, on the loop's thread, unless the stream was closed or unscheduled since.
  void deliver(StreamEvent event) {
    std::shared_ptr<StreamDelegate> delegate;
    {
      std::lock_guard lock(mutex_);
      if (status_ == StreamStatus::closed || loop_ == nullptr) return;
      delegate = delegate_.lock();
    }
    if (delegate) delegate->stream(*this, event);
  }

 public:
  void setEndedHandler(std::function<void()> ended) {
    std::lock_guard lock(mutex_);
    ended_ = std::move(ended);
  }

 protected:

  // Queues `event` for a later turn of the loop: reads and writes never call the delegate
  // from inside themselves.
  void postLocked(StreamEvent event) {
    if (loop_ == nullptr) return;
    loop_->async([weak = this->weak_from_this(), generation = generation_, event] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex_);
        if (generation != self->generation_) return;
      }
      self->deliver(event);
    });
  }

  void failLocked(int code) {
    if (status_ == StreamStatus::error || status_ == StreamStatus::closed) return;
    status_ = StreamStatus::error;
    error_ = posixError(code);
    unwatchLocked();
    postLocked(StreamEvent::errorOccurred);
    endedLocked();
  }

  void endLocked() {
    if (status_ != StreamStatus::open) return;
    status_ = StreamStatus::atEnd;
    unwatchLocked();
    postLocked(StreamEvent::endEncountered);
    endedLocked();
  }

  // Runs the ended handler on the loop, after the event just posted, whatever the delegate
  // does with that event (closing the streams included).
  void endedLocked() {
    if (!ended_ || loop_ == nullptr) return;
    loop_->async(std::exchange(ended_, {}));
  }

  void armLocked() {
    if (!watch_ || waiting_ || status_ != StreamStatus::open) return;
    waiting_ = startWaitLocked(*watch_, generation_);
  }

  // Ends the registration while no wait is pending: an idle registration costs the loop a
  // wake-up for every change of the descriptor's state that nobody waits for.
  void releaseRegistrationLocked() {
    if (!waiting_) watch_.reset();
  }
  virtual detail::WatchedFor watchedFor() const = 0;
  // Starts the loop's wait for this direction on `watch`; false when there is nothing to wait
  // for yet.
  virtual bool startWaitLocked(asio::posix::stream_descriptor& watch, std::uint64_t generation) = 0;

  mutable std::mutex mutex_;
  std::function<void()> ended_;
  int descriptor_;
  const bool socket_;
  StreamStatus status_ = StreamStatus::notOpen;
  std::optional<NSError> error_;
  bool waiting_ = false;
  std::uint64_t generation_ = 0;
  RunLoop* loop_ = nullptr;

 private:
  void opened(std::uint64_t generation) {
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_ || status_ != StreamStatus::opening) return;
      status_ = StreamStatus::open;
      watchLocked();
    }
    deliver(StreamEvent::openCompleted);
    std::lock_guard lock(mutex_);
    armLocked();
  }

 protected:
  // Registers the descriptor with the loop, unless it is registered already.
  void watchLocked() {
    if (watch_ || loop_ == nullptr || descriptor_ < 0) return;
    const int duplicate = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
      failLocked(errno);
      return;
    }
    auto watch = std::make_unique<detail::WatchedDescriptor>(*loop_, watchedFor());
    std::error_code error;
    watch->assign(duplicate, error);
    if (error) {
      ::close(duplicate);
      failLocked(error.value());
      return;
    }
    watch_ = std::move(watch);
  }

 private:
  // Drops the registration; a wait still pending completes as aborted and is ignored.
  void unwatchLocked() {
    ++generation_;
    waiting_ = false;
    watch_.reset();
  }

  std::weak_ptr<StreamDelegate> delegate_;
  std::unique_ptr<detail::WatchedDescriptor> watch_;
};

class DescriptorOutputStream;

class DescriptorInputStream final : public DescriptorStream<InputStream> {
 public:
  using DescriptorStream::DescriptorStream;

  // The output stream over the same endpoint: when the peer is gone, it ends too.
  void setSibling(std::weak_ptr<DescriptorOutputStream> sibling) {
    std::lock_guard lock(mutex_);
    sibling_ = std::move(sibling);
  }

  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) override {
    std::lock_guard lock(mutex_);
    if (status_ == StreamStatus::atEnd) return 0;
    if (status_ != StreamStatus::open) return -1;
    if (maxLength == 0) return 0;
    if (delivering_) readDuringDelivery_ = true;
    if (holdsAheadLocked()) {
      const std::size_t count = std::min(maxLength, aheadEnd_ - aheadBegin_);
      std::memcpy(buffer, ahead_.data() + aheadBegin_, count);
      aheadBegin_ += count;
      if (!delivering_) armLocked();
      return static_cast<std::ptrdiff_t>(count);
    }
    // A read ahead in progress owns the descriptor: bytes taken here could overtake the ones
    // it is about to hand out. Its bytes come with their own event.
    if (waiting_) return 0;
    for (;;) {
      const ssize_t count = ::read(descriptor_, buffer, maxLength);
      if (count > 0) {
        if (!delivering_) armLocked();
        return count;
      }
      if (count == 0) {
        peerEndedLocked();
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!delivering_) armLocked();
        return 0;
      }
      failLocked(errno);
      return -1;
    }
  }

  bool hasBytesAvailable() const override {
    std::lock_guard lock(mutex_);
    return status_ == StreamStatus::open &&
           (holdsAheadLocked() || (!waiting_ && bytesWaiting(descriptor_) > 0));
  }

 protected:
  detail::WatchedFor watchedFor() const override { return detail::WatchedFor::reading; }
  // Reads ahead once everything read before has been handed out; until then the delegate
  // hears of what is left, as it would of bytes still waiting in the descriptor.
  bool startWaitLocked(asio::posix::stream_descriptor& watch, std::uint64_t generation) override {
    if (holdsAheadLocked()) {
      postDeliveryLocked();
      return false;
    }
    watch.async_read_some(asio::buffer(ahead_),
                          [weak = weak_from_this(), generation](const std::error_code& error,
                                                                std::size_t count) {
                            if (auto self = weak.lock()) {
                              static_cast<DescriptorInputStream&>(*self).readAhead(generation, error,
                                                                                   count);
                            }
                          });
    return true;
  }

 private:
  // Big enough that a burst of replies and notifications comes in one read.
  static constexpr std::size_t kReadAhead = 4096;

  // Bytes read ahead that read() has not handed out yet.
  bool holdsAheadLocked() const { return aheadBegin_ < aheadEnd_; }

  void readAhead(std::uint64_t generation, const std::error_code& error, std::size_t count) {
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;
      waiting_ = false;
      if (status_ != StreamStatus::open || error == asio::error::operation_aborted) return;
      if (error == asio::error::eof) {
        peerEndedLocked();
        return;
      }
      if (error) {
        endOrFailLocked(error.value());
        return;
      }
      aheadBegin_ = 0;
      aheadEnd_ = count;
      if (count == 0) {
        armLocked();
        return;
      }
    }
    deliverAhead();
  }

  // Tells the delegate of the bytes read ahead. A delegate that read during the event hears
  // of what it left, and of the next bytes; one that did not read hears nothing more until
  // its next read(), which re-arms: it is not called in a tight loop over bytes it leaves
  // alone.
  void deliverAhead() {
    {
      std::lock_guard lock(mutex_);
      delivering_ = true;
      readDuringDelivery_ = false;
    }
    deliver(StreamEvent::hasBytesAvailable);
    std::lock_guard lock(mutex_);
    delivering_ = false;
    if (std::exchange(readDuringDelivery_, false)) armLocked();
  }

  // Another event, on a later turn of the loop, for bytes read ahead and not yet handed out.
  void postDeliveryLocked() {
    if (deliveryPosted_ || loop_ == nullptr || status_ != StreamStatus::open) return;
    deliveryPosted_ = true;
    loop_->async([weak = weak_from_this(), generation = generation_] {
      auto self = weak.lock();
      if (!self) return;
      auto& input = static_cast<DescriptorInputStream&>(*self);
      {
        std::lock_guard lock(input.mutex_);
        input.deliveryPosted_ = false;
        if (generation != input.generation_ || input.status_ != StreamStatus::open ||
            input.delivering_ || !input.holdsAheadLocked()) {
          return;
        }
      }
      input.deliverAhead();
    });
  }

  // A failed read: on a device, a hang-up shows as an error; it ends the stream like a
  // socket's end does.
  void endOrFailLocked(int code) {
    if (!socket_) {
      pollfd poller{descriptor_, POLLIN, 0};
      if (::poll(&poller, 1, 0) == 1 && (poller.revents & POLLHUP) != 0) {
        peerEndedLocked();
        return;
      }
    }
    failLocked(code);
  }

  // The peer has gone: this stream ends, and so does the output stream over the same
  // endpoint, which could otherwise only find out from a failing write.
  void peerEndedLocked();

  bool delivering_ = false;
  bool readDuringDelivery_ = false;
  bool deliveryPosted_ = false;
  std::array<std::uint8_t, kReadAhead> ahead_{};
  std::size_t aheadBegin_ = 0;
  std::size_t aheadEnd_ = 0;
  std::weak_ptr<DescriptorOutputStream> sibling_;
};

class DescriptorOutputStream final : public DescriptorStream<OutputStream> {
 public:
  using DescriptorStream::DescriptorStream;

  // Called with the input stream's lock held; this lock is always taken second.
  void peerEnded() {
    std::lock_guard lock(mutex_);
    endLocked();
  }

  std::ptrdiff_t write(const std::uint8_t* buffer, std::size_t maxLength) override {
    std::lock_guard lock(mutex_);
    if (status_ != StreamStatus::open) return -1;
    if (maxLength == 0) return 0;
    for (;;) {
      const ssize_t count = socket_ ? ::send(descriptor_, buffer, maxLength, MSG_NOSIGNAL)
                                    : ::write(descriptor_, buffer, maxLength);
      if (count >= 0) {
        if (static_cast<std::size_t>(count) < maxLength) fullLocked();
        return count;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        fullLocked();
        return 0;
      }
      failLocked(errno);
      return -1;
    }
  }

  // Known without asking the descriptor: there is space until a write falls short, and again
  // once the loop sees the descriptor writable. A write that finds the buffer full after all
  // only returns 0, as a write must be tried to find out.
  bool hasSpaceAvailable() const override {
    std::lock_guard lock(mutex_);
    return status_ == StreamStatus::open && !full_;
  }

 protected:
  detail::WatchedFor watchedFor() const override { return detail::WatchedFor::writing; }
  bool startWaitLocked(asio::posix::stream_descriptor& watch, std::uint64_t generation) override {
    watch.async_wait(asio::posix::descriptor_base::wait_write,
                     [weak = weak_from_this(), generation](const std::error_code& error) {
                       if (auto self = weak.lock()) {
                         static_cast<DescriptorOutputStream&>(*self).writable(generation, error);
                       }
                     });
    return true;
  }

 private:
  void fullLocked() {
    full_ = true;
    watchLocked();
    armLocked();
  }

  void writable(std::uint64_t generation, const std::error_code& error) {
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;
      waiting_ = false;
      if (error || status_ != StreamStatus::open) return;
      full_ = false;
      // Registered only while waiting for space: the descriptor turns writable again each
      // time the peer reads, and a registration would wake the loop for every one of them.
      releaseRegistrationLocked();
    }
    deliver(StreamEvent::hasSpaceAvailable);
  }

  bool full_ = false;
};

void DescriptorInputStream::peerEndedLocked() {
  endLocked();
  if (auto sibling = sibling_.lock()) sibling->peerEnded();
}

}  // namespace

StreamPair makeStreamPair(int descriptor, std::function<void()> ended) {
  if (descriptor < 0) return {};
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(descriptor);
    return {};
  }
  const int writer = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (writer < 0) {
    ::close(descriptor);
    return {};
  }
  const bool socket = isSocket(descriptor);
  auto input = std::make_shared<DescriptorInputStream>(descriptor, socket);
  auto output = std::make_shared<DescriptorOutputStream>(writer, socket);
  input->setSibling(output);
  if (ended) {
    // Whichever stream notices first runs it, once.
    auto once = std::make_shared<std::function<void()>>(std::move(ended));
    auto shared = [once] {
      if (auto handler = std::exchange(*once, {})) handler();
    };
    input->setEndedHandler(shared);
    output->setEndedHandler(shared);
  }
  return StreamPair{std::move(input), std::move(output)};
}

}  // namespace tessaryn::platform
