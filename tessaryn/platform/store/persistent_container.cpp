// Opening the store once, and handing out the view context and background contexts.
#include "tessaryn/platform/store/persistent_container.h"

#include <cstdlib>
#include <string_view>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/store/detail/store_coordinator.h"

namespace tessaryn::platform::store {

// Picks the sync mode from the environment and ties one store file to the contexts that use it.
// The constructor builds the coordinator, loadPersistentStores() opens the file through it, and
// every context made here is given that same coordinator. The mutex guards the load result and the
// view context, which is made on first use; the other members read only const fields and take no
// lock.
SyncMode configuredSyncMode() {
  const char* value = std::getenv("TESSARYN_STORE_FULL_SYNC");
  // An empty value counts as unset, and only the exact text "0" switches it off: "false" still
  // selects eachCommit.
  const bool off = value == nullptr || *value == '\0' || std::string_view(value) == "0";
  return off ? SyncMode::background : SyncMode::eachCommit;
}

// The coordinator is given the member model_, since the parameter has been moved from by then.
// This depends on model_ being declared before coordinator_.
PersistentContainer::PersistentContainer(std::string name,
                                         std::shared_ptr<const ManagedObjectModel> model,
                                         std::filesystem::path directory, SyncMode syncMode)
    : name_(std::move(name)),
      model_(std::move(model)),
      directory_(std::move(directory)),
      coordinator_(std::make_shared<detail::StoreCoordinator>(model_, syncMode)) {}

PersistentContainer::~PersistentContainer() = default;

std::filesystem::path PersistentContainer::storeURL() const {
  return directory_ / (name_ + ".sqlite");
}

std::optional<NSError> PersistentContainer::loadPersistentStores() {
  // Held while the store opens, so a second caller waits for the outcome instead of seeing a
  // half-finished load. A first call to viewContext() waits too.
  std::lock_guard lock(mutex_);
  if (loadAttempted_) return loadError_;
  // Set before the work starts, so a failure is remembered like a success and is not retried.
  loadAttempted_ = true;
  if (auto error = createOwnerOnlyDirectory(directory_)) {
    loadError_ = NSError{
        "NSCocoaErrorDomain", error.value(),
        "Cannot create the store directory " + directory_.string() + ": " + error.message()};
    return loadError_;
  }
  loadError_ = coordinator_->open(storeURL());
  return loadError_;
}

std::shared_ptr<ManagedObjectContext> PersistentContainer::viewContext() {
  std::lock_guard lock(mutex_);
  if (!viewContext_) {
    viewContext_ =
        ManagedObjectContext::make(ManagedObjectContext::ConcurrencyType::mainQueue, coordinator_);
  }
  return viewContext_;
}

std::shared_ptr<ManagedObjectContext> PersistentContainer::newBackgroundContext() {
  return ManagedObjectContext::make(ManagedObjectContext::ConcurrencyType::privateQueue,
                                    coordinator_);
}

bool PersistentContainer::syncSavedChanges(TimeInterval timeLimit) {
  return coordinator_->syncCommitted(toDuration(timeLimit));
}

void PersistentContainer::performBackgroundTask(
    std::function<void(const std::shared_ptr<ManagedObjectContext>&)> block) {
  // The queued closure holds a reference to the context, which keeps it alive until the block has
  // run even though the caller never sees it.
  auto context = newBackgroundContext();
  context->perform([context, block = std::move(block)] { block(context); });
}

}  // namespace tessaryn::platform::store
