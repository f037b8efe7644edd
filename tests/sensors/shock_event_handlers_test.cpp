// What becomes of a finished shock event (a user-defined one posted, stored and uploaded; a
// Tessaryn-defined one stored and uploaded but never posted nor in the history; nothing stored
// without a current case), the upload seam's stand-in, and the shock report's requests: the
// alert log answered once on success too, the flush, the conditions read back, the history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/sample_fixture.h"
#include "sensor_test_support.h"
#include "support/case_link_fakes.h"
#include "support/scripted_requester.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/sensors/shock_data_notification_handler.h"
#include "tessaryn/sensors/shock_event_report.h"

namespace {

using database_test::SampleFixture;
using tessaryn::Bytes;
using tessaryn::OPCode;
using tessaryn::ShockEvent;
using tessaryn::ShockEventReport;
using ::testing::SizeIs;

// Appends one 16-byte sample per value to a copy of the header: four little-endian floats with x
// and the magnitude both set to the value, y and z zero. withSamples({0x40, 2}, {2, 3}) is thus 2
// + 2 * 16 = 34 bytes long.
Bytes withSamples(Bytes header, std::initializer_list<float> xs) {
  for (float x : xs) {
    const Bytes sample = tessaryn::testing_support::payloadWithFloats({}, {x, 0, 0, x});
    header.insert(header.end(), sample.begin(), sample.end());
  }
  return header;
}

// A first packet: status 0x80, the sample count, eight zero bytes, then two little-endian 16-bit
// fields. 0x40 0x06 reads as 0x0640, a sampling rate of 1600, and 0xD0 0x07 as 0x07D0, a fall time
// of 2000 tenths of a millisecond. The count comes from the list, so it agrees with the samples
// that follow.
Bytes first(std::initializer_list<float> xs) {
  return withSamples(
      {0x80, static_cast<std::uint8_t>(xs.size()), 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x06, 0xD0, 0x07},
      xs);
}
// A last packet, whose status 0x40 finishes the event. Its header is two bytes, with no sampling
// rate or fall time, so the finished event has to take those from its first packet.
Bytes last(std::initializer_list<float> xs) {
  return withSamples({0x40, static_cast<std::uint8_t>(xs.size())}, xs);
}

// Keeps the rows handed to the upload.
struct RecordingUpload : tessaryn::ShockEventUploadService {
  // Reads the type and the number of samples during the call and keeps just these numbers. Both
  // vectors grow under one lock, so types[i] and samples[i] describe the same row.
  void submitShockEventData(const std::shared_ptr<tessaryn::MOShockEvent>& row) override {
    std::lock_guard lock(mutex);
    types.push_back(row->type());
    samples.push_back(row->shockEventAccelerations().size());
  }
  std::mutex mutex;
  std::vector<std::uint16_t> types;
  std::vector<std::size_t> samples;
};

// Listens at both ends of the handlers, the posted notification and the upload service. Both are
// set through static or free functions and so outlive a single test, which is why TearDown has to
// undo what SetUp installs.
class ShockHandlersTest : public SampleFixture {
 protected:
  void SetUp() override {
    SampleFixture::SetUp();
    tessaryn::ShockDataNotificationHandler::resetAssembly();
    tessaryn::setShockEventUploadService(upload_);
    ShockEventReport::registerForNotification("test", [this](const ShockEvent& event) {
      std::lock_guard lock(mutex_);
      delivered_.push_back(event);
    });
    advance(0.1);  // a delivery comes only to observers registered before it
  }
  // Removes the observer first, since it captures this fixture by `this` and would otherwise be
  // called after the fixture is gone. The identifier must be the one used in SetUp.
  void TearDown() override {
    ShockEventReport::deRegisterForNotification("test");
    tessaryn::setShockEventUploadService(nullptr);
    tessaryn::ShockDataNotificationHandler::resetAssembly();
    SampleFixture::TearDown();
  }

  // Drains the main loop before taking the lock: the observer locks the same mutex, so draining
  // with it held would deadlock. The copy returned is complete as of that drain, which lets a test
  // take an empty result to mean that nothing was posted.
  std::vector<ShockEvent> delivered() {
    drainMain();
    std::lock_guard lock(mutex_);
    return delivered_;
  }

