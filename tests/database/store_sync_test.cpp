// How saves reach the disk, watched through SQLite's file layer: by default a save returns
// without waiting for a sync and a thread of the store's own syncs the log at once; with
// TESSARYN_STORE_FULL_SYNC set each save syncs its commit before it returns. A sync the disk
// refuses reaches the next save as its error, and that thread copies a long log back into
// the database file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "support/watched_syncs.h"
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
    PersistentContainer container("Sync", noteModel(), home.path() / "store");
    ASSERT_FALSE(container.loadPersistentStores());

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

}  // namespace
