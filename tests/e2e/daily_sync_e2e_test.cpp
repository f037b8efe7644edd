// The daily sync against tessaryn-org-sim: a catch-up of several days in the described order
// (kinds, then days oldest first) with one request in flight; days without rows skipped for
// the environment kinds and sent as zeros for the others; a failed upload keeping its day due
// while the other kinds go on; the issue checks of uploaded days; a day query that fails and a
// daily-sync row that cannot be read; one run at a time; end-of-day runs while no case is
// connected losing nothing.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dailysync/daily_sync_fixture.h"
#include "tessaryn/webservice/http_client.h"
#include "tools/case_sim/case_history.h"
#include "tools/org_sim/org_simulator.h"

namespace {

using daily_sync_test::DailySyncFixture;
using tessaryn::DailySyncOperations;
using tessaryn::HealthCheckupStatus;

constexpr const char* kEnvironment = "rest/workingEnvironment/add/daily";
constexpr const char* kHeatIndex = "rest/heatIndex/add/daily";
constexpr const char* kPressure = "rest/barometricPressureNAltitude/add/daily";
constexpr const char* kDistance = "rest/distanceTravelled/add/";
constexpr const char* kBarcode = "rest/barcodeScan/add";
constexpr const char* kOperationTime = "rest/operationTime/add/";

using Sent = std::vector<std::pair<std::string, std::int64_t>>;  // path, day's end

org_sim::Fault held() {
  org_sim::Fault fault;
  fault.hold = true;
  return fault;
}
org_sim::Fault refused(int status) {
  org_sim::Fault fault;
  fault.status = status;
  return fault;
}

class DailySyncE2E : public DailySyncFixture {
 protected:
  void SetUp() override {
    DailySyncFixture::SetUp();
    simulator_ = std::make_unique<org_sim::OrgSimulator>();
    simulator_->start();
    simulator_->ca().write(home() / "ca", false);
    tessaryn::WebServiceSettings::setServerUrl(simulator_->baseUrl());
    tessaryn::WebServiceSettings::setCaFile((home() / "ca" / "ca.pem").string());
    simulator_->enrol(kSerial, "client-1", "secret-1", "key-1");
    const auto [access, refresh] = simulator_->issueTokens(kSerial);
    store().setRow(tessaryn::AuthTokenRow{"client-1", "secret-1", "key-1", access, refresh});
  }

  void TearDown() override {
    simulator_->releaseHeld();
    DailySyncFixture::TearDown();
    tessaryn::HttpClient::shared().cancelAllAndWait();
    simulator_->stop();
  }

  org_sim::OrgSimulator& sim() { return *simulator_; }

  Sent sent() {
    Sent out;
    for (const auto& upload : sim().dailyUploads()) out.emplace_back(upload.path, upload.time);
    return out;
  }
  std::vector<org_sim::DailyUpload> uploadsFor(const std::string& path) {
    std::vector<org_sim::DailyUpload> out;
    for (const auto& upload : sim().dailyUploads()) {
      if (upload.path == path) out.push_back(upload);
    }
    return out;
  }
  // Every request to a daily endpoint, whatever its answer.
  std::size_t dailyRequests() {
    std::size_t count = 0;
    for (const auto& request : sim().requests()) count += org_sim::isDailyPath(request.path) ? 1 : 0;
    return count;
  }

