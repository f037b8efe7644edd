// The one SQLite connection behind a container: schema upkeep, reads of whole rows, counts,
// aggregates, batch deletion and write transactions. Every value reaches SQL as a bound
// parameter; table and column names come from the model, which admits only plain
// identifiers. Contexts use it; nothing outside the store layer does.
//
// Thread safety: any thread; one lock serialises all use of the connection, and a
// Transaction holds it from begin() until it commits or is destroyed. In SyncMode::background
// a WalSyncer syncs the commits to the disk on a thread and a connection of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/store/fetch_request.h"
#include "tessaryn/platform/store/model.h"
#include "tessaryn/platform/store/sync_mode.h"
#include "tessaryn/platform/store/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessaryn::platform::store::detail {

// One row as stored, laid out as CompiledEntity says.
struct StoredRow {
  std::int64_t pk = 0;
  std::vector<Value> values;
  std::vector<std::optional<std::int64_t>> toOne;
  std::vector<std::int64_t> order;
};

class WalSyncer;

class StoreCoordinator {
 public:
  StoreCoordinator(std::shared_ptr<const ManagedObjectModel> model, SyncMode syncMode);
  ~StoreCoordinator();
  StoreCoordinator(const StoreCoordinator&) = delete;
  StoreCoordinator& operator=(const StoreCoordinator&) = delete;

  const ManagedObjectModel& model() const { return *model_; }
  const std::shared_ptr<const ManagedObjectModel>& sharedModel() const { return model_; }
  // Tells this store's object identifiers from those of any other store in the process.
  std::uint64_t identifier() const { return identifier_; }

  std::optional<NSError> open(const std::filesystem::path& file);
  // Waits up to `limit` until every commit made before the call is on the disk: true then (at
  // once when each commit syncs itself or nothing is open); false when the time is up first or
  // the disk refused the sync.
  bool syncCommitted(std::chrono::nanoseconds limit);

  Result<std::vector<StoredRow>> select(const CompiledEntity& entity,
                                        const std::optional<Predicate>& predicate,
                                        const std::vector<SortDescriptor>& sort, std::size_t limit);
  Result<std::optional<StoredRow>> selectRow(const CompiledEntity& entity, std::int64_t pk);
  // The rows whose to-one `toOneIndex` points at `destinationPk`, in their stored order.
  Result<std::vector<StoredRow>> selectPointingAt(const CompiledEntity& entity,
                                                  std::size_t toOneIndex,
                                                  std::int64_t destinationPk);
  Result<std::int64_t> count(const CompiledEntity& entity,
                             const std::optional<Predicate>& predicate);
  Result<Dictionary> aggregate(const CompiledEntity& entity,
                               const std::optional<Predicate>& predicate,
                               const std::vector<ExpressionDescription>& properties);
  Result<std::int64_t> deleteWhere(const CompiledEntity& entity,
                                   const std::optional<Predicate>& predicate,
                                   const std::vector<KeepingReference>& keptWhileReferencedBy = {});

  class Transaction {
   public:
    ~Transaction();  // rolls back unless committed
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Result<std::int64_t> insert(const CompiledEntity& entity, const std::vector<Value>& values,
                                const std::vector<std::optional<std::int64_t>>& toOne,
                                const std::vector<std::int64_t>& order);
    // Writes the columns marked dirty.
    std::optional<NSError> update(const CompiledEntity& entity, std::int64_t pk,
                                  const std::vector<Value>& values,
                                  const std::vector<bool>& dirtyAttributes,
                                  const std::vector<std::optional<std::int64_t>>& toOne,
                                  const std::vector<std::int64_t>& order,
                                  const std::vector<bool>& dirtyToOne);
    std::optional<NSError> remove(const CompiledEntity& entity, std::int64_t pk);
    std::optional<NSError> commit();

   private:
    friend class StoreCoordinator;
    explicit Transaction(StoreCoordinator& store, std::unique_lock<std::mutex> lock)
        : store_(store), lock_(std::move(lock)) {}
    StoreCoordinator& store_;
    std::unique_lock<std::mutex> lock_;
    bool finished_ = false;
  };
  Result<std::unique_ptr<Transaction>> begin();

 private:
  class Statement;
  NSError lastError() const;
  std::optional<NSError> execute(const std::string& sql);
  std::optional<NSError> createOrMigrate();
  Result<sqlite3_stmt*> prepare(const std::string& sql);
  std::optional<NSError> notLoaded() const;
  std::optional<NSError> openLocked(const std::filesystem::path& file);
  // With the lock held: hands the syncing to a WalSyncer, or keeps each commit synced when
  // none can start.
  void syncInBackground(const std::filesystem::path& file);
  // With the lock held, before each write: goes back to syncing each commit once a sync of the
  // syncer's failed; the disk's error while it refuses to take the log back and the log is at
  // its bound.
  std::optional<NSError> beforeWrite();

  const std::shared_ptr<const ManagedObjectModel> model_;
  const std::uint64_t identifier_;
  const SyncMode syncMode_;

  // Held for each use of the connection; the syncer takes it for a moment to start the log
  // again.
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::shared_ptr<WalSyncer> syncer_;  // stopped before db_ closes
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  std::vector<std::string> selectSql_;  // per entity
  std::vector<std::string> insertSql_;  // per entity
  // Per entity, once first used; owned by statements_. Saves insert row after row, so the
  // statement is found without building or hashing its text.
  std::vector<sqlite3_stmt*> insertStatements_;
};

// Helpers shared by the SQL side and the in-memory side of predicates.
bool comparisonHolds(const Value& lhs, Predicate::Operator op, const Value& rhs);

}  // namespace tessaryn::platform::store::detail
