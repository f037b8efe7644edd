// Case rows across connections: one row per serial number, the registered flag that
// survives reconnection, at most one active case, the current case row of the settings hub,
// rows of other contexts linked to it, and a stored row that stays the case's on a full disk.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "database_fixture.h"
#include "support/full_filesystem.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using database_test::DatabaseFixture;
using tessaryn::platform::store::Value;
using tessaryn::MOSensor;
using tessaryn::MOVevezIrod;
using tessaryn::TessarynSettings;
using tessaryn::TessarynSettingsAccess;
using tessaryn::TSDatabaseManager;
using tessaryn::VevezIrodOperations;

class CaseRecordsTest : public DatabaseFixture {
 protected:
  // What the connection lifecycle does when a case's details arrive.
  std::shared_ptr<MOVevezIrod> connectCase(const std::string& serialNumber,
                                           const std::string& firmware = "2.5.4") {
    auto row = MOVevezIrod::saveVevezIrod({serialNumber, firmware, "VX-1", true, false});
    if (row) TessarynSettingsAccess::setVevezIrodMO(row);
    connect(serialNumber);
    return row;
  }
  // And when it disconnects.
  void disconnectCase() {
    VevezIrodOperations::setAllDevicesInactive();
    TessarynSettingsAccess::setVevezIrodMO(nullptr);
    connect(std::nullopt);
  }

  std::vector<std::shared_ptr<tessaryn::platform::store::ManagedObject>> storedCases() {
    auto request = tessaryn::fetchRequest<MOVevezIrod>();
    request.sortDescriptors = {{"serialNumber", true}};
    return TSDatabaseManager::shared().memorySaveContext()->fetch(request).value();
  }
};

