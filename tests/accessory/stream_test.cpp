// Streams over a socket: opening on a later turn of the scheduled loop, the events a peer's
// bytes, its going away and a full buffer give, and silence once a stream is closed; and
// over a socket or a pipe, every byte delivered however the peer paces it.
#include "tessaryn/platform/accessory/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <numeric>

#include "accessory_test_util.h"
#include "support/main_loop_fixture.h"

namespace {

using accessory_test::RecordingDelegate;
using tessaryn::platform::StreamEvent;
using tessaryn::platform::StreamStatus;

class StreamTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    streams_ = tessaryn::platform::makeStreamPair(fds[0]);
    ASSERT_TRUE(streams_.input && streams_.output);
    for (tessaryn::platform::Stream* stream : streams()) {
      stream->setDelegate(delegate_);
      stream->schedule(tessaryn::platform::RunLoop::main(), tessaryn::platform::kDefaultRunLoopMode);
    }
  }

  void TearDown() override {
    for (tessaryn::platform::Stream* stream : streams()) stream->close();
    if (peer_ >= 0) ::close(peer_);
    MainLoopFixture::TearDown();
  }

  std::vector<tessaryn::platform::Stream*> streams() { return {streams_.input.get(), streams_.output.get()}; }
  tessaryn::platform::InputStream& input() { return *streams_.input; }
  tessaryn::platform::OutputStream& output() { return *streams_.output; }

  void openBoth() {
    input().open();
    output().open();
    ASSERT_TRUE(delegate_->waitFor(input(), StreamEvent::openCompleted));
    ASSERT_TRUE(delegate_->waitFor(output(), StreamEvent::hasSpaceAvailable));
  }

  void closePeer() {
    ::close(peer_);
    peer_ = -1;
  }

  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  tessaryn::platform::StreamPair streams_;
  int peer_ = -1;
};

TEST_F(StreamTest, OpensOnALaterTurnOfTheLoopAndThenOffersSpace) {
  runOnMain([&] {
    input().open();
    output().open();
    EXPECT_EQ(input().streamStatus(), StreamStatus::opening);
    EXPECT_EQ(output().streamStatus(), StreamStatus::opening);
    EXPECT_TRUE(delegate_->events().empty()) << "no event from inside open()";
  });
  ASSERT_TRUE(delegate_->waitFor(output(), StreamEvent::hasSpaceAvailable));
  ASSERT_TRUE(delegate_->waitFor(input(), StreamEvent::openCompleted));
  EXPECT_EQ(input().streamStatus(), StreamStatus::open);
  EXPECT_EQ(output().streamStatus(), StreamStatus::open);
  EXPECT_EQ(delegate_->eventsOf(output()),
            (std::vector{StreamEvent::openCompleted, StreamEvent::hasSpaceAvailable}));
  EXPECT_EQ(delegate_->eventsOf(input()), std::vector{StreamEvent::openCompleted})
      << "nothing to read yet";
  for (const auto& event : delegate_->events()) EXPECT_TRUE(event.onMainThread);
}

TEST_F(StreamTest, BytesFromThePeerAreReadInThePiecesAsked) {
  std::vector<std::ptrdiff_t> pieces;
  std::vector<std::uint8_t> received;
  delegate_->onEvent = [&](tessaryn::platform::Stream&, StreamEvent event) {
    if (event != StreamEvent::hasBytesAvailable) return;
    while (input().hasBytesAvailable()) {
      std::uint8_t piece[64];
      const auto count = input().read(piece, sizeof piece);
      pieces.push_back(count);
      if (count <= 0) break;
      received.insert(received.end(), piece, piece + count);
    }
  };
  openBoth();
  std::vector<std::uint8_t> sent(150);
  std::iota(sent.begin(), sent.end(), std::uint8_t{0});
  ASSERT_EQ(::write(peer_, sent.data(), sent.size()), 150);
  ASSERT_TRUE(delegate_->waitFor(input(), StreamEvent::hasBytesAvailable));
  drainMain();
  EXPECT_EQ(pieces, (std::vector<std::ptrdiff_t>{64, 64, 22}));
  EXPECT_EQ(received, sent);
  EXPECT_FALSE(input().hasBytesAvailable());
}

