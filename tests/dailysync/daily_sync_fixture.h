// A bench for the daily sync: the web-service bench (home, keychain, token row, Wi-Fi, captured
// log, a driven clock on 2023-03-08 20:26:40 UTC) with a store, one saved case that is connected
// and current, a settings document with the six daily kinds switched on, a seeded random
// spread, and recorders in place of issue detection and the operation-time split.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings_document.h"
#include "support/web_service_fixture.h"
#include "tessaryn/dailysync/daily_sync_operations.h"
#include "tessaryn/dailysync/daily_sync_seams.h"
#include "tessaryn/database/credential_records.h"
#include "tessaryn/database/daily_sync_record.h"
#include "tessaryn/database/distance_travelled_records.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/motion_details_records.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace daily_sync_test {

using tessaryn::platform::Date;

// What the daily sync handed to its two neighbours. Thread safety: any thread.
class NeighbourRecorder : public tessaryn::DailySyncIssueChecks, public tessaryn::DayEndOperationTime {
 public:
  // One call as it arrived. The calls stay in order of arrival, so a test can check the sequence
  // as well as the figures.
  struct Check {
    std::string kind;  // "distance" or "operationTime"
    float value;
    Date date;
  };
  void checkForDistanceTravelledIssue(float distance, Date date) override {
    std::lock_guard lock(mutex_);
    checks_.push_back({"distance", distance, date});
  }
  void checkForOperationTimeIssue(float operatingTime, Date date) override {
    std::lock_guard lock(mutex_);
    checks_.push_back({"operationTime", operatingTime, date});
  }
  // Takes no values, so a count is all there is to record.
  void interruptOperationTimeForTheDay() override {
    std::lock_guard lock(mutex_);
    ++interruptions_;
  }
  // Hands out a copy made under the lock, so a test can walk through it while further calls come
  // in.
  std::vector<Check> checks() {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  int interruptions() {
    std::lock_guard lock(mutex_);
    return interruptions_;
  }

 private:
  std::mutex mutex_;
  std::vector<Check> checks_;
  int interruptions_ = 0;
};

class DailySyncFixture : public test_support::WebServiceFixture {
 protected:
  // The base comes first because it provides home(), where the database is placed. The container
  // is installed before the case is saved, and the settings come last. A failed assertion ends the
  // set-up early; the test body is then skipped, but TearDown still runs.
  void SetUp() override {
    WebServiceFixture::SetUp();
    // Reads the member each time it is asked, so connect() takes effect without installing a new
    // source.
    tessaryn::setConnectedSerialNumberSource([this]() -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      return connected_;
    });
    auto container = std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", tessaryn::TSDatabaseManager::shared().managedObjectModel(), home() / "Database");
    tessaryn::TSDatabaseManager::shared().setPersistentContainer(container);
    storeFile_ = container->storeURL();
    caseRow_ = tessaryn::MOVevezIrod::saveVevezIrod({kSerial, "2.5.4", "VX-1", true, false});
    // The pointer is dereferenced by the row helpers below, so nothing can go on without it.
    ASSERT_TRUE(caseRow_);
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(caseRow_);
    tessaryn::DailySyncOperations::resetForTesting();
    // Hands out the queued delays first and 600 after that. After queueDelays({5, 10}) the draws
    // are 5, 10, 600, 600 and so on.
    tessaryn::DailySyncOperations::setRandomSource([this](std::uint32_t upperBound) {
      std::lock_guard lock(mutex_);
      // Pins the range asked for: a draw with another upper bound fails the test, whatever delay
      // is returned.
      EXPECT_EQ(upperBound, 2700u);
      if (delays_.empty()) return std::uint32_t{600};
      const auto delay = delays_.front();
      delays_.pop_front();
      return delay;
    });
    neighbours_ = std::make_shared<NeighbourRecorder>();
    tessaryn::setDailySyncIssueChecks(neighbours_);
    tessaryn::setDayEndOperationTime(neighbours_);
    setKinds({});
  }

