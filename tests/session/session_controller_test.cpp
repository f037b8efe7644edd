// The session controller against the simulated case: opening and reopening, reads handed on
// one chunk per event, the buffered write drain, closing (which drops what was not written and
// ends the session's requests), a link that drops, requests that belong to one case's session,
// and the one-second link-health window.
#include "tessaryn/link/session_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numeric>

#include "support/case_link_fakes.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/hardware_communicator_access.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/task_queue.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tools/case_sim/case_simulator.h"

namespace {

using tessaryn::platform::StreamEvent;
using tessaryn::platform::StreamStatus;
using tessaryn::Bytes;
using tessaryn::SessionStatus;
using tessaryn::TSEASessionController;

// Receives the chunks of one session.
class RecordingReceiver : public tessaryn::SessionDataReceiver {
 public:
  void didReceiveData(Bytes data) override {
    std::lock_guard lock(mutex_);
    // One chunk delivered off the main thread turns the flag false for good. With no chunk
    // received it stays true, so a test should check the chunks as well.
    onMainThread_ = onMainThread_ && tessaryn::platform::RunLoop::isMainThread();
    chunks_.push_back(std::move(data));
    changed_.notify_all();
  }
  std::vector<Bytes> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  bool allOnMainThread() const {
    std::lock_guard lock(mutex_);
    return onMainThread_;
  }
  // Blocks the calling thread until the chunks have arrived or the safety time-out passes, and
  // returns false in the second case. It does not run the main loop itself, so it relies on the
  // loop running on another thread.
  bool waitForChunks(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::kSafetyTimeout,
                             [&] { return chunks_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> chunks_;
  bool onMainThread_ = true;
};

// Passes everything to the real stream and records what each read asked for and got.
class RecordingInput : public tessaryn::platform::InputStream {
 public:
  explicit RecordingInput(std::shared_ptr<tessaryn::platform::InputStream> inner)
      : inner_(std::move(inner)) {}
  // The delegate goes to the inner stream, which raises the events; this wrapper raises none of
  // its own.
  void setDelegate(std::weak_ptr<tessaryn::platform::StreamDelegate> d) override { inner_->setDelegate(d); }
  std::shared_ptr<tessaryn::platform::StreamDelegate> delegate() const override { return inner_->delegate(); }
  void schedule(tessaryn::platform::RunLoop& l, std::string_view m) override { inner_->schedule(l, m); }
  void remove(tessaryn::platform::RunLoop& l, std::string_view m) override { inner_->remove(l, m); }
  void open() override { inner_->open(); }
  void close() override { inner_->close(); }
  StreamStatus streamStatus() const override { return inner_->streamStatus(); }
  std::optional<tessaryn::platform::NSError> streamError() const override { return inner_->streamError(); }
  bool hasBytesAvailable() const override { return inner_->hasBytesAvailable(); }
  // The result is recorded as returned, so an end of data or an error would appear as zero or a
  // negative count. The lock covers the list and not the read itself.
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) override {
    const auto count = inner_->read(buffer, maxLength);
    std::lock_guard lock(mutex_);
    reads_.push_back({maxLength, count});
    return count;
  }
  std::vector<std::pair<std::size_t, std::ptrdiff_t>> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::shared_ptr<tessaryn::platform::InputStream> inner_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::ptrdiff_t>> reads_;
};

// Passes writes to the real stream, but only as many bytes as the test allows while it holds
// the stream; released, it offers space again as the platform does.
class ThrottledOutput : public tessaryn::platform::OutputStream {
 public:
  explicit ThrottledOutput(std::shared_ptr<tessaryn::platform::OutputStream> inner)
      : inner_(std::move(inner)) {}
  void setDelegate(std::weak_ptr<tessaryn::platform::StreamDelegate> d) override {
    {
      std::lock_guard lock(mutex_);
      // Kept here as well as in the inner stream, because release() has to call the delegate
      // itself. The lock is let go before the inner stream is called.
      delegate_ = d;
    }
    inner_->setDelegate(d);
  }
  std::shared_ptr<tessaryn::platform::StreamDelegate> delegate() const override { return inner_->delegate(); }
  void schedule(tessaryn::platform::RunLoop& l, std::string_view m) override { inner_->schedule(l, m); }
  void remove(tessaryn::platform::RunLoop& l, std::string_view m) override { inner_->remove(l, m); }
  void open() override { inner_->open(); }
  void close() override { inner_->close(); }
  StreamStatus streamStatus() const override { return inner_->streamStatus(); }
  std::optional<tessaryn::platform::NSError> streamError() const override { return inner_->streamError(); }
  bool hasSpaceAvailable() const override {
    std::lock_guard lock(mutex_);
    // A spent allowance reports no space even though the real stream may have some. Without a hold
    // the answer is the inner stream's.
    if (allowance_ && *allowance_ == 0) return false;
    return inner_->hasSpaceAvailable();
  }
  std::ptrdiff_t write(const std::uint8_t* buffer, std::size_t maxLength) override {
    std::lock_guard lock(mutex_);
    if (!allowance_) return inner_->write(buffer, maxLength);
    // With hold(10), a 14-byte frame is cut to 10 bytes and the allowance drops to 0. The lock is
    // held across the write so that reading the allowance and lowering it are one step.
    const auto count = inner_->write(buffer, std::min(maxLength, *allowance_));
    // A negative count is an error and must not be subtracted: cast to an unsigned type it would
    // become a huge number.
    if (count > 0) *allowance_ -= static_cast<std::size_t>(count);
    return count;
  }

