// The operation-time list over a real store: every case's motion periods, read off the main
// thread, shown with their local start and stop times.
#include "tessaryn/screens/operation_time_screen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "database/sample_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/database/motion_details_records.h"

namespace ui = tessaryn::platform::ui;
using tessaryn::TSDebugOperationTimeViewController;

namespace {

class OperationTimeScreenTest : public database_test::SampleFixture {
 protected:
  // Inserts and saves inside one performAndWait block, so the period is in the store when the call
  // returns and the screen's own read can find it. The row is tied to w.vevezIrod, the case as the
  // writing context holds it, not to caseRow.
  void addPeriod(const std::shared_ptr<tessaryn::MOVevezIrod>& caseRow,
                 tessaryn::platform::Date start, tessaryn::platform::Date stop) {
    auto w = writing(caseRow);
    w.context->performAndWait([&] {
      ASSERT_TRUE(tessaryn::MOMotionDetails::insert(start, stop, w.vevezIrod, *w.context));
      // The save returns an error object, so false means success. A failed ASSERT here leaves the
      // lambda, not the test, which runs on and fails again on the missing row.
      ASSERT_FALSE(tessaryn::TSDatabaseManager::saveManagedObjectContext(*w.context));
    });
  }

  // Opens the screen and waits for its load to reach the main thread.
  std::shared_ptr<TSDebugOperationTimeViewController> open(std::size_t rows) {
    auto screen = runOnMain([] {
      auto s = std::make_shared<TSDebugOperationTimeViewController>();
      s->loadViewIfNeeded();
      return s;
    });
    // The load finishes at an unknown moment, so the row count is polled, each time on the main
    // thread. With rows at 0 the condition holds before anything is read, so a test of an empty
    // store must also wait for another sign.
    EXPECT_TRUE(waitUntil(
        [&] { return runOnMain([&] { return screen->tableView()->numberOfRows(0) == rows; }); }));
    return screen;
  }

  std::vector<std::pair<std::string, std::string>> texts(
      TSDebugOperationTimeViewController& screen) {
    return runOnMain([&] {
      std::vector<std::pair<std::string, std::string>> shown;
      for (std::size_t row = 0; row < screen.tableView()->numberOfRows(0); ++row) {
        auto cell = std::dynamic_pointer_cast<tessaryn::OperationTimeCell>(
            screen.tableView()->cellForRow({0, row}));
        // A cell of another type ends the loop, and the short list then fails the caller's
        // comparison instead of a null pointer being used.
        if (!cell) return shown;
        shown.emplace_back(cell->operationTimeStartedLabel->text(),
                           cell->operationTimeStoppedLabel->text());
      }
      return shown;
    });
  }
};

TEST_F(OperationTimeScreenTest, AnEmptyStoreGivesAnEmptyTableAndNoLine) {
  auto screen = open(0);
  // Not a blank page: once read, the empty list says there is nothing in it.
  EXPECT_TRUE(waitUntil([&] {
    return runOnMain([&] { return screen->emptyLabel() && !screen->emptyLabel()->isHidden(); });
  }));
  drainMain();
  runOnMain([&] {
    EXPECT_EQ(screen->tableView()->numberOfRows(0), 0u);
    ASSERT_TRUE(screen->emptyLabel());
    EXPECT_EQ(screen->emptyLabel()->text(), "No operation time records");
  });
  EXPECT_EQ(logged("Error: "), 0u);
}

TEST_F(OperationTimeScreenTest, ListsEveryCasesPeriodsWithLocalTimes) {
  test_support::ScopedTimeZone zone("UTC");
  auto connected = addCase("VX-CONNECTED");
  // The false sets this case apart from the one above; its period must be listed all the same.
  auto gone = addCase("VX-GONE", false);
  addPeriod(connected, utc(2019, 3, 2, 13, 5, 9), utc(2019, 3, 2, 14, 0, 0));
  addPeriod(gone, utc(2020, 12, 31, 23, 59, 59), utc(2021, 1, 1, 0, 10, 0));
  addPeriod(connected, utc(2021, 7, 4, 6, 7, 8), utc(2021, 7, 4, 18, 0, 1));

  auto screen = open(3);
  runOnMain([&] { EXPECT_TRUE(screen->emptyLabel()->isHidden()); });
  auto shown = texts(*screen);
  // Sorted so that the test does not depend on the table's row order. The sort is by text, with
  // the day first, so 04-07-2021 comes before 31-12-2020.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                       {"Start time: 02-03-2019 13:05:09", "Stop time: 02-03-2019 14:00:00"},
                       {"Start time: 04-07-2021 06:07:08", "Stop time: 04-07-2021 18:00:01"},
                       {"Start time: 31-12-2020 23:59:59", "Stop time: 01-01-2021 00:10:00"}}));
}

TEST_F(OperationTimeScreenTest, TimesFollowTheDevicesZone) {
  const auto instant = utc(2019, 3, 2, 13, 5, 9);
  {
    test_support::ScopedTimeZone zone("UTC");
    EXPECT_EQ(tessaryn::localDate(instant), "02-03-2019 13:05:09");
  }
  {
    // In a POSIX zone string the sign is reversed, so CET-1 is one hour ahead of UTC. Summer time
    // starts on the last Sunday of March, so 2 March still has the winter offset and 13:05:09
    // becomes 14:05:09.
    test_support::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(tessaryn::localDate(instant), "02-03-2019 14:05:09");
  }
}

TEST_F(OperationTimeScreenTest, AFailedReadIsLoggedAndLeavesTheTable) {
  // A store that cannot open: its folder would lie below a plain file.
  const auto blocker = home_.path() / "blocker";
  std::ofstream(blocker) << "x";
  // No directory can be created under a regular file, so opening the store fails whatever rights
  // the user running the test has.
  installStore(blocker / "Database" / "Tessaryn_1.2.sqlite");
  auto screen = runOnMain([] {
    auto s = std::make_shared<TSDebugOperationTimeViewController>();
    s->loadViewIfNeeded();
    return s;
  });
  EXPECT_TRUE(waitUntil([&] { return logged(": Error: platform.store") > 0; }));
  const auto lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.starts_with("CD| ") && line.find(": Error: ") != std::string::npos;
  })) << "in the CoreData category";
  // The log line may appear before the main thread has handled the failure. Draining first lets a
  // late table update land before the rows are counted.
  drainMain();
  runOnMain([&] { EXPECT_EQ(screen->tableView()->numberOfRows(0), 0u); });
}

}  // namespace
