// The sync thread of a store: its own SQLite connection (a connection is used by one thread at
// a time, and the store's is busy with the commits), through which it syncs the log and
// checkpoints it.
#include "tessaryn/platform/store/detail/wal_syncer.h"

#include <sqlite3.h>

#include <string>

namespace tessaryn::platform::store::detail {

namespace {

constexpr int kSyncerBusyTimeoutMilliseconds = 5000;

// The log as this connection has it open; null when it has none.
sqlite3_file* openLog(sqlite3* db) {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK) {
    return nullptr;
  }
  return log != nullptr && log->pMethods != nullptr ? log : nullptr;
}

}  // namespace

std::unique_ptr<WalSyncer> WalSyncer::start(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kSyncerBusyTimeoutMilliseconds);
  // Reading the mode reads the file, which opens the connection's log.
  std::string mode;
  const int read = sqlite3_exec(
      db, "PRAGMA journal_mode",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        return 0;
      },
      &mode, nullptr);
  if (read != SQLITE_OK || mode != "wal" || openLog(db) == nullptr) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::unique_ptr<WalSyncer> syncer(new WalSyncer(db));
  syncer->thread_ = std::thread([raw = syncer.get()] { raw->run(); });
  return syncer;
}

WalSyncer::~WalSyncer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  sqlite3_close_v2(db_);
}

void WalSyncer::committed(int pages) {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    pages_ = pages;
  }
  wake_.notify_one();
}

void WalSyncer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    if (!pending_) return;
    // Every commit told so far is in the log now; those told during the sync wait for the
    // next one.
    pending_ = false;
    const int pages = pages_;
    lock.unlock();
    sync();
    // A log that is not copied back only grows. The copy waits for no one: pages a reader
    // still needs stay in the log for the next try.
    if (pages >= kCheckpointPages) {
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    lock.lock();
  }
}

void WalSyncer::sync() {
  // The log's file, shared with the store's connection: a sync of it through this connection's
  // handle puts every commit written to it on the disk. After a failed one the system may
  // have dropped what it could not write, so a later sync that succeeds proves nothing.
  sqlite3_file* log = openLog(db_);
  if (log == nullptr || log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK) {
    failed_.store(true, std::memory_order_relaxed);
  }
}

}  // namespace tessaryn::platform::store::detail