  // From now on the stream takes at most `bytes` more bytes.
  void hold(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    allowance_ = bytes;
  }
  // The inner stream knows nothing of the hold, so the event saying there is space again is raised
  // here, on the main loop. The delegate is copied under the lock and called outside it, since it
  // may come straight back into hasSpaceAvailable or write, which take the same mutex.
  void release() {
    std::weak_ptr<tessaryn::platform::StreamDelegate> delegate;
    {
      std::lock_guard lock(mutex_);
      allowance_.reset();
      delegate = delegate_;
    }
    tessaryn::platform::RunLoop::main().async([this, delegate] {
      if (auto d = delegate.lock()) d->stream(*this, StreamEvent::hasSpaceAvailable);
    });
  }

 private:
  std::shared_ptr<tessaryn::platform::OutputStream> inner_;
  mutable std::mutex mutex_;
  // Empty means the stream is not held; zero means it is held and takes nothing more.
  std::optional<std::size_t> allowance_;
  std::weak_ptr<tessaryn::platform::StreamDelegate> delegate_;
};

// An input stream that gives scripted read results and always claims bytes are waiting.
class ScriptedInput : public tessaryn::platform::InputStream {
 public:
  explicit ScriptedInput(std::vector<std::ptrdiff_t> results) : results_(std::move(results)) {}
  void setDelegate(std::weak_ptr<tessaryn::platform::StreamDelegate>) override {}
  std::shared_ptr<tessaryn::platform::StreamDelegate> delegate() const override { return nullptr; }
  void schedule(tessaryn::platform::RunLoop&, std::string_view) override {}
  void remove(tessaryn::platform::RunLoop&, std::string_view) override {}
  void open() override {}
  void close() override {}
  StreamStatus streamStatus() const override { return StreamStatus::open; }
  std::optional<tessaryn::platform::NSError> streamError() const override { return std::nullopt; }
  bool hasBytesAvailable() const override { return true; }
  // Gives the scripted results in order, then 0. A positive result fills the buffer with 0, 1, 2
  // and so on, up to maxLength, and a negative one leaves it untouched. The counter includes calls
  // made after the script has run out.
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) override {
    ++reads;
    if (next_ >= results_.size()) return 0;
    const auto result = results_[next_++];
    for (std::ptrdiff_t i = 0; i < result && static_cast<std::size_t>(i) < maxLength; ++i) {
      buffer[i] = static_cast<std::uint8_t>(i);
    }
    return result;
  }
  int reads = 0;

