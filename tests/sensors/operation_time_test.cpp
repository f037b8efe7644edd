// Motion samples and the operation time made from them, on a driven clock: a session stored
// and posted once however many samples repeat, pauses of up to 900 s merged into the session
// before, longer ones kept apart, the midnight split of a running session (which stays split),
// the stop on disconnection (with its length and update time), and the motion report's history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database/sample_fixture.h"
#include "tessaryn/database/motion_details_records.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/sensors/motion_notification_handler.h"
#include "tessaryn/sensors/motion_report.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using database_test::SampleFixture;
using tessaryn::Motion;
using tessaryn::MotionReport;
using tessaryn::OperationTime;
using tessaryn::OperationTimeNotificationHandler;
using tessaryn::platform::Date;
using ::testing::SizeIs;

// Feeds motion samples to MotionNotificationHandler on a clock moved by advance() and compares the
// stored MOMotionDetails rows with the OperationTime values posted to an observer. An active
// sample opens a session and an inactive one closes it. That work runs on the handler's own queue,
// which settle() waits for, while observers are called on the main queue, which posted() drains.
// The handler's session state is static, so it is reset around each test, and mutex_ guards what
// the observers collect. StoredSession is a plain copy of one row.
struct StoredSession {
  Date started;
  Date stopped;
  double motionTime;
  Date updatedAt;
};

class OperationTimeTest : public SampleFixture {
 protected:
  void SetUp() override {
    SampleFixture::SetUp();
    // Without this, a session left by an earlier test could take in the first one of this test.
    OperationTimeNotificationHandler::reset();
    caseRow_ = addCase("MOTION-CASE");
    MotionReport::registerForNotificationForOperationTime("test", [this](const OperationTime& s) {
      std::lock_guard lock(mutex_);
      posted_.push_back(s);
    });
    MotionReport::registerForNotification("test", [this](const Motion& motion) {
      std::lock_guard lock(mutex_);
      motions_.push_back(motion);
    });
    advance(1);
    // Taken after the advance, so that at(0) is the time of a first sample(0, ...).
    start_ = tessaryn::platform::now();
  }
  void TearDown() override {
    // Both observers capture this, so they have to go before the fixture does.
    MotionReport::deRegisterForNotificationForOperationTime("test");
    MotionReport::deRegisterForNotification("test");
    OperationTimeNotificationHandler::reset();
    // Lets queued session work finish before the base class tears down.
    settle();
    SampleFixture::TearDown();
  }

  // The case reports a sample `seconds` after the previous one.
  void sample(double seconds, bool active, bool valid = true) {
    // The clock moves first, so the sample carries the new time. Intervals add up: 0, 10 and 590
    // put the third sample at 600 s.
    advance(seconds);
    tessaryn::Bytes payload(Motion::kResponseSize, 0);
    payload[0] = valid ? 1 : 0;
    payload[9] = active ? 1 : 0;
    tessaryn::MotionNotificationHandler::parseData(payload);
    settle();
  }
  void settle() {
    // The empty block waits its turn behind the work already queued, so the reads that follow see
    // its results.
    OperationTimeNotificationHandler::queue().sync([] {});
  }

  std::vector<StoredSession> stored() {
    tessaryn::platform::store::FetchRequest request("MOMotionDetails");
    // Ascending by start, so sessions[0] is the earliest in each test.
    request.sortDescriptors = {{"motionStarted", true}};
    std::vector<StoredSession> sessions;
    for (const auto& row :
         tessaryn::TSDatabaseManager::shared().memorySaveContext()->fetch(request).value()) {
      const auto& motion = dynamic_cast<const tessaryn::MOMotionDetails&>(*row);
      sessions.push_back({motion.motionStarted(), motion.motionStopped(), motion.motionTime(),
                          motion.value("updatedAt").dateValue().value_or(Date{})});
    }
    return sessions;
  }
  std::vector<OperationTime> posted() {
    // Drained before the lock is taken, because the observers need mutex_ to store what they
    // receive.
    drainMain();
    std::lock_guard lock(mutex_);
    return posted_;
  }
  Date at(double seconds) const { return start_ + seconds; }

