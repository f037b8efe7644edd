/// @file
/// What a fetch asks for: a predicate built from typed parts (never from text, so a value can
/// never change the query), sort descriptors, a limit, and for dictionary fetches the
/// aggregates to compute. Batch deletion takes the same predicate.
///
/// Thread safety: plain values; distinct objects may be used from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/store/value.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform::store {

/// A condition on the rows of one entity. A key path is an attribute name, or a to-one
/// relationship and an attribute of its destination ("vevezIrod.serialNumber"). Values are
/// bound to the query as parameters.
///
/// Nil follows the platform's rules rather than SQL's: `equal(key, nil)` matches a nil value,
/// `notEqual(key, v)` matches nil, and an ordering against nil matches nothing. A key path
/// through an empty to-one reads as nil.
class TESSARYN_EXPORT Predicate {
 public:
  enum class Operator { equal, notEqual, less, lessOrEqual, greater, greaterOrEqual };

  static Predicate compare(std::string keyPath, Operator op, Value value);
  static Predicate equal(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::equal, std::move(value));
  }
  static Predicate notEqual(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::notEqual, std::move(value));
  }
  static Predicate less(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::less, std::move(value));
  }
  static Predicate lessOrEqual(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::lessOrEqual, std::move(value));
  }
  static Predicate greater(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::greater, std::move(value));
  }
  static Predicate greaterOrEqual(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::greaterOrEqual, std::move(value));
  }
  /// True when every part is true; the empty conjunction is true.
  static Predicate andAll(std::vector<Predicate> parts);

  struct Comparison {
    std::string keyPath;
    Operator op;
    Value value;
  };
  /// Exactly one of these is set.
  const Comparison* comparison() const { return comparison_.get(); }
  const std::vector<Predicate>* conjunction() const { return conjunction_.get(); }

  std::string description() const;

 private:
  Predicate() = default;
  std::shared_ptr<const Comparison> comparison_;
  std::shared_ptr<const std::vector<Predicate>> conjunction_;
};

struct TESSARYN_EXPORT SortDescriptor {
  std::string key;  ///< an attribute of the fetched entity
  bool ascending = true;
};

enum class AggregateFunction { sum, count, min, max, average };

/// One aggregate column of a dictionary fetch: `function` over the attribute `keyPath`, under
/// `name` in the result, read as `resultType`.
struct TESSARYN_EXPORT ExpressionDescription {
  std::string name;
  AggregateFunction function = AggregateFunction::count;
  std::string keyPath;
  AttributeType resultType = AttributeType::integer64;
};

struct TESSARYN_EXPORT FetchRequest {
  std::string entityName;
  std::optional<Predicate> predicate;
  /// Rows with equal keys keep the order in which they were stored (reversed when the last
  /// descriptor is descending).
  std::vector<SortDescriptor> sortDescriptors;
  std::size_t fetchLimit = 0;  ///< 0: no limit
  /// For dictionary fetches only.
  std::vector<ExpressionDescription> propertiesToFetch;

  explicit FetchRequest(std::string entity = {}) : entityName(std::move(entity)) {}
};

/// A row of another entity whose to-one `relationship` points at a row keeps that row from a
/// batch deletion, when it also satisfies `predicate` (any such row, without one).
struct TESSARYN_EXPORT KeepingReference {
  std::string entityName;
  std::string relationship;
  std::optional<Predicate> predicate;
};

/// Deletes matching rows in the store itself, without loading them; contexts that hold any of
/// them are not told. A row that a keeping reference points at stays.
struct TESSARYN_EXPORT BatchDeleteRequest {
  std::string entityName;
  std::optional<Predicate> predicate;
  std::vector<KeepingReference> keptWhileReferencedBy = {};
};

}  // namespace tessaryn::platform::store