 private:
  std::vector<std::ptrdiff_t> results_;
  std::size_t next_ = 0;
};

// Reports itself open but without space and takes no bytes, for tests that need a second stream to
// complete a session and look at the reading side alone.
class NullOutput : public tessaryn::platform::OutputStream {
 public:
  void setDelegate(std::weak_ptr<tessaryn::platform::StreamDelegate>) override {}
  std::shared_ptr<tessaryn::platform::StreamDelegate> delegate() const override { return nullptr; }
  void schedule(tessaryn::platform::RunLoop&, std::string_view) override {}
  void remove(tessaryn::platform::RunLoop&, std::string_view) override {}
  void open() override {}
  void close() override {}
  StreamStatus streamStatus() const override { return StreamStatus::open; }
  std::optional<tessaryn::platform::NSError> streamError() const override { return std::nullopt; }
  bool hasSpaceAvailable() const override { return false; }
  std::ptrdiff_t write(const std::uint8_t*, std::size_t) override { return 0; }
};

// Builds a frame as a zero byte, the opcode in little-endian order, the payload length and the
// payload. The length is a single byte, so the payload must stay within 255 bytes. Ten payload
// bytes give a frame of 14 with frame[3] = 10.
Bytes requestFrame(tessaryn::OPCode opCode, Bytes payload = {}) {
  const auto value = tessaryn::rawValue(opCode);
  // Made at its size: g++ 12 misreads growing the four-byte header (-Warray-bounds).
  Bytes frame(4 + payload.size());
  frame[0] = 0x00;
  frame[1] = static_cast<std::uint8_t>(value);
  frame[2] = static_cast<std::uint8_t>(value >> 8);
  frame[3] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return frame;
}

// Ties three parts together: the simulated case at the far end, the controller, and the task queue
// that writes through the controller and whose requests end with its sessions. The session's
// streams are wrapped on the way in, so tests can watch the reads and hold back the writes.
class SessionControllerTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    case_sim::SimulatorOptions options;
    options.folder = home_.path() / "Accessories";
    options.profile.batteryNotificationInterval = 0;
    auto started = case_sim::CaseSimulator::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    simulator_ = std::move(started).value();

    TSEASessionController::Dependencies dependencies;
    dependencies.makeSession = [this](const tessaryn::TessarynAccessory& accessory)
        -> tessaryn::platform::AccessoryResult<std::shared_ptr<tessaryn::platform::EASession>> {
      // A test that sets makeSession_ replaces the whole construction, and input_ and output_ are
      // then not set for that session.
      if (makeSession_) return makeSession_(accessory);
      // This session is made for its streams, which are then wrapped and put into a second session
      // for the same accessory and protocol. A failure is returned as it is, and the controller
      // reports it as notOpen.
      auto session = tessaryn::platform::EASession::create(accessory.eaAccessory, accessory.protocolString);
      if (!session) return session.error();
      tessaryn::platform::StreamPair streams{session.value()->inputStream(), session.value()->outputStream()};
      input_ = std::make_shared<RecordingInput>(streams.input);
      output_ = std::make_shared<ThrottledOutput>(streams.output);
      return std::make_shared<tessaryn::platform::EASession>(accessory.eaAccessory, accessory.protocolString,
                                                   tessaryn::platform::StreamPair{input_, output_});
    };
    dependencies.makeResponseObserver = [this] {
      // A new receiver for each session the controller opens, so receivers_[0] belongs to the
      // first one. The vector keeps them after a close, so their chunks can still be read.
      receivers_.push_back(std::make_shared<RecordingReceiver>());
      return receivers_.back();
    };
    dependencies.endSession = [this](std::uint64_t session) {
      ++sessionEnds_;
      // Ends the requests of this one session by its number; those of a session opened later must
      // not be touched. The hook runs after this, so it finds the old requests already ended.
      queue_->endSession(session);
      // The hook is cleared before it is called, so a session end that it causes itself does not
      // run it again.
      if (onSessionEnd_) std::exchange(onSessionEnd_, nullptr)();
    };
    controller_ = TSEASessionController::create(std::move(dependencies));
    // Closes the circle: the queue sends its frames through the controller, and the controller
    // tells the queue when a session ends.
    queue_->setFrameSink(controller_);
    controller_->setLinkLostHandler([this](const tessaryn::platform::EAAccessory& accessory) {
      std::lock_guard lock(linksLostMutex_);
      linksLost_.push_back(accessory.connectionID);
    });
  }

  void TearDown() override {
    // Null when the simulated case failed to start; the test has failed with the reason.
    if (controller_) controller_->closeSession();
    simulator_.reset();
    MainLoopFixture::TearDown();
  }

  tessaryn::TessarynAccessory caseAccessory() {
    return {simulator_->accessory(), std::string(case_sim::kDefaultProtocolString)};
  }

  SessionStatus openOnMain() {
    return runOnMain([&] { return controller_->openSession(); });
  }

  // Opens a session and waits until both streams are open and the case has taken the link.
  void openAndWait() {
    // Read before the open, so that a second call in the same test waits for a new connection and
    // is not satisfied by the one from before.
    const auto accepted = simulator_->acceptedConnections();
    controller_->setupController(caseAccessory());
    ASSERT_EQ(openOnMain(), SessionStatus::open);
    ASSERT_TRUE(waitUntil([&] { return simulator_->acceptedConnections() > accepted; }));
    // Both streams open separately, and the input may lag behind the output. Waiting for the two
    // of them and then draining the main loop keeps late open events out of the test that follows.
    ASSERT_TRUE(waitUntil([&] {
      return controller_->writeStreamStatus() == StreamStatus::open &&
             controller_->session()->inputStream()->streamStatus() == StreamStatus::open;
    }));
    drainMain();
  }

  // Waits for the drains asked for so far.
  void drainWrites() {
    // The barrier block starts once the blocks submitted before it are done, so an empty one is
    // enough to wait for them. A drain asked for later is not covered.
    controller_->concurrentQueue().syncBarrier([] {});
  }

  test_support::TempHome home_;
  std::unique_ptr<case_sim::CaseSimulator> simulator_;
  std::shared_ptr<TSEASessionController> controller_;
  std::function<tessaryn::platform::AccessoryResult<std::shared_ptr<tessaryn::platform::EASession>>(
      const tessaryn::TessarynAccessory&)>
      makeSession_;
  // The wrappers of the session made last; opening a new session replaces both, and a hold set on
  // the old output does not carry over.
  std::shared_ptr<RecordingInput> input_;
  std::shared_ptr<ThrottledOutput> output_;
  std::vector<std::shared_ptr<RecordingReceiver>> receivers_;
  // The requests written through the controller; they end with the controller's sessions.
  std::shared_ptr<tessaryn::TessarynTaskQueue> queue_ = tessaryn::TessarynTaskQueue::create();
  std::mutex linksLostMutex_;
  std::vector<std::uint64_t> linksLost_;  // the connection IDs the link-lost handler heard
  std::atomic<int> sessionEnds_{0};
  std::function<void()> onSessionEnd_;  // run once, from inside the next session end
};