  std::shared_ptr<tessaryn::MOVevezIrod> caseRow_;
  Date start_;
  std::mutex mutex_;
  std::vector<OperationTime> posted_;
  std::vector<Motion> motions_;
};

TEST_F(OperationTimeTest, ASessionIsStoredAndPostedOnceHoweverOftenSamplesRepeat) {
  // Samples fall at 0, 10, 600 and 610 s. The second active one does not restart the session and
  // the second inactive one does not extend it, so it runs from 0 to 600.
  sample(0, true);
  sample(10, true);
  sample(590, false);
  sample(10, false);

  const auto sessions = stored();
  ASSERT_THAT(sessions, SizeIs(1));
  EXPECT_EQ(sessions[0].started, at(0));
  EXPECT_EQ(sessions[0].stopped, at(600));
  EXPECT_EQ(sessions[0].motionTime, 600);
  EXPECT_EQ(sessions[0].updatedAt, at(600));
  const auto sent = posted();
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(sent[0].motionStartedAt, at(0));
  EXPECT_EQ(sent[0].motionStoppedAt, at(600));
  EXPECT_EQ(sent[0].motionTime, 600);
  EXPECT_FALSE(sent[0].motionId.empty());
  // Every sample is also stored and observed as it is.
  flushDatabaseQueue();
  EXPECT_EQ(count("MOMotion"), 4);
  std::lock_guard lock(mutex_);
  EXPECT_THAT(motions_, SizeIs(4));
}

// Ten minutes of motion, a pause, ten more minutes.
TEST_F(OperationTimeTest, PausesUpToFifteenMinutesAreMergedIntoTheSessionBefore) {
  struct Case {
    double pause;
    bool merged;
  };
  for (const auto& c : {Case{600, true}, Case{900, true}, Case{901, false}, Case{960, false}}) {
    SCOPED_TRACE(c.pause);
    // The cases share one fixture, so each starts by clearing the handler, the rows and the posted
    // list. The queue is drained before the delete, so that no pending write can bring a row back.
    OperationTimeNotificationHandler::reset();
    settle();
    ASSERT_TRUE(tessaryn::TSDatabaseManager::shared().memorySaveContext()->execute(
        tessaryn::platform::store::BatchDeleteRequest{"MOMotionDetails", std::nullopt}));
    {
      std::lock_guard lock(mutex_);
      posted_.clear();
    }
    // The clock has run on through the earlier cases, so start_ does not fit here.
    const Date begin = tessaryn::platform::now();
    sample(0, true);
    sample(600, false);
    sample(c.pause, true);
    sample(600, false);

    const auto sessions = stored();
    if (c.merged) {
      ASSERT_THAT(sessions, SizeIs(1));
      EXPECT_EQ(sessions[0].started, begin);
      // A merged session keeps its first start and counts the pause as motion: with 900 s it lasts
      // 600 + 900 + 600 = 2100 s. With 901 s there are two sessions of 600 s each.
      EXPECT_EQ(sessions[0].stopped, begin + 1200 + c.pause);
      EXPECT_EQ(sessions[0].motionTime, 1200 + c.pause);
      EXPECT_THAT(posted(), SizeIs(1));  // only the first closing
    } else {
      ASSERT_THAT(sessions, SizeIs(2));
      EXPECT_EQ(sessions[0].motionTime, 600);
      EXPECT_EQ(sessions[1].started, begin + 600 + c.pause);
      EXPECT_EQ(sessions[1].motionTime, 600);
      EXPECT_THAT(posted(), SizeIs(2));
    }
  }
}

