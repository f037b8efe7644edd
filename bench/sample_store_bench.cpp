// The sample store at volume: one case's environment readings at 10 Hz over several days.
//
// BM_DayAggregateOverRawRatio: one day's environment aggregate (fourteen columns) through
// the framework (MOEnvironment::getEnvironmentalDetails) next to the same aggregate written
// as raw SQL on the same file; goal: ratio under 1.5.
// BM_WriterOverRawInsertRatio: samples through the live-sample writer until stored, next to a
// raw batched insert of as many rows into the same table; goal: ratio under 2.
//
// The fixture holds TESSARYN_BENCH_DAYS days (default 3, 2.6 million rows); 30 days is the
// full volume (26 million rows, a few GB and several minutes to fill). A day's aggregate
// reads one day's rows through the (case, creation time) index, so its cost does not grow
// with the days around it; a scaled fixture stands for the full one.
// Run by hand on a Release build: build/release/bench/sample_store_bench.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/day_bounds.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

constexpr const char* kSerialNumber = "BENCH-CASE";
constexpr int kRowsPerDay = 24 * 3600 * 10;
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

// The store with its case and its days of readings, made once per process.
class SampleStore {
 public:
  static SampleStore& shared() {
    static SampleStore store;
    return store;
  }

  sqlite3* db() const { return db_; }
  int days() const { return days_; }
  std::int64_t caseRow() const { return caseRow_; }

 private:
  SampleStore() : days_(fixtureDays()) {
    directory_ = folder_.path();
    auto& manager = tessaryn::TSDatabaseManager::shared();
    manager.setPersistentContainer(std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", manager.managedObjectModel(), directory_));
    tessaryn::setConnectedSerialNumberSource(
        []() -> std::optional<std::string> { return kSerialNumber; });
    auto row = tessaryn::MOVevezIrod::saveVevezIrod({kSerialNumber, "1.0", "VX-1", true, false});
    if (!row) std::abort();
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(row);
    caseRow_ = row->objectID().rowID();

    check(sqlite3_open((directory_ / "Tessaryn.sqlite").c_str(), &db_), db_);
    check(sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                       nullptr),
          db_);
    fill();
  }

  // Readings every 100 ms, with values that change through the day.
  void fill() {
    const auto started = std::chrono::steady_clock::now();
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db_,
                             "INSERT INTO MOEnvironment (createdAt, updatedAt, isSynced, humidity, "
                             "pressure, temperature, heatIndex, vevezIrod, vevezIrod_order) "
                             "VALUES (?, ?, 0, ?, ?, ?, ?, ?, 0)",
                             -1, &insert, nullptr),
          db_);
    const std::int64_t total = static_cast<std::int64_t>(days_) * kRowsPerDay;
    for (std::int64_t i = 0; i < total; ++i) {
      if (i % 200'000 == 0) check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_);
      const double at = kFirstDay.sinceReferenceDate + static_cast<double>(i) / 10;
      const double phase = static_cast<double>(i % kRowsPerDay) / kRowsPerDay;
      sqlite3_bind_double(insert, 1, at);
      sqlite3_bind_double(insert, 2, at);
      sqlite3_bind_double(insert, 3, 40 + 20 * phase);
      sqlite3_bind_double(insert, 4, 0.95 + 0.05 * phase);
      sqlite3_bind_double(insert, 5, 15 + 10 * phase);
      sqlite3_bind_double(insert, 6, 16 + 10 * phase);
      sqlite3_bind_int64(insert, 7, caseRow_);
      check(sqlite3_step(insert), db_);
      sqlite3_reset(insert);
      if (i % 200'000 == 199'999 || i == total - 1) {
        check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_);
      }
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db_, "ANALYZE", nullptr, nullptr, nullptr), db_);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::fprintf(stderr, "fixture: %d days, %lld rows, filled in %.1f s (full volume: 30 days)\n",
                 days_, static_cast<long long>(total), took.count());
  }

  // First, so that it is made before the store and removed after it.
  bench::TemporaryFolder folder_{"tessaryn_bench_samples"};
  int days_;
  std::filesystem::path directory_;
  sqlite3* db_ = nullptr;
  std::int64_t caseRow_ = 0;
};

// The same fourteen aggregates over the same rows, by hand.
class RawDayAggregate {
 public:
  explicit RawDayAggregate(sqlite3* db) : db_(db) {
    check(sqlite3_prepare_v2(
              db_,
              "SELECT MAX(temperature), MIN(temperature), AVG(temperature), MAX(humidity), "
              "MIN(humidity), AVG(humidity), MAX(pressure), MIN(pressure), AVG(pressure), "
              "MAX(heatIndex), MIN(heatIndex), AVG(heatIndex), MAX(createdAt), COUNT(createdAt) "
              "FROM MOEnvironment WHERE vevezIrod IN (SELECT Z_PK FROM MOVevezIrod WHERE "
              "serialNumber = ?) AND createdAt >= ? AND createdAt < ?",
              -1, &statement_, nullptr),
          db_);
  }
  ~RawDayAggregate() { sqlite3_finalize(statement_); }

