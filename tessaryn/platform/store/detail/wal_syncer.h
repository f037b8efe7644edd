// The store's write-ahead log, synced to the disk on a thread of its own. The store commits
// without waiting for the disk (a commit written to the file survives the app's death; only
// a power cut or a kernel crash can take it) and tells the syncer, which syncs the log at once
// and again after each sync during which more commits came: a power cut takes at most the
// commits made since the last finished sync began. The syncer also copies a long log back into
// the database file (a checkpoint), which the store's connection no longer does inside a commit,
// and then starts the log again itself, so that no commit has to rewrite and sync its header.
// A sync of the log the disk refuses is remembered (failed()), so that the store can go back to
// syncing each commit itself and the disk's error reach the next save. A copy counts once all
// of the log it saw is in the database file and that file is synced. A copy the disk refuses
// (the database file's sync) is told once, tried again after a growing back-off (a try that
// others keep from copying all is one more step of it), and meanwhile holds the log to a bound:
// past it every commit gets the disk's error (refusedAtBound()).
//
// Thread safety: committed() from any thread, also with the store's connection in use (it
// never touches that connection); the rest from any thread but the syncer's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/error.h"

struct sqlite3;

namespace tessaryn::platform::store::detail {

class WalSyncer : public std::enable_shared_from_this<WalSyncer> {
 public:
  // A log this many pages long is copied back into the database file: SQLite's own default.
  static constexpr int kCheckpointPages = 1000;
  // While the disk refuses the copy, commits go on into the log up to this many pages (8 MB of
  // SQLite's 4 KiB pages).
  static constexpr int kRefusedCopyLogPages = 2 * kCheckpointPages;
  // A refused copy is tried again after this long, doubling up to the longest.
  static constexpr TimeInterval kFirstRetrySeconds = 1;
  static constexpr TimeInterval kLongestRetrySeconds = 64;

  // Opens connections of its own to the store `file` (in write-ahead-log mode, open on the
  // store's connection) and starts the thread; nothing when they cannot be had. `commits` is the
  // lock under which the store's connection commits: held briefly while the log starts again.
  static std::shared_ptr<WalSyncer> start(const std::filesystem::path& file,
                                          std::mutex& commits);
  // As stop().
  ~WalSyncer();
  WalSyncer(const WalSyncer&) = delete;
  WalSyncer& operator=(const WalSyncer&) = delete;

  // Syncs what was committed before, then ends the thread and closes the connections; later
  // calls do nothing. May be called holding `commits`: told to stop, the thread no longer
  // waits for it.
  void stop();

  // A commit is in the log, which now holds `pages` pages.
  void committed(int pages);
  // True once a sync of the log failed.
  bool failed() const;
  // The disk's refusal of the copy while it lasts and the log is at its bound: every commit
  // meanwhile fails with it. Nothing otherwise.
  std::optional<NSError> refusedAtBound() const;
  // Waits up to `limit` until every commit told before the call is synced and the copy it asked
  // for is done: true then; false when the time is up, a sync failed or the thread has ended.
  bool waitForSync(std::chrono::nanoseconds limit);

 private:
  WalSyncer(sqlite3* db, sqlite3* pin, std::string name, std::mutex& commits)
      : db_(db), pin_(pin), name_(std::move(name)), commits_(commits) {}
  void run();
  void sync();
  // Copies the log into the database file and, when all of it was copied, starts it again.
  void copyBack();
  // Syncs the database file: the disk's error when it refuses.
  std::optional<NSError> syncDatabaseFile();
  // The store's lock, which commits hold for a moment; not owned when told to stop meanwhile.
  std::unique_lock<std::mutex> lockCommits();
  // With everything copied: truncates the log and writes its new header, under the store's
  // lock; `toldAtPin`: the commits told when the copy began.
  void startLogAgain(std::uint64_t toldAtPin);
  void pin();
  void unpin();
  void refused(const NSError& error, Clock::Duration attemptBegan);
  // A try that neither copied the whole log nor was refused (readers held part of it, or
  // another copy was under way): a refusal stands and is tried again after its next back-off.
  void notCopied(Clock::Duration attemptBegan);
  // The next try of a refused copy, the back-off grown from the last.
  void scheduleRetry(Clock::Duration attemptBegan);
  void retryNow();

  sqlite3* const db_;   // the syncer thread's alone once it runs
  sqlite3* const pin_;  // holds the log's old frames while a copy is under way; the same
  const std::string name_;
  std::mutex& commits_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  bool pending_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  bool failed_ = false;
  int pages_ = 0;
  std::uint64_t told_ = 0;    // commits told
  std::uint64_t synced_ = 0;  // commits whose sync and copy are done
  // The disk's refusal of the last copy, while it lasts.
  std::optional<NSError> refusal_;
  TimeInterval retryAfter_ = 0;
  bool retryDue_ = false;
  std::optional<ScheduleToken> retry_;
  std::shared_ptr<Clock> retryClock_;  // the clock retry_ was scheduled on
  std::once_flag stopped_;
  std::thread thread_;
};

}  // namespace tessaryn::platform::store::detail