TEST_F(StreamTest, BytesThatComeWhileTheDelegateReadsGiveAnotherEvent) {
  std::atomic<int> events{0};
  delegate_->onEvent = [&](tessaryn::platform::Stream&, StreamEvent event) {
    if (event != StreamEvent::hasBytesAvailable) return;
    std::uint8_t piece[64];
    while (input().hasBytesAvailable()) input().read(piece, sizeof piece);
    // More arrives after the delegate saw none waiting, before its event is over.
    if (events++ == 0) {
      ASSERT_EQ(::write(peer_, piece, 1), 1);
    }
  };
  openBoth();
  const std::uint8_t byte = 1;
  ASSERT_EQ(::write(peer_, &byte, 1), 1);
  EXPECT_TRUE(waitUntil([&] { return events.load() == 2; }));
}

TEST_F(StreamTest, ADelegateThatReadsLessThanArrivedHearsOfTheRestInOrder) {
  std::vector<std::uint8_t> received;
  std::atomic<int> events{0};
  delegate_->onEvent = [&](tessaryn::platform::Stream&, StreamEvent event) {
    if (event != StreamEvent::hasBytesAvailable) return;
    ++events;
    std::uint8_t piece[10];
    const auto count = input().read(piece, sizeof piece);
    if (count > 0) received.insert(received.end(), piece, piece + count);
  };
  openBoth();
  std::vector<std::uint8_t> sent(25);
  std::iota(sent.begin(), sent.end(), std::uint8_t{1});
  ASSERT_EQ(::write(peer_, sent.data(), sent.size()), 25);
  ASSERT_TRUE(waitUntil([&] { return runOnMain([&] { return received.size(); }) == sent.size(); }));
  EXPECT_EQ(runOnMain([&] { return received; }), sent);
  EXPECT_EQ(events.load(), 3);
}

TEST_F(StreamTest, APeerThatGoesAwayEndsBothStreams) {
  openBoth();
  closePeer();
  ASSERT_TRUE(delegate_->waitFor(input(), StreamEvent::endEncountered));
  ASSERT_TRUE(delegate_->waitFor(output(), StreamEvent::endEncountered));
  EXPECT_EQ(input().streamStatus(), StreamStatus::atEnd);
  EXPECT_EQ(output().streamStatus(), StreamStatus::atEnd);
  EXPECT_FALSE(output().hasSpaceAvailable());
  EXPECT_FALSE(input().hasBytesAvailable());
  std::uint8_t byte;
  EXPECT_EQ(input().read(&byte, 1), 0);
}

TEST_F(StreamTest, WritesReachThePeer) {
  openBoth();
  const std::vector<std::uint8_t> frame{0x00, 0x0A, 0x00, 0x00};
  ASSERT_EQ(output().write(frame.data(), frame.size()), 4);
  EXPECT_EQ(accessory_test::readExactly(peer_, 4), frame);
}

TEST_F(StreamTest, AWriteToAPeerThatHasGoneIsAnError) {
  openBoth();
  input().close();  // else the input stream may notice the end first
  closePeer();
  const std::uint8_t byte = 1;
  EXPECT_EQ(output().write(&byte, 1), -1);
  EXPECT_EQ(output().streamStatus(), StreamStatus::error);
  ASSERT_TRUE(output().streamError());
  EXPECT_EQ(output().streamError()->code, EPIPE);
  EXPECT_TRUE(delegate_->waitFor(output(), StreamEvent::errorOccurred));
  EXPECT_FALSE(output().hasSpaceAvailable());
}

TEST_F(StreamTest, SpaceIsOfferedAgainOnceAFullBufferDrains) {
  openBoth();
  std::vector<std::uint8_t> block(64 * 1024, 0x55);
  std::size_t written = 0;
  for (;;) {
    const auto count = output().write(block.data(), block.size());
    ASSERT_GE(count, 0);
    written += static_cast<std::size_t>(count);
    if (static_cast<std::size_t>(count) < block.size()) break;
  }
  EXPECT_FALSE(output().hasSpaceAvailable());
  const auto offersBefore = delegate_->eventsOf(output()).size();
  EXPECT_EQ(accessory_test::readExactly(peer_, written).size(), written);
  ASSERT_TRUE(waitUntil([&] { return delegate_->eventsOf(output()).size() > offersBefore; }));
  EXPECT_EQ(delegate_->eventsOf(output()).back(), StreamEvent::hasSpaceAvailable);
}