  // Lets the work end before anything it uses is taken away: first the run itself, then what is
  // still queued, then the recorders and settings, and the base last.
  void TearDown() override {
    EXPECT_TRUE(waitUntil([] { return !tessaryn::DailySyncOperations::isRunning(); }));
    // The empty blocks here and on the next line serve as barriers: each waits its turn behind
    // work already queued, on the main thread and then on the daily sync's queue.
    runOnMain([] {});
    tessaryn::DailySyncOperations::queue().sync([] {});
    tessaryn::DailySyncOperations::resetForTesting();
    tessaryn::setDailySyncIssueChecks(nullptr);
    tessaryn::setDayEndOperationTime(nullptr);
    tessaryn::TessarynSettingsAccess::resetForTesting();
    WebServiceFixture::TearDown();
  }

  // Stores a settings document for the case with the six daily switches on, except those
  // named in `off`, and makes the hub read it anew.
  void setKinds(const std::vector<std::string>& off) {
    auto document = settings_test::fullDocument();
    // A reference into the document, so the switches set below change the document that is saved.
    auto& transfer = document["settingMapping"]["mobileDataTransferSetting"];
    for (const char* name : {"workingEnvironment24hrEnabled", "heatIndexStandardDailyRecords",
                             "altitudeStandardDailyRecords", "distanceTravelled24hrEnabled",
                             "inventoryBarcode24hrEnabled", "operationTime24hrEnabled"}) {
      transfer[name] = true;
    }
    // Applied after all six were switched on, so the names in `off` win. A misspelt name would
    // only add a new key and leave its kind switched on.
    for (const auto& name : off) transfer[name] = false;
    tessaryn::MODeviceSettings::saveDeviceSettings(settings_test::decodedDocument(document));
    // Has to follow the save; before it, the hub could pick up the earlier document again.
    tessaryn::TessarynSettingsAccess::resetDeviceSettings();
  }

  // Pass std::nullopt for no connected device.
  void connect(std::optional<std::string> serial) {
    std::lock_guard lock(mutex_);
    connected_ = std::move(serial);
  }
  void queueDelays(std::initializer_list<std::uint32_t> delays) {
    std::lock_guard lock(mutex_);
    // Added behind delays that have not been drawn yet, not in place of them.
    delays_.insert(delays_.end(), delays);
  }

