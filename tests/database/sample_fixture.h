// Helpers for tests of sample rows: case rows, rows stamped at chosen times, a wait for the
// database queue (with or without the live-sample writer's open window), and row counts read
// from the store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "database/database_fixture.h"
#include "tessaryn/platform/calendar.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace database_test {

class SampleFixture : public DatabaseFixture {
 protected:
  using Context = tessaryn::platform::store::ManagedObjectContext;
  using ContextPtr = std::shared_ptr<Context>;

  // Saves the case's row; with `current`, it becomes the current case row and the connected
  // case.
  std::shared_ptr<tessaryn::MOVevezIrod> addCase(const std::string& serialNumber,
                                                 bool current = true) {
    auto row = tessaryn::MOVevezIrod::saveVevezIrod({serialNumber, "2.5.4", "VX-1", true, false});
    EXPECT_TRUE(row);
    if (current) {
      tessaryn::TessarynSettingsAccess::setVevezIrodMO(row);
      connect(serialNumber);
    }
    return row;
  }

  // A background context and the case row's copy in it.
  struct Writing {
    ContextPtr context;
    std::shared_ptr<tessaryn::MOVevezIrod> vevezIrod;
  };
  Writing writing(const std::shared_ptr<tessaryn::MOVevezIrod>& caseRow) {
    auto context = tessaryn::TSDatabaseManager::shared().memorySaveContext();
    auto copy = tessaryn::getObject<tessaryn::MOVevezIrod>(*caseRow, *context);
    EXPECT_TRUE(copy);
    return {context, copy};
  }

  // Stores the live-sample writer's open window and waits until every block queued on the
  // database queue so far has run.
  void flushDatabaseQueue() {
    tessaryn::PrimaryCoreDataSynchroniser::shared().flush();
    drainDatabaseQueue();
  }
  // Waits for the database queue alone: the writer's open window stays open.
  void drainDatabaseQueue() {
    std::promise<void> done;
    tessaryn::TSDatabaseManager::performBlock([&](const auto&) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(test_support::kSafetyTimeout), std::future_status::ready);
  }

  std::int64_t count(const std::string& entity) {
    auto counted = tessaryn::TSDatabaseManager::shared().memorySaveContext()->count(
        tessaryn::platform::store::FetchRequest(entity));
    EXPECT_TRUE(counted);
    return counted ? counted.value() : -1;
  }

  static tessaryn::platform::Date utc(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0, double fraction = 0) {
    return *tessaryn::platform::dateFromComponents({year, month, day, hour, minute, second},
                                         tessaryn::platform::TimeZone::utc()) +
           fraction;
  }
};

}  // namespace database_test
