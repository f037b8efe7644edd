// The persistent container: one SQLite store file for one model, with its main-queue view
// context and on-demand background contexts. The store is opened in WAL mode, so that a save
// that returned survives the app's death, and synced to the disk as its SyncMode says; tables
// and columns the model declares are added when missing.
//
// Thread safety: every member may be called from any thread. performBackgroundTask() runs
// its block later, on the new context's own queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/model.h"
#include "tessaryn/platform/store/sync_mode.h"

namespace tessaryn::platform::store {

namespace detail {
class StoreCoordinator;
}

class PersistentContainer {
 public:
  // The store file will be `directory`/`name`.sqlite; nothing is opened yet.
  PersistentContainer(std::string name, std::shared_ptr<const ManagedObjectModel> model,
                      std::filesystem::path directory,
                      SyncMode syncMode = configuredSyncMode());
  virtual ~PersistentContainer();
  PersistentContainer(const PersistentContainer&) = delete;
  PersistentContainer& operator=(const PersistentContainer&) = delete;

  const std::string& name() const { return name_; }
  const ManagedObjectModel& model() const { return *model_; }
  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path storeURL() const;

  // Creates the directory (owner-only) when missing, opens the store and brings its tables
  // up to the model. Once only: later calls answer the first call's result. When it fails
  // the container stays usable, and every fetch and save of its contexts fails.
  std::optional<NSError> loadPersistentStores();

  // The main-queue context; the same one on every call.
  std::shared_ptr<ManagedObjectContext> viewContext();
  // A new private-queue context on every call.
  std::shared_ptr<ManagedObjectContext> newBackgroundContext();
  // Runs `block` on a new background context's queue, later.
  void performBackgroundTask(
      std::function<void(const std::shared_ptr<ManagedObjectContext>&)> block);

  // Waits up to `timeLimit` until every change saved before the call is on the disk: true then
  // (at once when each save syncs itself, or no store is open); false when the time is up first
  // or the disk refused the sync.
  bool syncSavedChanges(TimeInterval timeLimit);

 private:
  const std::string name_;
  const std::shared_ptr<const ManagedObjectModel> model_;
  const std::filesystem::path directory_;
  const std::shared_ptr<detail::StoreCoordinator> coordinator_;

  std::mutex mutex_;
  bool loadAttempted_ = false;
  std::optional<NSError> loadError_;
  std::shared_ptr<ManagedObjectContext> viewContext_;
};

}  // namespace tessaryn::platform::store
