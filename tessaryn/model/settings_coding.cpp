// The strict reader and the writers of the settings document's JSON.
#include "tessaryn/model/settings_coding.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "tessaryn/model/json_number.h"

namespace tessaryn {

// Turns JSON fields into typed C++ values and back, and puts the first fault met into words. Each
// typed read goes through find(), which yields null once the shared error is set, so a record's
// decoder can run to its end on empty values without checking in between. fail() keeps the
// earliest fault with its dotted key path, which description() appends to the text for its kind.
std::string SettingsDecodingError::description() const {
  std::string text;
  switch (kind) {
    case Kind::notJSON:
      text = "Not valid JSON";
      break;
    case Kind::missingValue:
      text = "Missing value";
      break;
    case Kind::wrongType:
      text = "Wrong type";
      break;
    case Kind::invalidValue:
      text = "Invalid value";
      break;
  }
  return text + " at " + (path.empty() ? std::string("the document root") : path);
}

namespace detail {

std::optional<float> floatFromJsonNumber(double number) {
  // The negated comparison also turns away NaN, which fails every ordered comparison; a plain `>`
  // test would let it through. 1e39 gives no value, since casting a double beyond the float range
  // is undefined.
  if (!(std::fabs(number) <= std::numeric_limits<float>::max())) return std::nullopt;
  return static_cast<float>(number);
}

// The object and the error are held by reference, so both must outlive the reader.
SettingsReader::SettingsReader(const Json& object, std::string path,
                               std::optional<SettingsDecodingError>& error)
    : object_(object), path_(std::move(path)), error_(error) {}

std::string SettingsReader::pathOf(std::string_view key) const {
  // At the root the key stands alone, with no leading dot; "user" read under "settingMapping"
  // gives "settingMapping.user".
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void SettingsReader::fail(SettingsDecodingError::Kind kind, std::string_view key) {
  if (!error_) error_ = SettingsDecodingError{kind, pathOf(key)};
}

const Json* SettingsReader::find(std::string_view key, bool required) {
  if (failed()) return nullptr;
  const auto found = object_.find(key);
  // The end test must come first, because the end iterator cannot be dereferenced.
  if (found == object_.end() || found->is_null()) {
    if (required) fail(SettingsDecodingError::Kind::missingValue, key);
    return nullptr;
  }
  return &*found;
}

std::int64_t SettingsReader::integer(std::string_view key) {
  // A 0 from a failed read looks like a real 0; only failed() tells them apart.
  return integerValue(find(key, true), key).value_or(0);
}

std::optional<std::int64_t> SettingsReader::optionalInteger(std::string_view key) {
  return integerValue(find(key, false), key);
}

std::optional<std::int64_t> SettingsReader::integerValue(const Json* value, std::string_view key) {
  if (!value) return std::nullopt;
  // is_number_integer() is also true for unsigned numbers, and the parser stores 7 as unsigned but
  // -7 as signed. Excluding unsigned here sends 7 to the range check below.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return value->get<std::int64_t>();
  }
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // 9223372036854775808 (2^63) is refused here; the cast would otherwise turn it negative.
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
    fail(SettingsDecodingError::Kind::invalidValue, key);
    return std::nullopt;
  }
  if (value->is_number_float()) {
    // 7.0 reads as 7; 7.5, or a whole number outside the signed 64-bit range, does not.
    const double number = value->get<double>();
    // The upper bound is exclusive because 2^63 is one more than the largest signed value, while
    // -2^63 itself fits. The test must precede the cast, which is undefined out of range.
    if (std::trunc(number) == number && number >= -0x1p63 && number < 0x1p63) {
      return static_cast<std::int64_t>(number);
    }
    fail(SettingsDecodingError::Kind::invalidValue, key);
    return std::nullopt;
  }
  fail(SettingsDecodingError::Kind::wrongType, key);
  return std::nullopt;
}

float SettingsReader::real(std::string_view key) {
  const Json* value = find(key, true);
  if (!value) return 0;
  if (!value->is_number()) {
    fail(SettingsDecodingError::Kind::wrongType, key);
    return 0;
  }
  // Whole numbers are accepted too: 7 reads as 7.0f.
  const auto number = floatFromJsonNumber(value->get<double>());
  if (!number) {
    fail(SettingsDecodingError::Kind::invalidValue, key);
    return 0;
  }
  return *number;
}

bool SettingsReader::boolean(std::string_view key) {
  const Json* value = find(key, true);
  if (!value) return false;
  if (!value->is_boolean()) {
    fail(SettingsDecodingError::Kind::wrongType, key);
    return false;
  }
  return value->get<bool>();
}

std::string SettingsReader::string(std::string_view key) {
  const Json* value = find(key, true);
  if (!value) return {};
  if (!value->is_string()) {
    fail(SettingsDecodingError::Kind::wrongType, key);
    return {};
  }
  return value->get<std::string>();
}

std::optional<std::string> SettingsReader::optionalString(std::string_view key) {
  const Json* value = find(key, false);
  // An absent key and a wrong type both return no value, but only the wrong type sets the error.
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    fail(SettingsDecodingError::Kind::wrongType, key);
    return std::nullopt;
  }
  return value->get<std::string>();
}

void put(OrderedJson& object, std::string_view key, std::int64_t value) {
  // Putting the same key again replaces its value and keeps its first position.
  object[std::string(key)] = value;
}

void put(OrderedJson& object, std::string_view key, bool value) {
  object[std::string(key)] = value;
}

void put(OrderedJson& object, std::string_view key, float value) {
  // The document is read back after a restart, so every float it holds must read back.
  object[std::string(key)] = jsonNumber(value, FloatJsonForm::readsBack);
}

void put(OrderedJson& object, std::string_view key, const std::string& value) {
  object[std::string(key)] = value;
}

}  // namespace detail
}  // namespace tessaryn
