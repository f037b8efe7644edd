// Rows stored per second through a background context (insert, insertion hook, link to the
// case row, one save per batch) next to a hand-written SQLite batch insert of the same rows
// into the same table with the same file settings. Both sides do the same durable work: a batch
// counts once its commit is synced to the disk (the store's sync thread syncs it and copies the
// log back, and the object side waits for that; the hand-written side syncs each commit and
// copies the log back inside the commit that fills it, as SQLite does at synchronous=FULL), so
// neither side's syncing falls into the other's lap. The comparing benchmark prints the ratios
// of wall and processor time, on every processor and confined to two, up to one transaction
// of 100,000 rows; read the medians over --benchmark_repetitions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/store/sync_mode.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/database/tessaryn_managed_object.h"

namespace {

using tessaryn::platform::store::AttributeType;
using tessaryn::platform::store::DeleteRule;
using tessaryn::platform::store::EntityDescription;

std::shared_ptr<const tessaryn::platform::store::ManagedObjectModel> benchModel() {
  EntityDescription owner{
      "BenchCase", {{"serialNumber", AttributeType::string, false, {}}}, {}, {}, {}};
  EntityDescription sample{"BenchSample",
                           {{"x", AttributeType::double64, true, {}},
                            {"y", AttributeType::double64, true, {}},
                            {"z", AttributeType::double64, true, {}},
                            {"createdAt", AttributeType::date, true, {}},
                            {"updatedAt", AttributeType::date, true, {}},
                            {"isSynced", AttributeType::boolean, true, {}}},
                           {{"vevezIrod", "BenchCase", false, false, {}, DeleteRule::nullify}},
                           {{"vevezIrod", "createdAt"}},
                           EntityDescription::classOf<tessaryn::TessarynManagedObject>()};
  return tessaryn::platform::store::ManagedObjectModel::make({owner, sample}).value();
}

// The rows of the samples' table, read from the file with a connection of its own: a batch
// that was timed but never reached the file would otherwise pass for a fast one.
std::int64_t storedSamples(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  sqlite3_stmt* count = nullptr;
  std::int64_t rows = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM \"BenchSample\"", -1, &count, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    rows = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  return rows;
}

// Fails the benchmark unless the store holds exactly the rows its iterations wrote.
void checkStored(benchmark::State& state, const char* store, std::int64_t stored,
                 std::int64_t written) {
  if (stored == written) return;
  state.SkipWithError((std::string(store) + " holds " + std::to_string(stored) + " of the " +
                       std::to_string(written) + " rows written")
                          .c_str());
}

// How long a batch may wait for its sync before the benchmark counts it as failed.
constexpr tessaryn::platform::TimeInterval kSyncLimitSeconds = 60;

// The store through the object layer, syncing on its own thread as hosts run it: a case row,
// and a fresh background context per batch.
class ObjectStore {
 public:
  ObjectStore()
      : container_("Bench", benchModel(), folder_.path(),
                   tessaryn::platform::store::SyncMode::background) {
    if (container_.loadPersistentStores()) std::abort();
    auto context = container_.newBackgroundContext();
    auto row = context->insertNewObject("BenchCase");
    row->setValue("serialNumber", "BENCH-1");
    if (context->save()) std::abort();
    caseID_ = row->objectID();
  }

  std::int64_t storedRows() const { return storedSamples(folder_.path() / "Bench.sqlite"); }

  // Returns once the batch is on the disk.
  void insertBatch(int rows) {
    auto context = container_.newBackgroundContext();
    context->performAndWait([&] {
      auto owner = context->existingObject(caseID_).value();
      for (int i = 0; i < rows; ++i) {
        auto sample = context->insertNewObject("BenchSample");
        sample->setValue("x", i * 0.5);
        sample->setValue("y", i * 0.25);
        sample->setValue("z", -i * 0.125);
        sample->setObject("vevezIrod", owner);
      }
      if (context->save()) std::abort();
    });
    if (!container_.syncSavedChanges(kSyncLimitSeconds)) std::abort();
  }

