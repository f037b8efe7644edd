// The sync thread of a store: its own SQLite connection (a connection is used by one thread at
// a time, and the store's is busy with the commits), through which it syncs the log, copies it
// back and starts it again, and one more that holds the log's old frames while it copies.
#include "tessaryn/platform/store/detail/wal_syncer.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>

#include "tessaryn/platform/log.h"
#include "tessaryn/platform/store/detail/sqlite_error.h"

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

// A connection of the syncer's to the store `file`, which another connection has open in
// write-ahead-log mode, with the log open; null when it cannot be had.
sqlite3* openOnLog(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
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
  return db;
}

bool execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

std::shared_ptr<WalSyncer> WalSyncer::start(const std::filesystem::path& file,
                                            std::mutex& commits) {
  sqlite3* db = openOnLog(file);
  sqlite3* pin = db ? openOnLog(file) : nullptr;
  // The copies sync the log before and the database file after, whatever a connection's
  // default; this connection copies only when told.
  if (!pin || !execute(db, "PRAGMA synchronous=FULL") ||
      sqlite3_wal_autocheckpoint(db, 0) != SQLITE_OK) {
    sqlite3_close_v2(pin);
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::shared_ptr<WalSyncer> syncer(new WalSyncer(db, pin, file.filename().string(), commits));
  syncer->thread_ = std::thread([raw = syncer.get()] { raw->run(); });
  return syncer;
}

WalSyncer::~WalSyncer() { stop(); }

void WalSyncer::stop() {
  std::call_once(stopped_, [this] {
    std::optional<ScheduleToken> retry;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      retry = std::exchange(retry_, std::nullopt);
    }
    wake_.notify_one();
    if (retry) retryClock_->cancel(*retry);
    if (thread_.joinable()) thread_.join();
    sqlite3_close_v2(pin_);
    sqlite3_close_v2(db_);
  });
}

void WalSyncer::committed(int pages) {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    pages_ = pages;
    ++told_;
  }
  wake_.notify_one();
}

bool WalSyncer::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::optional<NSError> WalSyncer::refusedAtBound() const {
  std::lock_guard lock(mutex_);
  if (refusal_ && pages_ >= kRefusedCopyLogPages) return refusal_;
  return std::nullopt;
}

bool WalSyncer::waitForSync(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  const auto wanted = told_;
  settled_.wait_for(lock, limit, [&] { return synced_ >= wanted || ended_; });
  return synced_ >= wanted && !failed_;
}

void WalSyncer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || retryDue_ || stopping_; });
    if (!pending_ && stopping_) break;
    // Every commit told so far is in the log now; those told during the sync wait for the
    // next one.
    const bool sync = std::exchange(pending_, false);
    const bool retry = std::exchange(retryDue_, false);
    const auto upTo = told_;
    // A log that is not copied back only grows. A copy the disk refused waits for its retry.
    const bool copy = !stopping_ && (refusal_ ? retry : pages_ >= kCheckpointPages);
    lock.unlock();
    if (sync) this->sync();
    if (copy) copyBack();
    lock.lock();
    synced_ = std::max(synced_, upTo);
    settled_.notify_all();
  }
  ended_ = true;
  settled_.notify_all();
}

std::optional<NSError> WalSyncer::syncDatabaseFile() {
  // A sync of its own handle puts on the disk every page any connection wrote to the file; a
  // clean file (SQLite synced it) costs next to nothing.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return fileError(SQLITE_IOERR_FSYNC, 0);
  }
  const int synced = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  if (synced == SQLITE_OK) return std::nullopt;
  int systemError = 0;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_LAST_ERRNO, &systemError);
  return fileError(synced, systemError);
}

void WalSyncer::sync() {
  // The log's file, shared with the store's connection: a sync of it through this connection's
  // handle puts every commit written to it on the disk. After a failed one the system may
  // have dropped what it could not write, so a later sync that succeeds proves nothing.
  sqlite3_file* log = openLog(db_);
  if (log == nullptr || log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK) {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
}

void WalSyncer::copyBack() {
  const auto began = Clock::current().uptime();
  const auto toldAtPin = [this] {
    std::lock_guard lock(mutex_);
    return told_;
  }();
  pin();
  // The copy waits for no one: pages a reader still needs stay in the log for the next try.
  int logPages = 0;
  int copied = 0;
  const int result =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
  if ((result & 0xFF) == SQLITE_BUSY || (result & 0xFF) == SQLITE_LOCKED) {
    unpin();  // another copy under way: the next commit, or the refusal's next try, tries again
    notCopied(began);
    return;
  }
  if (result != SQLITE_OK) {
    unpin();
    refused(sqliteError(db_), began);
    return;
  }
  // SQLite answers OK also when readers kept it from copying the whole log: a copy that stopped
  // short proves nothing of the disk, and a refusal lasts.
  if (copied != logPages) {
    unpin();
    notCopied(began);
    return;
  }
  // All of the log it saw is copied, but SQLite syncs the database file only when no commit
  // came during the copy, which is known only under the store's lock (a commit tells of itself
  // once written). After one, this thread syncs the file itself: the copy counts once it is.
  const auto quiet = [this, toldAtPin]() -> std::optional<bool> {
    const auto commits = lockCommits();
    if (!commits.owns_lock()) return std::nullopt;  // told to stop
    std::lock_guard lock(mutex_);
    return told_ == toldAtPin;
  }();
  if (!quiet) {
    unpin();
    return;
  }
  if (!*quiet) {
    if (auto error = syncDatabaseFile()) {
      unpin();
      refused(*error, began);
      return;
    }
  }
  bool resumed = false;
  {
    std::lock_guard lock(mutex_);
    resumed = refusal_.has_value();
    refusal_.reset();
    retryAfter_ = 0;
  }
  if (resumed) NSLog("The store " + name_ + ": its log is copied into the database file again");
  if (*quiet && logPages > 0) {
    startLogAgain(toldAtPin);
  } else {
    unpin();  // the pages committed during the copy go with the next one
  }
}

// While a copy is under way the store's connection could start the log again from its
// beginning as soon as every page of it is copied: the commit that does so rewrites the log's
// header and waits for its sync. A read transaction on the log's old frames keeps any commit
// from doing so (it appends instead) until this thread holds the store's lock.
void WalSyncer::pin() {
  if (!execute(pin_, "BEGIN; SELECT COUNT(*) FROM sqlite_master")) execute(pin_, "ROLLBACK");
}

void WalSyncer::unpin() {
  if (!sqlite3_get_autocommit(pin_)) execute(pin_, "COMMIT");
}

std::unique_lock<std::mutex> WalSyncer::lockCommits() {
  // Asked for, not waited for: the store stops this thread with its lock held when it goes
  // back to syncing each commit, and a commit holds it only for a moment.
  std::unique_lock commits(commits_, std::try_to_lock);
  while (!commits.owns_lock()) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    commits.try_lock();
  }
  return commits;
}