TEST_F(SessionControllerTest, WithoutAnAccessoryNothingOpens) {
  EXPECT_EQ(openOnMain(), SessionStatus::notOpen);
  EXPECT_EQ(controller_->session(), nullptr);
  EXPECT_EQ(controller_->caseResponseObserver(), nullptr);
  EXPECT_FALSE(controller_->writeStreamStatus());
}

TEST_F(SessionControllerTest, ASessionThatCannotBeMadeIsNotOpen) {
  // setupController still succeeds with the accessory, so it is the making of the session that
  // fails. No observer may be left behind by the failed open.
  simulator_->stop();  // the socket is gone
  controller_->setupController(caseAccessory());
  EXPECT_EQ(openOnMain(), SessionStatus::notOpen);
  EXPECT_EQ(controller_->caseResponseObserver(), nullptr);
}

TEST_F(SessionControllerTest, OpeningTwiceKeepsTheFirstSessionAndItsObserver) {
  controller_->setupController(caseAccessory());
  // Both opens run in one block on the main thread, so no stream event can come between them. The
  // second therefore meets a stream that is still opening, and that already counts as open.
  const auto [first, second, status] = runOnMain([&] {
    auto first = controller_->openSession();
    auto second = controller_->openSession();
    return std::tuple(first, second, controller_->writeStreamStatus());
  });
  EXPECT_EQ(first, SessionStatus::open);
  EXPECT_EQ(second, SessionStatus::alreadyOpen);
  EXPECT_EQ(status, StreamStatus::opening);
  const auto observer = controller_->caseResponseObserver();
  ASSERT_TRUE(waitUntil([&] { return controller_->writeStreamStatus() == StreamStatus::open; }));
  // The same again with the stream fully open. The observer must be the same object and just one
  // receiver may have been made, or chunks would go to a receiver nobody reads.
  EXPECT_EQ(openOnMain(), SessionStatus::alreadyOpen);
  EXPECT_EQ(controller_->caseResponseObserver(), observer);
  EXPECT_EQ(receivers_.size(), 1u);
}

