// How saves reach the disk, watched through SQLite's file layer: by default a save returns
// without waiting for a sync and a thread of the store's own syncs the log at once; with
// TESSARYN_STORE_FULL_SYNC set each save syncs its commit before it returns. A sync the disk
// refuses reaches the next save as its error; that thread copies a long log back into the
// database file and starts the log again, so that no save meets the disk there either; a copy
// the disk refuses is told once, retried later and holds the log to a bound, and ends only with
// a copy that synced the database file, whatever held the tries back; and a clean stop ends
// with every save on the disk.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "support/watched_syncs.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/platform/manual_clock.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/store/managed_object.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/persistent_container.h"

namespace {

using tessaryn::platform::store::AttributeType;
using tessaryn::platform::store::EntityDescription;
using tessaryn::platform::store::ManagedObjectModel;
using tessaryn::platform::store::PersistentContainer;
using tessaryn::platform::store::SyncMode;
using Clock = std::chrono::steady_clock;
using test_support::WatchedSyncs;

constexpr std::uintmax_t kPageBytes = 4096;

std::shared_ptr<const ManagedObjectModel> noteModel() {
  EntityDescription note{"Note", {{"text", AttributeType::string, true, {}}}, {}, {}, {}};
  return ManagedObjectModel::make({note}).value();
}

// Saves `count` notes of `text` in one save, on the calling thread.
std::optional<tessaryn::platform::NSError> saveNotes(PersistentContainer& container,
                                                     const std::string& text, int count = 1) {
  auto context = container.newBackgroundContext();
  for (int i = 0; i < count; ++i) context->insertNewObject("Note")->setValue("text", text);
  return context->save();
}

// The syncs of a log that began at `since` or later, on `thread` or (`onThread` false) on any
// other thread.
std::vector<WatchedSyncs::Sync> logSyncs(const WatchedSyncs& watched, Clock::time_point since,
                                         std::thread::id thread, bool onThread) {
  std::vector<WatchedSyncs::Sync> found;
  for (const auto& sync : watched.syncs()) {
    if (sync.log && sync.began >= since && (sync.thread == thread) == onThread) {
      found.push_back(sync);
    }
  }
  return found;
}

// The syncs of either file that began at `since` or later on `thread`.
std::vector<WatchedSyncs::Sync> syncsOn(const WatchedSyncs& watched, Clock::time_point since,
                                        std::thread::id thread) {
  std::vector<WatchedSyncs::Sync> found;
  for (const auto& sync : watched.syncs()) {
    if (sync.began >= since && sync.thread == thread) found.push_back(sync);
  }
  return found;
}

// The copies back whose sync of the database file the disk refused, made on any thread but
// `other` (none: every thread).
int refusedCopies(const WatchedSyncs& watched, std::thread::id other = {}) {
  int count = 0;
  for (const auto& sync : watched.syncs())
    count += !sync.log && sync.failed && sync.thread != other;
  return count;
}

// What the store told of a refused copy back, and of a copy taken again after one.
std::vector<std::string> toldRefused(const test_support::CapturedLog& captured) {
  return captured.linesWith("refused to sync the database file");
}
std::vector<std::string> toldResumed(const test_support::CapturedLog& captured) {
  return captured.linesWith("copied into the database file again");
}

std::uintmax_t sizeOf(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

// The process's clock moves only when the test advances it, for as long as this lives.
class ManualTime {
 public:
  ManualTime() { tessaryn::platform::ClockAccess::setCurrent(clock_); }
  ~ManualTime() { tessaryn::platform::ClockAccess::resetToSystem(); }
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;
  void advance(double seconds) { clock_->advance(seconds); }

 private:
  std::shared_ptr<tessaryn::platform::ManualClock> clock_ =
      std::make_shared<tessaryn::platform::ManualClock>();
};

TEST(StoreSync, ASaveWaitsForTheDiskOnlyWhenFullSyncIsAsked) {
  struct Setting {
    std::optional<std::string> value;
    bool eachCommit;
  };
  for (const auto& [value, eachCommit] :
       {Setting{std::nullopt, false}, Setting{"0", false}, Setting{"1", true},
        Setting{"yes", true}}) {
    SCOPED_TRACE("TESSARYN_STORE_FULL_SYNC=" + value.value_or("(unset)"));
    test_support::TempHome home;
    test_support::ScopedEnvironment setting("TESSARYN_STORE_FULL_SYNC", value);
    const WatchedSyncs watched;
    const test_support::CapturedLog log;
    PersistentContainer container("Sync", noteModel(), home.path() / "store");
    ASSERT_FALSE(container.loadPersistentStores());
    // The launch says which way its saves reach the disk.
    EXPECT_EQ(log.linesWith(eachCommit ? "syncs each save before it returns"
                                       : "syncs its saves on a thread of its own")
                  .size(),
              1u);

    const auto before = Clock::now();
    const auto saver = std::this_thread::get_id();
    ASSERT_FALSE(saveNotes(container, "scan"));
    const auto own = logSyncs(watched, before, saver, true);
    if (eachCommit) {
      EXPECT_FALSE(own.empty()) << "the save returned before its commit was synced";
    } else {
      EXPECT_TRUE(own.empty()) << "the save waited for " << own.size() << " syncs";
      EXPECT_TRUE(test_support::waitUntil([&] {
        const auto others = logSyncs(watched, before, saver, false);
        return std::any_of(others.begin(), others.end(), [](const auto& s) { return !s.failed; });
      })) << "no thread synced the commit";
    }
  }
}

// The disk refuses the sync thread's sync: the save after it syncs its own commit, and so
// fails with the disk's error instead of returning with nothing on the disk; once the disk
// takes syncs again, saves go through.
TEST(StoreSync, ASyncTheDiskRefusesReachesTheNextSave) {
  test_support::TempHome home;
  WatchedSyncs watched;
  PersistentContainer container("Sync", noteModel(), home.path() / "store", SyncMode::background);
  ASSERT_FALSE(container.loadPersistentStores());
  const auto saver = std::this_thread::get_id();

  watched.refuseLogSyncs(true);
  const auto refused = Clock::now();
  ASSERT_FALSE(saveNotes(container, "written, not synced"));
  ASSERT_TRUE(test_support::waitUntil([&] {
    const auto others = logSyncs(watched, refused, saver, false);
    return std::any_of(others.begin(), others.end(), [](const auto& s) { return s.failed; });
  }));

  const auto error = saveNotes(container, "refused");
  ASSERT_TRUE(error) << "a save returned while the disk refused every sync";
  EXPECT_EQ(error->code & 0xFF, SQLITE_IOERR) << *error;

  watched.refuseLogSyncs(false);
  const auto mended = Clock::now();
  EXPECT_FALSE(saveNotes(container, "after"));
  EXPECT_FALSE(logSyncs(watched, mended, saver, true).empty())
      << "after a refused sync the saves no longer sync their commits";
}

// The store's own connection no longer copies the log back inside a commit; the sync thread
// does, so the log does not grow without end and the database file gets the rows.
TEST(StoreSync, TheLogIsCopiedBackIntoTheDatabaseFile) {
  test_support::TempHome home;
  const auto directory = home.path() / "store";
  PersistentContainer container("Sync", noteModel(), directory, SyncMode::background);
  ASSERT_FALSE(container.loadPersistentStores());
  // Some 6 MB, past the 1000 pages (4 MB) at which the log is copied back.
  const std::string text(3000, 'x');
  for (int save = 0; save < 20; ++save) ASSERT_FALSE(saveNotes(container, text, 100));

  const auto file = directory / "Sync.sqlite";
  EXPECT_TRUE(test_support::waitUntil([&] {
    std::error_code error;
    return std::filesystem::file_size(file, error) >= 4u << 20;
  })) << "the database file holds " << std::filesystem::file_size(file) << " bytes";
}

// After the sync thread has copied the log back, the log starts again from its beginning. The
// commit that starts it rewrites its header and syncs it, on the committing thread: a save that
// waited for the disk. The sync thread starts the log again itself.
TEST(StoreSync, NoSaveWaitsForTheDiskWhenTheLogStartsAgain) {
  test_support::TempHome home;
  const WatchedSyncs watched;
  const auto directory = home.path() / "store";
  PersistentContainer container("Sync", noteModel(), directory, SyncMode::background);
  ASSERT_FALSE(container.loadPersistentStores());
  const auto log = directory / "Sync.sqlite-wal";
  const auto saver = std::this_thread::get_id();
  const auto started = Clock::now();
  const std::string text(3000, 'x');
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Some 1,040 pages, just past the 1,000 at which the log is copied back, so that only the
    // last save's can set off the copy: with more, a sync thread that keeps up copies in the
    // middle, and the saves after it leave a log below the copy's threshold.
    for (int save = 0; save < 10; ++save) ASSERT_FALSE(saveNotes(container, text, 100));
    EXPECT_TRUE(test_support::waitUntil([&] { return sizeOf(log) < 16 * kPageBytes; }))
        << "the log (" << sizeOf(log) << " bytes) was not started again after its copy";
    for (int save = 0; save < 3; ++save) ASSERT_FALSE(saveNotes(container, "after the copy"));
  }
  const auto own = syncsOn(watched, started, saver);
  EXPECT_TRUE(own.empty()) << own.size() << " syncs on the saving thread, the first of the "
                           << (own.empty() || own.front().log ? "log" : "database file");
}

// The disk refuses the database file's sync, so the log cannot be copied back: told once, tried
// again after a back-off that grows, and the log held to its bound meanwhile (past it saves fail
// with the disk's error and keep their rows) instead of growing for as long as it lasts.
TEST(StoreSync, ACopyTheDiskRefusesIsToldOnceRetriedLaterAndHoldsTheLogToItsBound) {
  ManualTime time;
  test_support::TempHome home;
  WatchedSyncs watched;
  const test_support::CapturedLog captured;
  const auto directory = home.path() / "store";
  PersistentContainer container("Sync", noteModel(), directory, SyncMode::background);
  ASSERT_FALSE(container.loadPersistentStores());
  const auto log = directory / "Sync.sqlite-wal";
  const auto copiesRefused = [&] { return refusedCopies(watched); };
  const auto told = [&] { return toldRefused(captured); };

  watched.refuseDatabaseSyncs(true);
  const std::string text(3000, 'x');
  // Past the 1,000 pages at which the log is copied back; the copy fails.
  for (int save = 0; save < 11; ++save) ASSERT_FALSE(saveNotes(container, text, 100));
  ASSERT_TRUE(test_support::waitUntil([&] { return !told().empty(); }));
  EXPECT_EQ(told().size(), 1u);
  EXPECT_TRUE(told().front().starts_with("ER|")) << told().front();

  // Saves go on into the log up to its bound of 2,000 pages, and then fail.
  std::optional<tessaryn::platform::NSError> refused;
  int saves = 0;
  while (!refused && saves < 30) {
    refused = saveNotes(container, text, 100);
    ++saves;
  }
  ASSERT_TRUE(refused) << "every save went on into a log of " << sizeOf(log) << " bytes";
  EXPECT_EQ(refused->code & 0xFF, SQLITE_IOERR) << *refused;
  const auto bounded = sizeOf(log);
  EXPECT_LE(bounded, (2000 + 150) * kPageBytes);
  EXPECT_TRUE(saveNotes(container, "still refused"));
  EXPECT_EQ(sizeOf(log), bounded);
  // The copy is not tried again with each save, only once its back-off (1 s, then 2 s) is over.
  EXPECT_EQ(copiesRefused(), 1);
  time.advance(1);
  ASSERT_TRUE(test_support::waitUntil([&] { return copiesRefused() == 2; }));
  EXPECT_EQ(told().size(), 1u) << "a refusal that lasts is told once";

  watched.refuseDatabaseSyncs(false);
  time.advance(1);
  EXPECT_FALSE(test_support::waitUntil([&] { return sizeOf(log) < bounded; },
                                       std::chrono::milliseconds(200)))
      << "tried again before its back-off of 2 s was over";
  time.advance(1);
  EXPECT_TRUE(test_support::waitUntil([&] { return sizeOf(log) < 16 * kPageBytes; }))
      << "the log (" << sizeOf(log) << " bytes) was not copied back once the disk took it";
  EXPECT_FALSE(saveNotes(container, "taken again"));
  EXPECT_EQ(copiesRefused(), 2);
  EXPECT_EQ(captured.linesWith("copied into the database file again").size(), 1u);
}

// A connection of the test's own to the store's file, as a reader elsewhere in the app, or
// another app of the group, has one.
class OtherConnection {
 public:
  explicit OtherConnection(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    }
  }
  ~OtherConnection() { sqlite3_close_v2(db_); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;
  sqlite3* db() const { return db_; }
  bool execute(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
};

// What keeps a retried copy from copying the whole log: begun once the refusal was told, ended
// when the test says.
class CopyHolder {
 public:
  virtual ~CopyHolder() = default;
  virtual void release() = 0;
  // The thread whose syncs are the holder's own, not the store's.
  virtual std::thread::id thread() const { return {}; }
};

// A read transaction on another connection, begun before the last save: the copy stops at the
// last page it reads. SQLite still answers OK.
class HoldingReader final : public CopyHolder {
 public:
  explicit HoldingReader(const std::filesystem::path& file) : reader_(file) {
    EXPECT_TRUE(reader_.execute("BEGIN; SELECT COUNT(*) FROM sqlite_master"));
  }
  void release() override { EXPECT_TRUE(reader_.execute("COMMIT")); }

 private:
  OtherConnection reader_;
};

// Another connection's copy under way (its sync of the log held, as a slow disk holds it): the
// store's copy finds it and does not copy at all.
class CopyUnderWay final : public CopyHolder {
 public:
  CopyUnderWay(const std::filesystem::path& file, WatchedSyncs& watched) : watched_(watched) {
    thread_ = std::thread([this, file] {
      watched_.holdSyncsOn(std::this_thread::get_id());
      OtherConnection copier(file);
      copier.execute("PRAGMA synchronous=FULL");
      sqlite3_wal_checkpoint_v2(copier.db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    });
    EXPECT_TRUE(test_support::waitUntil([&] { return watched_.heldSyncs() > 0; }))
        << "the other connection's copy never synced the log";
  }
  ~CopyUnderWay() override { release(); }
  void release() override {
    watched_.releaseHeldSyncs();
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id thread() const override { return thread_.get_id(); }

 private:
  WatchedSyncs& watched_;
  std::thread thread_;
};

// While the disk refuses the database file's sync, a retried copy that others keep from copying
// the whole log (SQLite's OK, the database file never synced) has not ended the refusal: it is
// told once, not told as copied, its back-off goes on (1 s, 2 s, 4 s ...), and it ends only with
// a copy that synced the database file.
TEST(StoreSync, ARefusedCopyIsToldOnceHoweverOthersHoldTheLog) {
  enum class Holder { reader, copyUnderWay };
  for (const auto holderKind : {Holder::reader, Holder::copyUnderWay}) {
    SCOPED_TRACE(holderKind == Holder::reader ? "a reader holds part of the log"
                                              : "another connection's copy is under way");
    ManualTime time;
    test_support::TempHome home;
    WatchedSyncs watched;
    const test_support::CapturedLog captured;
    const auto directory = home.path() / "store";
    PersistentContainer container("Sync", noteModel(), directory, SyncMode::background);
    ASSERT_FALSE(container.loadPersistentStores());
    const auto file = directory / "Sync.sqlite";
    const auto log = directory / "Sync.sqlite-wal";
    const auto told = [&] { return toldRefused(captured); };
    const auto resumed = [&] { return toldResumed(captured); };

    watched.refuseDatabaseSyncs(true);
    const std::string text(3000, 'x');
    for (int save = 0; save < 11; ++save) ASSERT_FALSE(saveNotes(container, text, 100));
    ASSERT_TRUE(test_support::waitUntil([&] { return !told().empty(); }));

    std::unique_ptr<CopyHolder> holder;
    if (holderKind == Holder::reader) {
      holder = std::make_unique<HoldingReader>(file);
      ASSERT_FALSE(saveNotes(container, text, 100));  // the log grows past the reader
    } else {
      holder = std::make_unique<CopyUnderWay>(file, watched);
    }
    const auto copiesRefused = [&, other = holder->thread()] {
      return refusedCopies(watched, other);
    };
    // A save synced: the sync thread has ended the tries due before it (the clock fires them
    // at once) and scheduled the next. (A commit during a try keeps it from copying all: only
    // where the try is held anyway.)
    const auto triesDueAreOver = [&] {
      ASSERT_FALSE(saveNotes(container, "after the tries due"));
      ASSERT_TRUE(container.syncSavedChanges(test_support::kSafetyInterval));
    };

    // The retry at 1 s is held.
    time.advance(1);
    triesDueAreOver();
    EXPECT_EQ(told().size(), 1u);
    EXPECT_TRUE(resumed().empty()) << "a copy that did not sync the database file was told taken";
    EXPECT_EQ(copiesRefused(), 1);

    // The next try is 2 s after the held one, not 1 s: the back-off went on.
    holder->release();
    time.advance(1);
    EXPECT_FALSE(test_support::waitUntil([&] { return copiesRefused() > 1; },
                                         std::chrono::milliseconds(200)))
        << "tried again 1 s after the held try";
    time.advance(1);
    ASSERT_TRUE(test_support::waitUntil([&] { return copiesRefused() == 2; }))
        << "the refused copy was not tried again";
    triesDueAreOver();
    EXPECT_EQ(told().size(), 1u) << "a refusal that lasts is told once";
    EXPECT_TRUE(resumed().empty());

    // Then 4 s: once the disk takes the database file's sync, the copy ends the refusal.
    watched.refuseDatabaseSyncs(false);
    time.advance(4);
    EXPECT_TRUE(test_support::waitUntil([&] { return sizeOf(log) < 16 * kPageBytes; }))
        << "the log (" << sizeOf(log) << " bytes) was not copied back once the disk took it";
    EXPECT_EQ(resumed().size(), 1u);
    EXPECT_EQ(told().size(), 1u);
    EXPECT_FALSE(saveNotes(container, "taken again"));
  }
}

// SQLite syncs the database file at the end of a copy only when no commit came during it, and
// still answers that the copy took the whole log (as it stood when the copy began). With the
// disk refusing that sync, a retried copy during which a save commits is refused all the same:
// the sync thread syncs the file itself before it counts the copy.
TEST(StoreSync, ARefusedCopyDuringWhichASaveCommitsIsStillRefused) {
  ManualTime time;
  test_support::TempHome home;
  WatchedSyncs watched;
  const test_support::CapturedLog captured;
  const auto directory = home.path() / "store";
  PersistentContainer container("Sync", noteModel(), directory, SyncMode::background);
  ASSERT_FALSE(container.loadPersistentStores());
  const auto log = directory / "Sync.sqlite-wal";
  const auto told = [&] { return toldRefused(captured); };
  const auto resumed = [&] { return toldResumed(captured); };
  const auto copiesRefused = [&] { return refusedCopies(watched); };

  watched.refuseDatabaseSyncs(true);
  const std::string text(3000, 'x');
  for (int save = 0; save < 11; ++save) ASSERT_FALSE(saveNotes(container, text, 100));
  ASSERT_TRUE(test_support::waitUntil([&] { return !told().empty(); }));
  ASSERT_EQ(copiesRefused(), 1);
  // The sync thread: the one that syncs the log.
  std::optional<std::thread::id> syncer;
  for (const auto& sync : watched.syncs()) {
    if (sync.log && sync.thread != std::this_thread::get_id()) syncer = sync.thread;
  }
  ASSERT_TRUE(syncer);

  // The retry at 1 s syncs the log before it copies (the saves before it are synced, so that
  // sync is the copy's); a save commits meanwhile.
  ASSERT_TRUE(container.syncSavedChanges(test_support::kSafetyInterval));
  watched.holdSyncsOn(*syncer);
  time.advance(1);
  ASSERT_TRUE(test_support::waitUntil([&] { return watched.heldSyncs() > 0; }));
  ASSERT_FALSE(saveNotes(container, text, 10));
  watched.releaseHeldSyncs();
  ASSERT_FALSE(saveNotes(container, "after the try"));
  ASSERT_TRUE(container.syncSavedChanges(test_support::kSafetyInterval));
  EXPECT_TRUE(resumed().empty()) << "a copy whose database file was not synced was told taken";
  EXPECT_EQ(copiesRefused(), 2) << "the database file was not synced after the copy";
  EXPECT_EQ(told().size(), 1u);

  // Its back-off goes on: 2 s after that try, the disk taking the sync again, the copy is taken.
  watched.refuseDatabaseSyncs(false);
  time.advance(2);
  EXPECT_TRUE(test_support::waitUntil([&] { return sizeOf(log) < 16 * kPageBytes; }))
      << "the log (" << sizeOf(log) << " bytes) was not copied back once the disk took it";
  EXPECT_EQ(resumed().size(), 1u);
  EXPECT_EQ(told().size(), 1u);
}

// The host ends its run by stopping the main loop; the store's sync thread is never ended (the
// database manager lives as long as the process), so the stop itself waits until every save
// made before it is on the disk, however slow the disk.
TEST(StoreSync, ACleanStopEndsWithEverySaveOnTheDisk) {
  test_support::TempHome home;
  WatchedSyncs watched;
  auto container = std::make_shared<PersistentContainer>(
      "Sync", noteModel(), home.path() / "store", SyncMode::background);
  ASSERT_FALSE(container->loadPersistentStores());
  auto& manager = tessaryn::TSDatabaseManager::shared();
  manager.setPersistentContainer(container);
  watched.slowSyncs(std::chrono::milliseconds(300));

  auto& loop = tessaryn::platform::RunLoop::main();
  std::optional<tessaryn::platform::NSError> saved;
  loop.async([&] {
    for (int save = 0; save < 3 && !saved; ++save) saved = saveNotes(*container, "before the stop");
    loop.stop();
  });
  loop.run();
  const auto stopped = Clock::now();
  manager.setPersistentContainer(nullptr);
  ASSERT_FALSE(saved) << *saved;

  const auto writes = watched.logWrites();
  ASSERT_FALSE(writes.empty());
  const auto lastWrite = writes.back().ended;
  const auto syncs = watched.syncs();
  EXPECT_TRUE(std::any_of(syncs.begin(), syncs.end(), [&](const auto& sync) {
    return sync.log && !sync.failed && sync.began >= lastWrite && sync.ended <= stopped;
  })) << "the stop returned before a sync of the last commit had ended";
}

}  // namespace