  static Date utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return *tessaryn::platform::dateFromComponents({year, month, day, hour, minute, second},
                                                   tessaryn::platform::TimeZone::utc());
  }
  // Milliseconds since 1970 of 23:59:59 UTC of the day.
  static std::int64_t dayEnd(int year, int month, int day) {
    return static_cast<std::int64_t>(utc(year, month, day, 23, 59, 59).sinceUnixEpoch()) * 1000;
  }

  // A daily-sync row for the case whose six dates are `date`, saved.
  void saveRow(Date date) {
    auto context = tessaryn::TSDatabaseManager::shared().databaseSaveContext();
    // An object belongs to its context, so the case is looked up again in the one the new row is
    // inserted into.
    auto vevezIrod = tessaryn::getObject<tessaryn::MOVevezIrod>(*caseRow_, *context);
    ASSERT_TRUE(vevezIrod);
    ASSERT_TRUE(tessaryn::MODailySync::insert(date, vevezIrod, *context));
    // The save returns an error if there is one, so false means success. Assertions in these
    // helpers leave only the helper: the failure is recorded, but the calling test goes on.
    ASSERT_FALSE(tessaryn::TSDatabaseManager::saveManagedObjectContext(*context));
  }
  // The stored row's date for a kind (its attribute name), read afresh.
  std::optional<Date> storedDate(const std::string& attribute) {
    auto request = tessaryn::fetchRequest<tessaryn::MODailySync>();
    auto rows = tessaryn::TSDatabaseManager::shared().memorySaveContext()->fetch(request);
    // A failed fetch, no row and more than one row all give no date. Use rowCount() to tell a
    // missing row from a duplicate.
    if (!rows || rows.value().size() != 1) return std::nullopt;
    return rows.value().front()->value(attribute).dateValue();
  }
  std::int64_t rowCount(const std::string& entity) {
    auto counted = tessaryn::TSDatabaseManager::shared().memorySaveContext()->count(
        tessaryn::platform::store::FetchRequest(entity));
    // -1 marks a count that failed, which no real count can equal, so it is not taken for an empty
    // table.
    return counted ? counted.value() : -1;
  }

  // Sample rows of the case, stamped `at`.
  struct Writing {
    std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> context;
    std::shared_ptr<tessaryn::MOVevezIrod> vevezIrod;
  };
  Writing writing() {
    auto context = tessaryn::TSDatabaseManager::shared().memorySaveContext();
    return {context, tessaryn::getObject<tessaryn::MOVevezIrod>(*caseRow_, *context)};
  }
  void environmentAt(Date at, float temperature, float humidity, float pressure) {
    auto w = writing();
    tessaryn::MOEnvironment::insert(tessaryn::Environment(temperature, humidity, pressure, at),
                                    w.vevezIrod, *w.context);
    ASSERT_FALSE(w.context->save());
  }
  void distanceAt(Date at, double kilometres) {
    auto w = writing();
    // The two points are fixed and have nothing to do with `kilometres`, which is the figure
    // passed on for the row.
    auto row = tessaryn::MODistanceTravelled::insert({1, 2}, {3, 4}, kilometres, w.vevezIrod, *w.context);
    // insert() is given no time here, so the stamp is set afterwards and before the save. This
    // places the row on the day under test.
    row->setValue("createdAt", at);
    ASSERT_FALSE(w.context->save());
  }
  void scanAt(Date at, const std::string& text) {
    auto w = writing();
    tessaryn::MOBarcode::insert(tessaryn::Barcode(text, 0, 0, at, tessaryn::ECBarCodeType::code128,
                                                  tessaryn::ScanMode::standard),
                                w.vevezIrod, *w.context);
    ASSERT_FALSE(w.context->save());
  }
  void motionAt(Date at, double seconds) {
    auto w = writing();
    // The motion runs from `at` for `seconds`, so at + seconds is its end. The duration is also
    // set explicitly below.
    auto row = tessaryn::MOMotionDetails::insert(at, at + seconds, w.vevezIrod, *w.context);
    row->setValue("createdAt", at);
    row->setValue("motionTime", seconds);
    ASSERT_FALSE(w.context->save());
  }

  // Starts the daily sync as the post-connect step does and waits until the run (and any
  // run it asked for) has ended.
  void runDailySync() {
    // Read before the start, so a run that ends at once is still seen as a new one.
    const auto before = tessaryn::DailySyncOperations::runsFinished();
    runOnMain([] { tessaryn::DailySyncOperations::startStandardDataDailySync(); });
    // Both conditions are needed: the count alone would be satisfied by the first run while one it
    // asked for is still under way, and isRunning() alone might be false before the run has begun.
    ASSERT_TRUE(waitUntil([before] {
      return tessaryn::DailySyncOperations::runsFinished() > before &&
             !tessaryn::DailySyncOperations::isRunning();
    }));
    // Lets blocks that the run left on the main thread finish before the test looks at the
    // results.
    drainMain();
  }

  std::shared_ptr<tessaryn::MOVevezIrod> caseRow_;
  std::shared_ptr<NeighbourRecorder> neighbours_;
  std::filesystem::path storeFile_;

 private:
  // Guards the two members below: the test changes them while the sources installed in SetUp may
  // read them from another thread.
  std::mutex mutex_;
  // The same serial number as the saved case, so a test starts with its case connected.
  std::optional<std::string> connected_ = std::string(kSerial);
  std::deque<std::uint32_t> delays_;
};

}  // namespace daily_sync_test
