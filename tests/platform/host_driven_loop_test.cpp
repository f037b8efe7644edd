// The main run loop driven from a host's own event loop: poll(2) on the loop's descriptor and
// runDue() on the host's thread, with no thread inside run(). Blocks from other threads,
// timers on the platform clock and an accessory stream's events must all arrive that way.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/platform/accessory/stream.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/manual_clock.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/timer.h"

namespace {

using tessaryn::platform::RunLoop;
using tessaryn::platform::StreamEvent;

// The host's loop: sleeps in poll(2) on the descriptor alone (never a busy loop) and runs
// what is due, until `done` holds or the safety deadline passed.
bool driveUntil(RunLoop& loop, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::kSafetyTimeout;
  pollfd watch{loop.eventDescriptor(), POLLIN, 0};
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (::poll(&watch, 1, 100) > 0) loop.runDue();
  }
  return true;
}

class Reader : public tessaryn::platform::StreamDelegate {
 public:
  void stream(tessaryn::platform::Stream& stream, StreamEvent event) override {
    events.push_back(event);
    if (event != StreamEvent::hasBytesAvailable) return;
    auto& input = static_cast<tessaryn::platform::InputStream&>(stream);
    std::array<std::uint8_t, 64> buffer{};
    for (;;) {
      const auto count = input.read(buffer.data(), buffer.size());
      if (count <= 0) break;
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + count);
    }
    onMainThread = onMainThread && RunLoop::isMainThread();
  }
  std::vector<StreamEvent> events;
  std::vector<std::uint8_t> bytes;
  bool onMainThread = true;
};