TEST_F(CaseRecordsTest, AStoredCaseKeepsItsRowWhenTheUpdateCannotBeSaved) {
  auto row = connectCase("CASE-A", "2.5.3");
  ASSERT_TRUE(row);
  disconnectCase();
  MOVevezIrod::SavedRow stored;
  MOVevezIrod::SavedRow fresh;
  {
    test_support::FullFilesystem full;
    if (!full.active()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
    stored = MOVevezIrod::saveVevezIrodRow({"CASE-A", "2.5.4", "VX-1", true, false});
    fresh = MOVevezIrod::saveVevezIrodRow({"CASE-B", "2.5.4", "VX-1", true, false});
  }
  // The known case's row, with its stored values until the update is written; a new case has
  // no row to link anything to.
  EXPECT_EQ(stored.row, row);
  EXPECT_FALSE(stored.written);
  EXPECT_EQ(row->firmwareVersion(), "2.5.3");
  EXPECT_FALSE(fresh.row);
  EXPECT_EQ(storedCases().size(), 1u);

  const auto again = MOVevezIrod::saveVevezIrodRow({"CASE-A", "2.5.4", "VX-1", true, false});
  EXPECT_TRUE(again.written);
  EXPECT_EQ(again.row, row);
  EXPECT_EQ(row->firmwareVersion(), "2.5.4");
}

TEST_F(CaseRecordsTest, AnEnrolmentTheStoreRefusesHoldsUntilTheStoreTakesIt) {
  ASSERT_TRUE(connectCase("CASE-A"));
  const auto storedFlag = [this] {
    const auto rows = storedCases();
    return !rows.empty() && dynamic_cast<const MOVevezIrod&>(*rows[0]).isRegistered();
  };
  {
    test_support::FullFilesystem full;
    if (!full.active()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
    VevezIrodOperations::setVevezIrodRegistered(true);
    // A retry while the disk is still full changes nothing, and says nothing more.
    advance(5);
    drainMain();
    EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
    EXPECT_FALSE(storedFlag());
  }
  // The case is enrolled for this launch before the store holds it, and stored at a later try.
  // The retries run on a queue of their own: the one under way as the disk freed may still have
  // met it full and armed the next from then, so the clock goes on until one lands.
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
  for (int second = 0; second < 30 && !storedFlag(); ++second) {
    advance(1);
    waitUntil(storedFlag, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(waitUntil(storedFlag));
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
  EXPECT_EQ(logged("could not be stored; it holds in memory"), 1u);
  EXPECT_TRUE(waitUntil([this] { return logged("kept in memory is stored now") == 1; }));

  // A later change the store takes at once wins over nothing held.
  VevezIrodOperations::setVevezIrodRegistered(false);
  EXPECT_FALSE(VevezIrodOperations::isVevezIrodRegistered());
  EXPECT_FALSE(storedFlag());
}

TEST_F(CaseRecordsTest, SameCaseTwiceKeepsOneRowAndItsRegisteredFlag) {
  const auto first = tessaryn::platform::now();
  auto row = connectCase("CASE-A", "2.5.3");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->createdAt(), first);
  VevezIrodOperations::setVevezIrodRegistered(true);
  EXPECT_TRUE(VevezIrodOperations::isVevezIrodRegistered());
  disconnectCase();

  advance(60);
  auto again = connectCase("CASE-A", "2.5.4");
  ASSERT_TRUE(again);
  EXPECT_EQ(again, row);
  const auto stored = storedCases();
  ASSERT_EQ(stored.size(), 1u);
  const auto& copy = dynamic_cast<const MOVevezIrod&>(*stored[0]);
  EXPECT_TRUE(copy.isRegistered());
  EXPECT_TRUE(copy.isActive());
  EXPECT_FALSE(copy.isSynced());
  EXPECT_EQ(copy.firmwareVersion(), "2.5.4");
  EXPECT_EQ(copy.modelNumber(), "VX-1");
  EXPECT_EQ(copy.createdAt(), first + 60);  // the time of the last connection
  EXPECT_EQ(copy.updatedAt(), first + 60);
}

TEST_F(CaseRecordsTest, OnlyTheConnectedCaseIsActive) {
  connectCase("CASE-A");
  disconnectCase();
  connectCase("CASE-B");
  const auto active = VevezIrodOperations::getAllActiveVevezIrods();
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0]->serialNumber(), "CASE-B");

  disconnectCase();
  EXPECT_TRUE(VevezIrodOperations::getAllActiveVevezIrods()->empty());
  EXPECT_FALSE(TessarynSettingsAccess::vevezIrodMO());
  EXPECT_EQ(storedCases().size(), 2u);  // the rows stay

  // Nothing active: nothing changes and nothing is written.
  VevezIrodOperations::setAllDevicesInactive();
  EXPECT_FALSE(TSDatabaseManager::shared().databaseSaveContext()->hasChanges());
}

TEST_F(CaseRecordsTest, FlagOperationsWithoutACurrentRowDoNothing) {
  connectCase("CASE-A");
  TessarynSettingsAccess::setVevezIrodMO(nullptr);
  EXPECT_FALSE(VevezIrodOperations::isVevezIrodRegistered());
  VevezIrodOperations::setVevezIrodRegistered(true);
  EXPECT_FALSE(TSDatabaseManager::shared().databaseSaveContext()->hasChanges());
  EXPECT_FALSE(dynamic_cast<const MOVevezIrod&>(*storedCases()[0]).isRegistered());
}

TEST_F(CaseRecordsTest, EmptySerialNumberStillKeysARow) {
  auto row = MOVevezIrod::saveVevezIrod({"", {}, {}, true, false});
  ASSERT_TRUE(row);
  EXPECT_EQ(MOVevezIrod::saveVevezIrod({"", {}, {}, true, false}), row);
  ASSERT_EQ(storedCases().size(), 1u);
  EXPECT_EQ(storedCases()[0]->value("serialNumber"), Value(""));
}

TEST_F(CaseRecordsTest, RowsWrittenInTheBackgroundLinkToTheCurrentCase) {
  connectCase("CASE-A");
  std::promise<bool> linked;
  TSDatabaseManager::performBlock([&](const auto& context) {
    auto current = TessarynSettingsAccess::vevezIrodMO();
    auto caseRow = current ? tessaryn::getObject<MOVevezIrod>(*current, *context) : nullptr;
    if (!caseRow) {
      linked.set_value(false);
      return;
    }
    auto sensor = MOSensor::insert(0x47, 1, 2, caseRow, *context);
    linked.set_value(sensor && !TSDatabaseManager::saveManagedObjectContext(*context));
  });
  auto done = linked.get_future();
  ASSERT_EQ(done.wait_for(test_support::kSafetyTimeout), std::future_status::ready);
  ASSERT_TRUE(done.get());

  auto request = tessaryn::fetchRequest<MOSensor>();
  request.predicate = tessaryn::caseFilter("CASE-A");
  auto reader = TSDatabaseManager::shared().memorySaveContext();
  auto sensors = reader->fetch(request);
  ASSERT_TRUE(sensors.ok());
  ASSERT_EQ(sensors.value().size(), 1u);
  const auto& sensor = dynamic_cast<const MOSensor&>(*sensors.value()[0]);
  EXPECT_EQ(sensor.id(), 0x47);
  EXPECT_EQ(sensor.status(), 1);
  EXPECT_EQ(sensor.state(), 2);
  ASSERT_TRUE(sensor.vevezIrod());
  EXPECT_EQ(sensor.vevezIrod()->serialNumber(), "CASE-A");
  EXPECT_EQ(sensor.value("createdAt"), Value(tessaryn::platform::now()));
}

TEST_F(CaseRecordsTest, ConcurrentReportsOfOneCaseMakeOneRow) {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<MOVevezIrod>> rows(8);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    threads.emplace_back([&rows, i] {
      rows[i] = MOVevezIrod::saveVevezIrod({"CASE-A", "2.5.4", "VX-1", true, false});
      VevezIrodOperations::getAllActiveVevezIrods();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& row : rows) EXPECT_EQ(row, rows[0]);
  EXPECT_EQ(storedCases().size(), 1u);
}

TEST_F(CaseRecordsTest, SettingsHubIsOneObjectAndHoldsOnlyWhatIsSet) {
  EXPECT_EQ(&TessarynSettings::shared(), &TessarynSettings::shared());
  EXPECT_FALSE(TessarynSettingsAccess::vevezIrodMO());
  auto row = connectCase("CASE-A");
  EXPECT_EQ(TessarynSettingsAccess::vevezIrodMO(), row);
  disconnectCase();
  EXPECT_FALSE(TessarynSettingsAccess::vevezIrodMO());
}

}  // namespace
