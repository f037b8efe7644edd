// The request queue: one request written at a time, replies matched to the request being
// written, the time-out on the main thread, cancellation in queue order, and exactly one
// answer per caller whatever races.
#include "tessaryn/link/task_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "tessaryn/platform/run_loop.h"
#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/platform/run_loop_polling.h"

namespace tessaryn {
namespace {

using test_support::AnswerLog;
using test_support::CapturedLog;
using test_support::kBattery;
using test_support::kSerial;
using test_support::RecordingFrameSink;
using test_support::replyFrame;
using ::testing::ElementsAre;
using ::testing::SizeIs;

Bytes requestFrame(OPCode opCode) {
  const auto code = static_cast<std::uint16_t>(opCode);
  return {0x00, static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8), 0x00};
}

constexpr OPCode kFirmware = OPCode::OPC_CASE_FRMWRE_VRSN;

class TaskQueueTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    queue_->setFrameSink(sink_);
  }

  void TearDown() override {
    // Nothing of this test may run on into the next one.
    EXPECT_TRUE(waitUntil([&] {
      return queue_->operationQueue().operationCount() == 0 &&
             observer_->receivedDataQueue().operationCount() == 0;
    }));
    drainMain();
    EXPECT_TRUE(queue_->waitingCallers().empty());
    MainLoopFixture::TearDown();
  }

  void send(int caller, OPCode opCode, std::optional<Bytes> payload = std::nullopt) {
    queue_->sendVintraMessage(std::make_shared<VintraMessage>(opCode, std::move(payload)),
                              answers_.completion(caller));
  }

  // The case's reply, as the session hands it over, fully processed on return.
  void reply(OPCode opCode, const Bytes& payload = {}, std::uint8_t status = 0) {
    observer_->didReceiveData(replyFrame(opCode, status, payload));
    ASSERT_TRUE(waitUntil([&] { return observer_->receivedDataQueue().operationCount() == 0; }));
  }

  std::shared_ptr<TessarynTaskQueue> queue_ = TessarynTaskQueue::create();
  std::shared_ptr<RecordingFrameSink> sink_ = std::make_shared<RecordingFrameSink>();
  std::shared_ptr<CaseResponseObserver> observer_ =
      CaseResponseObserver::create(queue_, std::make_shared<NotificationHandlerTable>());
  AnswerLog answers_;
};

TEST_F(TaskQueueTest, SecondRequestIsWrittenOnlyAfterTheFirstIsAnswered) {
  send(1, kSerial);
  send(2, kFirmware);
  ASSERT_TRUE(sink_->waitForFrames(1));
  EXPECT_THAT(sink_->frames(), ElementsAre(requestFrame(kSerial)));
  const auto operations = queue_->operationQueue().operations();
  ASSERT_THAT(operations, SizeIs(2));
  EXPECT_TRUE(operations[0]->isExecuting());
  EXPECT_FALSE(operations[1]->isExecuting());

  reply(kSerial, {0xAA});
  ASSERT_TRUE(sink_->waitForFrames(2));
  EXPECT_THAT(sink_->frames(), ElementsAre(requestFrame(kSerial), requestFrame(kFirmware)));
  reply(kFirmware, {0xBB});

  ASSERT_TRUE(answers_.waitForCount(2));
  const auto got = answers_.answers();
  EXPECT_EQ(got[0].caller, 1);
  EXPECT_EQ(got[0].reply->data(), Bytes{0xAA});
  EXPECT_EQ(got[1].caller, 2);
  EXPECT_EQ(got[1].reply->data(), Bytes{0xBB});
}

// The frame of a request that finds the queue idle has gone out when sendVintraMessage()
// returns; one queued behind it has not.
TEST_F(TaskQueueTest, RequestToAnIdleQueueIsWrittenBeforeSendReturns) {
  send(1, kSerial);
  EXPECT_THAT(sink_->frames(), ElementsAre(requestFrame(kSerial)));
  send(2, kFirmware);
  EXPECT_THAT(sink_->frames(), ElementsAre(requestFrame(kSerial)));
  reply(kSerial);
  ASSERT_TRUE(sink_->waitForFrames(2));
  reply(kFirmware);
  ASSERT_TRUE(answers_.waitForCount(2));
}

