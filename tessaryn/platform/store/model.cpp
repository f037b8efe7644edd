// Checks entity declarations and lays each entity out as the store will hold it.
#include "tessaryn/platform/store/model.h"

#include <set>

namespace tessaryn::platform::store {

namespace {

// Builds the immutable model in passes over the declared entities, each relying on what the one
// before has settled. Entity names are registered first, so a relationship may point at an entity
// declared later. Then columns are claimed and relationships split into to-one and to-many, to-one
// destinations are resolved, to-manys are tied to their inverses, and indexes are checked last.
// The first problem found ends the work with an invalidModel error, and the half-built model is
// dropped. Afterwards the lookups by name only read the maps filled here.
constexpr std::string_view kPrimaryKeyColumn = "Z_PK";
constexpr std::string_view kOrderSuffix = "_order";

NSError invalid(const std::string& text) {
  return storeError(StoreErrorCode::invalidModel, text);
}

}  // namespace

bool isValidIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isLetter(name.front()) && name.front() != '_') return false;
  for (char c : name) {
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

std::optional<std::size_t> CompiledEntity::attributeIndex(std::string_view name) const {
  auto it = attributeByName_.find(name);
  if (it == attributeByName_.end()) return std::nullopt;
  return it->second;
}

// The result counts to-ones only and is not an index into description.relationships. With a
// to-many declared first and a to-one second, the to-one is at position 0 here and toOne[0] is 1.
// The name of a to-many gives none, which make() relies on to refuse it as an inverse.
std::optional<std::size_t> CompiledEntity::toOneIndex(std::string_view name) const {
  auto it = toOneByName_.find(name);
  if (it == toOneByName_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> CompiledEntity::toManyIndex(std::string_view name) const {
  auto it = toManyByName_.find(name);
  if (it == toManyByName_.end()) return std::nullopt;
  return it->second;
}

Result<std::shared_ptr<const ManagedObjectModel>> ManagedObjectModel::make(
    std::vector<EntityDescription> entities) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<ManagedObjectModel> model(new ManagedObjectModel());
  model->entities_.reserve(entities.size());
  for (auto& description : entities) {
    if (!isValidIdentifier(description.name)) {
      return invalid("Entity name \"" + description.name + "\" is not a plain identifier");
    }
    const int index = static_cast<int>(model->entities_.size());
    // The map takes a copy of the name, which must happen before the description is moved away
    // below. The stored index is the position the entity gets from push_back.
    if (!model->byName_.emplace(description.name, index).second) {
      return invalid("Entity " + description.name + " is declared twice");
    }
    CompiledEntity compiled;
    compiled.index = index;
    compiled.description = std::move(description);
    model->entities_.push_back(std::move(compiled));
  }

  for (auto& entity : model->entities_) {
    const auto& d = entity.description;
    // Starting the set with the primary key's column makes an attribute or relationship of that
    // name fail as a duplicate.
    std::set<std::string, std::less<>> columns{std::string(kPrimaryKeyColumn)};
    // Attributes, relationships and order columns share one set of names per entity. To-many names
    // are claimed too, although they have no column, so a name means one property only.
    auto claim = [&](const std::string& column) -> std::optional<NSError> {
      if (!isValidIdentifier(column)) {
        return invalid(d.name + "." + column + " is not a plain identifier");
      }
      if (!columns.insert(column).second)
        return invalid(d.name + "." + column + " is declared twice");
      return std::nullopt;
    };
    for (std::size_t i = 0; i < d.attributes.size(); ++i) {
      if (auto error = claim(d.attributes[i].name)) return *error;
      entity.attributeByName_.emplace(d.attributes[i].name, i);
    }
    for (std::size_t r = 0; r < d.relationships.size(); ++r) {
      const auto& relationship = d.relationships[r];
      if (auto error = claim(relationship.name)) return *error;
      if (!model->byName_.contains(relationship.destinationEntity)) {
        return invalid(d.name + "." + relationship.name + " points at unknown entity " +
                       relationship.destinationEntity);
      }
      // The map records the size before the push, which is the position the new entry takes.
      if (relationship.isToMany) {
        entity.toManyByName_.emplace(relationship.name, entity.toMany.size());
        entity.toMany.push_back(r);
      } else {
        entity.toOneByName_.emplace(relationship.name, entity.toOne.size());
        entity.toOne.push_back(r);
      }
    }
    // An order column's name is reserved for every to-one, since whether its inverse is ordered is
    // not known until the linking pass. A to-one "folder" thus rules out an attribute
    // "folder_order". The suffix also counts towards the 128 characters, so a to-one's name may
    // have at most 122.
    for (std::size_t t = 0; t < entity.toOne.size(); ++t) {
      if (auto error = claim(d.relationships[entity.toOne[t]].name + std::string(kOrderSuffix))) {
        return *error;
      }
    }
    entity.toOneLinks.resize(entity.toOne.size());
    entity.toManyLinks.resize(entity.toMany.size());
  }

  // Destinations are filled in for the whole model first, because the next pass reads the links of
  // other entities. The lookup cannot fail, as unknown destinations were refused above.
  for (auto& entity : model->entities_) {
    for (std::size_t t = 0; t < entity.toOne.size(); ++t) {
      entity.toOneLinks[t].destination =
          model->byName_.at(entity.description.relationships[entity.toOne[t]].destinationEntity);
    }
  }
  // Link every to-many to the to-one on its destination that stores it.
  for (auto& entity : model->entities_) {
    const auto& d = entity.description;
    for (std::size_t m = 0; m < entity.toMany.size(); ++m) {
      const auto& relationship = d.relationships[entity.toMany[m]];
      const int destinationIndex = model->byName_.at(relationship.destinationEntity);
      // This may be the entity itself, as in a tree whose children and parent are of one entity.
      auto& destination = model->entities_[destinationIndex];
      const auto inverse = destination.toOneIndex(relationship.inverseName);
      if (!inverse) {
        return invalid(d.name + "." + relationship.name + " needs a to-one inverse " +
                       relationship.destinationEntity + "." + relationship.inverseName);
      }
      auto& link = destination.toOneLinks[*inverse];
      // The inverse exists but may lead to a third entity, in which case its rows could not say
      // which source they belong to.
      if (link.destination != entity.index) {
        return invalid(relationship.destinationEntity + "." + relationship.inverseName +
                       " does not point back at " + d.name);
      }
      // A to-one column holds a single link, so a second to-many claiming it is refused; -1 means
      // unclaimed.
      if (link.inverseToMany >= 0) {
        return invalid(relationship.destinationEntity + "." + relationship.inverseName +
                       " is the inverse of two to-many relationships");
      }
      link.inverseToMany = static_cast<int>(m);
      link.ordered = relationship.isOrdered;
      // The rule is declared on the to-many but kept on the to-one, whose destination is the
      // to-many's source. A to-one that no to-many claims keeps nullify.
      link.onDestinationDelete = relationship.deleteRule;
      entity.toManyLinks[m] = {destinationIndex, static_cast<int>(*inverse),
                               relationship.isOrdered};
    }
  }

  for (const auto& entity : model->entities_) {
    for (const auto& index : entity.description.indexes) {
      if (index.empty()) return invalid(entity.name() + " declares an empty index");
      for (const auto& column : index) {
        // To-many names fail here because they have no column to index. The primary key and the
        // order columns are in neither map, so they are refused as well.
        if (!entity.attributeIndex(column) && !entity.toOneIndex(column)) {
          return invalid(entity.name() + " indexes unknown column " + column);
        }
      }
    }
  }
  return std::shared_ptr<const ManagedObjectModel>(std::move(model));
}

// The pointer leads into the model's own vector and is valid only while the model lives.
const CompiledEntity* ManagedObjectModel::entity(std::string_view name) const {
  auto it = byName_.find(name);
  if (it == byName_.end()) return nullptr;
  return &entities_[it->second];
}

}  // namespace tessaryn::platform::store
