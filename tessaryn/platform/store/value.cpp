// Typed reads of stored values and their ordering, kept identical to SQLite's so that a
// predicate means the same in memory as in the store; the store's errors in words.
#include "tessaryn/platform/store/value.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <sstream>

namespace tessaryn::platform::store {

namespace {

// SQLite's storage classes in their sort order.
int storageClass(const Value::Storage& storage) {
  // The cases are positions in Value::Storage, so reordering or extending that variant means
  // changing them here too. Date sits at 5, after text at 4, yet ranks with the numbers.
  switch (storage.index()) {
    case 0:
      return 0;  // nil
    case 1:
    case 2:
    case 3:
    case 5:
      return 1;  // numbers: bool, integer, double, date
    case 4:
      return 2;  // text
    default:
      return 3;  // binary data
  }
}

std::weak_ordering compareBytes(const void* lhs, std::size_t lhsSize, const void* rhs,
                                std::size_t rhsSize) {
  // The shared length is compared first, as unsigned bytes; only when it matches does the size
  // decide, so "ab" comes before "abc" and an empty value before any other.
  const int byBytes = std::memcmp(lhs, rhs, std::min(lhsSize, rhsSize));
  if (byBytes != 0) return byBytes < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return lhsSize <=> rhsSize;
}

std::weak_ordering compareNumbers(const Value::Storage& lhs, const Value::Storage& rhs) {
  // Two integers compare exactly; anything with a fraction compares as double.
  const auto* lhsInt = std::get_if<std::int64_t>(&lhs);
  const auto* rhsInt = std::get_if<std::int64_t>(&rhs);
  // Going through double would lose the low bits of large integers: 9007199254740993 and
  // 9007199254740992 become the same double but are told apart here.
  if (lhsInt && rhsInt) return *lhsInt <=> *rhsInt;
  auto asDouble = [](const Value::Storage& s) -> double {
    if (const auto* b = std::get_if<bool>(&s)) return *b ? 1.0 : 0.0;
    if (const auto* i = std::get_if<std::int64_t>(&s)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&s)) return *d;
    // Date is the only number kind left. The caller has already checked that both sides are
    // numbers; nil, text or binary data would make std::get throw.
    return std::get<Date>(s).sinceReferenceDate;
  };
  const double a = asDouble(lhs);
  const double b = asDouble(rhs);
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace

// Any integer other than 0 reads as true. A double gives none, even 1.0.
std::optional<bool> Value::boolValue() const {
  if (const auto* b = std::get_if<bool>(&storage_)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&storage_)) return *i != 0;
  return std::nullopt;
}

std::optional<std::int64_t> Value::integerValue() const {
  if (const auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
  if (const auto* b = std::get_if<bool>(&storage_)) return *b ? 1 : 0;
  if (const auto* d = std::get_if<double>(&storage_)) {
    // A cast to an integer is undefined when the value does not fit, so the limit stays a little
    // below 2^63, about 9.22e18. Thus 3.0 reads as 3, while 3.5, 1e19, infinity and NaN give none.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded to the nearest double. A date gives none, although
// compareValues() ranks it among the numbers.
std::optional<double> Value::doubleValue() const {
  if (const auto* d = std::get_if<double>(&storage_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*i);
  if (const auto* b = std::get_if<bool>(&storage_)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

std::optional<std::string> Value::stringValue() const {
  if (const auto* s = std::get_if<std::string>(&storage_)) return *s;
  return std::nullopt;
}

std::optional<Date> Value::dateValue() const {
  if (const auto* d = std::get_if<Date>(&storage_)) return *d;
  return std::nullopt;
}

std::optional<Bytes> Value::bytesValue() const {
  if (const auto* b = std::get_if<Bytes>(&storage_)) return *b;
  return std::nullopt;
}

// Differing classes settle the order without looking at the contents, so the number 9 comes before
// the text "10". Past that check both sides are known to be of one class, which makes the std::get
// calls below valid. Equivalence is looser than operator==: true and the integer 1 are equivalent
// here but not equal there.
std::weak_ordering compareValues(const Value& lhs, const Value& rhs) {
  const int lhsClass = storageClass(lhs.storage());
  const int rhsClass = storageClass(rhs.storage());
  if (lhsClass != rhsClass) return lhsClass <=> rhsClass;
  switch (lhsClass) {
    // Two nils tie, so rows without a value sort together.
    case 0:
      return std::weak_ordering::equivalent;
    case 1:
      return compareNumbers(lhs.storage(), rhs.storage());
    case 2: {
      const auto& a = std::get<std::string>(lhs.storage());
      const auto& b = std::get<std::string>(rhs.storage());
      return compareBytes(a.data(), a.size(), b.data(), b.size());
    }
    default: {
      const auto& a = std::get<Bytes>(lhs.storage());
      const auto& b = std::get<Bytes>(rhs.storage());
      return compareBytes(a.data(), a.size(), b.data(), b.size());
    }
  }
}

std::string describe(const Value& value) {
  std::ostringstream out;
  // The branches are chosen at compile time, because std::monostate, Date and Bytes must not reach
  // the plain stream output at the end.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out << "nil";
        } else if constexpr (std::is_same_v<T, bool>) {
          out << (v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string>) {
          out << '"' << v << '"';
        } else if constexpr (std::is_same_v<T, Date>) {
          out << "date(" << v.sinceReferenceDate << ")";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out << '<' << v.size() << " bytes>";
        } else {
          // Integers and doubles end up here. The stream's default precision is six significant
          // digits, so 1234567.5 comes out as 1.23457e+06; the text is for reading and not for
          // restoring the value.
          out << v;
        }
      },
      value.storage());
  return out.str();
}

NSError storeError(StoreErrorCode code, std::string description) {
  return NSError{std::string(kStoreErrorDomain), static_cast<std::int64_t>(code),
                 std::move(description)};
}

std::string describeSaveFailure(const NSError& error) {
  // Codes have meaning only within their domain: the same number from another domain must not be
  // reported as a full store.
  if (error.domain == kSQLiteErrorDomain) {
    // The sync and write cases are extended result codes, such as SQLITE_IOERR_FSYNC, which is 10
    // + (4 << 8) = 1034. A bare SQLITE_IOERR, 10, matches none of them and falls through to the
    // error's own words.
    switch (static_cast<int>(error.code)) {
      case SQLITE_FULL:
        return "the store is full";
      case SQLITE_IOERR_FSYNC:
      case SQLITE_IOERR_DIR_FSYNC:
        return "the disk refused to sync the store";
      case SQLITE_IOERR_WRITE:
      case SQLITE_IOERR_TRUNCATE:
        return "the disk refused a write to the store";
      default:
        break;
    }
  }
  return "the save failed: " + error.localizedDescription;
}

}  // namespace tessaryn::platform::store
