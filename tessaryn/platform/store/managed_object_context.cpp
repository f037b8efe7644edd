// Contexts and the objects they register: change tracking, fetches merged with unsaved
// changes, relationships resolved through the context, and all-or-nothing saves.
#include "tessaryn/platform/store/managed_object_context.h"

#include <algorithm>
#include <atomic>

#include "tessaryn/platform/store/detail/store_coordinator.h"

namespace tessaryn::platform::store {

namespace {

// Keeps one object per row in a context and turns edits to those objects into one store
// transaction. An object enters by insertion or as a row read from the store, and its status says
// which pending list it belongs to. The first edit of a saved object goes through markUpdated(),
// which keeps the stored state for a rollback; a changed link also moves the object between cached
// to-many lists. save() writes the pending lists and then settles the objects, while a failure
// discards every pending change. A context's recursive mutex guards its objects' state, and the
// helpers called within the context expect it held.
std::atomic<std::uint64_t> nextTemporaryKey{1};

// The value as the attribute holds it, or nothing when it is of another kind. A value
// already of the attribute's kind is moved, not copied.
std::optional<Value> converted(Value value, AttributeType type) {
  // Nil fits an attribute of whatever kind; a mandatory attribute left nil is refused only when
  // save() checks it.
  if (value.isNil()) return value;
  const auto& storage = value.storage();
  switch (type) {
    case AttributeType::integer16:
    case AttributeType::integer32:
    case AttributeType::integer64:
      if (std::holds_alternative<std::int64_t>(storage)) return value;
      if (auto integer = value.integerValue()) return Value(*integer);
      return std::nullopt;
    case AttributeType::boolean:
      if (std::holds_alternative<bool>(storage)) return value;
      if (auto flag = value.boolValue()) return Value(*flag);
      return std::nullopt;
    case AttributeType::double64:
      if (std::holds_alternative<double>(storage)) return value;
      if (auto number = value.doubleValue()) return Value(*number);
      return std::nullopt;
    case AttributeType::float32:
      // Even a value that is already a double passes through float, so what is held and compared
      // later has float precision: 0.1 becomes about 0.10000000149, and setting 0.1 again finds no
      // difference.
      if (auto number = value.doubleValue()) return Value(static_cast<float>(*number));
      return std::nullopt;
    case AttributeType::string:
      if (std::holds_alternative<std::string>(storage)) return value;
      return std::nullopt;
    case AttributeType::date:
      if (std::holds_alternative<Date>(storage)) return value;
      return std::nullopt;
    case AttributeType::binaryData:
      if (std::holds_alternative<Bytes>(storage)) return value;
      return std::nullopt;
  }
  return std::nullopt;
}

// Matches by address and keeps the order of the remaining entries, which registeredObject() needs
// for its binary search in inserted_.
template <class T>
void eraseObject(std::vector<std::shared_ptr<T>>& list, const T* object) {
  std::erase_if(list, [object](const auto& entry) { return entry.get() == object; });
}

}  // namespace

// --- ManagedObject -------------------------------------------------------------------------

// A detached object whose context is gone is read without a lock: nothing can change it
// any more.
struct ManagedObject::Access {
  // Declared before the lock so that it is destroyed after it: this may be the last pointer to the
  // context, and the mutex must outlive its unlocking.
  std::shared_ptr<ManagedObjectContext> context;
  std::unique_lock<std::recursive_mutex> lock;
};

ManagedObject::Access ManagedObject::access() const {
  Access access{context_.lock(), {}};
  if (access.context) access.lock = std::unique_lock<std::recursive_mutex>(access.context->mutex_);
  return access;
}

ObjectID ManagedObject::objectID() const {
  auto access = this->access();
  if (access.context) return access.context->normalized(id_);
  return id_;
}

std::shared_ptr<ManagedObjectContext> ManagedObject::managedObjectContext() const {
  auto access = this->access();
  // The weak pointer alone does not tell: it stays set after a rollback or a saved deletion while
  // the context lives on, so the status decides.
  return status_ == Status::detached ? nullptr : access.context;
}

bool ManagedObject::isInserted() const {
  auto access = this->access();
  return status_ == Status::inserted;
}

bool ManagedObject::isUpdated() const {
  auto access = this->access();
  return status_ == Status::updated;
}

bool ManagedObject::isDeleted() const {
  auto access = this->access();
  return status_ == Status::deleted;
}

Value ManagedObject::value(std::string_view key) const {
  auto access = this->access();
  // An object made directly, not by a context, has no entity and reads as nil.
  if (!entity_) return Value();
  const auto index = entity_->attributeIndex(key);
  return index ? values_[*index] : Value();
}

Value ManagedObject::valueAt(std::size_t attribute) const {
  auto access = this->access();
  // values_ stays empty until a context fills it, so the range test also covers an object without
  // an entity.
  return attribute < values_.size() ? values_[attribute] : Value();
}

bool ManagedObject::setValue(std::string_view key, Value value) {
  auto access = this->access();
  if (!entity_) return false;
  const auto index = entity_->attributeIndex(key);
  return index && setLocked(access, *index, std::move(value));
}

bool ManagedObject::setValueAt(std::size_t attribute, Value value) {
  auto access = this->access();
  return setLocked(access, attribute, std::move(value));
}

// Takes the caller's Access because the context's lock must be held from the first check to the
// last write. Every refusal comes before markUpdated(), so a rejected value leaves a clean object
// clean.
bool ManagedObject::setLocked(const Access& access, std::size_t attribute, Value value) {
  if (!access.context || status_ == Status::detached || status_ == Status::deleted) return false;
  if (attribute >= values_.size()) return false;
  auto stored = converted(std::move(value), entity_->attributes()[attribute].type);
  if (!stored) return false;
  // Compared after the conversion, in the form the attribute holds. Writing 5 over 5 counts as
  // success but does not put the object among the updated ones, so save() has nothing to write for
  // it.
  if (values_[attribute] == *stored) return true;
  // Must come before the assignment: it copies the current values for a rollback, and would copy
  // the new value if called after it.
  access.context->markUpdated(*this);
  values_[attribute] = std::move(*stored);
  // Only changes to saved rows are written column by column; an insertion writes them all.
  if (status_ == Status::updated) changes_->dirtyAttributes[attribute] = true;
  return true;
}

std::shared_ptr<ManagedObject> ManagedObject::object(std::string_view key) const {
  auto access = this->access();
  if (!access.context || !entity_) return nullptr;
  const auto index = entity_->toOneIndex(key);
  if (!index || !toOne_[*index]) return nullptr;
  // Links are held as identifiers, so the destination is looked up among the registered objects
  // first and read from the store only when it is not there. A failed read and a missing row both
  // end as null.
  auto destination = access.context->objectFor(*toOne_[*index]);
  return destination ? destination.value() : nullptr;
}

bool ManagedObject::setObject(std::string_view key,
                              const std::shared_ptr<ManagedObject>& destination) {
  auto access = this->access();
  if (!access.context || status_ == Status::detached || status_ == Status::deleted) return false;
  const auto index = entity_->toOneIndex(key);
  if (!index) return false;
  std::optional<ObjectID> newID;
  if (destination) {
    // Being in the same context also means that the lock already held guards the destination's
    // status and identifier, which are read below.
    if (destination->context_.lock() != access.context) return false;
    if (destination->entity_->index != entity_->toOneLinks[*index].destination) return false;
    if (destination->status_ == Status::detached || destination->status_ == Status::deleted) {
      return false;
    }
    newID = destination->id_;
  }
  auto& context = *access.context;
  const auto oldID = toOne_[*index];
  // Both sides are compared in normalized form, so that a temporary identifier and the row it was
  // saved as count as one destination: with key 7 saved as row 3, both read as row 3.
  const auto normalizedOld = oldID ? std::optional(context.normalized(*oldID)) : std::nullopt;
  const auto normalizedNew = newID ? std::optional(context.normalized(*newID)) : std::nullopt;
  if (normalizedOld == normalizedNew) return true;
  // Called before the link and its order change, so that the copy kept for a rollback has the old
  // ones.
  context.markUpdated(*this);
  toOne_[*index] = newID;
  // The place held under the former destination means nothing under the new one. An ordered link
  // gets its new place in moveBetweenToMany(); otherwise 0 stays.
  order_[*index] = 0;
  if (status_ == Status::updated) changes_->dirtyToOne[*index] = true;
  context.moveBetweenToMany(*this, *index, normalizedOld, normalizedNew);
  return true;
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::objects(std::string_view key) const {
  auto access = this->access();
  std::vector<std::shared_ptr<ManagedObject>> result;
  if (!access.context || !entity_) return result;
  const auto index = entity_->toManyIndex(key);
  if (!index) return result;
  // The method is const for callers, but the first read fills the to-many cache, under the
  // context's lock.
  auto& self = const_cast<ManagedObject&>(*this);
  if (!toMany_[*index]) {
    auto loaded = access.context->loadToMany(self, *index);
    // A failed load leaves the list absent rather than empty, so the next call tries again.
    if (!loaded) return result;
  }
  for (const auto& id : *toMany_[*index]) {
    // A destination that cannot be read is left out of the result, while its identifier stays in
    // the cached list.
    if (auto destination = access.context->objectFor(id)) result.push_back(destination.value());
  }
  return result;
}

bool ManagedObject::addObject(std::string_view key,
                              const std::shared_ptr<ManagedObject>& destination) {
  if (!destination || !entity_) return false;
  const auto index = entity_->toManyIndex(key);
  if (!index) return false;
  const auto& link = entity_->toManyLinks[*index];
  if (destination->entity_ == nullptr || destination->entity_->index != link.destination)
    return false;
  // inverseToOne counts among the to-one links only; toOne[] turns it into the position among all
  // relationships of the description, where the name is found.
  const auto& inverse =
      destination->entity_->description
          .relationships[destination->entity_->toOne[static_cast<std::size_t>(link.inverseToOne)]];
  // The link is stored on the destination's side alone. setObject() takes the lock, checks context
  // and status, and moves the destination out of a former parent's cached list.
  return destination->setObject(inverse.name, shared_from_this());
}

// --- ManagedObjectContext ------------------------------------------------------------------

ManagedObjectContext::ManagedObjectContext(Private, ConcurrencyType type,
                                           std::shared_ptr<detail::StoreCoordinator> coordinator)
    : type_(type), coordinator_(std::move(coordinator)) {
  // An empty queue_ stands for the main queue in perform() and performAndWait().
  if (type_ == ConcurrencyType::privateQueue) queue_.emplace("platform.store.context");
}

std::shared_ptr<ManagedObjectContext> ManagedObjectContext::make(
    ConcurrencyType type, std::shared_ptr<detail::StoreCoordinator> coordinator) {
  return std::make_shared<ManagedObjectContext>(Private{}, type, std::move(coordinator));
}

ManagedObjectContext::~ManagedObjectContext() {
  std::lock_guard lock(mutex_);
  // Callers may hold objects longer than the context lives; once detached they refuse changes.
  // updated_ and deleted_ need no pass of their own, because their objects are in registered_ too.
  for (auto& [id, object] : registered_) object->status_ = ManagedObject::Status::detached;
  for (auto& object : inserted_) object->status_ = ManagedObject::Status::detached;
}

const ManagedObjectModel& ManagedObjectContext::model() const {
  return coordinator_->model();
}

void ManagedObjectContext::perform(std::function<void()> block) {
  // The captured pointer keeps the context alive until the block has run, even if the caller lets
  // go of it meanwhile.
  auto run = [self = shared_from_this(), block = std::move(block)] { block(); };
  if (queue_) {
    queue_->async(std::move(run));
  } else {
    DispatchQueue::main().async(std::move(run));
  }
}

void ManagedObjectContext::performAndWait(const std::function<void()>& block) {
  DispatchQueue queue = queue_ ? *queue_ : DispatchQueue::main();
  // A caller already on the queue runs the block in place rather than wait for the queue it is
  // itself occupying.
  if (queue.isCurrent()) {
    block();
  } else {
    queue.sync(block);
  }
}

std::shared_ptr<ManagedObject> ManagedObjectContext::insertNewObject(std::string_view entityName) {
  const CompiledEntity* entity = model().entity(entityName);
  if (!entity) return nullptr;
  ObjectPtr object = entity->description.makeObject ? entity->description.makeObject()
                                                    : std::make_shared<ManagedObject>();
  // A factory that yields nothing ends the insertion before a key is taken or a list changed.
  if (!object) return nullptr;
  {
    std::lock_guard lock(mutex_);
    object->entity_ = entity;
    object->context_ = weak_from_this();
    object->id_ = ObjectID::temporary(coordinator_->identifier(), entity->index,
                                      nextTemporaryKey.fetch_add(1));
    object->status_ = ManagedObject::Status::inserted;
    object->values_.reserve(entity->attributes().size());
    for (const auto& attribute : entity->attributes()) {
      // A default of another kind than its attribute becomes nil instead of failing the insertion;
      // save() then refuses it if the attribute is mandatory.
      object->values_.push_back(
          converted(attribute.defaultValue, attribute.type).value_or(Value()));
    }
    object->toOne_.assign(entity->toOne.size(), std::nullopt);
    object->order_.assign(entity->toOne.size(), 0);
    // Nothing in the store can point at an object that is not there yet.
    object->toMany_.assign(entity->toMany.size(), std::vector<ObjectID>());
    object->toManyNextOrder_.assign(entity->toMany.size(), 0);
    object->insertionSequence_ = ++insertionCounter_;
    // Insertions are found through inserted_ until they are saved (registeredObject()): the
    // key is taken under the lock that appends, so inserted_ ascends by temporary key.
    inserted_.push_back(object);
  }
  // Comes last, when the object is in inserted_ with all its values and links laid out, so that
  // setters called from the hook find a context to work in.
  object->awakeFromInsert();
  return object;
}

void ManagedObjectContext::deleteObject(const std::shared_ptr<ManagedObject>& object) {
  if (!object) return;
  std::lock_guard lock(mutex_);
  if (object->context_.lock().get() != this) return;
  using Status = ManagedObject::Status;
  if (object->status_ == Status::detached || object->status_ == Status::deleted) return;
  // Takes the object out of its parents' cached lists only. toOne_ itself keeps its values, so a
  // rollback finds the links in place.
  for (std::size_t t = 0; t < object->toOne_.size(); ++t) {
    if (object->toOne_[t])
      moveBetweenToMany(*object, t, normalized(*object->toOne_[t]), std::nullopt);
  }
  // An unsaved insertion has no row to remove, so it is detached at once and never reaches
  // deleted_; a later rollback does not bring it back.
  if (object->status_ == Status::inserted) {
    eraseObject(inserted_, object.get());
    object->status_ = Status::detached;
    return;
  }
  // An object changed earlier stays in updated_ as well. The loops over that list check the
  // status, so it is handled once, through deleted_, and its changes_ copy survives for a
  // rollback.
  object->status_ = Status::deleted;
  deleted_.push_back(object);
}

// Maps a temporary identifier from before a save to the permanent one of its row. One that was
// never saved comes back unchanged, which callers use to tell whether a row exists yet.
ObjectID ManagedObjectContext::normalized(const ObjectID& id) const {
  if (!id.isTemporaryID()) return id;
  const auto key = id.temporaryKey();
  auto it = std::lower_bound(savedRowForTemporary_.begin(), savedRowForTemporary_.end(), key,
                             [](const auto& entry, std::uint64_t k) { return entry.first < k; });
  // lower_bound gives the first key not below the wanted one, so equality still has to be tested.
  // With keys 5 and 9 saved as rows 12 and 13, key 9 gives row 13, while key 7 lands on 9 and the
  // identifier is returned as it came.
  if (it == savedRowForTemporary_.end() || it->first != key) return id;
  return ObjectID::permanent(id.storeIdentifier(), id.entityIndex(), it->second);
}

ManagedObjectContext::ObjectPtr ManagedObjectContext::registeredObject(const ObjectID& id) const {
  const auto known = normalized(id);
  // Still temporary after normalizing means not saved, and such objects are in inserted_ alone.
  // That list ascends by key, which allows the binary search.
  if (known.isTemporaryID()) {
    const auto key = known.temporaryKey();
    auto it = std::lower_bound(
        inserted_.begin(), inserted_.end(), key,
        [](const ObjectPtr& object, std::uint64_t k) { return object->id_.temporaryKey() < k; });
    // The whole identifier is compared, since a matching key says nothing about the store and
    // entity that came with it.
    return it != inserted_.end() && (*it)->id_ == known ? *it : nullptr;
  }
  auto it = registered_.find(known);
  return it == registered_.end() ? nullptr : it->second;
}

// Overwrites what the object holds with the stored row, so it may be called only for a new or a
// clean object. The to-many lists are left as they are.
void ManagedObjectContext::applyRow(ManagedObject& object, const CompiledEntity& entity,
                                    detail::StoredRow&& row) {
  object.values_ = std::move(row.values);
  object.toOne_.clear();
  for (std::size_t t = 0; t < row.toOne.size(); ++t) {
    if (row.toOne[t]) {
      // The row holds bare row numbers; which entity a number belongs to comes from the model's
      // link at the same position.
      object.toOne_.push_back(ObjectID::permanent(
          coordinator_->identifier(), entity.toOneLinks[t].destination, *row.toOne[t]));
    } else {
      object.toOne_.emplace_back();
    }
  }
  object.order_ = std::move(row.order);
  object.changes_.reset();
}

Result<ManagedObjectContext::ObjectPtr> ManagedObjectContext::objectFor(const ObjectID& id) {
  // A registered object is returned as it stands, with unsaved changes or a pending deletion,
  // without asking the store. Callers that care look at its status.
  if (auto object = registeredObject(id)) return object;
  const auto notFound =
      storeError(StoreErrorCode::objectNotFound, "No object with that identifier");
  // Store and index are checked before the index is used to pick an entity, because an identifier
  // of another store may carry one this model does not have.
  if (id.isTemporaryID() || id.storeIdentifier() != coordinator_->identifier() ||
      id.entityIndex() < 0 ||
      static_cast<std::size_t>(id.entityIndex()) >= model().entities().size()) {
    return notFound;
  }
  const auto& entity = model().entity(id.entityIndex());
  // Two outcomes are kept apart here: an error means the read failed, an empty value means there
  // is no such row.
  auto row = coordinator_->selectRow(entity, id.rowID());
  if (!row) return row.error();
  if (!row.value()) return notFound;
  return materialize(entity, std::move(*row.value()));
}

// Rows read from the store become objects here, which keeps one object per row: a second fetch of
// row 3 yields the object the first one registered.
ManagedObjectContext::ObjectPtr ManagedObjectContext::materialize(const CompiledEntity& entity,
                                                                  detail::StoredRow&& row) {
  const auto id = ObjectID::permanent(coordinator_->identifier(), entity.index, row.pk);
  if (auto existing = registeredObject(id)) {
    // Only a clean object takes the fresh values. One with unsaved changes or a pending deletion
    // keeps its state and the row is dropped, since applying it would lose the edits and the
    // rollback copy.
    if (existing->status_ == ManagedObject::Status::clean) {
      applyRow(*existing, entity, std::move(row));
    }
    return existing;
  }
  ObjectPtr object = entity.description.makeObject ? entity.description.makeObject()
                                                   : std::make_shared<ManagedObject>();
  // Unlike in insertNewObject(), an empty result of the factory is no failure: the row exists, so
  // a plain object stands for it.
  if (!object) object = std::make_shared<ManagedObject>();
  object->entity_ = &entity;
  object->context_ = weak_from_this();
  object->id_ = id;
  object->status_ = ManagedObject::Status::clean;
  applyRow(*object, entity, std::move(row));
  // Absent lists mark relationships not read yet, unlike an insertion's empty ones, which count as
  // loaded.
  object->toMany_.assign(entity.toMany.size(), std::nullopt);
  object->toManyNextOrder_.assign(entity.toMany.size(), 0);
  registered_.emplace(id, object);
  return object;
}

void ManagedObjectContext::markUpdated(ManagedObject& object) {
  // An insertion is written whole and needs no copy. An updated object must keep its first one:
  // with 1 stored and then 2 and 3 set, a rollback has to return to 1, not to 2.
  if (object.status_ != ManagedObject::Status::clean) return;
  // The first change since the last save or read: what the store holds is kept for a
  // rollback.
  object.changes_ = std::make_unique<ManagedObject::Changes>(ManagedObject::Changes{
      object.values_, object.toOne_, object.order_,
      std::vector<bool>(object.values_.size(), false),
      std::vector<bool>(object.toOne_.size(), false)});
  object.status_ = ManagedObject::Status::updated;
  updated_.push_back(object.shared_from_this());
}

// Deletions count as well: with a limit of 10 given to the store and two of those ten rows deleted
// here, only eight would be left although more rows match.
bool ManagedObjectContext::entityHasPendingChanges(int entityIndex) const {
  const auto ofEntity = [entityIndex](const ObjectPtr& object) {
    return object->entity_->index == entityIndex;
  };
  return std::any_of(inserted_.begin(), inserted_.end(), ofEntity) ||
         std::any_of(updated_.begin(), updated_.end(), ofEntity) ||
         std::any_of(deleted_.begin(), deleted_.end(), ofEntity);
}

Result<Value> ManagedObjectContext::valueForKeyPath(ManagedObject& object,
                                                    std::string_view keyPath) {
  const auto& entity = *object.entity_;
  const auto unknown = [&] {
    return storeError(StoreErrorCode::unknownKeyPath,
                      "Unknown key path " + std::string(keyPath) + " for entity " + entity.name());
  };
  const auto dot = keyPath.find('.');
  if (dot == std::string_view::npos) {
    const auto index = entity.attributeIndex(keyPath);
    if (!index) return unknown();
    return object.values_[*index];
  }
  // The relationship and the attribute are both looked up before the link is followed, so a
  // misspelled path is an error even for an object whose link is empty.
  const auto toOne = entity.toOneIndex(keyPath.substr(0, dot));
  if (!toOne) return unknown();
  const auto& destinationEntity = model().entity(entity.toOneLinks[*toOne].destination);
  // Only the first dot separates, so "a.b.c" asks the destination for an attribute named "b.c"
  // rather than following a second link.
  const auto attribute = destinationEntity.attributeIndex(keyPath.substr(dot + 1));
  if (!attribute) return unknown();
  if (!object.toOne_[*toOne]) return Value();
  auto destination = objectFor(*object.toOne_[*toOne]);
  // A destination that cannot be read gives nil, as an empty link does.
  if (!destination) return Value();
  return destination.value()->values_[*attribute];
}

Result<bool> ManagedObjectContext::evaluate(const Predicate& predicate, ManagedObject& object) {
  if (const auto* parts = predicate.conjunction()) {
    for (const auto& part : *parts) {
      auto holds = evaluate(part, object);
      // Stops at the first part that is false or fails and hands that result on. With no parts the
      // loop does nothing and the conjunction holds.
      if (!holds || !holds.value()) return holds;
    }
    return true;
  }
  // A predicate can be made only by compare() or andAll(), so without a conjunction the comparison
  // is set.
  const auto& comparison = *predicate.comparison();
  auto value = valueForKeyPath(object, comparison.keyPath);
  if (!value) return value.error();
  return detail::comparisonHolds(value.value(), comparison.op, comparison.value);
}

// Expects the context's lock to be held. Rows come from the store, become registered objects, and
// are merged with insertions, filtered, sorted and limited again only when the entity has pending
// changes.
Result<std::vector<ManagedObjectContext::ObjectPtr>> ManagedObjectContext::fetchLocked(
    const FetchRequest& request) {
  const CompiledEntity* entity = model().entity(request.entityName);
  if (!entity) {
    return storeError(StoreErrorCode::unknownEntity, "Unknown entity " + request.entityName);
  }
  // Unsaved changes to this entity must be seen, so the limit is applied after merging them.
  const bool merge = entityHasPendingChanges(entity->index);
  auto rows = coordinator_->select(*entity, request.predicate, request.sortDescriptors,
                                   merge ? 0 : request.fetchLimit);
  if (!rows) return rows.error();

  std::vector<ObjectPtr> objects;
  objects.reserve(rows.value().size());
  for (auto& row : rows.value()) {
    auto object = materialize(*entity, std::move(row));
    // materialize() returns the registered object for a known row, so a deletion not yet saved
    // shows in its status here.
    if (object->status_ == ManagedObject::Status::deleted) continue;
    objects.push_back(std::move(object));
  }
  // Without pending changes the store's own filter, order and limit already hold.
  if (!merge) return objects;

  // Insertions count as newer than every stored row: they go to the end, or in reverse to the
  // front when the last key is descending. With stored rows r2, r1 and A inserted before B, the
  // list becomes B, A, r2, r1, and the stable sort below keeps that among equal keys.
  const bool newestFirst =
      !request.sortDescriptors.empty() && !request.sortDescriptors.back().ascending;
  std::vector<ObjectPtr> pending;
  for (const auto& object : inserted_) {
    if (object->entity_->index == entity->index) pending.push_back(object);
  }
  if (newestFirst) {
    std::reverse(pending.begin(), pending.end());
    objects.insert(objects.begin(), pending.begin(), pending.end());
  } else {
    objects.insert(objects.end(), pending.begin(), pending.end());
  }
  std::vector<ObjectPtr> matching;
  for (auto& object : objects) {
    if (request.predicate) {
      // The store judged the saved values. The predicate is tested again on the values held here,
      // which drops a row whose unsaved edit no longer satisfies it and filters the insertions,
      // which no query has seen.
      auto holds = evaluate(*request.predicate, *object);
      if (!holds) return holds.error();
      if (!holds.value()) continue;
    }
    matching.push_back(std::move(object));
  }
  if (!request.sortDescriptors.empty()) {
    std::vector<std::size_t> keys;
    for (const auto& descriptor : request.sortDescriptors) {
      keys.push_back(*entity->attributeIndex(descriptor.key));  // checked by the store's select
    }
    std::stable_sort(matching.begin(), matching.end(), [&](const ObjectPtr& a, const ObjectPtr& b) {
      // The first key that differs decides. When none does, neither object goes first and the
      // merged order stands.
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto order = compareValues(a->values_[keys[k]], b->values_[keys[k]]);
        if (order != 0) return request.sortDescriptors[k].ascending ? order < 0 : order > 0;
      }
      return false;
    });
  }
  // Cut only after filtering and sorting, so that an insertion that sorts early can displace a
  // stored row.
  if (request.fetchLimit > 0 && matching.size() > request.fetchLimit) {
    matching.resize(request.fetchLimit);
  }
  return matching;
}

Result<std::vector<std::shared_ptr<ManagedObject>>> ManagedObjectContext::fetch(
    const FetchRequest& request) {
  std::lock_guard lock(mutex_);
  return fetchLocked(request);
}

Result<std::int64_t> ManagedObjectContext::count(const FetchRequest& request) {
  std::lock_guard lock(mutex_);
  const CompiledEntity* entity = model().entity(request.entityName);
  if (!entity) {
    return storeError(StoreErrorCode::unknownEntity, "Unknown entity " + request.entityName);
  }
  if (!entityHasPendingChanges(entity->index)) {
    auto counted = coordinator_->count(*entity, request.predicate);
    // Without pending changes the store counts and no object is loaded. The limit caps the number
    // as it would cap a fetch: 12 matching rows with a limit of 10 count as 10.
    if (!counted || request.fetchLimit == 0) return counted;
    return std::min<std::int64_t>(counted.value(), static_cast<std::int64_t>(request.fetchLimit));
  }
  // Only the merge can tell how many objects match once there are unsaved changes, so this path
  // loads them.
  auto objects = fetchLocked(request);
  if (!objects) return objects.error();
  return static_cast<std::int64_t>(objects.value().size());
}

// Answered by the store alone: unsaved changes do not enter the aggregates, and sort descriptors
// and limit are not passed on. The result is a single dictionary.
Result<std::vector<Dictionary>> ManagedObjectContext::fetchDictionaries(
    const FetchRequest& request) {
  const CompiledEntity* entity = model().entity(request.entityName);
  if (!entity) {
    return storeError(StoreErrorCode::unknownEntity, "Unknown entity " + request.entityName);
  }
  auto row = coordinator_->aggregate(*entity, request.predicate, request.propertiesToFetch);
  if (!row) return row.error();
  return std::vector<Dictionary>{std::move(row.value())};
}

// Works on the store without touching the lists of this context, so an object registered for a
// deleted row stays registered and lookups go on returning it.
Result<std::int64_t> ManagedObjectContext::execute(const BatchDeleteRequest& request) {
  const CompiledEntity* entity = model().entity(request.entityName);
  if (!entity) {
    return storeError(StoreErrorCode::unknownEntity, "Unknown entity " + request.entityName);
  }
  return coordinator_->deleteWhere(*entity, request.predicate, request.keptWhileReferencedBy);
}

Result<std::shared_ptr<ManagedObject>> ManagedObjectContext::existingObject(const ObjectID& id) {
  std::lock_guard lock(mutex_);
  // Tested here although objectFor() would refuse it too, so that the caller learns of a foreign
  // identifier instead of a missing row.
  if (id.storeIdentifier() != coordinator_->identifier()) {
    return storeError(StoreErrorCode::wrongContext, "The identifier belongs to another store");
  }
  return objectFor(id);
}

// Builds the list from the rows whose inverse to-one points at the object. It is stored only once
// everything was read, so an error leaves it absent.
Result<std::vector<ObjectID>> ManagedObjectContext::loadToMany(ManagedObject& object,
                                                               std::size_t toManyIndex) {
  if (object.toMany_[toManyIndex]) return *object.toMany_[toManyIndex];
  const auto& link = object.entity_->toManyLinks[toManyIndex];
  const auto& destinationEntity = model().entity(link.destination);
  const auto inverse = static_cast<std::size_t>(link.inverseToOne);
  std::vector<ObjectID> ids;
  std::int64_t nextOrder = 0;
  const auto self = normalized(object.id_);
  // An object without a row cannot be pointed at from the store, so its list starts empty.
  if (!self.isTemporaryID()) {
    auto rows = coordinator_->selectPointingAt(destinationEntity, inverse, self.rowID());
    if (!rows) return rows.error();
    for (auto& row : rows.value()) {
      // May be an object registered earlier, with unsaved state; the checks that follow look at
      // that state and not at the row just read.
      auto destination = materialize(destinationEntity, std::move(row));
      // Objects moved elsewhere or deleted in this context no longer belong here.
      if (destination->status_ == ManagedObject::Status::deleted) continue;
      const auto& pointsAt = destination->toOne_[inverse];
      if (!pointsAt || normalized(*pointsAt) != self) continue;
      // One past the highest place in use, not the number of members: places 0, 1 and 4 give 5, so
      // a gap never makes a new member share a place.
      nextOrder = std::max(nextOrder, destination->order_[inverse] + 1);
      ids.push_back(destination->id_);
    }
  }
  object.toMany_[toManyIndex] = ids;
  object.toManyNextOrder_[toManyIndex] = nextOrder;
  return ids;
}

// Keeps cached to-many lists in step with a changed to-one. The destinations are passed in, since
// the object's own link may already be the new one or, in a deletion, still the old.
void ManagedObjectContext::moveBetweenToMany(ManagedObject& object, std::size_t toOneIndex,
                                             const std::optional<ObjectID>& oldDestination,
                                             const std::optional<ObjectID>& newDestination) {
  const auto& link = object.entity_->toOneLinks[toOneIndex];
  // A negative index marks a to-one without an inverse, for which no list exists.
  if (link.inverseToMany < 0) return;
  const auto toMany = static_cast<std::size_t>(link.inverseToMany);
  const auto self = normalized(object.id_);
  if (oldDestination) {
    // A parent that is not registered, or whose list was never read, has nothing to correct.
    if (auto parent = registeredObject(*oldDestination); parent && parent->toMany_[toMany]) {
      // Lists keep the identifier a member had when it was added, and save() does not rewrite
      // them. A member added under temporary key 7 and since saved as row 3 is found only because
      // both sides are normalized.
      std::erase_if(*parent->toMany_[toMany],
                    [&](const ObjectID& id) { return normalized(id) == self; });
      // Remembered so that discardChanges() can drop the list; save() merely forgets the record.
      toManyTouched_.push_back(parent);
    }
  }
  if (newDestination) {
    auto parent = registeredObject(*newDestination);
    if (!parent) return;
    // The stored members are loaded before the new one is added. A list begun with the new member
    // alone would pass for complete and hide the others.
    if (!parent->toMany_[toMany] && !loadToMany(*parent, toMany)) {
      // The parent's other members could not be read; keep the link and let the list load
      // again when it is next asked for.
      parent->toMany_[toMany].reset();
      return;
    }
    parent->toMany_[toMany]->push_back(object.id_);
    // Takes the next place and moves the counter on: at 5, the object gets 5 and the next one 6. A
    // place is not handed back when a member leaves.
    if (link.ordered) object.order_[toOneIndex] = parent->toManyNextOrder_[toMany]++;
    toManyTouched_.push_back(parent);
  }
}

bool ManagedObjectContext::hasChanges() const {
  std::lock_guard lock(mutex_);
  return !inserted_.empty() || !updated_.empty() || !deleted_.empty();
}

// The caller must hold another pointer to the object, since erasing it from registered_ may drop
// one of the last. save() therefore empties deleted_ only after this has run for its entries.
void ManagedObjectContext::detach(ManagedObject& object) {
  registered_.erase(object.id_);
  object.changes_.reset();
  object.status_ = ManagedObject::Status::detached;
}

void ManagedObjectContext::discardChanges() {
  // Discarded insertions keep their values for callers that still hold them, but no longer accept
  // changes.
  for (auto& object : inserted_) object->status_ = ManagedObject::Status::detached;
  auto restore = [](ManagedObject& object) {
    // Without a copy (a clean object that was deleted) the current state is the saved one.
    if (object.changes_) {
      object.values_ = std::move(object.changes_->savedValues);
      object.toOne_ = std::move(object.changes_->savedToOne);
      object.order_ = std::move(object.changes_->savedOrder);
      object.changes_.reset();
    }
    object.status_ = ManagedObject::Status::clean;
  };
  for (auto& object : updated_) {
    // An object changed and then deleted is in both lists and is left to the loop over deleted_,
    // which restores it from the same copy.
    if (object->status_ == ManagedObject::Status::updated) restore(*object);
  }
  for (auto& object : deleted_) restore(*object);
  // Moves between lists are not undone one by one. The lists are dropped and built again from the
  // restored links when next asked for; all lists of a parent go, because the record does not say
  // which one changed.
  for (auto& parent : toManyTouched_) {
    for (auto& list : parent->toMany_) list.reset();
  }
  inserted_.clear();
  updated_.clear();
  deleted_.clear();
  toManyTouched_.clear();
}

void ManagedObjectContext::rollback() {
  std::lock_guard lock(mutex_);
  discardChanges();
}

void ManagedObjectContext::reset() {
  std::lock_guard lock(mutex_);
  // Marked before the containers are emptied, since afterwards nothing here leads to the objects
  // that callers still hold.
  for (auto& [id, object] : registered_) object->status_ = ManagedObject::Status::detached;
  for (auto& object : inserted_) object->status_ = ManagedObject::Status::detached;
  registered_.clear();
  inserted_.clear();
  updated_.clear();
  deleted_.clear();
  toManyTouched_.clear();
}

std::size_t ManagedObjectContext::registeredObjectCount() const {
  std::lock_guard lock(mutex_);
  // An insertion enters registered_ only when it is saved and leaves inserted_ then, so the sum
  // counts no object twice.
  return registered_.size() + inserted_.size();
}

// Runs in fixed stages under the lock: check mandatory values, insert, fill in links between
// insertions, update, remove, commit, and only then give the objects their new identity and
// status. Until the commit, rowInSave_ is all that changes in an object, so each failure can still
// be undone.
std::optional<NSError> ManagedObjectContext::save() {
  std::lock_guard lock(mutex_);
  if (inserted_.empty() && updated_.empty() && deleted_.empty()) return std::nullopt;
  const auto fail = [this](NSError error) {
    // A failed save is a rollback as well: the unsaved changes are gone when the error reaches the
    // caller, and its insertions are detached.
    discardChanges();
    return std::optional<NSError>(std::move(error));
  };

  for (const auto* list : {&inserted_, &updated_}) {
    for (const auto& object : *list) {
      // Only updated_ can hold such an object. Its values will not be written, so a missing one
      // must not stop the deletion.
      if (object->status_ == ManagedObject::Status::deleted) continue;
      const auto& attributes = object->entity_->attributes();
      for (std::size_t a = 0; a < attributes.size(); ++a) {
        if (!attributes[a].isOptional && object->values_[a].isNil()) {
          return fail(storeError(
              StoreErrorCode::missingMandatoryProperty,
              object->entity_->name() + "." + attributes[a].name + " is a required value."));
        }
      }
    }
  }

  auto transaction = coordinator_->begin();
  if (!transaction) return fail(transaction.error());
  auto& writer = *transaction.value();

  // The three answers are: no destination, a destination whose row is known, and an insertion that
  // has not been written yet.
  enum class Link { none, row, later };
  // A link to an object inserted in this save reads the row it was given from the object.
  const auto rowFor = [&](const std::optional<ObjectID>& id, std::int64_t& row) {
    if (!id) return Link::none;
    const auto known = normalized(*id);
    if (!known.isTemporaryID()) {
      row = known.rowID();
      return Link::row;
    }
    // rowInSave_ is 0 until the insertion is written, which is what tells a usable row from a link
    // to be filled in later.
    if (auto object = registeredObject(known); object && object->rowInSave_ != 0) {
      row = object->rowInSave_;
      return Link::row;
    }
    return Link::later;
  };
  // Fills `rows` (and `later`, when given) for the object's to-ones; both are reused from
  // object to object.
  std::vector<std::optional<std::int64_t>> rows;
  std::vector<bool> later;
  const auto rowsFor = [&](const ManagedObject& object, std::vector<bool>* laterLinks) {
    rows.assign(object.toOne_.size(), std::nullopt);
    if (laterLinks) laterLinks->assign(object.toOne_.size(), false);
    for (std::size_t t = 0; t < rows.size(); ++t) {
      std::int64_t row = 0;
      const auto link = rowFor(object.toOne_[t], row);
      if (link == Link::row) rows[t] = row;
      if (laterLinks) (*laterLinks)[t] = link == Link::later;
    }
  };
  const auto failWriting = [&](NSError error) {
    // Has to come before fail(), which empties inserted_ and so loses the way to these objects.
    for (const auto& object : inserted_) object->rowInSave_ = 0;
    return fail(std::move(error));
  };

  // Inserted objects may point at each other: a link to one not yet written is filled in
  // once every insertion has its row.
  struct Pending {
    ManagedObject* object;
    std::vector<bool> links;
  };
  std::vector<Pending> pendingLinks;
  // With A pointing at B and B at A, A is inserted first with an empty link and noted as pending;
  // B then finds A's row and is written complete; the second pass gives A the row of B.
  for (const auto& object : inserted_) {
    rowsFor(*object, &later);
    auto row = writer.insert(*object->entity_, object->values_, rows, object->order_);
    if (!row) return failWriting(row.error());
    // Stored at once, so that the insertions that follow can link to this row directly.
    object->rowInSave_ = row.value();
    if (std::find(later.begin(), later.end(), true) != later.end()) {
      pendingLinks.push_back({object.get(), later});
    }
  }
  if (!pendingLinks.empty()) {
    std::vector<bool> noAttributes;
    for (const auto& pending : pendingLinks) {
      // Computed afresh, because every insertion has a row by now and the links left open before
      // resolve.
      rowsFor(*pending.object, nullptr);
      // No attribute is marked as changed, since the insertion wrote them all; only the links
      // noted as pending are.
      noAttributes.assign(pending.object->values_.size(), false);
      if (auto error =
              writer.update(*pending.object->entity_, pending.object->rowInSave_,
                            pending.object->values_, noAttributes, rows, pending.object->order_,
                            pending.links)) {
        return failWriting(*error);
      }
    }
  }
  for (const auto& object : updated_) {
    if (object->status_ != ManagedObject::Status::updated) continue;
    rowsFor(*object, nullptr);
    if (auto error =
            writer.update(*object->entity_, object->id_.rowID(), object->values_,
                          object->changes_->dirtyAttributes, rows, object->order_,
                          object->changes_->dirtyToOne)) {
      return failWriting(*error);
    }
  }
  for (const auto& object : deleted_) {
    // deleteObject() keeps unsaved insertions out of deleted_, so every identifier here has a row.
    if (auto error = writer.remove(*object->entity_, object->id_.rowID())) {
      return failWriting(*error);
    }
  }
  if (auto error = writer.commit()) return failWriting(*error);
  transaction.value().reset();

  // Written: the saved state is now the current one. Each insertion answers to its
  // temporary identifier as well as to its row from now on; inserted_ holds them in the
  // order their temporary keys were handed out.
  for (const auto& object : inserted_) {
    const auto temporary = object->id_.temporaryKey();
    if (savedRowForTemporary_.empty() || savedRowForTemporary_.back().first < temporary) {
      savedRowForTemporary_.emplace_back(temporary, object->rowInSave_);
    } else {
      // normalized() searches this list by bisection, so a key below the last goes to its sorted
      // place: 6 arriving after 4 and 9 is put between them.
      savedRowForTemporary_.insert(
          std::upper_bound(savedRowForTemporary_.begin(), savedRowForTemporary_.end(),
                           std::pair(temporary, object->rowInSave_)),
          std::pair(temporary, object->rowInSave_));
    }
  }
  // Grown once for a large save rather than rehashed step by step; never shrunk, since many
  // small saves follow one another.
  if (const auto needed = registered_.size() + inserted_.size();
      static_cast<float>(needed) >
          registered_.max_load_factor() * static_cast<float>(registered_.bucket_count())) {
    // With a load factor of 1 and 97 buckets, 90 registered and 20 inserted objects make 110, so
    // room for all is made before the first is added.
    registered_.reserve(needed);
  }
  for (const auto& object : inserted_) {
    // The identifier is changed before the object is registered, because registered_ finds objects
    // by their permanent identifier.
    object->id_ = ObjectID::permanent(object->id_.storeIdentifier(), object->id_.entityIndex(),
                                      object->rowInSave_);
    // Back to 0, since a value other than that means a row written in the save under way.
    object->rowInSave_ = 0;
    registered_.emplace(object->id_, object);
  }
  const auto settle = [this](ManagedObject& object) {
    for (auto& id : object.toOne_) {
      // Links made to unsaved objects still hold temporary identifiers. The rows recorded above
      // turn them into permanent ones, which is why those are recorded before anything is settled.
      if (id) id = normalized(*id);
    }
    object.changes_.reset();
    object.status_ = ManagedObject::Status::clean;
  };
  for (auto& object : inserted_) settle(*object);
  for (auto& object : updated_) {
    // A deleted object is skipped here and detached below; settling it would make it look clean
    // although its row is gone.
    if (object->status_ == ManagedObject::Status::updated) settle(*object);
  }
  for (auto& object : deleted_) detach(*object);
  inserted_.clear();
  updated_.clear();
  deleted_.clear();
  // The lists themselves stay, for they now match what was committed; only the record for a
  // rollback is dropped.
  toManyTouched_.clear();
  return std::nullopt;
}

}  // namespace tessaryn::platform::store
