/// @file
/// A scratch pad of objects over the store: it registers the objects fetched or inserted
/// through it, tracks their changes, and saves them all in one transaction. Fetches read the
/// store and also see the context's own unsaved changes; aggregate fetches and batch
/// deletions read and change the store alone.
///
/// Thread safety: every member may be called from any thread; the context serialises them
/// with a lock of its own, never held while a block of the caller runs. perform() runs its
/// block on the context's queue (the main queue for a main-queue context, a serial queue of
/// its own otherwise), always later, never inside the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/store/fetch_request.h"
#include "tessaryn/platform/store/managed_object.h"
#include "tessaryn/platform/store/model.h"
#include "tessaryn/platform/store/value.h"

namespace tessaryn::platform::store {

namespace detail {
class StoreCoordinator;
struct StoredRow;
}  // namespace detail

/// A scratch pad of objects over the store (see the file's description).
class ManagedObjectContext
    : public std::enable_shared_from_this<ManagedObjectContext> {
  struct Private {};

 public:
  /// Where perform() runs its blocks: the main queue, or a serial queue of the context's own.
  enum class ConcurrencyType { mainQueue, privateQueue };

  /// Use make(), or the store's container.
  ManagedObjectContext(Private, ConcurrencyType type,
                       std::shared_ptr<detail::StoreCoordinator> coordinator);
  ~ManagedObjectContext();
  ManagedObjectContext(const ManagedObjectContext&) = delete;
  ManagedObjectContext& operator=(const ManagedObjectContext&) = delete;

  /// The context's concurrency type.
  ConcurrencyType concurrencyType() const { return type_; }
  /// The store's model.
  const ManagedObjectModel& model() const;

  /// Queues `block` on the context's queue.
  void perform(std::function<void()> block);
  /// Runs `block` on the context's queue and waits for it; runs it at once when the caller is
  /// already there. For a main-queue context called off the main thread, the main run loop
  /// must be running.
  void performAndWait(const std::function<void()>& block);

  /// A new object of the entity, registered as inserted, with the model's default values;
  /// its awakeFromInsert() has run. Null for an unknown entity.
  std::shared_ptr<ManagedObject> insertNewObject(std::string_view entityName);
  template <class T>
  /// Inserts a new object of T's entity, as T.
  std::shared_ptr<T> insertNewObject() {
    return std::dynamic_pointer_cast<T>(insertNewObject(T::entityName));
  }
  /// Marks a registered object deleted; an object inserted and not yet saved is just dropped.
  void deleteObject(const std::shared_ptr<ManagedObject>& object);

  /// The matching objects, each registered here once: a row already registered comes back as
  /// the same object, refreshed from the store unless it has unsaved changes.
  Result<std::vector<std::shared_ptr<ManagedObject>>> fetch(const FetchRequest& request);
  /// How many objects the request would fetch.
  Result<std::int64_t> count(const FetchRequest& request);
  /// One dictionary per result row of the aggregates in `propertiesToFetch`, from the store.
  Result<std::vector<Dictionary>> fetchDictionaries(const FetchRequest& request);
  /// The number of rows deleted.
  Result<std::int64_t> execute(const BatchDeleteRequest& request);
  /// The registered object with that identifier, or the row read from the store. An error
  /// when the row does not exist (or, for a temporary identifier, when no object of this
  /// context has it).
  Result<std::shared_ptr<ManagedObject>> existingObject(const ObjectID& id);

  /// Whether any object has unsaved changes.
  bool hasChanges() const;
  /// Writes every insertion, change and deletion in one transaction. On failure nothing is
  /// written and the context is rolled back to its last saved state, so one bad change can
  /// never block later saves. Saving without changes does nothing.
  std::optional<NSError> save();
  /// Discards every unsaved change: inserted objects leave the context, changed and deleted
  /// ones return to their last saved values.
  void rollback();
  /// Forgets every registered object and every unsaved change.
  void reset();
  /// How many objects the context holds.
  std::size_t registeredObjectCount() const;

 private:
  friend class ManagedObject;
  friend class PersistentContainer;

  static std::shared_ptr<ManagedObjectContext> make(
      ConcurrencyType type, std::shared_ptr<detail::StoreCoordinator> coordinator);

  using ObjectPtr = std::shared_ptr<ManagedObject>;

  /// All private members below expect mutex_ to be held.
  ObjectID normalized(const ObjectID& id) const;
  ObjectPtr registeredObject(const ObjectID& id) const;
  Result<ObjectPtr> objectFor(const ObjectID& id);
  /// The registered object for a row just read (refreshed unless it has unsaved changes),
  /// or a new one registered for it.
  ObjectPtr materialize(const CompiledEntity& entity, detail::StoredRow&& row);
  void applyRow(ManagedObject& object, const CompiledEntity& entity, detail::StoredRow&& row);
  void markUpdated(ManagedObject& object);
  bool entityHasPendingChanges(int entityIndex) const;
  Result<bool> evaluate(const Predicate& predicate, ManagedObject& object);
  Result<Value> valueForKeyPath(ManagedObject& object, std::string_view keyPath);
  void discardChanges();
  void detach(ManagedObject& object);
  Result<std::vector<ObjectPtr>> fetchLocked(const FetchRequest& request);
  Result<std::vector<ObjectID>> loadToMany(ManagedObject& object, std::size_t toManyIndex);
  void moveBetweenToMany(ManagedObject& object, std::size_t toOneIndex,
                         const std::optional<ObjectID>& oldDestination,
                         const std::optional<ObjectID>& newDestination);

  const ConcurrencyType type_;
  const std::shared_ptr<detail::StoreCoordinator> coordinator_;
  std::optional<DispatchQueue> queue_;  ///< private-queue contexts only

  mutable std::recursive_mutex mutex_;
  /// Objects with a row, by identifier. Unsaved insertions are only in inserted_, which
  /// ascends by temporary key.
  std::unordered_map<ObjectID, ObjectPtr, ObjectIDHash> registered_;
  std::vector<ObjectPtr> inserted_;
  std::vector<ObjectPtr> updated_;
  std::vector<ObjectPtr> deleted_;
  std::vector<ObjectPtr> toManyTouched_;
  /// Temporary key to row of every insertion this context saved, ascending by key.
  std::vector<std::pair<std::uint64_t, std::int64_t>> savedRowForTemporary_;
  std::uint64_t insertionCounter_ = 0;
};

}  // namespace tessaryn::platform::store