  std::int64_t run(tessaryn::platform::Date from, tessaryn::platform::Date to) {
    sqlite3_bind_text(statement_, 1, kSerialNumber, -1, SQLITE_STATIC);
    sqlite3_bind_double(statement_, 2, from.sinceReferenceDate);
    sqlite3_bind_double(statement_, 3, to.sinceReferenceDate);
    check(sqlite3_step(statement_), db_);
    double sum = 0;
    for (int column = 0; column < 13; ++column) sum += sqlite3_column_double(statement_, column);
    benchmark::DoNotOptimize(sum);
    const auto count = sqlite3_column_int64(statement_, 13);
    sqlite3_reset(statement_);
    return count;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

void BM_DayAggregateOverRawRatio(benchmark::State& state) {
  auto& store = SampleStore::shared();
  RawDayAggregate raw(store.db());
  const auto day = tessaryn::dayBounds(kFirstDay + (store.days() / 2) * 86400.0 + 3600,
                                       tessaryn::platform::TimeZone::utc());
  std::chrono::duration<double> frameworkTime{0};
  std::chrono::duration<double> rawTime{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto details = tessaryn::MOEnvironment::getEnvironmentalDetails(day.start, day.end);
    const auto middle = std::chrono::steady_clock::now();
    const auto rawCount = raw.run(day.start, day.end);
    const auto end = std::chrono::steady_clock::now();
    if (!details || details->entriesCount != kRowsPerDay || rawCount != kRowsPerDay) {
      state.SkipWithError("the day does not hold one day of readings");
      return;
    }
    frameworkTime += middle - start;
    rawTime += end - middle;
  }
  state.counters["ratio"] = frameworkTime.count() / rawTime.count();
  state.counters["framework_ms"] = 1000 * frameworkTime.count() / state.iterations();
  state.counters["raw_ms"] = 1000 * rawTime.count() / state.iterations();
  state.counters["rows_per_day"] = kRowsPerDay;
}
BENCHMARK(BM_DayAggregateOverRawRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_WriterOverRawInsertRatio(benchmark::State& state) {
  auto& store = SampleStore::shared();
  const int samples = static_cast<int>(state.range(0));
  auto& writer = tessaryn::PrimaryCoreDataSynchroniser::shared();
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(store.db(),
                           "INSERT INTO MOEnvironment (createdAt, updatedAt, isSynced, humidity, "
                           "pressure, temperature, heatIndex, vevezIrod, vevezIrod_order) "
                           "VALUES (?, ?, 0, ?, ?, ?, ?, ?, 0)",
                           -1, &insert, nullptr),
        store.db());
  // The lap's rows are the only ones stamped after its start (the fixture's days are in 2024).
  sqlite3_stmt* count = nullptr;
  check(sqlite3_prepare_v2(store.db(),
                           "SELECT COUNT(*) FROM MOEnvironment WHERE vevezIrod = ? AND createdAt >= ?",
                           -1, &count, nullptr),
        store.db());
  const auto rowsSince = [&](tessaryn::platform::Date from) {
    sqlite3_bind_int64(count, 1, store.caseRow());
    sqlite3_bind_double(count, 2, from.sinceReferenceDate);
    check(sqlite3_step(count), store.db());
    const auto rows = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    return rows;
  };
  std::chrono::duration<double> writerTime{0};
  std::chrono::duration<double> rawTime{0};
  for (auto _ : state) {
    const auto lapStart = tessaryn::platform::now();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < samples; ++i) {
      writer.saveEnvironment(tessaryn::Environment(20 + i % 5, 50, 1, tessaryn::platform::now()));
    }
    // The writer holds samples for its batching window: the lap ends once they are stored.
    const bool stored = writer.flushAndWait();
    const auto middle = std::chrono::steady_clock::now();
    if (!stored || rowsSince(lapStart) != samples) {
      state.SkipWithError("the writer did not store every sample");
      break;
    }
    check(sqlite3_exec(store.db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), store.db());
    for (int i = 0; i < samples; ++i) {
      const tessaryn::Environment reading(20 + i % 5, 50, 1, tessaryn::platform::now());
      const double at = reading.timeStamp().sinceReferenceDate;
      sqlite3_bind_double(insert, 1, at);
      sqlite3_bind_double(insert, 2, at);
      sqlite3_bind_double(insert, 3, reading.humidity());
      sqlite3_bind_double(insert, 4, reading.barometricPressure());
      sqlite3_bind_double(insert, 5, reading.temperature());
      sqlite3_bind_double(insert, 6, reading.heatIndex());
      sqlite3_bind_int64(insert, 7, store.caseRow());
      check(sqlite3_step(insert), store.db());
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(store.db(), "COMMIT", nullptr, nullptr, nullptr), store.db());
    const auto end = std::chrono::steady_clock::now();
    if (rowsSince(lapStart) != 2 * samples) {
      state.SkipWithError("the raw insert did not store every row");
      break;
    }
    writerTime += middle - start;
    rawTime += end - middle;
  }
  sqlite3_finalize(count);
  sqlite3_finalize(insert);
  state.counters["ratio"] = writerTime.count() / rawTime.count();
  state.counters["writer_rows_per_s"] = state.iterations() * samples / writerTime.count();
  state.counters["raw_rows_per_s"] = state.iterations() * samples / rawTime.count();
}
BENCHMARK(BM_WriterOverRawInsertRatio)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