TEST_F(OperationTimeTest, AnInvalidSampleIsObservedButLeavesTheSessionsAlone) {
  sample(0, true, false);
  sample(100, false, false);
  EXPECT_THAT(stored(), SizeIs(0));
  EXPECT_EQ(logged("Received motion is not valid."), 2u);
  // This test does not call posted(), so it has to drain the main queue itself before looking at
  // motions_.
  drainMain();
  std::lock_guard lock(mutex_);
  EXPECT_THAT(motions_, SizeIs(2));
}

TEST_F(OperationTimeTest, WithoutACurrentCaseNoSessionStarts) {
  // With no case set, the active sample opens nothing, and the inactive one 600 s later has
  // nothing to close.
  tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
  sample(0, true);
  sample(600, false);
  EXPECT_THAT(stored(), SizeIs(0));
  EXPECT_THAT(posted(), SizeIs(0));
}

TEST_F(OperationTimeTest, ADisconnectionClosesTheRunningSessionAndNothingMergesIntoIt) {
  sample(0, true);
  advance(300);
  // As the disconnect teardown reaches it.
  const auto owner = tessaryn::builtInOwners().operationTime;
  ASSERT_TRUE(owner);
  owner->stopOperationTimeCalculation();
  // The stop is handled on the queue as well, so the row can be read only after this.
  settle();
  auto sessions = stored();
  ASSERT_THAT(sessions, SizeIs(1));
  EXPECT_EQ(sessions[0].stopped, at(300));
  EXPECT_EQ(sessions[0].motionTime, 300);
  EXPECT_EQ(sessions[0].updatedAt, at(300));
  // A stop writes the row but posts nothing, so the single post expected further down belongs to
  // the second session.
  EXPECT_THAT(posted(), SizeIs(0));

  // Back after 100 s: a session of its own, although the pause was short.
  sample(100, true);
  sample(60, false);
  sessions = stored();
  ASSERT_THAT(sessions, SizeIs(2));
  EXPECT_EQ(sessions[0].motionTime, 300);
  EXPECT_EQ(sessions[1].started, at(400));
  EXPECT_EQ(sessions[1].motionTime, 60);
  EXPECT_THAT(posted(), SizeIs(1));

  // A disconnection while idle keeps the last session as a candidate for merging.
  OperationTimeNotificationHandler::stopOperationTimeCalculation();
  // Begins at 560 s, 100 s after the second session ended at 460 s, and is merged into it, so the
  // count stays at two.
  sample(100, true);
  sample(60, false);
  EXPECT_THAT(stored(), SizeIs(2));
}

TEST_F(OperationTimeTest, ASessionRunningAtMidnightIsSplitAtTheDayBoundary) {
  const auto day = tessaryn::platform::components(start_, tessaryn::platform::TimeZone::utc());
  // The day boundary is taken in UTC.
  const Date midnight = utc(day.year, day.month, day.day + 1);
  advance((midnight + -600) - tessaryn::platform::now());  // 23:50:00
  sample(0, true);
  // The split before midnight, or of a session begun after it, changes nothing.
  OperationTimeNotificationHandler::interruptOperationTimeForTheDay();
  settle();
  // Only the clock moves, from 23:50:00 by 605 s; no sample arrives between the start and the
  // split.
  advance(605);  // 00:00:05
  OperationTimeNotificationHandler::interruptOperationTimeForTheDay();
  settle();

  // Yesterday's part is closed and written; today's runs on.
  auto sessions = stored();
  // Just yesterday's part has a row; the running part gets one when it closes.
  ASSERT_THAT(sessions, SizeIs(1));
  EXPECT_EQ(sessions[0].started, midnight + -600);
  // Yesterday's part ends at 23:59:59, which makes 599 s rather than 600, while updatedAt is the
  // time of the split, 00:00:05.
  EXPECT_EQ(sessions[0].stopped, midnight + -1);
  EXPECT_EQ(sessions[0].motionTime, 599);
  EXPECT_EQ(sessions[0].updatedAt, midnight + 5);
  // Like a disconnection, the split stores a session without posting it.
  EXPECT_THAT(posted(), SizeIs(0));

  // The session goes on today and closes there; yesterday's part stays as it was.
  sample(595, false);  // 00:10:00
  sessions = stored();
  // The gap between the parts is one second, far below 900, yet they are not merged.
  ASSERT_THAT(sessions, SizeIs(2));
  EXPECT_EQ(sessions[0].stopped, midnight + -1);
  EXPECT_EQ(sessions[0].motionTime, 599);
  // Today's part counts from midnight and not from the split at 00:00:05, so closing at 00:10:00
  // gives the full 600 s.
  EXPECT_EQ(sessions[1].started, midnight);
  EXPECT_EQ(sessions[1].stopped, midnight + 600);
  EXPECT_EQ(sessions[1].motionTime, 600);
  const auto sent = posted();
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(sent[0].motionStartedAt, midnight);

  // A session begun after midnight is left whole by the next split.
  sample(10, true);
  OperationTimeNotificationHandler::interruptOperationTimeForTheDay();
  settle();
  sessions = stored();
  ASSERT_THAT(sessions, SizeIs(2));
  EXPECT_EQ(sessions[1].stopped, midnight + 600);
}

