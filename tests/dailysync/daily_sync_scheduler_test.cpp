// The daily sync's scheduler on a driven clock with a seeded spread: the end-of-day timer's
// interval, its firing (a run and the operation-time split) and re-arming; a second start on
// the same day; the status texts and the verdict the diagnostics read; what a start without a
// connected case does.
#include <gtest/gtest.h>

#include <string>

#include "dailysync/daily_sync_fixture.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using daily_sync_test::DailySyncFixture;
using tessaryn::DailySyncOperations;
using tessaryn::HealthCheckupStatus;

TEST(DailySyncTimerInterval, WholeSecondsToTheDaysLastSecondPlusTheDelay) {
  using tessaryn::platform::Date;
  // Builds a moment on 1 June 2024 in UTC; the fraction is added as seconds, so at(23, 59, 57,
  // 0.25) is a quarter second past 23:59:57.
  const auto at = [](int hour, int minute, int second, double fraction = 0) {
    return *tessaryn::platform::dateFromComponents({2024, 6, 1, hour, minute, second},
                                                   tessaryn::platform::TimeZone::utc()) +
           fraction;
  };
  struct Case {
    Date now;
    std::uint32_t delay;
    std::int64_t interval;
  };
  // The interval is the time to 23:59:59, cut to whole seconds, plus the delay. From 10:00:00 that
  // is 50399 s, and with 600 added 50999 s. At 23:59:59.5 the remainder is -0.5 s, which truncates
  // to 0 and leaves the delay of 42 alone.
  for (const auto& [now, delay, interval] : std::vector<Case>{
           {at(10, 0, 0), 600, 13 * 3600 + 59 * 60 + 59 + 600},  // fires at 00:09:59
           {at(0, 0, 0), 2699, 86399 + 2699},
           {at(23, 59, 57, 0.25), 0, 1},    // 1.75 s, truncated towards zero
           {at(23, 59, 59, 0.5), 42, 42},   // past the last second: the delay alone
           {at(23, 59, 59), 0, 0},
       }) {
    EXPECT_EQ(tessaryn::dailySyncTimerInterval(now, delay), interval);
  }
}

class DailySyncScheduler : public DailySyncFixture {
 protected:
  // Expected text of one run in which all six kinds carry the same date. It reads the clock when
  // called, so it matches a run only while the clock still stands where that run left it. Tabs and
  // label order are part of the comparison.
  std::string summaryBlock() {
    std::string block;
    const auto created = tessaryn::safeDriverDateFormat(clock().now());
    for (const char* label : {"\nEnvironment: \t\t\t", "\nHeat Index: \t\t\t\t",
                              "\nBarometric Pressure: \t", "\nDistance Travelled: \t\t",
                              "\nBarcode: \t\t\t\t", "\nOperation Time: \t\t"}) {
      block += std::string(label) + created;
    }
    return block;
  }
};

TEST_F(DailySyncScheduler, TheTimerFiresAfterTheDayHasEndedRunsAndRearms) {
  // One delay for each arming: 600 s goes to the first timer, 5 s to the one armed after it fires.
  queueDelays({600, 5});
  runDailySync();  // 2023-03-08 20:26:40 UTC
  const auto first = DailySyncOperations::dailySyncTimer();
  ASSERT_TRUE(first);
  // 20:26:40 to 23:59:59 is 3 h 33 min 19 s, or 12799 s; with the delay of 600 the timer waits
  // 13399 s.
  EXPECT_DOUBLE_EQ(first->timeInterval(), 3 * 3600 + 33 * 60 + 19 + 600);
  EXPECT_FALSE(first->repeats());

  // Taken after the first run, so the checks below count from here and do not depend on runs made
  // by earlier tests.
  const auto runs = DailySyncOperations::runsFinished();
  // One second short of the interval nothing may have fired; the next advance supplies the missing
  // second.
  advance(first->timeInterval() - 1);
  EXPECT_EQ(neighbours_->interruptions(), 0);
  EXPECT_EQ(DailySyncOperations::runsFinished(), runs);

  advance(1);  // 2023-03-09 00:09:59 UTC
  EXPECT_EQ(neighbours_->interruptions(), 1);
  // The fired run finishes asynchronously, so the test waits until it is both counted and no
  // longer marked as running before it looks at the new timer.
  ASSERT_TRUE(waitUntil([runs] {
    return DailySyncOperations::runsFinished() == runs + 1 && !DailySyncOperations::isRunning();
  }));
  drainMain();
  const auto second = DailySyncOperations::dailySyncTimer();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->isValid());
  EXPECT_TRUE(second->isValid());
  // The second timer is armed at 00:09:59, which is 85800 s before that day's 23:59:59; the queued
  // delay of 5 makes it 85805.
  EXPECT_DOUBLE_EQ(second->timeInterval(), 86400 - 600 + 5);
}

