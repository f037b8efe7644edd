// Issue records stored as rows of the current case: each kind's attributes as the upload of
// stored rows reads them (figures, unit texts, state, unsynced, creation time), and the cases
// where nothing is stored.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "database/sample_fixture.h"
#include "tessaryn/database/issue_entities.h"
#include "tessaryn/issues/ir_core_data_container.h"
#include "tessaryn/platform/store/fetch_request.h"

namespace {

using namespace tessaryn;

// Reports go through the shared container, which writes on the database queue, and the tests read
// the rows back through a context of their own. A test therefore has to call flushDatabaseQueue()
// between reporting and reading. Most tests also need addCase() first, because a row is stored
// only for a current case.
class IssueRows : public database_test::SampleFixture {
 protected:
  // The only row of `entity`, read in a context that lives as long as the test.
  template <class Row>
  std::shared_ptr<Row> onlyRow() {
    // Made on the first read and then reused, so it comes into being after the writes the test has
    // flushed.
    if (!reading_) reading_ = TSDatabaseManager::shared().memorySaveContext();
    auto rows = reading_->fetch(fetchRequest<Row>());
    EXPECT_TRUE(rows);
    // A failed fetch and a wrong number of rows both end here, the former reported as 0 rows. The
    // null result is why callers assert the row before they use it.
    if (!rows || rows.value().size() != 1) {
      ADD_FAILURE() << Row::entityName << " rows: " << (rows ? rows.value().size() : 0);
      return nullptr;
    }
    return std::dynamic_pointer_cast<Row>(rows.value().front());
  }

