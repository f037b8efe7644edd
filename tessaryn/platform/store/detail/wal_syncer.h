// The store's write-ahead log, synced to the disk on a thread of its own. The store commits
// without waiting for the disk (a commit written to the file survives the app's death; only
// a power cut or a kernel crash can take it) and tells the syncer, which syncs the log at once
// and again after each sync during which more commits came: a power cut takes at most the
// commits made since the last finished sync began. The syncer also copies a long log back into the
// database file (a checkpoint), which the store's connection no longer does inside a commit.
// A sync the disk refuses is remembered (failed()), so that the store can go back to syncing
// each commit itself and the disk's error reach the next save.
//
// Thread safety: committed() from any thread, also with the store's connection in use (it
// never touches that connection); start and destruction on one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

struct sqlite3;

namespace tessaryn::platform::store::detail {

class WalSyncer {
 public:
  // A log this many pages long is copied back into the database file: SQLite's own default.
  static constexpr int kCheckpointPages = 1000;

  // Opens a connection of its own to the store `file` (in write-ahead-log mode, open on
  // another connection) and starts the thread; nothing when either cannot be had.
  static std::unique_ptr<WalSyncer> start(const std::filesystem::path& file);
  // Syncs what was committed before, then ends the thread and closes the connection.
  ~WalSyncer();
  WalSyncer(const WalSyncer&) = delete;
  WalSyncer& operator=(const WalSyncer&) = delete;

  // A commit is in the log, which now holds `pages` pages.
  void committed(int pages);
  // True once a sync of the log failed.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  explicit WalSyncer(sqlite3* db) : db_(db) {}
  void run();
  void sync();

  sqlite3* const db_;  // the syncer thread's alone once it runs
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  int pages_ = 0;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace tessaryn::platform::store::detail
