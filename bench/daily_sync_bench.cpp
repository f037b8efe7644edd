// One day of the daily sync at volume: a case's environment readings at 10 Hz over several
// days, with a distance hop every 10 s, a scan every minute and a motion period every ten
// minutes beside them.
//
// BM_DailyAggregatesOverRawRatio: the six aggregates of one day as the daily sync builds them
// (the environment aggregate once, shared by its three kinds, then the distance, scan and
// operation-time totals, and the six bodies) next to the same four aggregate statements written
// as raw SQL on the same file; goal: ratio under 1.5.
//
// The fixture holds TESSARYN_BENCH_DAYS days (default 3, 2.6 million readings); 30 days is the
// full volume (26 million readings, a few GB and several minutes to fill). Each aggregate reads
// one day's rows through its table's (case, creation time) index, so its cost does not grow
// with the days around it; a scaled fixture stands for the full one.
// Run by hand on a Release build: build/release/bench/daily_sync_bench.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tessaryn/dailysync/daily_sync_services.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/distance_travelled_records.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/motion_details_records.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

constexpr const char* kSerialNumber = "BENCH-CASE";
constexpr int kReadingsPerDay = 24 * 3600 * 10;
// 2024-01-01 00:00:00 UTC.
constexpr tessaryn::platform::Date kFirstDay{725'846'400.0};

int fixtureDays() {
  const char* days = std::getenv("TESSARYN_BENCH_DAYS");
  const int value = days ? std::atoi(days) : 3;
  return value > 0 ? value : 3;
}

void check(int code, sqlite3* db) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// The store with its case and its days of rows, made once per process.
class DailyStore {
 public:
  static DailyStore& shared() {
    static DailyStore store;
    return store;
  }

  sqlite3* db() const { return db_; }
  int days() const { return days_; }

 private:
  DailyStore() : days_(fixtureDays()) {
    directory_ = folder_.path();
    auto& manager = tessaryn::TSDatabaseManager::shared();
    manager.setPersistentContainer(std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", manager.managedObjectModel(), directory_));
    tessaryn::setConnectedSerialNumberSource(
        []() -> std::optional<std::string> { return kSerialNumber; });
    caseRow_ = tessaryn::MOVevezIrod::saveVevezIrod({kSerialNumber, "1.0", "VX-1", true, false});
    if (!caseRow_) std::abort();
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(caseRow_);

    check(sqlite3_open((directory_ / "Tessaryn.sqlite").c_str(), &db_), db_);
    check(sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr), db_);
    const auto started = std::chrono::steady_clock::now();
    fillReadings();
    fillTotals();
    check(sqlite3_exec(db_, "ANALYZE", nullptr, nullptr, nullptr), db_);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::fprintf(stderr, "fixture: %d days, %lld readings, filled in %.1f s (full volume: 30 days)\n",
                 days_, static_cast<long long>(days_) * kReadingsPerDay, took.count());
  }

  // Readings every 100 ms, with values that change through the day; raw inserts for speed.
  void fillReadings() {
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db_,
                             "INSERT INTO MOEnvironment (createdAt, updatedAt, isSynced, humidity, "
                             "pressure, temperature, heatIndex, vevezIrod, vevezIrod_order) "
                             "VALUES (?, ?, 0, ?, ?, ?, ?, ?, 0)",
                             -1, &insert, nullptr),
          db_);
    const std::int64_t total = static_cast<std::int64_t>(days_) * kReadingsPerDay;
    for (std::int64_t i = 0; i < total; ++i) {
      if (i % 200'000 == 0) check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_);
      const double at = kFirstDay.sinceReferenceDate + static_cast<double>(i) / 10;
      const double phase = static_cast<double>(i % kReadingsPerDay) / kReadingsPerDay;
      sqlite3_bind_double(insert, 1, at);
      sqlite3_bind_double(insert, 2, at);
      sqlite3_bind_double(insert, 3, 40 + 20 * phase);
      sqlite3_bind_double(insert, 4, 0.95 + 0.05 * phase);
      sqlite3_bind_double(insert, 5, 15 + 10 * phase);
      sqlite3_bind_double(insert, 6, 16 + 10 * phase);
      sqlite3_bind_int64(insert, 7, caseRow_->objectID().rowID());
      check(sqlite3_step(insert), db_);
      sqlite3_reset(insert);
      if (i % 200'000 == 199'999 || i == total - 1) {
        check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_);
      }
    }
    sqlite3_finalize(insert);
  }

  // Hops, scans and motion periods through the framework's entities, a day per save.
  void fillTotals() {
    for (int day = 0; day < days_; ++day) {
      auto context = tessaryn::TSDatabaseManager::shared().memorySaveContext();
      auto vevezIrod = tessaryn::getObject<tessaryn::MOVevezIrod>(*caseRow_, *context);
      const auto start = kFirstDay + 86400.0 * day;
      for (int second = 0; second < 86400; second += 10) {
        const auto at = start + second;
        auto hop = tessaryn::MODistanceTravelled::insert({1, 2}, {3, 4}, 0.01, vevezIrod, *context);
        hop->setValue("createdAt", at);
        if (second % 60 == 0) {
          tessaryn::MOBarcode::insert(tessaryn::Barcode("B", 0, 0, at, tessaryn::ECBarCodeType::code128,
                                                        tessaryn::ScanMode::standard),
                                      vevezIrod, *context);
        }
        if (second % 600 == 0) {
          auto period = tessaryn::MOMotionDetails::insert(at, at + 300.0, vevezIrod, *context);
          period->setValue("createdAt", at);
          period->setValue("motionTime", 300.0);
        }
      }
      if (context->save()) std::abort();
    }
  }

  // First, so that it is made before the store and removed after it.
  bench::TemporaryFolder folder_{"tessaryn_bench_daily_sync"};
  int days_;
  std::filesystem::path directory_;
  sqlite3* db_ = nullptr;
  std::shared_ptr<tessaryn::MOVevezIrod> caseRow_;
};

