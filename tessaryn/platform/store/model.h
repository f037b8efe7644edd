/// @file
/// The object model: entities declared in code, each with its attributes, its relationships
/// and the class that stands for its rows. The model decides the table of every entity; the
/// store creates missing tables and columns from it when it opens.
///
/// Thread safety: a model is immutable once made and may be shared by any threads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/store/value.h"

namespace tessaryn::platform::store {

class ManagedObject;

/// One attribute of an entity.
struct AttributeDescription {
  std::string name;  ///< the attribute's name, also its column's
  AttributeType type = AttributeType::string;  ///< the kind of value it holds
  /// A save fails while a non-optional attribute of a changed object is nil.
  bool isOptional = true;
  /// The value a new object starts with.
  Value defaultValue;
};

/// What deleting the source object does to the objects of a to-many relationship.
enum class DeleteRule { nullify, cascade };

/// A to-one relationship is a column of the source's table. A to-many relationship has no
/// column of its own: it is the set of destination rows whose to-one `inverseName` points at
/// the source, kept in the order they were added when `isOrdered`.
struct RelationshipDescription {
  std::string name;  ///< the relationship's name
  std::string destinationEntity;  ///< the entity it points at
  bool isToMany = false;  ///< whether it holds many objects
  bool isOrdered = false;  ///< whether a to-many keeps the order objects were added in
  std::string inverseName;  ///< required for to-many; optional for to-one
  DeleteRule deleteRule = DeleteRule::nullify;  ///< what deleting the source does to the objects of a to-many
};

/// One entity of a model: its name, attributes, relationships, indexes and class.
struct EntityDescription {
  std::string name;  ///< the entity's name, also its table's
  std::vector<AttributeDescription> attributes;  ///< its attributes
  std::vector<RelationshipDescription> relationships;  ///< its relationships
  /// Each index lists attribute or to-one names, in order.
  std::vector<std::vector<std::string>> indexes;
  /// Makes an empty instance of the entity's class; a plain ManagedObject when unset.
  std::function<std::shared_ptr<ManagedObject>()> makeObject;

  template <class T>
  /// A makeObject that makes an empty T.
  static std::function<std::shared_ptr<ManagedObject>()> classOf() {
    return [] { return std::make_shared<T>(); };
  }
};

/// An entity as the store lays it out: attributes first, then to-one columns, then the order
/// columns of to-ones whose inverse is an ordered to-many.
struct CompiledEntity {
  int index = -1;  ///< the entity's index in the model
  EntityDescription description;  ///< the entity as declared
  /// Indexes into description.relationships.
  std::vector<std::size_t> toOne;
  std::vector<std::size_t> toMany;  ///< indexes into description.relationships of the to-many ones
  /// Per to-one: the destination entity, the inverse to-many's index on the destination (or
  /// -1), whether that inverse is ordered, and what deleting the destination does here.
  struct ToOneLink {
    int destination = -1;  ///< the destination entity's index
    int inverseToMany = -1;  ///< the inverse to-many's index on the destination, or -1
    bool ordered = false;  ///< whether that inverse is ordered
    DeleteRule onDestinationDelete = DeleteRule::nullify;  ///< what deleting the destination does here
  };
  std::vector<ToOneLink> toOneLinks;  ///< one link per to-one, in toOne's order
  /// Per to-many: the destination entity and the index of its inverse to-one there.
  struct ToManyLink {
    int destination = -1;  ///< the destination entity's index
    int inverseToOne = -1;  ///< the index of its inverse to-one there
    bool ordered = false;  ///< whether the relationship is ordered
  };
  std::vector<ToManyLink> toManyLinks;  ///< one link per to-many, in toMany's order

  /// The attribute's position; none for an unknown name.
  std::optional<std::size_t> attributeIndex(std::string_view name) const;
  /// The to-one's position in toOne; none for an unknown name.
  std::optional<std::size_t> toOneIndex(std::string_view name) const;
  /// The to-many's position in toMany; none for an unknown name.
  std::optional<std::size_t> toManyIndex(std::string_view name) const;
  /// The entity's name.
  const std::string& name() const { return description.name; }
  /// The entity's attributes, in column order.
  const std::vector<AttributeDescription>& attributes() const { return description.attributes; }

 private:
  friend class ManagedObjectModel;
  std::map<std::string, std::size_t, std::less<>> attributeByName_;
  std::map<std::string, std::size_t, std::less<>> toOneByName_;
  std::map<std::string, std::size_t, std::less<>> toManyByName_;
};

/// The checked entities of one store, laid out for its tables. Thread safety: immutable once
/// made; any thread.
class ManagedObjectModel {
 public:
  /// Checks the declarations: names usable as SQL identifiers and unique, destinations that
  /// exist, to-many relationships with a to-one inverse that points back.
  static Result<std::shared_ptr<const ManagedObjectModel>> make(
      std::vector<EntityDescription> entities);

  /// Every entity, in declaration order.
  const std::vector<CompiledEntity>& entities() const { return entities_; }
  /// The entity named `name`; null for an unknown name.
  const CompiledEntity* entity(std::string_view name) const;
  /// The entity at `index`; std::out_of_range for an index past the end.
  const CompiledEntity& entity(int index) const { return entities_.at(index); }

 private:
  ManagedObjectModel() = default;
  std::vector<CompiledEntity> entities_;
  std::map<std::string, int, std::less<>> byName_;
};

/// True for names the store may use as table and column names: a letter or '_' followed by
/// letters, digits and '_'.
bool isValidIdentifier(std::string_view name);

}  // namespace tessaryn::platform::store