TEST_F(StreamTest, AClosedStreamGivesNoMoreEvents) {
  openBoth();
  input().close();
  EXPECT_EQ(input().streamStatus(), StreamStatus::closed);
  const std::uint8_t byte = 7;
  ASSERT_EQ(::write(peer_, &byte, 1), 1);
  drainMain();
  drainMain();
  EXPECT_EQ(delegate_->eventsOf(input()), std::vector{StreamEvent::openCompleted});
  std::uint8_t into;
  EXPECT_EQ(input().read(&into, 1), -1);
}

TEST(UnscheduledStream, OpensAtOnceAndWorksWithoutEvents) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto streams = tessaryn::platform::makeStreamPair(fds[0]);
  streams.input->open();
  streams.output->open();
  EXPECT_EQ(streams.input->streamStatus(), StreamStatus::open);
  const std::uint8_t byte = 9;
  EXPECT_EQ(streams.output->write(&byte, 1), 1);
  ASSERT_EQ(accessory_test::readExactly(fds[1], 1), std::vector<std::uint8_t>{9});
  ASSERT_EQ(::write(fds[1], &byte, 1), 1);
  std::uint8_t into = 0;
  EXPECT_EQ(streams.input->read(&into, 1), 1);
  EXPECT_EQ(into, 9);
  streams.input->close();
  streams.output->close();
  ::close(fds[1]);
}

}  // namespace

// Every byte a peer sends reaches the delegate, however the sending is paced: one message at a
// time, each only after the last was read (where a wait for the next one that missed its
// readiness would hang), and bursts bigger than one read takes. A socket, whose short reads
// prove it drained, and a pipe, whose reads prove nothing, are read the same way.
class StreamPacingTest : public test_support::MainLoopFixture,
                         public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    int fds[2];
    if (GetParam()) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      streams_ = tessaryn::platform::makeStreamPair(fds[0]);
      peer_ = fds[1];
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      streams_ = tessaryn::platform::makeStreamPair(fds[0]);
      peer_ = fds[1];
    }
    ASSERT_TRUE(streams_.input);
    delegate_->onEvent = [this](tessaryn::platform::Stream&, StreamEvent event) {
      if (event != StreamEvent::hasBytesAvailable) return;
      std::uint8_t piece[64];
      for (;;) {
        const auto count = streams_.input->read(piece, sizeof piece);
        if (count <= 0) break;
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), piece, piece + count);
        if (static_cast<std::size_t>(count) < sizeof piece) break;
      }
      changed_.notify_all();
    };
    streams_.input->setDelegate(delegate_);
    streams_.input->schedule(tessaryn::platform::RunLoop::main(),
                             tessaryn::platform::kDefaultRunLoopMode);
    streams_.input->open();
    ASSERT_TRUE(delegate_->waitFor(*streams_.input, StreamEvent::openCompleted));
  }

  void TearDown() override {
    streams_.input->close();
    if (streams_.output) streams_.output->close();
    ::close(peer_);
    MainLoopFixture::TearDown();
  }

  bool waitForReceived(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::kSafetyTimeout,
                             [&] { return received_.size() >= count; });
  }

  std::vector<std::uint8_t> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  tessaryn::platform::StreamPair streams_;
  int peer_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> received_;
};

TEST_P(StreamPacingTest, EveryMessageSentAfterTheLastWasReadArrives) {
  std::vector<std::uint8_t> sent;
  for (int i = 0; i < 2000; ++i) {
    const std::uint8_t message[3] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                     0x5A};
    ASSERT_EQ(::write(peer_, message, sizeof message), 3);
    sent.insert(sent.end(), message, message + sizeof message);
    ASSERT_TRUE(waitForReceived(sent.size())) << "message " << i << " never arrived";
  }
  EXPECT_EQ(received(), sent);
}

TEST_P(StreamPacingTest, BurstsBiggerThanOneReadArriveWholeAndInOrder) {
  std::vector<std::uint8_t> sent;
  for (int burst = 0; burst < 12; ++burst) {
    std::vector<std::uint8_t> bytes(4096 * (1 + burst % 3) + burst);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + burst);
    // Written on the loop's own turn, so the whole burst is waiting when the loop looks: it
    // becomes readable once, and nothing more comes to announce what one read leaves.
    const auto written = runOnMain([&] { return ::write(peer_, bytes.data(), bytes.size()); });
    ASSERT_EQ(written, static_cast<ssize_t>(bytes.size()));
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(waitForReceived(sent.size())) << "burst " << burst;
  }
  EXPECT_EQ(received(), sent);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, StreamPacingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Socket" : "Pipe";
                         });
