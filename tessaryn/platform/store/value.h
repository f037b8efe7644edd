/// @file
/// The values a stored object holds: one typed attribute value, the identity of a row, the
/// result of an aggregate fetch, and the store's value-or-error. The store layer speaks only
/// in these types, so nothing from outside is ever pasted into SQL text.
///
/// Thread safety: plain values; distinct objects may be used from any thread.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/error.h"

namespace tessaryn::platform::store {

/// The kinds of attribute, numbered as the platform's attribute types are, since result
/// descriptions of aggregate fetches name them by these numbers.
enum class AttributeType : int {
  integer16 = 100,
  integer32 = 200,
  integer64 = 300,
  double64 = 500,
  float32 = 600,
  string = 700,
  boolean = 800,
  date = 900,
  binaryData = 1000,
};

/// Binary data.
using Bytes = std::vector<std::uint8_t>;

/// One attribute value, or nil. Integers of every width are held as 64-bit; floats as double.
class Value {
 public:
  /// What a value holds: nil, a Boolean, an integer, a double, text, a date or binary data.
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, Date, Bytes>;

  Value() = default;
  /// @{
  /// A value holding what is given: nil for std::nullopt or an empty optional; integers
  /// widened to 64 bits, floats to double, texts copied.
  Value(std::nullopt_t) {}
  Value(bool value) : storage_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T value) : storage_(static_cast<std::int64_t>(value)) {}
  Value(double value) : storage_(value) {}
  Value(float value) : storage_(static_cast<double>(value)) {}
  Value(std::string value) : storage_(std::move(value)) {}
  Value(std::string_view value) : storage_(std::string(value)) {}
  Value(const char* value) : storage_(std::string(value)) {}
  Value(Date value) : storage_(value) {}
  Value(Bytes value) : storage_(std::move(value)) {}
  template <class T>
  Value(const std::optional<T>& value) {
    if (value) *this = Value(*value);
  }
  /// @}

  /// What the value holds.
  const Storage& storage() const { return storage_; }
  /// Whether the value is nil.
  bool isNil() const { return std::holds_alternative<std::monostate>(storage_); }

  /// @{
  /// Typed reads. Numbers read across widths (a bool reads as 0 or 1, a double as an integer
  /// only when it has no fraction); every other kind reads only as itself.
  std::optional<bool> boolValue() const;
  std::optional<std::int64_t> integerValue() const;
  std::optional<double> doubleValue() const;
  std::optional<std::string> stringValue() const;
  std::optional<Date> dateValue() const;
  std::optional<Bytes> bytesValue() const;
  /// @}

  /// Equal when both hold the same kind and the same value.
  bool operator==(const Value&) const = default;

 private:
  Storage storage_;
};

/// The store's ordering of values, the same as SQLite's: nil first, then numbers (booleans and
/// dates count as numbers), then text by bytes, then binary data by bytes.
std::weak_ordering compareValues(const Value& lhs, const Value& rhs);

/// A text for logs and test failures: nil, true, 12, 1.5, "text", a date's seconds, <3 bytes>.
std::string describe(const Value& value);

/// Identifies one row of one entity in one store. An object inserted into a context and not
/// yet saved has a temporary identifier; saving gives it a permanent one, and the context that
/// saved it still answers to the temporary one.
class ObjectID {
 public:
  ObjectID() = default;

  /// Whether the object is not yet saved.
  bool isTemporaryID() const { return temporary_ != 0; }
  /// The entity's index in the model.
  int entityIndex() const { return entity_; }
  /// The row's number in its table (0 while temporary).
  std::int64_t rowID() const { return row_; }
  /// Which store the row belongs to.
  std::uint64_t storeIdentifier() const { return store_; }
  /// False for a default-made identifier.
  bool isValid() const { return entity_ >= 0; }

  /// Equal when store, entity, row and temporary key are.
  bool operator==(const ObjectID&) const = default;

  /// The identifier of a saved row.
  static ObjectID permanent(std::uint64_t store, int entity, std::int64_t row) {
    return ObjectID(store, entity, row, 0);
  }
  /// The identifier of an object not yet saved.
  static ObjectID temporary(std::uint64_t store, int entity, std::uint64_t temporary) {
    return ObjectID(store, entity, 0, temporary);
  }
  /// The temporary key; 0 for a saved row.
  std::uint64_t temporaryKey() const { return temporary_; }

 private:
  ObjectID(std::uint64_t store, int entity, std::int64_t row, std::uint64_t temporary)
      : store_(store), entity_(entity), row_(row), temporary_(temporary) {}

  std::uint64_t store_ = 0;
  int entity_ = -1;
  std::int64_t row_ = 0;
  std::uint64_t temporary_ = 0;
};

/// Hashes an ObjectID, for unordered containers.
struct ObjectIDHash {
  /// The identifier's hash.
  std::size_t operator()(const ObjectID& id) const {
    std::size_t h = std::hash<std::int64_t>()(id.rowID());
    h ^= std::hash<std::uint64_t>()(id.temporaryKey()) + 0x9e3779b97f4a7c15ULL + (h << 6);
    h ^= std::hash<int>()(id.entityIndex()) + 0x9e3779b97f4a7c15ULL + (h << 6);
    return h;
  }
};

/// One row of a dictionary fetch: result name to value. A result that is nil (the maximum
/// over no rows) is left out.
using Dictionary = std::map<std::string, Value, std::less<>>;

/// Value or error. The store never throws; every operation that can fail answers with this.
template <class T>
class Result {
 public:
  /// A value.
  Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  /// An error.
  Result(NSError error) : storage_(std::in_place_index<1>, std::move(error)) {}

  /// Whether it holds a value.
  bool ok() const { return storage_.index() == 0; }
  /// ok().
  explicit operator bool() const { return ok(); }

  /// Only when ok().
  T& value() & { return std::get<0>(storage_); }
  /// Only when ok().
  const T& value() const& { return std::get<0>(storage_); }
  /// By value, so that a loop over fetch(...).value() does not outlive the result.
  T value() && { return std::get<0>(std::move(storage_)); }
  /// Only when !ok().
  const NSError& error() const { return std::get<1>(storage_); }

  /// The value, or `fallback` for an error.
  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, NSError> storage_;
};

/// Errors of the store layer. SQLite's own failures carry their extended result code in the
/// domain kSQLiteErrorDomain; the layer's own checks use kStoreErrorDomain with these codes.
inline constexpr std::string_view kStoreErrorDomain = "platform.store";
/// The domain of SQLite's own failures.
inline constexpr std::string_view kSQLiteErrorDomain = "NSSQLiteErrorDomain";

/// The codes of kStoreErrorDomain.
enum class StoreErrorCode : int {
  storeNotLoaded = 1,
  unknownEntity = 2,
  unknownKeyPath = 3,
  objectNotFound = 4,
  missingMandatoryProperty = 5,
  invalidModel = 6,
  invalidRequest = 7,
  wrongContext = 8,
};

/// An error of kStoreErrorDomain with `code` and `description`.
NSError storeError(StoreErrorCode code, std::string description);

/// What a failed save met, in a few words for a log line: "the store is full", "the disk
/// refused to sync the store", "the disk refused a write to the store", or else the error's
/// own words.
std::string describeSaveFailure(const NSError& error);

}  // namespace tessaryn::platform::store