// A link that drops while the case stays listed ends the session by itself: the request it
// was waiting on fails at once (the platform clock never moves here, so no time-out answered
// it), the handler hears which accessory's link went, and a new session can be opened.
TEST_F(SessionControllerTest, ALinkThatDropsEndsTheSessionAndItsRequestAtOnce) {
  openAndWait();
  const auto firstObserver = controller_->caseResponseObserver();
  std::atomic<int> answers{0};
  std::optional<tessaryn::platform::NSError> error;
  // Sent through the queue instead of as a bare frame, because it is the queue that knows the
  // request and has to answer it when the session ends.
  tessaryn::HardwareCommunicatorAccess::over(queue_)->send(
      std::make_shared<tessaryn::VintraMessage>(tessaryn::OPCode::OPC_CASE_FRMWRE_VRSN,
                                                std::nullopt),
      [&](std::shared_ptr<tessaryn::VintraMessage>, std::optional<tessaryn::platform::NSError> e) {
        // The error is stored before the counter goes up. The counter is atomic, so once the test
        // sees 1 it can read the error without a lock.
        error = std::move(e);
        ++answers;
      });
  // The case has the request but has not answered it, so the drop hits a request that is waiting
  // for its reply.
  ASSERT_TRUE(waitUntil([&] { return simulator_->receivedRequests().size() == 1; }));
  // The accessory the session was open to: once its link drops it reconnects under a new ID.
  const auto dropped = simulator_->accessory();
  simulator_->disconnect();
  ASSERT_TRUE(waitUntil([&] { return answers.load() == 1; }))
      << "the request waited for its time-out";
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, tessaryn::errorCode(tessaryn::HwCommunicationErrorCode::caseNotConnected));
  EXPECT_EQ(error->localizedDescription, "Smart case is not connected, please connect the case.");
  EXPECT_EQ(controller_->session(), nullptr);
  // A current session of 0 stands for no open session.
  EXPECT_EQ(controller_->currentSession(), 0u);
  // The handler hears of it once the session's reconnect attempt has told the case gone or
  // back, which may come after the request's answer.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(linksLostMutex_);
    return !linksLost_.empty();
  }));
  {
    std::lock_guard lock(linksLostMutex_);
    EXPECT_EQ(linksLost_, std::vector<std::uint64_t>{dropped.connectionID});
  }

  // No setupController call comes before this: the controller still holds the accessory after the
  // drop, and that is enough to open again.
  EXPECT_EQ(openOnMain(), SessionStatus::open);
  EXPECT_NE(controller_->caseResponseObserver(), firstObserver);
  ASSERT_TRUE(waitUntil([&] { return controller_->writeStreamStatus() == StreamStatus::open; }));
  // The new session is the case's second connection at least.
  EXPECT_TRUE(waitUntil([&] { return simulator_->acceptedConnections() >= 2; }));
  // Opening the new session must not answer the old request a second time.
  EXPECT_EQ(answers.load(), 1);
}

// Requests belong to the case connection they were made for. Once another case's session is
// open, each request of the first one ends with the not-connected error and none reaches the
// other case: the one written already, one queued behind it, and one made later for the first
// case's connection.
TEST_F(SessionControllerTest, ARequestForOneCaseNeverReachesAnotherCasesSession) {
  // Runs beside the fixture's case in the same folder, so it needs a name of its own.
  case_sim::SimulatorOptions options;
  options.folder = home_.path() / "Accessories";
  options.name = "other-case";
  options.profile.batteryNotificationInterval = 0;
  auto started = case_sim::CaseSimulator::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  const auto other = std::move(started).value();

  openAndWait();
  const auto requester = tessaryn::HardwareCommunicatorAccess::over(queue_);
  // Taken while the first case's session is open, which fixes the connection it is bound to. It is
  // used much later, when the other case's session is the open one, whereas `requester` follows
  // whichever session is current.
  const auto forFirstCase = requester->boundToCurrentConnection();
  ASSERT_NE(forFirstCase, nullptr);
  // The last request is answered only when the fixture closes the other case's session.
  struct Answers {
    std::mutex mutex;
    std::map<std::string, std::optional<tessaryn::platform::NSError>> byName;
  };
  // The completions hold this by value through the shared pointer, so the one that runs in
  // TearDown still finds the mutex and the map after the test body has returned.
  const auto state = std::make_shared<Answers>();
  auto& mutex = state->mutex;
  auto& answers = state->byName;
  const auto send = [state](tessaryn::HardwareRequester& through, std::string name) {
    through.send(std::make_shared<tessaryn::VintraMessage>(tessaryn::OPCode::OPC_CASE_FRMWRE_VRSN,
                                                           std::nullopt),
                 [state, name](std::shared_ptr<tessaryn::VintraMessage>,
                               std::optional<tessaryn::platform::NSError> error) {
                   std::lock_guard lock(state->mutex);
                   // Keyed by name, and emplace keeps the first answer, so the size of the map is
                   // the number of requests answered.
                   state->byName.emplace(name, std::move(error));
                 });
  };
  const auto answered = [state] {
    std::lock_guard lock(state->mutex);
    return state->byName.size();
  };
  send(*requester, "written");
  send(*requester, "queued");
  // One request at the case and two sent means that the second is waiting in the queue. The close
  // must therefore end one request on the wire and one not yet written.
  ASSERT_TRUE(waitUntil([&] { return simulator_->receivedRequests().size() == 1; }));

  // The first case goes away and the other one is connected.
  controller_->closeSession();
  controller_->setupController({other->accessory(), std::string(case_sim::kDefaultProtocolString)});
  ASSERT_EQ(openOnMain(), SessionStatus::open);
  ASSERT_TRUE(waitUntil([&] { return controller_->writeStreamStatus() == StreamStatus::open; }));
  ASSERT_TRUE(waitUntil([&] { return answered() == 2; }));
  // The bound requester must answer with the error by itself, although a session is open at this
  // moment.
  send(*forFirstCase, "made later");
  ASSERT_TRUE(waitUntil([&] { return answered() == 3; }));

  {
    std::lock_guard lock(mutex);
    for (const auto& [name, error] : answers) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code,
                tessaryn::errorCode(tessaryn::HwCommunicationErrorCode::caseNotConnected));
    }
  }
  // A request of the open session still goes out, after them.
  send(*requester, "for the other case");
  // Exactly one request at the other case shows that the three before it did not get through. The
  // first case's count of 1 shows the same for the queued request.
  EXPECT_TRUE(waitUntil([&] { return other->receivedRequests().size() == 1; }));
  EXPECT_EQ(simulator_->receivedRequests().size(), 1u);
}

