/// @file
/// One row of an entity as a context holds it: its values read and written by key, its to-one
/// and to-many relationships, and the insertion hook subclasses use to fill in defaults.
/// Entity classes derive from ManagedObject and add typed accessors over value()/setValue().
///
/// Thread safety: any thread; each access takes the owning context's lock for a moment.
/// awakeFromInsert() runs on the inserting thread, with no lock of the store held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tessaryn/platform/store/model.h"
#include "tessaryn/platform/store/value.h"

namespace tessaryn::platform::store {

class ManagedObjectContext;

/// One row of an entity as a context holds it (see the file's description).
class ManagedObject : public std::enable_shared_from_this<ManagedObject> {
 public:
  ManagedObject() = default;
  virtual ~ManagedObject() = default;
  ManagedObject(const ManagedObject&) = delete;
  ManagedObject& operator=(const ManagedObject&) = delete;

  /// Only for objects that came from a context.
  const CompiledEntity& entity() const { return *entity_; }
  /// The row's identifier: temporary until saved.
  ObjectID objectID() const;
  /// Null once the object left its context: a discarded insertion, a saved deletion, or a
  /// context that no longer exists.
  std::shared_ptr<ManagedObjectContext> managedObjectContext() const;

  bool isInserted() const;  ///< inserted and not yet saved
  bool isUpdated() const;   ///< changed and not yet saved
  bool isDeleted() const;   ///< deleted and not yet saved
  /// Whether the object has unsaved changes.
  bool hasChanges() const { return isInserted() || isUpdated() || isDeleted(); }

  /// The attribute's value; nil for a name the entity does not have.
  Value value(std::string_view key) const;
  /// Sets an attribute. False, changing nothing, for an unknown name, a value of another
  /// kind, or an object no longer in a context. Numbers convert between the numeric kinds;
  /// a float attribute keeps float precision.
  bool setValue(std::string_view key, Value value);

  /// The destination of a to-one relationship, or null.
  std::shared_ptr<ManagedObject> object(std::string_view key) const;
  /// Points a to-one relationship at `destination` (null clears it). The destination must be
  /// of the declared entity and in the same context; false otherwise, changing nothing.
  bool setObject(std::string_view key, const std::shared_ptr<ManagedObject>& destination);

  /// The destinations of a to-many relationship, in the order they were added when ordered.
  std::vector<std::shared_ptr<ManagedObject>> objects(std::string_view key) const;
  /// Adds `destination` at the end of a to-many relationship by pointing its inverse at this
  /// object. False, changing nothing, on the same conditions as setObject().
  bool addObject(std::string_view key, const std::shared_ptr<ManagedObject>& destination);

 protected:
  /// Called once in the object's life, just after it was inserted into a context; never for
  /// objects read from the store.
  virtual void awakeFromInsert() {}

  /// value() and setValue() by position in entity().attributes(), for subclasses that found
  /// the position once; nil and false for a position past the end.
  Value valueAt(std::size_t attribute) const;
  /// Writes the attribute at a position of the entity; false for a position past the end.
  bool setValueAt(std::size_t attribute, Value value);

 private:
  friend class ManagedObjectContext;

  /// The owning context and its lock, held for one access.
  struct Access;
  Access access() const;
  bool setLocked(const Access& access, std::size_t attribute, Value value);

  enum class Status { clean, inserted, updated, deleted, detached };

  /// A saved object's state as the store holds it, and the columns changed since, from its
  /// first change after a save or a read until the next save or rollback. Objects inserted or
  /// read and left unchanged (most of them) carry no copy.
  struct Changes {
    std::vector<Value> savedValues;
    std::vector<std::optional<ObjectID>> savedToOne;
    std::vector<std::int64_t> savedOrder;
    std::vector<bool> dirtyAttributes;
    std::vector<bool> dirtyToOne;
  };

  /// Everything below is guarded by the owning context's lock.
  const CompiledEntity* entity_ = nullptr;
  std::weak_ptr<ManagedObjectContext> context_;  ///< set once, when the object is registered
  ObjectID id_;
  Status status_ = Status::detached;
  std::vector<Value> values_;
  std::vector<std::optional<ObjectID>> toOne_;
  std::vector<std::int64_t> order_;
  /// Set exactly while the status is updated, or deleted after an update.
  std::unique_ptr<Changes> changes_;
  /// The row an insertion got in the save under way; 0 until it is written.
  std::int64_t rowInSave_ = 0;
  /// Destinations of each to-many, once read or built; absent until then.
  std::vector<std::optional<std::vector<ObjectID>>> toMany_;
  std::vector<std::int64_t> toManyNextOrder_;
  std::uint64_t insertionSequence_ = 0;
};

}  // namespace tessaryn::platform::store
