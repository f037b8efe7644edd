// The aggregate column of an aggregate fetch, and the two contracts through which query
// results leave the store as plain values: one built from an aggregate result row, one built
// from a stored row. Results hold copies, so they outlive the context that fetched them.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/store/managed_object.h"
#include "tessaryn/platform/store/value.h"

namespace tessaryn {

// Thread safety: an immutable value; any thread.
struct DBQuery {
  // Raw values are the names of the platform's expression functions.
  enum class Function { sum, count, min, max, average, median, ceiling, floor, abs };

  Function function = Function::count;
  std::string keyPath;  // the attribute the function runs over
  std::string key;      // the key of the result in the result dictionary
  tessaryn::platform::store::AttributeType resultType = tessaryn::platform::store::AttributeType::integer64;

  static std::string_view rawValue(Function function);
  // Exactly the nine raw values, letter case included.
  static std::optional<Function> functionFromRawValue(std::string_view rawValue);
};

// A value built from one aggregate result dictionary, or nothing when the dictionary does not
// suit it.
template <class R>
concept QueryResultType = requires(const tessaryn::platform::store::Dictionary& response) {
  { R::fromResponse(response) } -> std::same_as<std::optional<R>>;
};

// A value copied out of one stored row, or nothing when the row is of another entity.
template <class R>
concept HistorialDataType = requires(const tessaryn::platform::store::ManagedObject& managedObject) {
  { R::fromManagedObject(managedObject) } -> std::same_as<std::optional<R>>;
};

}  // namespace tessaryn