// The same four aggregate statements over the same rows, by hand.
class RawDailyAggregates {
 public:
  explicit RawDailyAggregates(sqlite3* db) : db_(db) {
    const std::string where =
        " WHERE vevezIrod IN (SELECT Z_PK FROM MOVevezIrod WHERE serialNumber = ?) AND "
        "createdAt >= ? AND createdAt < ?";
    const std::array<std::string, 4> sql = {
        "SELECT MAX(temperature), MIN(temperature), AVG(temperature), MAX(humidity), "
        "MIN(humidity), AVG(humidity), MAX(pressure), MIN(pressure), AVG(pressure), "
        "MAX(heatIndex), MIN(heatIndex), AVG(heatIndex), MAX(createdAt), COUNT(createdAt) "
        "FROM MOEnvironment" + where,
        "SELECT SUM(distance), MAX(createdAt), COUNT(createdAt) FROM MODistanceTravelled" + where,
        "SELECT COUNT(barcode), MAX(createdAt), COUNT(createdAt) FROM MOBarcode" + where,
        "SELECT SUM(motionTime), MAX(createdAt), COUNT(createdAt) FROM MOMotionDetails" + where,
    };
    for (std::size_t i = 0; i < sql.size(); ++i) {
      check(sqlite3_prepare_v2(db_, sql[i].c_str(), -1, &statements_[i], nullptr), db_);
    }
  }
  ~RawDailyAggregates() {
    for (auto* statement : statements_) sqlite3_finalize(statement);
  }

  // The environment readings counted.
  std::int64_t run(tessaryn::platform::Date from, tessaryn::platform::Date to) {
    std::int64_t readings = 0;
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      auto* statement = statements_[i];
      sqlite3_bind_text(statement, 1, kSerialNumber, -1, SQLITE_STATIC);
      sqlite3_bind_double(statement, 2, from.sinceReferenceDate);
      sqlite3_bind_double(statement, 3, to.sinceReferenceDate);
      check(sqlite3_step(statement), db_);
      const int columns = sqlite3_column_count(statement);
      double sum = 0;
      for (int column = 0; column < columns; ++column) sum += sqlite3_column_double(statement, column);
      benchmark::DoNotOptimize(sum);
      if (i == 0) readings = sqlite3_column_int64(statement, columns - 1);
      sqlite3_reset(statement);
    }
    return readings;
  }

 private:
  sqlite3* db_;
  std::array<sqlite3_stmt*, 4> statements_{};
};

// One day as the daily sync handles it; the environment readings counted.
std::int64_t frameworkDay(tessaryn::platform::Date from, tessaryn::platform::Date to) {
  using namespace tessaryn;
  const std::string serial = kSerialNumber;
  std::size_t bytes = 0;
  const auto environment = MOEnvironment::queryEnvironmentalDetails(serial, from, to);
  if (!environment || !environment.value()) return -1;
  const auto& day = *environment.value();
  bytes += WorkingEnvironmentDailySyncService::prepareWorkingEnvironmentDailyRequest(day)->dump().size();
  bytes += HeatIndexDailySyncService::prepareHestIndexDailyRequest(day)->dump().size();
  bytes += BarometricPressureDailySyncService::prepareBarometricPressureDailyRequest(day)->dump().size();
  const auto distance = MODistanceTravelled::queryDistanceTravelledDetails(serial, from, to);
  const auto scans = BarcodeScanDetails::queryBarcodeScanDetails(serial, from, to);
  const auto operation = MOMotionDetails::queryOperationTimeDetails(serial, from, to);
  if (!distance || !distance.value() || !scans || !scans.value() || !operation || !operation.value()) {
    return -1;
  }
  bytes += DistanceTravelledDailySyncService::prepareDistanceTravelledDailyRequest(*distance.value())
               ->dump()
               .size();
  bytes += BarcodeDailySyncService::prepareBarcodeDailyRequest(*scans.value())->dump().size();
  bytes += OperationTimeDailySyncService::prepareOperationTimeRequest(*operation.value())->dump().size();
  benchmark::DoNotOptimize(bytes);
  return day.entriesCount;
}

void BM_DailyAggregatesOverRawRatio(benchmark::State& state) {
  auto& store = DailyStore::shared();
  RawDailyAggregates raw(store.db());
  const auto from = tessaryn::startOfTheDay(kFirstDay + (store.days() / 2) * 86400.0 + 3600);
  const auto to = tessaryn::nextDay(from);
  std::chrono::duration<double> frameworkTime{0};
  std::chrono::duration<double> rawTime{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto readings = frameworkDay(from, to);
    const auto middle = std::chrono::steady_clock::now();
    const auto rawReadings = raw.run(from, to);
    const auto end = std::chrono::steady_clock::now();
    if (readings != kReadingsPerDay || rawReadings != kReadingsPerDay) {
      state.SkipWithError("the day does not hold one day of readings");
      return;
    }
    frameworkTime += middle - start;
    rawTime += end - middle;
  }
  state.counters["ratio"] = frameworkTime.count() / rawTime.count();
  state.counters["framework_ms"] = 1000 * frameworkTime.count() / state.iterations();
  state.counters["raw_ms"] = 1000 * rawTime.count() / state.iterations();
  state.counters["readings_per_day"] = kReadingsPerDay;
}
BENCHMARK(BM_DailyAggregatesOverRawRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