// The 150 bytes come in as 64 + 64 + 22, three reads that each ask for the full buffer size, and
// are joined into one chunk before the receiver is called. The bytes count up from 1, so pieces
// joined in the wrong order would show.
TEST_F(SessionControllerTest, ReadsIn64BytePiecesAndHandsOnOneChunkPerEvent) {
  openAndWait();
  Bytes sent(150);
  std::iota(sent.begin(), sent.end(), std::uint8_t{1});
  simulator_->sendRaw(sent);
  ASSERT_TRUE(receivers_.at(0)->waitForChunks(1));
  EXPECT_EQ(receivers_[0]->chunks(), std::vector<Bytes>{sent});
  EXPECT_TRUE(receivers_[0]->allOnMainThread());
  const auto reads = input_->reads();
  ASSERT_EQ(reads.size(), 3u);
  for (const auto& [asked, got] : reads) EXPECT_EQ(asked, TSEASessionController::MAX_BUFFER_SIZE);
  EXPECT_EQ(reads[0].second, 64);
  EXPECT_EQ(reads[1].second, 64);
  EXPECT_EQ(reads[2].second, 22);
}

TEST_F(SessionControllerTest, AReadEventWithNothingToReadHandsOnAnEmptyChunk) {
  openAndWait();
  runOnMain([&] {
    // Plays the stream's part by calling the delegate method directly. The receiver is called once
    // even when the loop reads nothing, so a receiver must accept an empty chunk.
    controller_->stream(*controller_->session()->inputStream(), StreamEvent::hasBytesAvailable);
  });
  EXPECT_EQ(receivers_.at(0)->chunks(), std::vector<Bytes>{Bytes{}});
}

TEST_F(SessionControllerTest, AReadErrorEndsTheLoopAndHandsOnWhatWasRead) {
  test_support::CapturedLog log;
  // The stream claims that bytes are waiting at every check, so only the -1 can stop the loop. The
  // second 64 is there to be left alone: two reads, not three, prove that the loop ended at the
  // error.
  auto input = std::make_shared<ScriptedInput>(std::vector<std::ptrdiff_t>{64, -1, 64});
  makeSession_ = [input](const tessaryn::TessarynAccessory& accessory) {
    return tessaryn::platform::AccessoryResult<std::shared_ptr<tessaryn::platform::EASession>>(
        std::make_shared<tessaryn::platform::EASession>(
            accessory.eaAccessory, accessory.protocolString,
            tessaryn::platform::StreamPair{input, std::make_shared<NullOutput>()}));
  };
  controller_->setupController(caseAccessory());
  ASSERT_EQ(openOnMain(), SessionStatus::open);
  runOnMain([&] { controller_->stream(*input, StreamEvent::hasBytesAvailable); });
  const auto chunks = receivers_.at(0)->chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), 64u) << "the bytes before the error, and no negative count";
  EXPECT_EQ(input->reads, 2);
  EXPECT_EQ(log.linesWith("Error in reading bytes from input stream").size(), 1u);
}