  // Runs one statement on the store's file beside the framework, as a damaged file would.
  void onStoreFile(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storeFile_.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int code = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(code, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  // The days before "today" (2023-03-08) that the catch-up covers.
  static constexpr int kDays[] = {5, 6, 7};
  const tessaryn::platform::Date firstDay = utc(2023, 3, 5, 9, 15);

  std::unique_ptr<org_sim::OrgSimulator> simulator_;
};

TEST_F(DailySyncE2E, CatchesUpKindByKindOldestDayFirst) {
  saveRow(firstDay);
  environmentAt(utc(2023, 3, 5, 8), 20.0f, 40.0f, 0.9f);
  environmentAt(utc(2023, 3, 5, 23, 59, 59) + 0.5, 24.0f, 50.0f, 1.0f);  // its last second
  environmentAt(utc(2023, 3, 6, 0), 18.0f, 30.0f, 0.95f);                 // midnight: the 6th
  environmentAt(utc(2023, 3, 7, 12), 22.0f, 35.0f, 0.92f);
  distanceAt(utc(2023, 3, 5, 10), 4.0);
  distanceAt(utc(2023, 3, 5, 11), 6.0);
  distanceAt(utc(2023, 3, 7, 10), 2.5);
  scanAt(utc(2023, 3, 6, 9), "A-1");
  scanAt(utc(2023, 3, 6, 9, 1), "A-2");
  motionAt(utc(2023, 3, 7, 7), 5400);

  runDailySync();

  Sent expected;
  for (const char* kind : {kEnvironment, kHeatIndex, kPressure, kDistance, kBarcode, kOperationTime}) {
    for (const int day : kDays) expected.emplace_back(kind, dayEnd(2023, 3, day));
  }
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(dailyRequests(), expected.size()) << "no day is sent twice, none refused";
  for (const auto& upload : sim().dailyUploads()) EXPECT_EQ(upload.serial, kSerial);

  // What each day held.
  const auto environment = uploadsFor(kEnvironment);
  EXPECT_EQ(environment[0].record["temp_c_max"], 24.0);  // the 5th's last second counted
  EXPECT_EQ(environment[0].record["temp_c_min"], 20.0);
  EXPECT_EQ(environment[1].record["temp_c"], 18.0);      // midnight counted on the 6th only
  const auto distance = uploadsFor(kDistance);
  EXPECT_EQ(distance[0].record["distance_travelled_kms"], 10.0);
  EXPECT_EQ(distance[1].record["distance_travelled_kms"], 0.0);
  EXPECT_EQ(distance[2].record["distance_travelled_kms"], 2.5);
  const auto scans = uploadsFor(kBarcode);
  EXPECT_EQ(scans[0].record["barcode_scan_count"], 0);
  EXPECT_EQ(scans[1].record["barcode_scan_count"], 2);
  const auto operation = uploadsFor(kOperationTime);
  EXPECT_EQ(operation[2].record["operation_time"], 90.0);

  // Each uploaded day's totals reached issue detection, in order, after its upload.
  std::vector<std::pair<std::string, float>> checks;
  for (const auto& check : neighbours_->checks()) checks.emplace_back(check.kind, check.value);
  EXPECT_EQ(checks, (std::vector<std::pair<std::string, float>>{{"distance", 10.0f},
                                                                 {"distance", 0.0f},
                                                                 {"distance", 2.5f},
                                                                 {"operationTime", 0.0f},
                                                                 {"operationTime", 0.0f},
                                                                 {"operationTime", 90.0f}}));
  for (const char* kind : {"workingEnvironment", "heatIndex", "barometricPressure",
                           "distanceTravelled", "barcode", "operationTime"}) {
    EXPECT_EQ(storedDate(kind), utc(2023, 3, 8)) << kind;
  }
  EXPECT_EQ(DailySyncOperations::hasDailyRecordSynced().status, HealthCheckupStatus::success);

  // Caught up: the next run sends nothing.
  runDailySync();
  EXPECT_EQ(dailyRequests(), expected.size());
}

TEST_F(DailySyncE2E, ADayWithoutRowsIsSkippedForEnvironmentAndSentAsZerosForTheRest) {
  saveRow(firstDay);
  environmentAt(utc(2023, 3, 5, 8), 20.0f, 40.0f, 0.9f);
  environmentAt(utc(2023, 3, 7, 8), 21.0f, 41.0f, 0.91f);

  runDailySync();

  Sent expected;
  for (const char* kind : {kEnvironment, kHeatIndex, kPressure}) {
    expected.emplace_back(kind, dayEnd(2023, 3, 5));
    expected.emplace_back(kind, dayEnd(2023, 3, 7));
  }
  for (const char* kind : {kDistance, kBarcode, kOperationTime}) {
    for (const int day : kDays) expected.emplace_back(kind, dayEnd(2023, 3, day));
  }
  EXPECT_EQ(sent(), expected);
  for (const char* kind : {"workingEnvironment", "heatIndex", "barometricPressure"}) {
    EXPECT_EQ(storedDate(kind), utc(2023, 3, 8)) << kind;  // the empty 6th is passed over
  }
  const auto zeros = uploadsFor(kOperationTime);
  for (const auto& upload : zeros) EXPECT_EQ(upload.record["operation_time"], 0.0);

  // Every day of the totals kinds is logged before its request, with its count; the skipped
  // environment day is not.
  EXPECT_EQ(log().linesWith("Daily sync for Barcode scan: Number of entries considered: 0 for "
                            "date: 2023-03-06 00:00:00 +0000")
                .size(),
            1u);
  EXPECT_EQ(log().linesWith("Daily sync for Environment: Number of entries considered: 1 for "
                            "date: 2023-03-05 00:00:00 +0000")
                .size(),
            1u);
  EXPECT_TRUE(log().linesWith("Daily sync for Environment: Number of entries considered: 0").empty());
}

TEST_F(DailySyncE2E, OneRequestIsInFlightAtATime) {
  saveRow(firstDay);
  environmentAt(utc(2023, 3, 5, 8), 20.0f, 40.0f, 0.9f);
  sim().injectFault(kEnvironment, held());
  sim().injectFault(kHeatIndex, held());
  runOnMain([] { DailySyncOperations::startStandardDataDailySync(); });

  std::size_t answered = 0;
  for (const char* held : {kEnvironment, kHeatIndex}) {
    ASSERT_TRUE(waitUntil([this] { return sim().heldCount() == 1; })) << held;
    // Nothing else leaves while the reply is outstanding.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim().heldCount(), 1) << held;
    EXPECT_EQ(dailyRequests(), answered) << held;
    ++answered;
    sim().releaseHeld();
    ASSERT_TRUE(waitUntil([this, held] { return !uploadsFor(held).empty(); })) << held;
  }
  ASSERT_TRUE(waitUntil([] { return !DailySyncOperations::isRunning(); }));
  EXPECT_EQ(sent().size(), 3u + 3u * 3u);
}

TEST_F(DailySyncE2E, AFailedUploadKeepsItsDayDueWhileTheOtherKindsGoOn) {
  saveRow(firstDay);
  for (const int day : kDays) {
    environmentAt(utc(2023, 3, day, 8), 20.0f + day, 40.0f, 0.9f);
    distanceAt(utc(2023, 3, day, 9), day);
  }
  // The 5th goes through, the 6th is refused. (A server in trouble, 5xx, would hold the other
  // kinds back too, for the retry policy's back-off.)
  sim().injectFault(kHeatIndex, {});
  sim().injectFault(kHeatIndex, refused(422));
  sim().injectFault(kDistance, refused(409));

  runDailySync();

  EXPECT_EQ(uploadsFor(kHeatIndex).size(), 1u);
  EXPECT_TRUE(uploadsFor(kDistance).empty());
  for (const char* other : {kEnvironment, kPressure, kBarcode, kOperationTime}) {
    EXPECT_EQ(uploadsFor(other).size(), 3u) << other;
  }
  EXPECT_EQ(storedDate("heatIndex"), utc(2023, 3, 6));
  EXPECT_EQ(storedDate("distanceTravelled"), firstDay);  // never advanced
  EXPECT_TRUE(neighbours_->checks().size() == 3u);       // operation time only
  for (const auto& check : neighbours_->checks()) EXPECT_EQ(check.kind, "operationTime");
  const auto verdict = DailySyncOperations::hasDailyRecordSynced();
  EXPECT_EQ(verdict.status, HealthCheckupStatus::failed);
  EXPECT_NE(verdict.detailedDescription.find("\nHeat Index daily sync failed with an error: "),
            std::string::npos);
  EXPECT_NE(verdict.detailedDescription.find("\nDistance Travelled daily sync failed with an error: "),
            std::string::npos);

  // The next run starts again from the days that stayed due, and only those.
  sim().clearRequests();
  runDailySync();
  Sent retried;
  for (const auto& request : sim().requests()) retried.emplace_back(request.path, 0);
  EXPECT_EQ(retried, (Sent{{kHeatIndex, 0}, {kHeatIndex, 0}, {kDistance, 0}, {kDistance, 0},
                           {kDistance, 0}}));
  EXPECT_EQ(uploadsFor(kHeatIndex).back().time, dayEnd(2023, 3, 7));
  EXPECT_EQ(uploadsFor(kDistance).front().time, dayEnd(2023, 3, 5));
}

// A query that fails is not a day without rows: nothing is sent for it, not even zeros, and the
// day waits for a run that can read it.
TEST_F(DailySyncE2E, ADayQueryThatFailsEndsThePassAndSendsNothing) {
  saveRow(firstDay);
  environmentAt(utc(2023, 3, 5, 8), 20.0f, 40.0f, 0.9f);
  scanAt(utc(2023, 3, 6, 9), "A-1");
  onStoreFile("ALTER TABLE MOBarcode RENAME TO MOBarcodeAway");
  onStoreFile("ALTER TABLE MOEnvironment RENAME TO MOEnvironmentAway");

  runDailySync();

  for (const char* failed : {kEnvironment, kHeatIndex, kPressure, kBarcode}) {
    EXPECT_TRUE(uploadsFor(failed).empty()) << failed;
  }
  EXPECT_EQ(uploadsFor(kDistance).size(), 3u);
  EXPECT_EQ(uploadsFor(kOperationTime).size(), 3u);
  for (const char* kind : {"workingEnvironment", "heatIndex", "barometricPressure", "barcode"}) {
    EXPECT_EQ(storedDate(kind), firstDay) << kind;
  }
  const auto verdict = DailySyncOperations::hasDailyRecordSynced();
  EXPECT_EQ(verdict.status, HealthCheckupStatus::failed);
  EXPECT_NE(verdict.detailedDescription.find("\nBarcode daily sync failed with an error: "),
            std::string::npos);

  onStoreFile("ALTER TABLE MOBarcodeAway RENAME TO MOBarcode");
  onStoreFile("ALTER TABLE MOEnvironmentAway RENAME TO MOEnvironment");
  runDailySync();
  const auto scans = uploadsFor(kBarcode);
  ASSERT_EQ(scans.size(), 3u);
  EXPECT_EQ(scans[1].record["barcode_scan_count"], 1);
  EXPECT_EQ(uploadsFor(kEnvironment).size(), 1u);
}

TEST_F(DailySyncE2E, ARowThatCannotBeReadEndsTheStartWithAnErrorAndCreatesNothing) {
  onStoreFile("ALTER TABLE MODailySync RENAME TO MODailySyncAway");
  runOnMain([] { DailySyncOperations::startStandardDataDailySync(); });
  DailySyncOperations::queue().sync([] {});
  drainMain();
  onStoreFile("ALTER TABLE MODailySyncAway RENAME TO MODailySync");

  EXPECT_EQ(rowCount("MODailySync"), 0);
  EXPECT_FALSE(DailySyncOperations::dailySyncDetails());
  EXPECT_FALSE(DailySyncOperations::dailySyncTimer());
  const auto verdict = DailySyncOperations::hasDailyRecordSynced();
  EXPECT_EQ(verdict.status, HealthCheckupStatus::failed);
  EXPECT_NE(verdict.detailedDescription.find("Daily sync could not read its record: "),
            std::string::npos);
  EXPECT_EQ(dailyRequests(), 0u);
}

TEST_F(DailySyncE2E, AStartWhileARunIsInFlightWaitsForIt) {
  saveRow(firstDay);
  environmentAt(utc(2023, 3, 5, 8), 20.0f, 40.0f, 0.9f);
  sim().injectFault(kEnvironment, held());
  const auto runs = DailySyncOperations::runsFinished();
  runOnMain([] { DailySyncOperations::startStandardDataDailySync(); });
  ASSERT_TRUE(waitUntil([this] { return sim().heldCount() == 1; }));
  // A reconnection and the end-of-day timer while the first run waits for its reply.
  runOnMain([] { DailySyncOperations::startStandardDataDailySync(); });
  runOnMain([] { DailySyncOperations::startStandardDataDailySync(); });
  DailySyncOperations::queue().sync([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sim().heldCount(), 1);
  sim().releaseHeld();

  ASSERT_TRUE(waitUntil([runs] {
    return DailySyncOperations::runsFinished() == runs + 2 && !DailySyncOperations::isRunning();
  }));
  // The two starts became one more run, which found everything done.
  EXPECT_EQ(DailySyncOperations::runsFinished(), runs + 2);
  EXPECT_EQ(dailyRequests(), 3u + 3u * 3u);
  Sent unique = sent();
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end()) << "a day sent twice";
}

// The end-of-day timer keeps running after a disconnection; its runs cannot read the case's
// rows or send with its token, so the days wait for the next connection.
TEST_F(DailySyncE2E, EndOfDayRunsWithoutTheCaseConnectedLoseNothing) {
  queueDelays({600, 600});
  runDailySync();  // the case's first day: nothing due
  EXPECT_EQ(dailyRequests(), 0u);
  environmentAt(clock().now() + 60, 20.0f, 40.0f, 0.9f);
  distanceAt(clock().now() + 60, 3.0);

  connect(std::nullopt);
  const auto runs = DailySyncOperations::runsFinished();
  advance(DailySyncOperations::dailySyncTimer()->timeInterval());  // 00:09:59 the next day
  ASSERT_TRUE(waitUntil([runs] {
    return DailySyncOperations::runsFinished() == runs + 1 && !DailySyncOperations::isRunning();
  }));
  EXPECT_EQ(dailyRequests(), 0u);
  EXPECT_EQ(storedDate("workingEnvironment"), utc(2023, 3, 8, 20, 26, 40));
  EXPECT_NE(DailySyncOperations::hasDailyRecordSynced().detailedDescription.find(
                "is not the connected case"),
            std::string::npos);

  connect(std::string(kSerial));
  runDailySync();
  EXPECT_EQ(uploadsFor(kEnvironment).size(), 1u);
  ASSERT_EQ(uploadsFor(kDistance).size(), 1u);
  EXPECT_EQ(uploadsFor(kDistance)[0].record["distance_travelled_kms"], 3.0);
  EXPECT_EQ(uploadsFor(kDistance)[0].time, dayEnd(2023, 3, 8));
}

// The simulator's stored history is what a phone would hold: the next daily sync catches it up.
TEST_F(DailySyncE2E, TheSimulatorsStoredHistoryIsCaughtUp) {
  case_sim::StoredHistory history;
  history.days = 2;
  history.environmentPeriodSeconds = 600;
  const auto written = case_sim::writeStoredHistory(kSerial, history, clock().now());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written.value().firstDay, utc(2023, 3, 6));
  EXPECT_EQ(written.value().environmentRows, 2 * 144);
  EXPECT_EQ(written.value().barcodeRows, 2 * 20);

  runDailySync();

  Sent expected;
  for (const char* kind : {kEnvironment, kHeatIndex, kPressure, kDistance, kBarcode, kOperationTime}) {
    for (const int day : {6, 7}) expected.emplace_back(kind, dayEnd(2023, 3, day));
  }
  EXPECT_EQ(sent(), expected);
  for (const auto& upload : uploadsFor(kBarcode)) EXPECT_EQ(upload.record["barcode_scan_count"], 20);
  for (const auto& upload : uploadsFor(kOperationTime)) {
    EXPECT_EQ(upload.record["operation_time"], 200.0);  // ten periods of 20 minutes
  }

  // A row that has caught up is moved back to the history's first day, never forward.
  ASSERT_TRUE(case_sim::writeStoredHistory(kSerial, history, clock().now()));
  EXPECT_EQ(storedDate("barcode"), utc(2023, 3, 6));
  EXPECT_FALSE(case_sim::writeStoredHistory(kSerial, {0, 60}, clock().now()));
}

}  // namespace