TEST_F(TaskQueueTest, TwoRequestsWithOneOpcodeAreAnsweredInOrder) {
  send(1, kSerial);
  send(2, kSerial);
  ASSERT_TRUE(sink_->waitForFrames(1));
  EXPECT_EQ(queue_->waitingCallers(), (std::map<OPCode, std::size_t>{{kSerial, 2}}));

  reply(kSerial, {0x01});
  ASSERT_TRUE(sink_->waitForFrames(2));
  reply(kSerial, {0x02});

  ASSERT_TRUE(answers_.waitForCount(2));
  const auto got = answers_.answers();
  EXPECT_EQ(got[0].caller, 1);
  EXPECT_EQ(got[0].reply->data(), Bytes{0x01});
  EXPECT_EQ(got[1].caller, 2);
  EXPECT_EQ(got[1].reply->data(), Bytes{0x02});
  EXPECT_FALSE(got[0].onMainThread);
}

TEST_F(TaskQueueTest, UnansweredRequestGetsRequestTimeoutOnMainThreadAfterItsTimeout) {
  CapturedLog log;
  send(1, kSerial);
  send(2, kFirmware);
  ASSERT_TRUE(sink_->waitForFrames(1));

  advance(1.999);
  EXPECT_EQ(answers_.count(), 0u);
  advance(0.001);
  ASSERT_EQ(answers_.count(), 1u);
  const auto answer = answers_.answers()[0];
  EXPECT_TRUE(answer.onMainThread);
  EXPECT_EQ(answer.reply->type, MessageType::response);
  EXPECT_EQ(answer.reply->opCode, kSerial);
  EXPECT_EQ(answer.reply->errorCode, ErrorCode::requestTimeout);
  EXPECT_EQ(answer.reply->data(), std::nullopt);
  EXPECT_THAT(log.linesWith("Timeout for Request OPC_READ_CASE_SRL_NUM created at 700000000.0"),
              SizeIs(1));

  // The next request goes out only now, and its own time-out counts from its writing.
  ASSERT_TRUE(sink_->waitForFrames(2));
  EXPECT_EQ(sink_->frames()[1], requestFrame(kFirmware));
  advance(2.0);
  ASSERT_TRUE(answers_.waitForCount(2));
  EXPECT_EQ(answers_.answers()[1].reply->errorCode, ErrorCode::requestTimeout);
}

// Each request times out at its own deadline, counted from its own writing, whatever the
// request before it did: answered early with the same time-out, answered early with a longer
// one, or with a shorter one.
TEST_F(TaskQueueTest, EachRequestTimesOutAtItsOwnDeadline) {
  struct Case {
    const char* name;
    double firstTimeout;
    double firstAnsweredAfter;
    double secondTimeout;
  };
  for (const Case& c : {Case{"same time-outs", 2.0, 0.5, 2.0},
                        Case{"a shorter one after a longer one", 5.0, 1.0, 2.0},
                        Case{"a longer one after a shorter one", 1.0, 0.5, 3.0}}) {
    SCOPED_TRACE(c.name);
    AnswerLog answers;
    auto sink = std::make_shared<RecordingFrameSink>();
    queue_->setFrameSink(sink);
    queue_->sendVintraMessage(std::make_shared<VintraMessage>(kSerial, std::nullopt, c.firstTimeout),
                              answers.completion(1));
    queue_->sendVintraMessage(
        std::make_shared<VintraMessage>(kFirmware, std::nullopt, c.secondTimeout),
        answers.completion(2));
    advance(c.firstAnsweredAfter);
    reply(kSerial);
    ASSERT_TRUE(answers.waitForCount(1));
    ASSERT_TRUE(sink->waitForFrames(2));

    advance(c.secondTimeout - 0.001);
    EXPECT_EQ(answers.count(), 1u);
    advance(0.001);
    ASSERT_EQ(answers.count(), 2u);
    EXPECT_EQ(answers.answers()[1].caller, 2);
    EXPECT_EQ(answers.answers()[1].reply->errorCode, ErrorCode::requestTimeout);
    EXPECT_TRUE(answers.answers()[1].onMainThread);
  }
}

// The main loop polls before it sleeps only while a reply is awaited: from just after the
// writing of a request to its reply or time-out, and never between requests.
TEST_F(TaskQueueTest, TheMainLoopAwaitsAReplyOnlyWhileARequestIsWritten) {
  const auto& main = tessaryn::platform::RunLoop::main();
  EXPECT_FALSE(tessaryn::platform::RunLoopPolling::isAwaitingEvent(main));
  send(1, kSerial);
  send(2, kFirmware);
  ASSERT_TRUE(sink_->waitForFrames(1));
  EXPECT_TRUE(waitUntil([&] { return tessaryn::platform::RunLoopPolling::isAwaitingEvent(main); }));

  reply(kSerial, {0x01});
  ASSERT_TRUE(sink_->waitForFrames(2));
  EXPECT_TRUE(waitUntil([&] { return tessaryn::platform::RunLoopPolling::isAwaitingEvent(main); }));

  advance(2.0);
  ASSERT_TRUE(answers_.waitForCount(2));
  EXPECT_EQ(answers_.answers()[1].reply->errorCode, ErrorCode::requestTimeout);
  EXPECT_FALSE(tessaryn::platform::RunLoopPolling::isAwaitingEvent(main));
}

