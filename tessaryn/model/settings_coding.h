// The strict JSON coding shared by every record of the device settings document: a reader that
// takes each field under its key, fails on the first missing, null, wrongly typed or invalid
// value and names the key path, and the writers that put every field back as it was read.
// The records themselves (settings_values.h, device_settings.h) say only which fields they have.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessaryn/model/settings_result.h"

namespace tessaryn {

namespace detail {


// A JSON number as the float a float field holds: the nearest 32-bit value, or no value when
// its magnitude exceeds the largest finite float. The reader and the writer share it, so that
// everything written reads back.
std::optional<float> floatFromJsonNumber(double number);

// Reads the fields of one JSON object. The first failure is kept in the error shared with the
// readers of enclosing and nested records; from then on every read gives an empty value
// without looking, so a record's decoder reads its fields in order and checks once at the end.
// Thread safety: one thread at a time.
class SettingsReader {
 public:
  SettingsReader(const Json& object, std::string path, std::optional<SettingsDecodingError>& error);

  bool failed() const { return error_.has_value(); }

  std::int64_t integer(std::string_view key);
  std::optional<std::int64_t> optionalInteger(std::string_view key);
  float real(std::string_view key);
  bool boolean(std::string_view key);
  std::string string(std::string_view key);
  std::optional<std::string> optionalString(std::string_view key);

  // An enumeration read from its raw value, through SettingsEnumCoding<E>.
  template <class E>
  E enumeration(std::string_view key) {
    return optionalEnumeration<E>(key, true).value_or(E{});
  }
  template <class E>
  std::optional<E> optionalEnumeration(std::string_view key) {
    return optionalEnumeration<E>(key, false);
  }

  // A nested record: T::decode(SettingsReader&) reads its fields.
  template <class T>
  T record(std::string_view key) {
    return optionalRecord<T>(key, true).value_or(T{});
  }
  template <class T>
  std::optional<T> optionalRecord(std::string_view key) {
    return optionalRecord<T>(key, false);
  }
  template <class T>
  std::vector<T> list(std::string_view key) {
    std::vector<T> items;
    const Json* value = find(key, true);
    if (!value) return items;
    if (!value->is_array()) {
      fail(SettingsDecodingError::Kind::wrongType, key);
      return items;
    }
    for (std::size_t i = 0; i < value->size() && !failed(); ++i) {
      const std::string itemPath = pathOf(key) + "[" + std::to_string(i) + "]";
      const Json& item = (*value)[i];
      if (item.is_null()) {
        error_ = SettingsDecodingError{SettingsDecodingError::Kind::missingValue, itemPath};
      } else if (!item.is_object()) {
        error_ = SettingsDecodingError{SettingsDecodingError::Kind::wrongType, itemPath};
      } else {
        SettingsReader reader(item, itemPath, error_);
        items.push_back(T::decode(reader));
      }
    }
    return items;
  }

 private:
  template <class E>
  std::optional<E> optionalEnumeration(std::string_view key, bool required) {
    const Json* value = find(key, required);
    if (!value) return std::nullopt;
    if (!SettingsEnumCoding<E>::isRawType(*value)) {
      fail(SettingsDecodingError::Kind::wrongType, key);
      return std::nullopt;
    }
    auto found = SettingsEnumCoding<E>::fromJson(*value);
    if (!found) fail(SettingsDecodingError::Kind::invalidValue, key);
    return found;
  }
  template <class T>
  std::optional<T> optionalRecord(std::string_view key, bool required) {
    const Json* value = find(key, required);
    if (!value) return std::nullopt;
    if (!value->is_object()) {
      fail(SettingsDecodingError::Kind::wrongType, key);
      return std::nullopt;
    }
    SettingsReader reader(*value, pathOf(key), error_);
    T decoded = T::decode(reader);
    if (failed()) return std::nullopt;
    return decoded;
  }

  // The value under `key`: null when the reader has failed, and when the key is absent or
  // null (a failure for a required field).
  const Json* find(std::string_view key, bool required);
  std::optional<std::int64_t> integerValue(const Json* value, std::string_view key);
  void fail(SettingsDecodingError::Kind kind, std::string_view key);
  std::string pathOf(std::string_view key) const;

  const Json& object_;
  std::string path_;
  std::optional<SettingsDecodingError>& error_;
};

// Decodes a whole document root from text: the text must be one JSON object.
template <class T>
SettingsResult<T> decodeRoot(std::string_view text) {
  const Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded()) return SettingsDecodingError{SettingsDecodingError::Kind::notJSON, ""};
  if (!root.is_object()) return SettingsDecodingError{SettingsDecodingError::Kind::wrongType, ""};
  std::optional<SettingsDecodingError> error;
  SettingsReader reader(root, "", error);
  T decoded = T::decode(reader);
  if (error) return *error;
  return decoded;
}

// Writers: every field under its key; an absent optional field writes no key at all.
void put(OrderedJson& object, std::string_view key, std::int64_t value);
void put(OrderedJson& object, std::string_view key, bool value);
// Floats are written in their shortest form that reads back as the same 32-bit value.
void put(OrderedJson& object, std::string_view key, float value);
void put(OrderedJson& object, std::string_view key, const std::string& value);
template <class T>
requires requires(const T& value) {
  value.toJson();
}
void put(OrderedJson& object, std::string_view key, const T& value) {
  object[std::string(key)] = value.toJson();
}
template <class E>
requires requires(E value) {
  SettingsEnumCoding<E>::toJson(value);
}
void put(OrderedJson& object, std::string_view key, E value) {
  object[std::string(key)] = SettingsEnumCoding<E>::toJson(value);
}
template <class T>
void put(OrderedJson& object, std::string_view key, const std::optional<T>& value) {
  if (value) put(object, key, *value);
}
template <class T>
void put(OrderedJson& object, std::string_view key, const std::vector<T>& values) {
  OrderedJson array = OrderedJson::array();
  for (const auto& value : values) array.push_back(value.toJson());
  object[std::string(key)] = std::move(array);
}

}  // namespace detail
}  // namespace tessaryn