TEST_F(SessionControllerTest, AnyEventMakesTheLinkHealthyForOneSecond) {
  struct Case {
    bool withAccessory;
    const char* detail;
  };
  for (const auto& c : {Case{false, "Accessory either not connected or we have not detected."},
                        Case{true,
                             "We have detected the accessory but cannot create "
                             "communication session. Please disconnect and re-connect "
                             "the accessory."}}) {
    // A new controller has seen no event, so its link is not healthy. The factories for sessions
    // and observers can stay unset because no session is opened, and the failure text depends just
    // on whether an accessory was given.
    TSEASessionController::Dependencies dependencies;
    dependencies.endSession = [](std::uint64_t) {};
    auto fresh = TSEASessionController::create(std::move(dependencies));
    if (c.withAccessory) fresh->setupController(caseAccessory());
    const auto verdict = fresh->isVevezIrodResponding();
    EXPECT_EQ(verdict, (tessaryn::DiagnoseResult{"Connection not made with accessory.", c.detail,
                                                 tessaryn::HealthCheckupStatus::failed}));
  }

  NullOutput stream;
  // Even an error event from a stream outside any session starts the healthy second: what counts
  // is that an event came, not which one.
  runOnMain([&] { controller_->stream(stream, StreamEvent::errorOccurred); });
  const tessaryn::DiagnoseResult healthy{"Connection with accessory is active.",
                                         "No error found, connection with accessory is active.",
                                         tessaryn::HealthCheckupStatus::success};
  EXPECT_EQ(controller_->isVevezIrodResponding(), healthy);
  advance(0.5);
  EXPECT_EQ(controller_->isVevezIrodResponding(), healthy);
  // Two steps of 0.5 reach exactly 1.0 second, where the link fails. The window is therefore open
  // at its end: healthy while less than one second has passed.
  advance(0.5);
  EXPECT_EQ(controller_->isVevezIrodResponding().status, tessaryn::HealthCheckupStatus::failed)
      << "at exactly one second the link no longer counts as responding";
}

TEST_F(SessionControllerTest, ARequestWrittenWhileOpeningGoesOutAtTheFirstSpace) {
  test_support::CapturedLog log;
  controller_->setupController(caseAccessory());
  const auto frame = requestFrame(tessaryn::OPCode::OPC_CASE_FRMWRE_VRSN);
  // Opening, writing and draining share one main-thread block, so the stream's open event cannot
  // be handled in between. The drain finds the stream still opening and must leave the frame whole
  // in the buffer.
  const auto held = runOnMain([&] {
    EXPECT_EQ(controller_->openSession(), SessionStatus::open);
    controller_->writeDataToStream(frame);
    drainWrites();  // the main loop is busy here, so the stream is still opening
    return controller_->writeData();
  });
  EXPECT_EQ(held, frame);
  EXPECT_EQ(log.linesWith("Write stream not open yet. Current status : 1). Data will written on "
                          "stream once it is opened completely.")
                .size(),
            1u);
  // Nothing is written again by the test. With the main loop free, the stream opens and its first
  // space event sends the buffered frame.
  ASSERT_TRUE(waitUntil([&] { return simulator_->receivedRequests().size() == 1; }));
  EXPECT_EQ(simulator_->receivedRequests()[0].bytes, frame);
  drainWrites();
  EXPECT_TRUE(controller_->writeData().empty());
}

TEST_F(SessionControllerTest, APartlyWrittenFrameIsFinishedBeforeTheNextOne) {
  openAndWait();
  const auto first = requestFrame(tessaryn::OPCode::OPC_CHARGE_TABLET, Bytes(10, 0x11));
  const auto second = requestFrame(tessaryn::OPCode::OPC_CASE_FRMWRE_VRSN);
  output_->hold(10);
  controller_->writeDataToStream(first);
  drainWrites();
  // The frame is 4 + 10 = 14 bytes and the hold let 10 through, so the last 4 stay buffered. What
  // was written has to be removed from the front, or it would be sent twice.
  EXPECT_EQ(controller_->writeData(), Bytes(first.begin() + 10, first.end()));
  // Joins the buffer behind those 4 bytes, so 8 are waiting at the release. Were it put before
  // them, the case would read the second header as payload of the first frame.
  controller_->writeDataToStream(second);
  drainWrites();
  output_->release();
  ASSERT_TRUE(waitUntil([&] { return simulator_->receivedRequests().size() == 2; }));
  const auto requests = simulator_->receivedRequests();
  EXPECT_EQ(requests[0].bytes, first);
  EXPECT_EQ(requests[1].bytes, second);
}