// A reply that comes after its request timed out belongs to nobody, so it must neither answer
// a later caller nor finish a request that has not been written.
TEST_F(TaskQueueTest, LateReplyIsDropped) {
  CapturedLog log;
  send(1, kSerial);
  ASSERT_TRUE(sink_->waitForFrames(1));
  advance(2.0);
  ASSERT_EQ(answers_.count(), 1u);

  send(2, kFirmware);
  send(3, kSerial);
  ASSERT_TRUE(sink_->waitForFrames(2));
  reply(kSerial, {0x99});  // late, for caller 1
  EXPECT_THAT(log.linesWith("No completion handler for requested opCode : OPC_READ_CASE_SRL_NUM"),
              SizeIs(1));
  EXPECT_EQ(answers_.count(), 1u);
  EXPECT_THAT(sink_->frames(), SizeIs(2));  // caller 3's request is still waiting its turn

  reply(kFirmware, {0x02});
  ASSERT_TRUE(sink_->waitForFrames(3));
  EXPECT_EQ(sink_->frames()[2], requestFrame(kSerial));
  reply(kSerial, {0x03});

  ASSERT_TRUE(answers_.waitForCount(3));
  const auto got = answers_.answers();
  EXPECT_EQ(got[1].caller, 2);
  EXPECT_EQ(got[1].reply->data(), Bytes{0x02});
  EXPECT_EQ(got[2].caller, 3);
  EXPECT_EQ(got[2].reply->data(), Bytes{0x03});
}

TEST_F(TaskQueueTest, ReplyWithAnotherOpcodeLeavesTheRequestWaiting) {
  CapturedLog log;
  send(1, kSerial);
  ASSERT_TRUE(sink_->waitForFrames(1));
  reply(kBattery);
  EXPECT_THAT(log.linesWith("No completion handler for requested opCode : OPC_CASE_BATT_STATUS"),
              SizeIs(1));
  EXPECT_EQ(answers_.count(), 0u);
  EXPECT_TRUE(queue_->operationQueue().operations().at(0)->isExecuting());

  reply(kSerial);
  ASSERT_TRUE(answers_.waitForCount(1));
  EXPECT_EQ(answers_.answers()[0].reply->errorCode, ErrorCode::none);
}

// Closing the session cancels what is queued: the request being written still ends with its
// own reply or time-out; the others are answered `operationCancelled` in order, unwritten.
TEST_F(TaskQueueTest, CancellingAnswersQueuedRequestsInOrderWithoutWritingThem) {
  for (const bool runningGetsReply : {true, false}) {
    SCOPED_TRACE(runningGetsReply ? "running request answered" : "running request times out");
    AnswerLog answers;
    auto sink = std::make_shared<RecordingFrameSink>();
    queue_->setFrameSink(sink);
    const OPCode opCodes[] = {kSerial, kFirmware, kSerial, kBattery};
    for (int caller = 0; caller < 4; ++caller) {
      queue_->sendVintraMessage(std::make_shared<VintraMessage>(opCodes[caller], std::nullopt),
                                answers.completion(caller));
    }
    ASSERT_TRUE(sink->waitForFrames(1));
    queue_->cancelAllOperations();
    EXPECT_EQ(answers.count(), 0u);

    if (runningGetsReply) {
      reply(kSerial, {0x01});
    } else {
      advance(2.0);
    }
    ASSERT_TRUE(answers.waitForCount(4));
    ASSERT_TRUE(waitUntil([&] { return queue_->operationQueue().operationCount() == 0; }));

    std::vector<std::tuple<int, ErrorCode>> cancelled;
    for (const auto& answer : answers.answers()) {
      if (answer.caller == 0) {
        EXPECT_EQ(answer.reply->errorCode,
                  runningGetsReply ? ErrorCode::none : ErrorCode::requestTimeout);
        continue;
      }
      EXPECT_FALSE(answer.onMainThread);
      EXPECT_EQ(answer.reply->opCode, opCodes[answer.caller]);
      cancelled.emplace_back(answer.caller, *answer.reply->errorCode);
    }
    EXPECT_THAT(cancelled, ElementsAre(std::tuple{1, ErrorCode::operationCancelled},
                                       std::tuple{2, ErrorCode::operationCancelled},
                                       std::tuple{3, ErrorCode::operationCancelled}));
    EXPECT_THAT(sink->frames(), ElementsAre(requestFrame(kSerial)));
    EXPECT_EQ(answers.count(), 4u);
  }
}