  std::shared_ptr<platform::store::ManagedObjectContext> reading_;
};

TEST_F(IssueRows, EachKindKeepsWhatTheUploadOfStoredRowsReads) {
  const auto caseRow = addCase("VX-ROWS");
  // Taken before the first report, as the lower bound for each row's creation time.
  const auto before = platform::now();
  auto& container = IRCoreDataContainer::shared();
  // The records are filled by position, so the order of fields matters: temperature takes value,
  // minimum, maximum, but altitude takes maximum, minimum, reading.
  container.reportTemperatureIssue({50, -10.5f, 45.25f, "Celsius", "°C", IssueReportState::above});
  container.reportHumidityIssue({3, 95.5f, 5, IssueReportState::below});
  container.reportBarometricPressureIssue({100, 763.5f, 551.5f, "per square inch", "psi",
                                           IssueReportState::below});
  container.reportHeatIndexIssue({45, 70, 41, 1.2f, 30, IssueReportState::above});
  container.reportAltitudeIssue({3280.84f, 0, 6394.5f, "meter", "", IssueReportState::above});
  container.reportDistanceTravelledIssue({12.3f, 0.1f, 300, "kilometer", "km", IssueReportState::above});
  container.reportOperationTimeIssue({600, 510, 8, IssueReportState::above});
  // Waits for the writes; without it the fetches below could run before the rows exist.
  flushDatabaseQueue();

  // The state is stored as its raw text in the row's type. A new row is unsynced, has equal
  // creation and update times, and is linked to the current case.
  const auto common = [&](const MOIssueRow& row, const char* type) {
    EXPECT_EQ(row.type(), type);
    EXPECT_FALSE(row.isSynced());
    ASSERT_TRUE(row.createdAt());
    EXPECT_GE(*row.createdAt(), before);
    EXPECT_EQ(row.value("updatedAt").dateValue(), row.createdAt());
    ASSERT_TRUE(row.vevezIrod());
    EXPECT_EQ(row.vevezIrod()->serialNumber(), "VX-ROWS");
  };
  // A missing attribute becomes NaN, which equals no number, so it fails the comparison and cannot
  // pass for a stored zero.
  const auto figure = [](const MOIssueRow& row, const char* key) {
    return row.figure(key).value_or(std::nan(""));
  };

  auto temperature = onlyRow<MOTemperatureIssue>();
  ASSERT_TRUE(temperature);
  common(*temperature, "Exceedance");
  EXPECT_FLOAT_EQ(figure(*temperature, "temperature"), 50);
  EXPECT_FLOAT_EQ(figure(*temperature, "minTemperature"), -10.5);
  EXPECT_FLOAT_EQ(figure(*temperature, "maxTemperature"), 45.25);
  EXPECT_EQ(temperature->unit(), "Celsius");
  EXPECT_EQ(temperature->unitAbbreviation(), "°C");

  auto humidity = onlyRow<MOHumidityIssue>();
  ASSERT_TRUE(humidity);
  common(*humidity, "Precedence");
  EXPECT_FLOAT_EQ(figure(*humidity, "humidity"), 3);
  EXPECT_FLOAT_EQ(figure(*humidity, "minHumidity"), 5);
  EXPECT_FLOAT_EQ(figure(*humidity, "maxHumidity"), 95.5);
  // A kind without units leaves the attribute unset. That differs from the altitude row below,
  // whose empty abbreviation is stored as empty text.
  EXPECT_EQ(humidity->unit(), std::nullopt);
  EXPECT_EQ(humidity->unitAbbreviation(), std::nullopt);

  auto pressure = onlyRow<MOBarometricPressureIssue>();
  ASSERT_TRUE(pressure);
  common(*pressure, "Precedence");
  EXPECT_FLOAT_EQ(figure(*pressure, "pressure"), 100);
  EXPECT_FLOAT_EQ(figure(*pressure, "minPressure"), 551.5f);
  EXPECT_FLOAT_EQ(figure(*pressure, "maxPressure"), 763.5f);
  EXPECT_EQ(pressure->unit(), "per square inch");

  auto heatIndex = onlyRow<MOHeatIndexIssue>();
  ASSERT_TRUE(heatIndex);
  common(*heatIndex, "Exceedance");
  EXPECT_FLOAT_EQ(figure(*heatIndex, "heatIndex"), 45);
  EXPECT_FLOAT_EQ(figure(*heatIndex, "humidity"), 70);
  EXPECT_FLOAT_EQ(figure(*heatIndex, "temperature"), 30);
  EXPECT_FLOAT_EQ(figure(*heatIndex, "minHeatIndex"), 1.2f);
  EXPECT_FLOAT_EQ(figure(*heatIndex, "maxHeatIndex"), 41);
  EXPECT_EQ(heatIndex->unit(), std::nullopt);

  // The reading sits in `temperature`: the entity has no attribute named after it.
  auto altitude = onlyRow<MOAltitudeIssue>();
  ASSERT_TRUE(altitude);
  common(*altitude, "Exceedance");
  EXPECT_FLOAT_EQ(figure(*altitude, "temperature"), 6394.5f);
  EXPECT_FLOAT_EQ(figure(*altitude, "maxAltitude"), 3280.84f);
  EXPECT_EQ(altitude->unit(), "meter");
  EXPECT_EQ(altitude->unitAbbreviation(), "");

  // Widened from single precision, not rounded to the decimal.
  auto distance = onlyRow<MODistanceTravelledIssue>();
  ASSERT_TRUE(distance);
  common(*distance, "Exceedance");
  EXPECT_EQ(figure(*distance, "maxDistanceTravelled"), 12.300000190734863);
  EXPECT_EQ(figure(*distance, "minDistanceTravelled"), 0.10000000149011612);
  EXPECT_EQ(figure(*distance, "totalDistance"), 300.0);
  EXPECT_EQ(distance->unit(), "kilometer");

  auto operationTime = onlyRow<MOOperationTimeIssue>();
  ASSERT_TRUE(operationTime);
  common(*operationTime, "Exceedance");
  // Operation times are stored as text, with a decimal part even for whole minutes: 600 becomes
  // "600.0".
  EXPECT_EQ(operationTime->text("operationTime"), "600.0");
  EXPECT_EQ(operationTime->text("maxOperationTime"), "510.0");
  EXPECT_EQ(operationTime->text("minOperationTime"), "8.0");
  EXPECT_EQ(operationTime->unit(), std::nullopt);
}

// The container does not filter by state: a normal record handed to it is stored like the others,
// and only its text is empty.
TEST_F(IssueRows, NormalStateIsStoredAsEmptyText) {
  addCase("VX-NORMAL");
  IRCoreDataContainer::shared().reportHumidityIssue({50, 60, 40, IssueReportState::normal});
  flushDatabaseQueue();
  auto row = onlyRow<MOHumidityIssue>();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->type(), "");
}