TEST_F(OperationTimeTest, ShortOrMissingMotionPayloadsAreDroppedWithALogLine) {
  tessaryn::MotionNotificationHandler::parseData(std::nullopt);
  // Ten bytes stop just short of the orientation at offset 10, so the whole sample is dropped.
  tessaryn::MotionNotificationHandler::parseData(tessaryn::Bytes(10, 1));
  tessaryn::MotionEventNotificationHandler::parseData(tessaryn::Bytes{1, 1, 1});
  settle();
  EXPECT_EQ(logged("MotionNotificationHandler: Notification without data"), 1u);
  EXPECT_EQ(logged("MotionNotificationHandler: motion sample of 10 bytes is too short"), 1u);
  // The count is read only after pending writes are done; otherwise a zero could just mean too
  // early.
  flushDatabaseQueue();
  EXPECT_EQ(count("MOMotion"), 0);
  drainMain();
  std::lock_guard lock(mutex_);
  EXPECT_THAT(motions_, SizeIs(0));
}

TEST_F(OperationTimeTest, HistoryComesOnTheMainQueue) {
  sample(0, true);
  sample(600, false);
  const auto history = [&]() {
    // Answered on the main thread while this one polls.
    std::mutex mutex;
    // The outer optional is empty until the callback has run; the inner one is empty when the
    // report answers without a history.
    std::optional<std::optional<MotionReport::HistoryByDay>> answer;
    bool onMain = false;
    // The same instant as both ends still covers the whole day: the session comes back under that
    // day's start.
    MotionReport().getHistoricalMotionDetails(start_, start_, std::nullopt, [&](auto byDay) {
      std::lock_guard lock(mutex);
      onMain = tessaryn::platform::RunLoop::isMainThread();
      answer = std::move(byDay);
    });
    EXPECT_TRUE(waitUntil([&] {
      // Drained without holding the mutex, because the callback runs on the main queue and locks
      // it too.
      drainMain();
      std::lock_guard lock(mutex);
      return answer.has_value();
    }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(onMain);
    // A missing answer and an empty one both end up as nullopt here; the check on waitUntil tells
    // them apart.
    return answer.value_or(std::nullopt);
  };
  auto byDay = history();
  ASSERT_TRUE(byDay);
  ASSERT_THAT(*byDay, SizeIs(1));
  EXPECT_EQ(byDay->begin()->first, tessaryn::startOfTheDay(start_));
  EXPECT_EQ(byDay->begin()->second.at(0).motionTime, 600);

  // After this the report still answers, but with nullopt instead of a map.
  connect(std::nullopt);
  EXPECT_FALSE(history());
}

}  // namespace