TEST_F(TaskQueueTest, ReplyRacingTheTimeoutAnswersExactlyOnce) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    send(round, kSerial);
    ASSERT_TRUE(sink_->waitForFrames(static_cast<std::size_t>(round) + 1));
    std::thread timeout([&] { clock().advance(2.0); });
    observer_->didReceiveData(replyFrame(kSerial));
    timeout.join();
    ASSERT_TRUE(waitUntil([&] {
      return observer_->receivedDataQueue().operationCount() == 0 &&
             queue_->operationQueue().operationCount() == 0;
    }));
    drainMain();  // a time-out that fired has run by now
    ASSERT_EQ(answers_.count(), static_cast<std::size_t>(round) + 1);
  }
  int timedOut = 0;
  for (const auto& answer : answers_.answers()) {
    if (answer.reply->errorCode == ErrorCode::requestTimeout) ++timedOut;
  }
  // Which side wins each round is up to the threads; only the count is fixed.
  RecordProperty("timedOut", timedOut);
}

// A payload too long for the one-byte count cannot be framed; the caller learns so at once
// instead of after the time-out, and the queue moves on.
TEST_F(TaskQueueTest, UnframeableRequestIsAnsweredAtOnceAndNotWritten) {
  send(1, OPCode::OPC_SET_GPIO_PWM, Bytes(256, 0x11));
  send(2, kSerial);
  ASSERT_TRUE(sink_->waitForFrames(1));
  ASSERT_TRUE(answers_.waitForCount(1));
  const auto answer = answers_.answers()[0];
  EXPECT_EQ(answer.caller, 1);
  EXPECT_EQ(answer.reply->opCode, OPCode::OPC_SET_GPIO_PWM);
  EXPECT_EQ(answer.reply->errorCode, ErrorCode::invalidPayloadLength);
  EXPECT_FALSE(answer.onMainThread);
  // Never inside the call that queued it, though the queue was idle.
  EXPECT_NE(answer.thread, std::this_thread::get_id());
  EXPECT_THAT(sink_->frames(), ElementsAre(requestFrame(kSerial)));
  reply(kSerial);
  ASSERT_TRUE(answers_.waitForCount(2));
}

TEST_F(TaskQueueTest, RequestWithoutSessionEndsWithItsTimeout) {
  CapturedLog log;
  queue_->setFrameSink({});
  send(1, kSerial);
  ASSERT_TRUE(waitUntil([&] { return !log.linesWith("No session to write to").empty(); }));
  advance(2.0);
  ASSERT_EQ(answers_.count(), 1u);
  EXPECT_EQ(answers_.answers()[0].reply->errorCode, ErrorCode::requestTimeout);
}

// The flags' change announcements are what the platform queue waits for.
TEST(TessarynOperation, FinishingTwiceAnnouncesFinishedOnce) {
  class Probe : public TessarynOperation {
   public:
    void start() override { setExecuting(true); }
  };
  auto probe = std::make_shared<Probe>();
  std::vector<std::tuple<tessaryn::platform::OperationKey, tessaryn::platform::ChangePhase, bool>> seen;
  probe->addObserver([&](tessaryn::platform::Operation& op, tessaryn::platform::OperationKey key,
                         tessaryn::platform::ChangePhase phase) {
    seen.emplace_back(
        key, phase, key == tessaryn::platform::OperationKey::isFinished ? op.isFinished() : op.isExecuting());
  });
  probe->start();
  probe->finishTask();
  probe->finishTask();

  using tessaryn::platform::ChangePhase;
  using tessaryn::platform::OperationKey;
  EXPECT_THAT(seen,
              ElementsAre(std::tuple{OperationKey::isExecuting, ChangePhase::willChange, false},
                          std::tuple{OperationKey::isExecuting, ChangePhase::didChange, true},
                          std::tuple{OperationKey::isExecuting, ChangePhase::willChange, true},
                          std::tuple{OperationKey::isExecuting, ChangePhase::didChange, false},
                          std::tuple{OperationKey::isFinished, ChangePhase::willChange, false},
                          std::tuple{OperationKey::isFinished, ChangePhase::didChange, true}));
  EXPECT_TRUE(probe->isFinished());
  EXPECT_FALSE(probe->isExecuting());
}

}  // namespace
}  // namespace tessaryn