// Two reasons for storing nothing, tested in turn. The first reports find no case; the shock event
// comes after a case has been added, so the missing case cannot be what stops it.
TEST_F(IssueRows, NothingIsStoredWithoutACurrentCaseOrForAShockEvent) {
  auto& container = IRCoreDataContainer::shared();
  container.reportTemperatureIssue({50, 0, 40, "Celsius", "", IssueReportState::above});
  container.reportOperationTimeIssue({600, 510, 90, IssueReportState::above});
  flushDatabaseQueue();
  EXPECT_EQ(count("MOTemperatureIssue"), 0);
  EXPECT_EQ(count("MOOperationTimeIssue"), 0);

  addCase("VX-SHOCK");
  container.reportShockEventIssue(nullptr);
  flushDatabaseQueue();
  // Counting the temperature and operation time rows again also shows that the earlier reports
  // were not kept back and written once a case appeared.
  for (const char* entity : {"MOTemperatureIssue", "MOHumidityIssue", "MOBarometricPressureIssue",
                             "MOHeatIndexIssue", "MOAltitudeIssue", "MODistanceTravelledIssue",
                             "MOOperationTimeIssue", "MOIMUIssue"}) {
    EXPECT_EQ(count(entity), 0) << entity;
  }
}

// The case row is taken into the writing context by identity; a case row deleted before the
// block runs leaves nothing behind and nothing half-linked.
TEST_F(IssueRows, CaseRowGoneBeforeTheBlockRunsStoresNothing) {
  const auto caseRow = addCase("VX-GONE");
  auto context = TSDatabaseManager::shared().memorySaveContext();
  // The row belongs to another context, so it is looked up in this one before it can be deleted
  // here.
  auto copy = getObject<MOVevezIrod>(*caseRow, *context);
  ASSERT_TRUE(copy);
  context->deleteObject(copy);
  // The result of save() is an error, so false means that the deletion went through. It has to be
  // saved before the report for the case to be gone.
  ASSERT_FALSE(context->save());
  IRCoreDataContainer::shared().reportHumidityIssue({3, 95, 5, IssueReportState::below});
  flushDatabaseQueue();
  EXPECT_EQ(count("MOHumidityIssue"), 0);
}

// The row is inserted directly through its entity, since the container stores nothing for a shock
// event. The payload only needs the length of a response to be accepted, and its zeros serve as
// readings.
TEST_F(IssueRows, InertialIssueRowHasThreeChildrenAndOnlyTheAccelerationIsLinked) {
  const auto caseRow = addCase("VX-IMU");
  auto [context, vevezIrod] = writing(caseRow);
  Bytes payload(IMU::kResponseSize, 0);
  const auto imu = IMU::fromResponse(payload);
  ASSERT_TRUE(imu);
  auto row = MOIMUIssue::insert(*imu, vevezIrod, *context);
  ASSERT_TRUE(row);
  ASSERT_FALSE(context->save());
  // An inertial row has no limits to compare with, so its type is the empty text.
  EXPECT_EQ(row->type(), "");
  ASSERT_TRUE(row->object("acceleration"));
  ASSERT_TRUE(row->object("angularVelocity"));
  ASSERT_TRUE(row->object("direction"));
  EXPECT_TRUE(row->object("acceleration")->object("vevezIrod"));
  EXPECT_EQ(count("MOAngularVelocity"), 1);
  EXPECT_EQ(count("MODirection"), 1);
}

}  // namespace