  // Turns the asynchronous history request into a plain call. An empty optional means the report
  // gave no list, as without a connected case; an empty vector means it gave a list with no
  // events. A count of 0 does not ask for nothing, as the first test gets its stored event with
  // it.
  std::optional<std::vector<ShockEvent>> history(std::size_t count = 0) {
    // Answered on the main thread while this one polls.
    std::mutex mutex;
    // The outer optional tells whether the completion has run, the inner one is what it was given.
    // With a single layer, an answer without a list would look like no answer yet and the wait
    // would run to its time-out.
    std::optional<std::optional<std::vector<ShockEvent>>> answer;
    bool onMain = false;
    ShockEventReport().getHistoricalShockEvents(count, [&](auto events) {
      std::lock_guard lock(mutex);
      onMain = tessaryn::platform::RunLoop::isMainThread();
      answer = std::move(events);
    });
    // The main loop is drained inside the condition because the completion is delivered there. The
    // lock comes after the drain, as the completion takes the same mutex.
    EXPECT_TRUE(waitUntil([&] {
      drainMain();
      std::lock_guard lock(mutex);
      return answer.has_value();
    }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(onMain);
    return answer.value_or(std::nullopt);
  }

  std::shared_ptr<RecordingUpload> upload_ = std::make_shared<RecordingUpload>();
  std::mutex mutex_;
  std::vector<ShockEvent> delivered_;
};

// Two samples in the first packet and one in the last make an event of three, which the test then
// follows to the observer, the upload and the stored history.
TEST_F(ShockHandlersTest, AUserDefinedEventIsPostedStoredAndUploaded) {
  addCase("SHOCK-CASE");
  tessaryn::UserDefinedShockDataNotificationHandler::parseData(first({1, 2}));
  advance(1);
  tessaryn::UserDefinedShockDataNotificationHandler::parseData(last({3}));

  const auto events = delivered();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_THAT(events[0].shocks, SizeIs(3));
  // Type 0 is the raw value of the user-defined kind; the Tessaryn-defined kind in the next test
  // is 1.
  EXPECT_EQ(upload_->types, std::vector<std::uint16_t>{0});
  EXPECT_EQ(upload_->samples, std::vector<std::size_t>{3});

  const auto stored = history();
  ASSERT_TRUE(stored);
  ASSERT_THAT(*stored, SizeIs(1));
  // The matching name shows that the row read back is the posted event, since the name is made
  // from the event's time stamp.
  EXPECT_EQ((*stored)[0].eventName(), events[0].eventName());
  EXPECT_EQ((*stored)[0].samplingRate(), 1600);
  EXPECT_EQ((*stored)[0].shocks[2].xValue(), 3.0f);
}

TEST_F(ShockHandlersTest, ATessarynDefinedEventIsStoredAndUploadedButNeverPostedNorInHistory) {
  addCase("SHOCK-CASE");
  tessaryn::TessarynDefinedShockDataNotificationHandler::parseData(first({1}));
  tessaryn::TessarynDefinedShockDataNotificationHandler::parseData(last({2, 3}));

  EXPECT_THAT(delivered(), SizeIs(0));
  EXPECT_EQ(upload_->types, std::vector<std::uint16_t>{1});
  // One event row and 1 + 2 = 3 acceleration rows: the event is in the database although the
  // history below leaves it out.
  EXPECT_EQ(count("MOShockEvent"), 1);
  EXPECT_EQ(count("MOShockEventAcceleration"), 3);
  const auto stored = history();
  // A case is connected, so a list is given, and it is the list that is empty. This tells the
  // filtered event apart from the missing list of the next test.
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, SizeIs(0));
}

// Without a current case the event is posted and stored at once, with no case yet (it goes to
// its case once that row is current), and is not uploaded until then.
TEST_F(ShockHandlersTest, WithoutACurrentCaseAnEventIsPostedAndStoredButNotUploaded) {
  // The count of rows stored without a case lives in a shared object. It is cleared here so that
  // the 1 expected below is this event alone, and again at the end so that it does not carry over
  // into another test.
  tessaryn::UnsavedLiveRows::shared().resetForTesting();
  tessaryn::UserDefinedShockDataNotificationHandler::parseData(first({1}));
  tessaryn::UserDefinedShockDataNotificationHandler::parseData(last({2}));
  EXPECT_THAT(delivered(), SizeIs(1));
  EXPECT_TRUE(upload_->types.empty());
  EXPECT_EQ(count("MOShockEvent"), 1);
  EXPECT_EQ(tessaryn::UnsavedLiveRows::shared().storedWithoutCaseCount(), 1u);
  EXPECT_FALSE(history());  // no case connected
  tessaryn::UnsavedLiveRows::shared().resetForTesting();
}

// A missing payload is logged and leaves the half-built event open: the packets on either side of
// it still join into one event of 1 + 1 samples.
TEST_F(ShockHandlersTest, ANotificationWithoutDataChangesNothing) {
  tessaryn::UserDefinedShockDataNotificationHandler::parseData(first({1}));
  tessaryn::UserDefinedShockDataNotificationHandler::parseData(std::nullopt);
  tessaryn::UserDefinedShockDataNotificationHandler::parseData(last({2}));
  EXPECT_EQ(logged("ShockDataNotificationHandler: Notification without data"), 1u);
  const auto events = delivered();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_THAT(events[0].shocks, SizeIs(2));
}

// --- Report requests ---------------------------------------------------------------------------

class ShockReportTest : public test_support::MainLoopFixture {
 protected:
  std::shared_ptr<test_support::ScriptedRequester> requester_ =
      std::make_shared<test_support::ScriptedRequester>();
  // Built over the scripted requester, so requests land in `sent` and the test answers them with
  // reply or fail. It must stay declared after requester_, because members are initialised in
  // declaration order.
  ShockEventReport report_ = tessaryn::RequesterAccess::make<ShockEventReport>(requester_);
};

TEST_F(ShockReportTest, TheAlertLogRequestIsAnsweredOnceOnSuccessAndOnFailure) {
  struct Call {
    int calls = 0;
    bool onMain = false;
    bool listGiven = false;
    std::optional<tessaryn::platform::NSError> error;
  };
  Call succeeded;
  Call failed;
  const auto recorder = [](Call& call) {
    // Captures the Call object itself, not the parameter that names it, so the completion may run
    // after recorder has returned. The counter goes up on each run, so a second answer would show
    // as 2.
    return [&call](std::optional<std::vector<ShockEvent>> events,
                   std::optional<tessaryn::platform::NSError> error) {
      ++call.calls;
      call.onMain = tessaryn::platform::RunLoop::isMainThread();
      call.listGiven = events.has_value();
      call.error = std::move(error);
    };
  };
  report_.getShockAlertLogs(recorder(succeeded));
  ASSERT_THAT(requester_->sent, SizeIs(1));
  EXPECT_EQ(requester_->sent[0]->opCode, OPCode::OPC_GET_SHOCK_ALERT_LOGS);
  EXPECT_FALSE(requester_->sent[0]->data());
  requester_->reply(Bytes{0x02});
  report_.getShockAlertLogs(recorder(failed));
  requester_->fail(tessaryn::makeNSError(tessaryn::ErrorCode::requestTimeout));
  drainMain();

  EXPECT_EQ(succeeded.calls, 1);
  EXPECT_TRUE(succeeded.onMain);
  // The reply carried a byte, yet success hands over neither a list nor an error; the completion
  // just tells that the request is done.
  EXPECT_FALSE(succeeded.listGiven);
  EXPECT_FALSE(succeeded.error);
  EXPECT_EQ(failed.calls, 1);
  EXPECT_TRUE(failed.onMain);
  EXPECT_FALSE(failed.listGiven);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, 0xFD);
}

TEST_F(ShockReportTest, FlushSendsItsOpcodeAndAnswersOnTheMainQueue) {
  // Stays empty until the completion runs, so the comparison with true at the end fails both for a
  // missing answer and for one on another thread.
  std::optional<bool> onMain;
  report_.flushShockAlertLogs([&](auto error) {
    EXPECT_FALSE(error);
    onMain = tessaryn::platform::RunLoop::isMainThread();
  });
  EXPECT_EQ(requester_->sent.at(0)->opCode, OPCode::OPC_FLUSH_SHOCK_ALERT_LOGS);
  requester_->reply(std::nullopt);
  drainMain();
  EXPECT_EQ(onMain, true);
}

TEST_F(ShockReportTest, ConditionsReadBackAsTheCaseGivesThem) {
  struct Case {
    std::string name;
    std::optional<Bytes> reply;
    std::optional<tessaryn::ShockEventConfig> condition;
    std::optional<std::int64_t> errorCode;
  };
  // Seven bytes hold the enable byte, a little-endian float and a little-endian 16-bit fall time.
  // In the first case 00 00 C0 3F is 0x3FC00000, or 1.5, and 2C 01 is 0x012C, or 300. No payload
  // gives neither a condition nor an error, while a short one gives error code 2.
  const std::vector<Case> cases = {
      {"enabled", Bytes{0x01, 0x00, 0x00, 0xC0, 0x3F, 0x2C, 0x01},
       tessaryn::ShockEventConfig{true, 1.5f, 300}, std::nullopt},
      {"any non-zero enable byte", Bytes{0x02, 0x00, 0x00, 0x80, 0x3F, 0xFF, 0xFF},
       tessaryn::ShockEventConfig{true, 1.0f, 65535}, std::nullopt},
      {"no payload", std::nullopt, std::nullopt, std::nullopt},
      {"shorter than seven bytes", Bytes{0x01, 0x00, 0x00}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool permanent : {false, true}) {
      // Two layers again: the outer one is set once the completion runs, the inner one is empty
      // when the reply holds no condition.
      std::optional<std::optional<tessaryn::ShockEventConfig>> got;
      std::optional<tessaryn::platform::NSError> error;
      bool onMain = false;
      const auto completion = [&](auto condition, auto failure) {
        onMain = tessaryn::platform::RunLoop::isMainThread();
        got = condition;
        error = failure;
      };
      if (permanent) {
        report_.getPermanentShockAlertCondition(completion);
      } else {
        report_.getShockAlertCondition(completion);
      }
      EXPECT_EQ(requester_->sent.back()->opCode,
                permanent ? OPCode::OPC_GET_TESSARYN_SHOCK_ALERT_CONDITION
                          : OPCode::OPC_GET_SHOCK_ALERT_CONDITION);
      requester_->reply(c.reply);
      drainMain();
      ASSERT_TRUE(got);
      // The permanent condition is answered where the reply arrives (here the test's thread).
      EXPECT_EQ(onMain, !permanent);
      ASSERT_EQ(got->has_value(), c.condition.has_value());
      if (c.condition) {
        EXPECT_EQ((*got)->isEnabled, c.condition->isEnabled);
        EXPECT_EQ((*got)->magnitude, c.condition->magnitude);
        EXPECT_EQ((*got)->fallTime, c.condition->fallTime);
      }
      EXPECT_EQ(error ? std::optional<std::int64_t>(error->code) : std::nullopt, c.errorCode);
    }
  }
}

TEST_F(ShockReportTest, ASecondRegistrationWithTheSameIdentifierReplacesTheFirst) {
  std::vector<std::string> calls;
  ShockEventReport::registerForNotification("same",
                                            [&](const ShockEvent&) { calls.push_back("a"); });
  ShockEventReport::registerForNotification("same",
                                            [&](const ShockEvent&) { calls.push_back("b"); });
  ShockEventReport::deRegisterForNotification("never registered");
  // Lets the registrations lie before the delivery, as the other fixture's SetUp does with its 0.1
  // seconds.
  advance(1);
  tessaryn::ShockDataNotificationHandler::resetAssembly();
  tessaryn::UserDefinedShockDataNotificationHandler::parseData(first({1}));
  tessaryn::UserDefinedShockDataNotificationHandler::parseData(last({2}));
  drainMain();
  // Must come before the test returns, because the registered callback holds a reference to the
  // local `calls`.
  ShockEventReport::deRegisterForNotification("same");
  EXPECT_EQ(calls, std::vector<std::string>{"b"});
}

}  // namespace
