// The process-wide database manager: lazy model and container, the background-work queue,
// the common save, and the untemplated queries.
#include "tessaryn/database/ts_database_manager.h"

#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <utility>

#include "tessaryn/core/notification_names.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/detail/run_loop_stop_wait.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/database/entity_schema.h"
#include "tessaryn/database/tessaryn_file_manager.h"

namespace tessaryn {

namespace {

// Gives the process one way to its store: it builds the model and the container on first use,
// hands out contexts, runs blocks of work one after another on a queue, and saves with limited
// failure reports. Work posted through performBlock gets a background context of the current
// container, and saves report through saveManagedObjectContext. The model, the container, its
// loaded flag and the record of failed saves are shared between threads and guarded by mutex_.
// Slow or outward steps of a save, such as the write, the log line and the notification, happen
// outside that lock.
constexpr std::string_view ManagedObjectModelName = "Tessaryn";

// A failed count prints as nil, while an entity without rows prints as Optional(0).
std::string describeOptional(const std::optional<std::int64_t>& value) {
  return value ? "Optional(" + std::to_string(*value) + ")" : "nil";
}

}  // namespace

TessarynPersistentContainer::TessarynPersistentContainer(
    std::string name, std::shared_ptr<const tessaryn::platform::store::ManagedObjectModel> model)
    : PersistentContainer(std::move(name), std::move(model),
                          defaultDirectoryURL().value_or(std::filesystem::path())) {}

std::optional<std::filesystem::path> TessarynPersistentContainer::defaultDirectoryURL() {
  return directoryURL(TessarynFileManager::DatabaseDirectory());
}

std::optional<std::filesystem::path> TessarynPersistentContainer::directoryURL(
    const std::optional<std::string>& databaseDirectory) {
  // The result is the path of the store file, not of its folder: both branches append
  // DatabaseFileName.
  if (databaseDirectory) return std::filesystem::path(*databaseDirectory) / DatabaseFileName;
  print(PrintCategory::Error,
        "Unable to retrieve container directory, please verify applicationGroupIdentifier. We "
        "are trying Error while getting database directory");
  // The documents folder stands in when the app-group folder cannot be had. The error above is
  // logged even when this fallback works.
  const auto documents = tessaryn::platform::documentsDirectory();
  if (!documents) return std::nullopt;
  return *documents / DatabaseFileName;
}

namespace {
// The label also identifies the queue: isOnOperationQueue() compares the current label with it, so
// another queue must not use the same one.
constexpr std::string_view kOperationQueueLabel = "DatabaseManagerOperationQueue";
}  // namespace

// The hook captures `this`, which stays valid because shared() never deletes the manager. It
// exists only once shared() has been called.
TSDatabaseManager::TSDatabaseManager() : dbManagerOperationQueue_(std::string(kOperationQueueLabel)) {
  // The store's sync thread never ends (the manager lives as long as the process), so nothing
  // else would wait for the saves the stop let finish to reach the disk.
  tessaryn::platform::detail::addStopEnd(tessaryn::platform::RunLoop::main(),
                                         [this] { syncSavesAtStop(); });
}

void TSDatabaseManager::syncSavesAtStop() {
  std::shared_ptr<tessaryn::platform::store::PersistentContainer> container;
  {
    // The member is read directly, since persistentContainer() would create and load a store just
    // to stop it. Only the pointer is copied under the lock; the sync below may wait for seconds,
    // and saves that are finishing need mutex_ for their failure record.
    std::lock_guard lock(mutex_);
    container = persistentContainer_;
  }
  if (!container || container->syncSavedChanges(kStopSyncSeconds)) return;
  print(PrintCategory::Error,
        "Stopping: the store's last saves may not be on the disk: its sync did not end within " +
            std::to_string(static_cast<int>(kStopSyncSeconds)) + " s, or the disk refused it");
}

bool TSDatabaseManager::isOnOperationQueue() {
  return tessaryn::platform::DispatchQueue::currentLabel() == kOperationQueueLabel;
}

// The language runs the initialiser once even when several threads come first together. The
// constructor must therefore not call shared() itself.
TSDatabaseManager& TSDatabaseManager::shared() {
  static TSDatabaseManager* manager = new TSDatabaseManager();  // lives as long as the process
  return *manager;
}

std::shared_ptr<const tessaryn::platform::store::ManagedObjectModel> TSDatabaseManager::managedObjectModel() {
  // The lock covers both the check and the build, so concurrent first callers get the same model.
  std::lock_guard lock(mutex_);
  if (!managedObjectModel_) {
    auto model = tessaryn::platform::store::ManagedObjectModel::make(tessarynEntityDescriptions());
    if (!model) {
      // The model is compiled in; a model that does not hold together is a build fault the
      // framework cannot run without.
      std::fputs(
          "Tessaryn: Unresolved error : Unable to create managed object model. Please try to "
          "relauch the app or report!\n",
          stderr);
      std::abort();
    }
    managedObjectModel_ = model.value();
  }
  return managedObjectModel_;
}

std::shared_ptr<tessaryn::platform::store::PersistentContainer> TSDatabaseManager::persistentContainer() {
  // The model is fetched before the lock is taken because managedObjectModel() locks mutex_
  // itself; calling it further down would lock the mutex twice on one thread.
  auto model = managedObjectModel();
  std::lock_guard lock(mutex_);
  if (!persistentContainer_) {
    persistentContainer_ =
        std::make_shared<TessarynPersistentContainer>(std::string(ManagedObjectModelName), model);
  }
  if (!containerLoaded_) {
    // Set before the load and left set when it fails, so a container is loaded, and its error
    // logged, once here. Callers get the container even after a failed load; loadStore() is the
    // way to learn of the error and try again.
    containerLoaded_ = true;
    if (auto error = persistentContainer_->loadPersistentStores()) {
      std::ostringstream text;
      text << "Unresolved coredata error " << *error << ", "
           << "[NSLocalizedDescription: " << error->localizedDescription << "]";
      print(PrintCategory::Error, text.str());
    }
  }
  return persistentContainer_;
}

void TSDatabaseManager::setPersistentContainer(
    std::shared_ptr<tessaryn::platform::store::PersistentContainer> container) {
  // The new container is loaded by the next persistentContainer() call, and a null one makes that
  // call build the default. The failure record starts afresh because it described the previous
  // store.
  std::lock_guard lock(mutex_);
  persistentContainer_ = std::move(container);
  containerLoaded_ = false;
  saveFailures_ = {};
}

// Unlike persistentContainer(), this returns the load error and leaves no failed container behind.
// If an earlier lazy load has failed, the first call here gets that same error back and drops the
// container; only the next call makes a real new attempt.
std::optional<tessaryn::platform::NSError> TSDatabaseManager::loadStore() {
  auto model = managedObjectModel();
  std::lock_guard lock(mutex_);
  if (!persistentContainer_) {
    persistentContainer_ =
        std::make_shared<TessarynPersistentContainer>(std::string(ManagedObjectModelName), model);
  }
  auto error = persistentContainer_->loadPersistentStores();
  containerLoaded_ = !error;
  if (error) {
    // A container answers its first load's result for good; a fresh one tries again.
    persistentContainer_.reset();
    // With the record cleared, the first failed save on the next container is logged at once and
    // can notify the host again.
    saveFailures_ = {};
  }
  return error;
}

TSDatabaseManager::ContextPtr TSDatabaseManager::databaseSaveContext() {
  return persistentContainer()->viewContext();
}

TSDatabaseManager::ContextPtr TSDatabaseManager::memorySaveContext() {
  // Each call makes a new context, unlike databaseSaveContext(), which returns the container's
  // view context. Both belong to the same container.
  return persistentContainer()->newBackgroundContext();
}

void TSDatabaseManager::performBlock(std::function<void(const ContextPtr&)> block) {
  // The null pointer becomes an empty function, which performBlockIf takes as no condition.
  performBlockIf(nullptr, std::move(block));
}

void TSDatabaseManager::performBlockIf(std::function<bool()> condition,
                                       std::function<void(const ContextPtr&)> block) {
  auto& manager = shared();
  manager.dbManagerOperationQueue_.async([&manager, condition = std::move(condition),
                                          block = std::move(block)] {
    // The condition is asked when the block's turn comes, not when it is posted, so it sees what
    // earlier blocks did. A false answer skips the block before any context is made.
    if (condition && !condition()) return;
    // The queue waits for each block, so blocks never overlap and keep their order.
    auto context = manager.persistentContainer()->newBackgroundContext();
    // Capturing by reference works because the call returns only after the block has run. Nothing
    // saves afterwards: a block that wants its changes kept must save the context itself.
    context->performAndWait([&] { block(context); });
  });
}

std::optional<tessaryn::platform::NSError> TSDatabaseManager::saveManagedObjectContext(Context& context) {
  // A context without changes counts as success but leaves the failure record alone, since it
  // proves nothing about whether the store can be written.
  if (!context.hasChanges()) return std::nullopt;
  auto error = context.save();
  auto& manager = shared();
  if (!error) {
    std::int64_t unreported = 0;
    {
      std::lock_guard lock(manager.mutex_);
      // A save that went through ends the spell, so the next refusal by the file notifies the host
      // again. lastLogged stays as it is, so the one-minute limit on log lines runs on across
      // spells.
      manager.saveFailures_.hostTold = false;
      unreported = std::exchange(manager.saveFailures_.unlogged, 0);
    }
    // The failures held back by the once-a-minute limit are counted when the spell ends.
    if (unreported > 0) {
      print(PrintCategory::Error, "Saves go through again after " + std::to_string(unreported) +
                                      " more failed saves");
    }
    return error;
  }
  constexpr auto kLogInterval = std::chrono::minutes(1);
  // Uptime rather than the date, so that setting the device's clock neither stretches nor cuts the
  // interval.
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::int64_t failures = 0;
  bool tellHost = false;
  bool log = true;
  {
    std::lock_guard lock(manager.mutex_);
    auto& state = manager.saveFailures_;
    // Counted before the decision to log, so a report includes its own failure. With failures at
    // 0, 20, 40 and 70 s, the first is logged alone, the next two are held back, and the last
    // reports 3 failed saves. A successful save at 50 s would instead have reported 2.
    ++state.unlogged;
    // The file itself refused the write (a full disk, a read-only or vanished file): the
    // host hears of it once, until a save goes through again. A row the store's own checks
    // refuse is the framework's fault, not the host's to act on.
    if (error->domain == tessaryn::platform::store::kSQLiteErrorDomain && !state.hostTold) {
      // Set under the lock, so of two threads failing together only one posts the notification.
      state.hostTold = tellHost = true;
    }
    if (state.lastLogged && now - *state.lastLogged < kLogInterval) {
      log = false;
    } else {
      state.lastLogged = now;
      failures = std::exchange(state.unlogged, 0);
    }
  }
  if (tellHost) {
    // The error is copied into the block because the local one is gone by the time the main queue
    // runs it. This comes before the log check, so the host hears of the failure even when the log
    // line is held back.
    tessaryn::platform::DispatchQueue::main().async([cause = *error] {
      tessaryn::platform::NotificationCenter::defaultCenter().post(
          NotificationName::StoreUnavailable, std::any(cause));
    });
  }
  if (!log) return error;
  std::ostringstream text;
  text << "Save context error: " << *error;
  // A count of 1 is the failure being logged, so it gets no suffix.
  if (failures > 1) text << " (" << failures << " failed saves since the last report)";
  print(PrintCategory::Error, text.str());
  return error;
}

void TSDatabaseManager::count(std::string_view entityName) {
  auto context = shared().memorySaveContext();
  // The request has no predicate, so it covers the whole entity. A failed count is printed as nil
  // and its error is dropped.
  auto counted = context->count(tessaryn::platform::store::FetchRequest(std::string(entityName)));
  print(PrintCategory::CoreData,
        "Entity count for " + std::string(entityName) + ": " +
            describeOptional(counted ? std::optional(counted.value()) : std::nullopt));
}

tessaryn::platform::store::Result<std::vector<tessaryn::platform::store::ExpressionDescription>>
TSDatabaseManager::getPropertiesToFetch(const std::vector<DBQuery>& query) {
  using tessaryn::platform::store::AggregateFunction;
  // The descriptions keep the order of the query. The first function the store cannot compute ends
  // the call with an error, so no partial list is returned.
  std::vector<tessaryn::platform::store::ExpressionDescription> properties;
  properties.reserve(query.size());
  for (const auto& column : query) {
    // Left without a value on purpose of the switch: each case must set it or return, and a case
    // added later has to do the same.
    AggregateFunction function;
    switch (column.function) {
      case DBQuery::Function::sum:
        function = AggregateFunction::sum;
        break;
      case DBQuery::Function::count:
        function = AggregateFunction::count;
        break;
      case DBQuery::Function::min:
        function = AggregateFunction::min;
        break;
      case DBQuery::Function::max:
        function = AggregateFunction::max;
        break;
      case DBQuery::Function::average:
        function = AggregateFunction::average;
        break;
      default:
        return tessaryn::platform::store::storeError(tessaryn::platform::store::StoreErrorCode::invalidRequest,
                                           "The store does not compute " +
                                               std::string(DBQuery::rawValue(column.function)) +
                                               ":(" + column.keyPath + ")");
    }
    properties.push_back({column.key, function, column.keyPath, column.resultType});
  }
  return properties;
}

}  // namespace tessaryn