void WalSyncer::startLogAgain(std::uint64_t toldAtPin) {
  auto commits = lockCommits();
  unpin();
  if (!commits.owns_lock()) return;
  {
    // A commit since the copy began: its pages are not copied yet, and the next copy will do.
    std::lock_guard lock(mutex_);
    if (told_ != toldAtPin) return;
  }
  // Everything is copied and no commit can come: emptying the log costs no sync (nothing is
  // left to copy), and another process's reader is not waited for under the store's lock.
  sqlite3_busy_timeout(db_, 0);
  const int emptied =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, kSyncerBusyTimeoutMilliseconds);
  if (emptied != SQLITE_OK) return;
  // The first commit into the emptied log writes its header and syncs it before going on, so
  // that its frames cannot reach the disk ahead of a header that makes the old frames void.
  // Here that commit is this connection's, one that changes nothing, its header left to the sync
  // below, outside the store's lock: the log was truncated to nothing first, so until that sync
  // the disk holds the old log whole (all of it copied already) or the new one, never old
  // frames under a new header or new frames under the old one.
  int version = 0;
  bool written = execute(db_, "PRAGMA synchronous=OFF") && execute(db_, "BEGIN IMMEDIATE");
  if (written) {
    sqlite3_stmt* read = nullptr;
    written = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &read, nullptr) == SQLITE_OK &&
              sqlite3_step(read) == SQLITE_ROW;
    if (written) version = sqlite3_column_int(read, 0);
    sqlite3_finalize(read);
    const std::string rewrite = "PRAGMA user_version=" + std::to_string(version);
    written = written && execute(db_, rewrite.c_str()) && execute(db_, "COMMIT");
    if (!sqlite3_get_autocommit(db_)) execute(db_, "ROLLBACK");
  }
  execute(db_, "PRAGMA synchronous=FULL");
  {
    std::lock_guard lock(mutex_);
    pages_ = written ? 1 : 0;
  }
  commits.unlock();
  sync();
}

void WalSyncer::refused(const NSError& error, Clock::Duration attemptBegan) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    first = !refusal_.has_value();
    refusal_ = error;
  }
  scheduleRetry(attemptBegan);
  if (first) {
    NSLogError("The disk refused to sync the database file of the store " + name_ + " (" +
               error.localizedDescription + "): its log is copied into it again in " +
               std::to_string(static_cast<int>(kFirstRetrySeconds)) +
               " s, then at intervals doubling up to " +
               std::to_string(static_cast<int>(kLongestRetrySeconds)) +
               " s; meanwhile saves go on into the log until it holds " +
               std::to_string(kRefusedCopyLogPages) + " pages, then fail with this error");
  }
}

void WalSyncer::notCopied(Clock::Duration attemptBegan) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !refusal_) return;  // without a refusal the next commit tries again
  }
  // The refusal stands, untold again, and its back-off goes on: nothing else would try again
  // while commits wait for the copy.
  scheduleRetry(attemptBegan);
}

void WalSyncer::scheduleRetry(Clock::Duration attemptBegan) {
  TimeInterval after = 0;
  {
    std::lock_guard lock(mutex_);
    retryAfter_ = retryAfter_ == 0 ? kFirstRetrySeconds
                                   : std::min(retryAfter_ * 2, kLongestRetrySeconds);
    after = retryAfter_;
  }
  // Counted from when the try began, so that a slow refusal does not stretch it.
  auto clock = Clock::currentShared();
  const auto token = clock->schedule(attemptBegan + toDuration(after),
                                     [weak = weak_from_this()] {
                                       if (auto self = weak.lock()) self->retryNow();
                                     });
  {
    std::lock_guard lock(mutex_);
    retry_ = token;
    retryClock_ = std::move(clock);
  }
}

void WalSyncer::retryNow() {
  {
    std::lock_guard lock(mutex_);
    retryDue_ = true;
    retry_.reset();
  }
  wake_.notify_one();
}

}  // namespace tessaryn::platform::store::detail