TEST_F(SessionControllerTest, ClosingEndsTheSessionsRequestsAndDropsWhatWasNotWritten) {
  openAndWait();
  output_->hold(0);
  controller_->writeDataToStream(requestFrame(tessaryn::OPCode::OPC_RESET_CASE));
  drainWrites();
  // Makes sure there is something to drop; without it the empty buffer after the close would prove
  // nothing.
  ASSERT_FALSE(controller_->writeData().empty());
  controller_->closeSession();
  EXPECT_EQ(sessionEnds_, 1);
  EXPECT_EQ(controller_->session(), nullptr);
  EXPECT_EQ(controller_->caseResponseObserver(), nullptr);
  EXPECT_TRUE(controller_->writeData().empty());
  EXPECT_EQ(controller_->accessory()->eaAccessory, simulator_->accessory()) << "kept for reopening";

  // Works without another setupController because the close keeps the accessory. The new session
  // gets a fresh output wrapper, so the hold(0) from above no longer applies.
  openAndWait();
  const auto next = requestFrame(tessaryn::OPCode::OPC_CASE_FRMWRE_VRSN);
  controller_->writeDataToStream(next);
  ASSERT_TRUE(waitUntil([&] { return !simulator_->receivedRequests().empty(); }));
  // Gives a leftover frame the chance to arrive before the count is taken, as the wait above ends
  // with the first request.
  drainMain();
  EXPECT_EQ(simulator_->receivedRequests().size(), 1u);
  EXPECT_EQ(simulator_->receivedRequests()[0].bytes, next)
      << "the cancelled request never reaches the next session";
}

// Another session may open while one is being closed (the close works outside its lock);
// the frames already written for the new one must survive the old one's close.
TEST_F(SessionControllerTest, ASessionOpenedDuringACloseKeepsItsFirstFrames) {
  openAndWait();
  const auto frame = requestFrame(tessaryn::OPCode::OPC_CASE_FRMWRE_VRSN);
  Bytes held;
  onSessionEnd_ = [&] {
    // The case ended the old stream, so the open makes a new session.
    controller_->session()->outputStream()->close();
    EXPECT_EQ(controller_->openSession(), SessionStatus::open);
    controller_->writeDataToStream(frame);
    drainWrites();
    held = controller_->writeData();
  };
  // The close and the reading of the buffer share one main-thread block, so the new stream cannot
  // open in between. Otherwise the frame might already have been sent and an empty buffer would
  // not tell whether the close had wiped it.
  const auto left = runOnMain([&] {
    controller_->closeSession();
    return controller_->writeData();
  });
  ASSERT_EQ(held, frame) << "the new session's stream is still opening";
  EXPECT_EQ(left, frame);
  // The outer close goes on after the hook returns, and it must clear only what belongs to the
  // session it set out to close, not the new session and its observer.
  EXPECT_NE(controller_->session(), nullptr);
  EXPECT_NE(controller_->caseResponseObserver(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return simulator_->receivedRequests().size() == 1; }));
  EXPECT_EQ(simulator_->receivedRequests()[0].bytes, frame);
}

TEST_F(SessionControllerTest, ClosingWithoutACompleteSessionDoesNothing) {
  controller_->closeSession();
  EXPECT_EQ(sessionEnds_, 0);

  // The session can be made, but its output stream is null. The open answers notOpen and still
  // keeps the session, which gives the close an incomplete one to meet.
  makeSession_ = [](const tessaryn::TessarynAccessory& accessory) {
    return tessaryn::platform::AccessoryResult<std::shared_ptr<tessaryn::platform::EASession>>(
        std::make_shared<tessaryn::platform::EASession>(
            accessory.eaAccessory, accessory.protocolString,
            tessaryn::platform::StreamPair{std::make_shared<ScriptedInput>(std::vector<std::ptrdiff_t>{}),
                                 nullptr}));
  };
  controller_->setupController(caseAccessory());
  EXPECT_EQ(openOnMain(), SessionStatus::notOpen);
  ASSERT_NE(controller_->session(), nullptr) << "a session without streams is kept";
  controller_->closeSession();
  // Ending is tied to having both streams, so the count stays at 0 and the session stays where it
  // is after the close.
  EXPECT_EQ(sessionEnds_, 0);
  EXPECT_NE(controller_->session(), nullptr);
}

}  // namespace
