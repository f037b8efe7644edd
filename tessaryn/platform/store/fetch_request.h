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

namespace tessaryn::platform::store {

/// A condition on the rows of one entity. A key path is an attribute name, or a to-one
/// relationship and an attribute of its destination ("vevezIrod.serialNumber"). Values are
/// bound to the query as parameters.
///
/// Nil follows the platform's rules rather than SQL's: `equal(key, nil)` matches a nil value,
/// `notEqual(key, v)` matches nil, and an ordering against nil matches nothing. A key path
/// through an empty to-one reads as nil.
class Predicate {
 public:
  /// How a comparison compares the key path's value with the given one.
  enum class Operator { equal, notEqual, less, lessOrEqual, greater, greaterOrEqual };

  /// The key path's value compared with `value` by `op`.
  static Predicate compare(std::string keyPath, Operator op, Value value);
  /// compare() with Operator::equal.
  static Predicate equal(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::equal, std::move(value));
  }
  /// compare() with Operator::notEqual.
  static Predicate notEqual(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::notEqual, std::move(value));
  }
  /// compare() with Operator::less.
  static Predicate less(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::less, std::move(value));
  }
  /// compare() with Operator::lessOrEqual.
  static Predicate lessOrEqual(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::lessOrEqual, std::move(value));
  }
  /// compare() with Operator::greater.
  static Predicate greater(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::greater, std::move(value));
  }
  /// compare() with Operator::greaterOrEqual.
  static Predicate greaterOrEqual(std::string keyPath, Value value) {
    return compare(std::move(keyPath), Operator::greaterOrEqual, std::move(value));
  }
  /// True when every part is true; the empty conjunction is true.
  static Predicate andAll(std::vector<Predicate> parts);

  /// One comparison: key path, operator, value.
  struct Comparison {
    std::string keyPath;  ///< the key path compared
    Operator op;  ///< how it is compared
    Value value;  ///< what it is compared with
  };
  /// Exactly one of these is set.
  const Comparison* comparison() const { return comparison_.get(); }
  /// The parts of a conjunction, or null.
  const std::vector<Predicate>* conjunction() const { return conjunction_.get(); }

  /// The predicate as text, for logs.
  std::string description() const;

 private:
  Predicate() = default;
  std::shared_ptr<const Comparison> comparison_;
  std::shared_ptr<const std::vector<Predicate>> conjunction_;
};

/// One sort key of a fetch.
struct SortDescriptor {
  std::string key;  ///< an attribute of the fetched entity
  bool ascending = true;  ///< ascending, or descending
};

/// The aggregate an ExpressionDescription computes.
enum class AggregateFunction { sum, count, min, max, average };

/// One aggregate column of a dictionary fetch: `function` over the attribute `keyPath`, under
/// `name` in the result, read as `resultType`.
struct ExpressionDescription {
  std::string name;  ///< the result's name in the dictionary
  AggregateFunction function = AggregateFunction::count;  ///< the aggregate computed
  std::string keyPath;  ///< the attribute it is computed over
  AttributeType resultType = AttributeType::integer64;  ///< how the result is read
};

/// What a fetch reads: rows of one entity that satisfy a predicate, sorted and limited.
struct FetchRequest {
  std::string entityName;  ///< the entity fetched
  std::optional<Predicate> predicate;  ///< the condition; none: every row
  /// Rows with equal keys keep the order in which they were stored (reversed when the last
  /// descriptor is descending).
  std::vector<SortDescriptor> sortDescriptors;
  std::size_t fetchLimit = 0;  ///< 0: no limit
  /// For dictionary fetches only.
  std::vector<ExpressionDescription> propertiesToFetch;

  /// A request for every row of `entity`.
  explicit FetchRequest(std::string entity = {}) : entityName(std::move(entity)) {}
};

/// A row of another entity whose to-one `relationship` points at a row keeps that row from a
/// batch deletion, when it also satisfies `predicate` (any such row, without one).
struct KeepingReference {
  std::string entityName;  ///< the referencing entity
  std::string relationship;  ///< its to-one relationship that points at the row
  std::optional<Predicate> predicate;  ///< the condition the referencing row must satisfy; none: any row
};

/// Deletes matching rows in the store itself, without loading them; contexts that hold any of
/// them are not told. A row that a keeping reference points at stays.
struct BatchDeleteRequest {
  std::string entityName;  ///< the entity whose rows are deleted
  std::optional<Predicate> predicate;  ///< which rows; none: every row
  std::vector<KeepingReference> keptWhileReferencedBy = {};  ///< the references that keep a row
};

}  // namespace tessaryn::platform::store
