// Incoming data: chunks are cut into frames on the session's processing queue, frames split
// between reads are put together again, bytes that cannot begin a frame are dropped with the
// parser's reason and one log line, a tail that waits longer than the request time-out is given
// up, and each frame goes to its waiter or its notification handler in stream order.
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/platform/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"

namespace tessaryn {
namespace {

using test_support::CapturedLog;
using test_support::caseFrame;
using test_support::kBattery;
using test_support::kImu;
using test_support::kSerial;
using test_support::notificationFrame;
using test_support::operator+;
using test_support::RecordingFrameSink;
using test_support::replyFrame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// One frame as it reached the framework.
struct Event {
  std::string kind;  // "reply" or "notification"
  OPCode opCode;
  std::optional<Bytes> data;
  bool onProcessingThread = false;

  bool operator==(const Event& other) const {
    return kind == other.kind && opCode == other.opCode && data == other.data;
  }
};

void PrintTo(const Event& event, std::ostream* out) {
  *out << event.kind << " " << caseName(event.opCode) << " "
       << (event.data ? std::to_string(event.data->size()) + " bytes" : "no payload");
}

class CaseResponseObserverTest : public test_support::MainLoopFixture {
 protected:
  // Delivers a battery notification whose handler holds the received-data queue until the
  // returned promise is set; null when the handler did not start in time.
  std::shared_ptr<std::promise<void>> holdTheQueueInABatteryHandler() {
    auto release = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    handlers_->registerHandler(
        kBattery, [entered, released = release->get_future().share()](const std::optional<Bytes>&) {
          entered->set_value();
          released.wait_for(test_support::kSafetyTimeout);
        });
    observer_->didReceiveData(notificationFrame(kBattery));
    if (entered->get_future().wait_for(test_support::kSafetyTimeout) != std::future_status::ready) {
      return nullptr;
    }
    return release;
  }

  void SetUp() override {
    MainLoopFixture::SetUp();
    queue_->setFrameSink(sink_);
    for (OPCode opCode : {kImu, kBattery}) {
      handlers_->registerHandler(opCode, [this, opCode](const std::optional<Bytes>& data) {
        record({"notification", opCode, data, observer_->receivedDataQueue().isCurrent()});
      });
    }
  }
  void TearDown() override {
    EXPECT_TRUE(waitUntil([&] {
      return queue_->operationQueue().operationCount() == 0 &&
             observer_->receivedDataQueue().operationCount() == 0;
    }));
    MainLoopFixture::TearDown();
  }