 private:
  bench::TemporaryFolder folder_{"tessaryn_bench_objects"};
  tessaryn::platform::store::PersistentContainer container_;
  tessaryn::platform::store::ObjectID caseID_;
};

// The same table, made by the same model, written with the SQLite C API directly.
class RawStore {
 public:
  RawStore() {
    const auto& directory = folder_.path();
    {
      tessaryn::platform::store::PersistentContainer container("Bench", benchModel(), directory);
      if (container.loadPersistentStores()) std::abort();
      auto context = container.newBackgroundContext();
      context->insertNewObject("BenchCase")->setValue("serialNumber", "BENCH-1");
      if (context->save()) std::abort();
    }
    if (sqlite3_open((directory / "Bench.sqlite").c_str(), &db_) != SQLITE_OK) std::abort();
    // Each commit synced before it returns, the log copied back at SQLite's 1,000 pages: the
    // durable work the store's sync thread does for the object side.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
                 nullptr, nullptr, nullptr);
    const char* sql =
        "INSERT INTO \"BenchSample\" (\"x\", \"y\", \"z\", \"createdAt\", \"updatedAt\", "
        "\"isSynced\", \"vevezIrod\", \"vevezIrod_order\") VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    if (sqlite3_prepare_v2(db_, sql, -1, &insert_, nullptr) != SQLITE_OK) std::abort();
  }
  ~RawStore() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }

  // Returns once the batch is on the disk.
  void insertBatch(int rows) {
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; ++i) {
      const double now = tessaryn::platform::now().sinceReferenceDate;
      sqlite3_bind_double(insert_, 1, i * 0.5);
      sqlite3_bind_double(insert_, 2, i * 0.25);
      sqlite3_bind_double(insert_, 3, -i * 0.125);
      sqlite3_bind_double(insert_, 4, now);
      sqlite3_bind_double(insert_, 5, now);
      sqlite3_bind_int(insert_, 6, 0);
      sqlite3_bind_int64(insert_, 7, 1);
      sqlite3_bind_int64(insert_, 8, 0);
      if (sqlite3_step(insert_) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert_);
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

  std::int64_t storedRows() const { return storedSamples(folder_.path() / "Bench.sqlite"); }

 private:
  bench::TemporaryFolder folder_{"tessaryn_bench_raw"};
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

void BM_ContextBatchInsert(benchmark::State& state) {
  ObjectStore store;
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) store.insertBatch(batch);
  checkStored(state, "the object store", store.storedRows(), state.iterations() * batch);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ContextBatchInsert)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RawSqliteBatchInsert(benchmark::State& state) {
  RawStore store;
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) store.insertBatch(batch);
  checkStored(state, "the SQLite file", store.storedRows(), state.iterations() * batch);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RawSqliteBatchInsert)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Both ways in turn within each iteration, so that both see the same machine load.
void BM_ContextOverRawRatio(benchmark::State& state) {
  ObjectStore objects;
  RawStore raw;
  const int batch = static_cast<int>(state.range(0));
  const bench::TwoProcessors confined(state.range(1) != 0);
  bench::Stopwatch objectTime;
  bench::Stopwatch rawTime;
  for (auto _ : state) {
    objectTime.start();
    objects.insertBatch(batch);
    objectTime.stop();
    rawTime.start();
    raw.insertBatch(batch);
    rawTime.stop();
  }
  const std::int64_t written = static_cast<std::int64_t>(state.iterations()) * batch;
  checkStored(state, "the object store", objects.storedRows(), written);
  checkStored(state, "the SQLite file", raw.storedRows(), written);
  bench::reportComparison(state, objectTime, rawTime,
                          static_cast<double>(state.iterations()) * batch);
}
BENCHMARK(BM_ContextOverRawRatio)
    ->ArgNames({"rows", "cores_two"})
    ->ArgsProduct({{100, 1000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