TEST_F(DailySyncScheduler, ASecondStartOnTheSameDayRearmsTheTimerAndAddsASummaryBlock) {
  runDailySync();
  const auto first = DailySyncOperations::dailySyncTimer();
  runDailySync();
  const auto second = DailySyncOperations::dailySyncTimer();
  ASSERT_TRUE(first && second);
  // The second start has to retire the first timer; if both stayed valid, the end of the day would
  // fire twice.
  EXPECT_FALSE(first->isValid());
  EXPECT_TRUE(second->isValid());
  EXPECT_EQ(rowCount("MODailySync"), 1);

  // A new case's row is dated now: nothing is due on its first day, and nothing is sent.
  for (const char* kind : {"workingEnvironment", "heatIndex", "barometricPressure",
                           "distanceTravelled", "barcode", "operationTime"}) {
    EXPECT_EQ(storedDate(kind), clock().now()) << kind;
  }
  const auto verdict = DailySyncOperations::hasDailyRecordSynced();
  EXPECT_EQ(verdict.status, HealthCheckupStatus::success);
  EXPECT_EQ(verdict.result, "Daily record synced successfully.");
  // The clock does not move between the two starts, so both blocks carry the same date and the
  // expected text is one block twice. The second start appends to the description instead of
  // replacing it.
  EXPECT_EQ(verdict.detailedDescription, "Last sync details:\n" + summaryBlock() + summaryBlock());
}

TEST_F(DailySyncScheduler, ASwitchedOffKindFailsTheVerdictWhileTheOthersRun) {
  // The kind named here is the one that is switched off: the error expected below is Heat Index's.
  setKinds({"heatIndexStandardDailyRecords"});
  runDailySync();
  const auto verdict = DailySyncOperations::hasDailyRecordSynced();
  EXPECT_EQ(verdict.status, HealthCheckupStatus::failed);
  EXPECT_EQ(verdict.result, "Daily record synced failed.");
  // The summary still has a line for all six kinds, Heat Index included; the failure is added
  // after it and turns the whole verdict to failed.
  EXPECT_EQ(verdict.detailedDescription,
            "Last sync details:\n" + summaryBlock() +
                "\n\n\nHeat Index daily sync failed with an error: Error unknown");

  // The case-disconnect teardown forgets both texts.
  DailySyncOperations::resetDailyRecordSynced();
  const auto reset = DailySyncOperations::hasDailyRecordSynced();
  EXPECT_EQ(reset.status, HealthCheckupStatus::unknown);
  EXPECT_EQ(reset.result, "API call has not been made yet.");
  EXPECT_EQ(reset.detailedDescription,
            "This step has not been executed yet, please try in few seconds. Do not close the app.");
}

TEST_F(DailySyncScheduler, WithoutAConnectedCaseAStartDoesNothing) {
  connect(std::nullopt);
  const auto runs = DailySyncOperations::runsFinished();
  runOnMain([] { DailySyncOperations::startStandardDataDailySync(); });
  // The empty synchronous block lets work already queued there finish, and draining main then runs
  // what that work handed over. Without these waits the checks below could pass just because
  // nothing had run yet.
  DailySyncOperations::queue().sync([] {});
  drainMain();
  EXPECT_EQ(rowCount("MODailySync"), 0);
  EXPECT_FALSE(DailySyncOperations::dailySyncTimer());
  EXPECT_EQ(DailySyncOperations::runsFinished(), runs);
  EXPECT_EQ(DailySyncOperations::hasDailyRecordSynced().status, HealthCheckupStatus::unknown);
}

TEST_F(DailySyncScheduler, WithoutACurrentCaseRowAStartCreatesNothing) {
  // Clears the case row alone and leaves the connected serial as it was, unlike the test above,
  // which takes the connection away.
  tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
  runOnMain([] { DailySyncOperations::startStandardDataDailySync(); });
  DailySyncOperations::queue().sync([] {});
  drainMain();
  EXPECT_EQ(rowCount("MODailySync"), 0);
  EXPECT_FALSE(DailySyncOperations::dailySyncTimer());
}

// The row is looked up by the serial as a bound value: quotes in it select nothing else.
TEST_F(DailySyncScheduler, EachCaseFindsOnlyItsOwnRowWhateverItsSerialHolds) {
  runDailySync();
  // Pasted into the query text, this serial would match every row; the second case would then find
  // the first one's row and the count below would stay at 1.
  const std::string odd = "VX' OR '1'='1";
  auto other = tessaryn::MOVevezIrod::saveVevezIrod({odd, "2.5.4", "VX-1", true, false});
  ASSERT_TRUE(other);
  tessaryn::TessarynSettingsAccess::setVevezIrodMO(other);
  // The current row and the connected serial are separate settings, so both are switched to the
  // new case before the run.
  connect(odd);
  runDailySync();
  EXPECT_EQ(rowCount("MODailySync"), 2);
  const auto row = DailySyncOperations::dailySyncDetails();
  ASSERT_TRUE(row && row->vevezIrod());
  EXPECT_EQ(row->vevezIrod()->serialNumber(), odd);
}

}  // namespace