TEST(HostDrivenMainLoop, BlocksTimersAndStreamEventsRunThroughTheDescriptor) {
  auto clock = std::make_shared<tessaryn::platform::ManualClock>();
  tessaryn::platform::ClockAccess::setCurrent(clock);
  auto& loop = RunLoop::main();
  ASSERT_FALSE(loop.isRunning());
  const int descriptor = loop.eventDescriptor();
  ASSERT_GE(descriptor, 0);
  EXPECT_EQ(loop.eventDescriptor(), descriptor);

  // A block posted from another thread; it sees itself on the main thread.
  std::atomic<bool> ran{false};
  bool blockOnMain = false;
  std::thread([&] {
    loop.async([&] {
      blockOnMain = RunLoop::isMainThread() && RunLoop::current() == &loop;
      ran = true;
    });
  }).join();
  EXPECT_TRUE(driveUntil(loop, [&] { return ran.load(); }));
  EXPECT_TRUE(blockOnMain);
  EXPECT_FALSE(RunLoop::isMainThread());  // only while runDue() runs

  // A repeating timer, fired by the clock from another thread.
  int fires = 0;
  auto timer = tessaryn::platform::Timer::scheduledTimer(
      1.0, true, [&](tessaryn::platform::Timer&) { ++fires; }, loop);
  std::thread([&] { clock->advance(2.0); }).join();
  EXPECT_TRUE(driveUntil(loop, [&] { return fires == 2; }));
  timer->invalidate();

  // An accessory stream scheduled on the loop: open, bytes from the peer, then its end.
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  auto pair = tessaryn::platform::makeStreamPair(sockets[0]);
  auto reader = std::make_shared<Reader>();
  pair.input->setDelegate(reader);
  pair.input->schedule(loop, tessaryn::platform::kDefaultRunLoopMode);
  pair.input->open();
  pair.output->open();
  EXPECT_TRUE(driveUntil(loop, [&] { return !reader->events.empty(); }));
  EXPECT_EQ(reader->events.front(), StreamEvent::openCompleted);
  const std::uint8_t frame[] = {0x00, 0x01, 0x02, 0x03};
  ASSERT_EQ(::write(sockets[1], frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  EXPECT_TRUE(driveUntil(loop, [&] { return reader->bytes.size() == sizeof frame; }));
  EXPECT_EQ(reader->bytes, std::vector<std::uint8_t>(std::begin(frame), std::end(frame)));
  EXPECT_TRUE(reader->onMainThread);
  ::close(sockets[1]);
  EXPECT_TRUE(driveUntil(loop, [&] {
    return reader->events.back() == StreamEvent::endEncountered;
  }));

  // Once nothing is due, the descriptor is quiet: the host may sleep.
  pair.input->close();
  pair.output->close();
  loop.runDue();
  pollfd watch{descriptor, POLLIN, 0};
  loop.runDue();
  EXPECT_EQ(::poll(&watch, 1, 0), 0);

  // Driving the loop while a thread runs it is refused.
  std::thread running([&] { loop.run(); });
  ASSERT_TRUE(test_support::waitUntil([&] { return loop.isRunning(); }));
  EXPECT_THROW(loop.runDue(), std::logic_error);
  loop.stop();
  running.join();
  tessaryn::platform::ClockAccess::resetToSystem();
}

// A host's loop wakes for what a case link waits for, not for the rest of the socket's life:
// once space has been offered, the peer taking the written bytes wakes nothing, nor does a
// reply make the written side wake; a full buffer still wakes the host when it drains.
TEST(HostDrivenMainLoop, StreamsWakeTheHostOnlyForWhatTheyWaitFor) {
  auto& loop = RunLoop::main();
  const int descriptor = loop.eventDescriptor();
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  auto pair = tessaryn::platform::makeStreamPair(sockets[0]);
  auto reader = std::make_shared<Reader>();
  auto writer = std::make_shared<Reader>();
  pair.input->setDelegate(reader);
  pair.output->setDelegate(writer);
  pair.input->schedule(loop, tessaryn::platform::kDefaultRunLoopMode);
  pair.output->schedule(loop, tessaryn::platform::kDefaultRunLoopMode);
  pair.input->open();
  pair.output->open();
  EXPECT_TRUE(driveUntil(loop, [&] {
    return !writer->events.empty() && writer->events.back() == StreamEvent::hasSpaceAvailable;
  }));
  pollfd watch{descriptor, POLLIN, 0};
  const auto quiet = [&] {
    loop.runDue();
    return ::poll(&watch, 1, 0) == 0;
  };
  ASSERT_TRUE(quiet());

  // A request goes out and the peer takes it: nothing for the host to do.
  const std::uint8_t request[] = {0x00, 0x05, 0xFF, 0x00};
  ASSERT_EQ(pair.output->write(request, sizeof request), static_cast<std::ptrdiff_t>(sizeof request));
  std::uint8_t taken[sizeof request];
  ASSERT_EQ(::read(sockets[1], taken, sizeof taken), static_cast<ssize_t>(sizeof taken));
  EXPECT_EQ(::poll(&watch, 1, 0), 0) << "woken by the peer reading";

  // Its reply wakes the host once, for the reading side.
  const auto spaceOffers = writer->events.size();
  ASSERT_EQ(::write(sockets[1], request, sizeof request), static_cast<ssize_t>(sizeof request));
  EXPECT_TRUE(driveUntil(loop, [&] { return reader->bytes.size() == sizeof request; }));
  EXPECT_TRUE(quiet());
  EXPECT_EQ(writer->events.size(), spaceOffers);

  // A full buffer: the host hears of space once the peer has drained it.
  std::vector<std::uint8_t> block(64 * 1024, 0x55);
  std::size_t written = 0;
  for (;;) {
    const auto count = pair.output->write(block.data(), block.size());
    ASSERT_GE(count, 0);
    written += static_cast<std::size_t>(count);
    if (static_cast<std::size_t>(count) < block.size()) break;
  }
  EXPECT_FALSE(pair.output->hasSpaceAvailable());
  std::vector<std::uint8_t> drained(written);
  for (std::size_t got = 0; got < written;) {
    const auto count = ::read(sockets[1], drained.data() + got, written - got);
    ASSERT_GT(count, 0);
    got += static_cast<std::size_t>(count);
  }
  EXPECT_TRUE(driveUntil(loop, [&] { return writer->events.size() > spaceOffers; }));
  EXPECT_EQ(writer->events.back(), StreamEvent::hasSpaceAvailable);
  EXPECT_TRUE(pair.output->hasSpaceAvailable());

  pair.input->close();
  pair.output->close();
  ::close(sockets[1]);
  loop.runDue();
}

// A block that keeps posting another must not hold the host's thread: each call runs a
// bounded batch and leaves the descriptor readable for the rest.
TEST(HostDrivenMainLoop, EndlessWorkIsTakenInBatches) {
  auto& loop = RunLoop::main();
  const int descriptor = loop.eventDescriptor();
  bool keepGoing = true;
  int ran = 0;
  std::function<void()> again = [&] {
    ++ran;
    if (keepGoing) loop.async(again);
  };
  loop.async(again);
  EXPECT_GT(loop.runDue(), 0u);
  pollfd watch{descriptor, POLLIN, 0};
  EXPECT_EQ(::poll(&watch, 1, 0), 1);
  keepGoing = false;
  EXPECT_TRUE(driveUntil(loop, [&] { return ::poll(&watch, 1, 0) == 0; }));
  EXPECT_GT(ran, 1);
}


// A host may watch the descriptor edge-triggered: every post from another thread, however it
// falls against the host's own runDue(), and every batch left over wakes the host again, so
// a host that calls runDue() once per wake-up misses nothing. A wake-up lost while runDue()
// drains the descriptor would leave the host asleep with work queued.
TEST(HostDrivenMainLoop, EdgeTriggeredHostsMissNoWork) {
  auto& loop = RunLoop::main();
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epoll, 0);
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLET;
  watch.data.fd = loop.eventDescriptor();
  ASSERT_EQ(::epoll_ctl(epoll, EPOLL_CTL_ADD, watch.data.fd, &watch), 0);
  // Sleeps until woken; a wait that times out with work still queued is a lost wake-up.
  const auto driveUntil = [&](const std::function<bool()>& done) {
    while (!done()) {
      epoll_event ready{};
      if (::epoll_wait(epoll, &ready, 1, 2000) == 0) return false;
      loop.runDue();
    }
    return true;
  };

  // More than one batch, queued before the host looks.
  int early = 0;
  for (int i = 0; i < 1000; ++i) loop.async([&] { ++early; });
  EXPECT_TRUE(driveUntil([&] { return early == 1000; })) << early << " of 1000 ran";

  // Posts racing the host's runDue(), from two threads.
  constexpr int kPerThread = 20000;
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        loop.async([&] { ran.fetch_add(1, std::memory_order_relaxed); });
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  const bool all = driveUntil([&] { return ran.load() == 2 * kPerThread; });
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(all) << "the host slept with " << 2 * kPerThread - ran.load() << " blocks queued";
  while (loop.runDue() > 0) {
  }
  ::close(epoll);
}

}  // namespace