  void record(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<Event> takeEvents() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // A request of `opCode` that is being written, waiting for its reply.
  void expectReply(OPCode opCode) {
    const std::size_t written = sink_->frames().size();
    queue_->sendVintraMessage(std::make_shared<VintraMessage>(opCode, std::nullopt),
                              [this](std::shared_ptr<VintraMessage> reply) {
                                record({"reply", reply->opCode, reply->data(),
                                        observer_->receivedDataQueue().isCurrent()});
                              });
    ASSERT_TRUE(sink_->waitForFrames(written + 1));
  }

  // Hands a chunk over and waits until it has been dispatched.
  void deliver(const Bytes& chunk) {
    observer_->didReceiveData(chunk);
    ASSERT_TRUE(waitUntil([&] { return observer_->receivedDataQueue().operationCount() == 0; }));
  }

  std::shared_ptr<TessarynTaskQueue> queue_ = TessarynTaskQueue::create();
  std::shared_ptr<RecordingFrameSink> sink_ = std::make_shared<RecordingFrameSink>();
  std::shared_ptr<NotificationHandlerTable> handlers_ =
      std::make_shared<NotificationHandlerTable>();
  std::shared_ptr<CaseResponseObserver> observer_ = CaseResponseObserver::create(queue_, handlers_);
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(CaseResponseObserverTest, ReplyAndNotificationInOneChunkAreDispatchedInStreamOrder) {
  expectReply(kSerial);
  deliver(replyFrame(kSerial, 0, {0x01, 0x02}) + notificationFrame(kImu, {0x03}));
  const auto events = takeEvents();
  EXPECT_THAT(events, ElementsAre(Event{"reply", kSerial, Bytes{0x01, 0x02}},
                                  Event{"notification", kImu, Bytes{0x03}}));
  for (const auto& event : events) EXPECT_TRUE(event.onProcessingThread) << event.kind;
}

// A read may end anywhere in a frame. The frame must arrive whole, once, with its payload, and
// a normal split read is not an error.
TEST_F(CaseResponseObserverTest, FrameSplitAcrossChunksIsDispatchedWhole) {
  const Bytes stream = notificationFrame(kImu, {0xA1, 0xA2, 0xA3}) +
                       replyFrame(kSerial, 0, {0xB1, 0xB2}) + notificationFrame(kBattery);
  const std::vector<Event> expected = {Event{"notification", kImu, Bytes{0xA1, 0xA2, 0xA3}},
                                       Event{"reply", kSerial, Bytes{0xB1, 0xB2}},
                                       Event{"notification", kBattery, std::nullopt}};
  CapturedLog log;
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE("cut after byte " + std::to_string(cut));
    expectReply(kSerial);
    deliver(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
    deliver(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end()));
    EXPECT_EQ(takeEvents(), expected);
  }
  SCOPED_TRACE("one byte per read");
  expectReply(kSerial);
  for (std::uint8_t byte : stream) observer_->didReceiveData({byte});
  ASSERT_TRUE(waitUntil([&] { return observer_->receivedDataQueue().operationCount() == 0; }));
  EXPECT_EQ(takeEvents(), expected);
  EXPECT_THAT(log.errorLines(), IsEmpty());
}

TEST_F(CaseResponseObserverTest, BytesThatCannotBeginAFrameAreDroppedWithOneErrorLine) {
  struct Case {
    std::string name;
    Bytes chunk;
    std::vector<Event> dispatched;
    std::string droppedHex;  // empty: nothing dropped, nothing logged
  };
  const Case cases[] = {
      {"garbage alone", {0x05, 0x06, 0x07}, {}, "[05, 06, 07]"},
      {"garbage before a frame",
       Bytes{0xFF, 0x07, 0x99} + notificationFrame(kImu, {0x01}),
       {Event{"notification", kImu, Bytes{0x01}}},
       "[ff, 07, 99]"},
      {"stray bytes after a frame",
       notificationFrame(kImu, {0x01}) + Bytes{0xAA, 0xBB},
       {Event{"notification", kImu, Bytes{0x01}}},
       "[aa, bb]"},
      {"header with an unknown opcode",
       Bytes{0x02, 0x04, 0x00, 0x00, 0x00} + notificationFrame(kBattery),
       {Event{"notification", kBattery, std::nullopt}},
       "[02, 04, 00, 00, 00]"},
      {"empty chunk", {}, {}, ""},
      {"notification without payload",
       notificationFrame(kBattery),
       {Event{"notification", kBattery, std::nullopt}},
       ""},
      {"request from the case is a notification of five bytes",
       caseFrame(MessageType::request, kImu, 0, {}),
       {Event{"notification", kImu, std::nullopt}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    deliver(c.chunk);
    EXPECT_EQ(takeEvents(), c.dispatched);
    const auto errors = log.errorLines();
    if (c.droppedHex.empty()) {
      EXPECT_THAT(errors, IsEmpty());
      continue;
    }
    // The parser's reason, then the bytes.
    ASSERT_THAT(errors, SizeIs(2));
    EXPECT_THAT(errors[0], HasSubstr("Invalid"));
    EXPECT_THAT(errors[1], HasSubstr("Something went wrong while creating message."));
    EXPECT_THAT(errors[1], HasSubstr("Response data: " + c.droppedHex));
  }
}

// A header whose count promises bytes that never come must not hold back what follows it for
// longer than the request time-out.
TEST_F(CaseResponseObserverTest, FramesBehindABogusCountArriveAfterTheRequestTimeOut) {
  CapturedLog log;
  deliver(Bytes{0x02, 0x07, 0x00, 0x00, 200} + notificationFrame(kImu, {0x01}));
  EXPECT_THAT(takeEvents(), IsEmpty());
  advance(1.9);
  drainMain();
  ASSERT_TRUE(waitUntil([&] { return observer_->receivedDataQueue().operationCount() == 0; }));
  EXPECT_THAT(takeEvents(), IsEmpty());
  advance(0.1);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex_);
    return !events_.empty();
  }));
  EXPECT_THAT(takeEvents(), ElementsAre(Event{"notification", kImu, Bytes{0x01}}));
  EXPECT_THAT(log.linesWith("Gave up an incomplete frame"), SizeIs(1));
}

TEST_F(CaseResponseObserverTest, NotificationWithoutHandlerIsLoggedAndDropped) {
  CapturedLog log;
  deliver(notificationFrame(OPCode::OPC_READ_SENSOR_ID, {0x01}) +
          notificationFrame(OPCode::OPC_READ_MOTION, {0x02}) + notificationFrame(kImu));
  EXPECT_THAT(takeEvents(), ElementsAre(Event{"notification", kImu, std::nullopt}));
  EXPECT_THAT(log.errorLines(),
              ElementsAre(HasSubstr("Action not defined for this OPCode: OPC_READ_SENSOR_ID"),
                          HasSubstr("MotionNotificationHandler for OPC_READ_MOTION is not "
                                    "available in this build")));
}

// The same opcode is a reply when the case answers a request and a notification otherwise.
TEST_F(CaseResponseObserverTest, OpcodeOfBothKindsGoesByFrameType) {
  expectReply(kImu);
  deliver(replyFrame(kImu, 0, {0x01}) + notificationFrame(kImu, {0x02}));
  EXPECT_THAT(takeEvents(), ElementsAre(Event{"reply", kImu, Bytes{0x01}},
                                        Event{"notification", kImu, Bytes{0x02}}));
}

TEST_F(CaseResponseObserverTest, BacklogOfMoreThanFiveChunksIsReported) {
  const auto release = holdTheQueueInABatteryHandler();
  CapturedLog log;
  ASSERT_TRUE(release) << "the battery handler never ran";
  for (int chunk = 2; chunk <= 6; ++chunk) observer_->didReceiveData(notificationFrame(kImu));
  EXPECT_THAT(log.linesWith("Received data queue operation count: "),
              ElementsAre(HasSubstr("Received data queue operation count: 6")));
  EXPECT_THAT(log.linesWith("PR| "), SizeIs(1));
  release->set_value();
  ASSERT_TRUE(waitUntil([&] { return observer_->receivedDataQueue().operationCount() == 0; }));
  EXPECT_THAT(takeEvents(), SizeIs(5));
}

// Under the highest notification rate the backlog line came once per chunk and flooded the
// log; it comes at most once a second, the next one telling how many were held back.
TEST_F(CaseResponseObserverTest, ABacklogUnderAFloodIsReportedOnceASecond) {
  const auto release = holdTheQueueInABatteryHandler();
  CapturedLog log;
  ASSERT_TRUE(release) << "the battery handler never ran";
  for (int chunk = 2; chunk <= 200; ++chunk) observer_->didReceiveData(notificationFrame(kImu));
  EXPECT_THAT(log.linesWith("Received data queue operation count: "),
              ElementsAre(HasSubstr("Received data queue operation count: 6")));
  clock().advance(tessaryn::platform::Clock::Duration(std::chrono::seconds(1)));
  observer_->didReceiveData(notificationFrame(kImu));
  EXPECT_THAT(
      log.linesWith("Received data queue operation count: "),
      ElementsAre(HasSubstr("count: 6"), HasSubstr("count: 201 (194 more like it held back)")));
  release->set_value();
  ASSERT_TRUE(waitUntil([&] { return observer_->receivedDataQueue().operationCount() == 0; }));
  EXPECT_THAT(takeEvents(), SizeIs(200));
}

// The session drops its observer at closing; what it had already received is still handed on.
TEST_F(CaseResponseObserverTest, ChunksQueuedBeforeTheObserverIsDroppedAreStillDispatched) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handlers_->registerHandler(kBattery, [released](const std::optional<Bytes>&) {
    released.wait_for(test_support::kSafetyTimeout);
  });
  auto observer = CaseResponseObserver::create(queue_, handlers_);
  std::weak_ptr<CaseResponseObserver> watch = observer;
  observer->didReceiveData(notificationFrame(kBattery));
  observer->didReceiveData(notificationFrame(kImu, {0x07}));
  observer.reset();
  EXPECT_FALSE(watch.expired());
  release.set_value();
  ASSERT_TRUE(waitUntil([&] { return watch.expired(); }));
  EXPECT_THAT(takeEvents(), ElementsAre(Event{"notification", kImu, Bytes{0x07}}));
}

}  // namespace
}  // namespace tessaryn
