/// @file
/// What decoding a settings document gives: the decoded value, or where and why it failed.
//
// Also the names the records' coding members are declared with, without the JSON library behind
// them: the records (settings_values.h, device_settings.h) include this, their coding includes
// settings_coding.h.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <variant>

#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Why a settings document did not decode: where, and what was wrong there.
///
/// DeviceSettings::decode() gives it for the first fault it meets. Thread safety: a plain
/// value; any thread.
struct SettingsDecodingError {
  /// What kind of fault the decoder met.
  enum class Kind {
    notJSON,       ///< the text is not one JSON value
    missingValue,  ///< a required key is absent or null
    wrongType,     ///< a value of another JSON type (1 for a Boolean, "7" for an integer)
    invalidValue,  ///< the right type but not allowed: 7.5 for an integer, an unknown unit
  };

  Kind kind = Kind::notJSON;  ///< what was wrong
  /// The key path to the offending value, "settingMapping.user.id" or
  /// "settingMapping.operationalLimits.wsWeekdaysList[0].id"; empty for the root.
  std::string path;

  /// The fault in words with its key path, such as "Missing value at settingMapping.user.id"
  /// or "Not valid JSON at the document root", for logs and for the caller. Any thread.
  TESSARYN_EXPORT std::string description() const;
  /// Equal when every field is.
  bool operator==(const SettingsDecodingError&) const = default;
};

/// The outcome of decoding a settings document: the decoded value, or the error that kept it
/// from decoding.
///
/// Check ok() before reading value() or error(). Thread safety: a plain value; distinct
/// objects on any thread.
template <class T>
class SettingsResult {
 public:
  /// The outcome of a document that decoded.
  SettingsResult(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  /// The outcome of a document that did not decode.
  SettingsResult(SettingsDecodingError error)
      : storage_(std::in_place_index<1>, std::move(error)) {}

  /// Whether the document decoded: value() holds it; otherwise error() says why not.
  bool ok() const { return storage_.index() == 0; }
  /// Whether the document decoded, as ok().
  explicit operator bool() const { return ok(); }
  /// The decoded value; only when ok() (std::bad_variant_access otherwise).
  const T& value() const& { return std::get<0>(storage_); }
  /// The decoded value, moved out; only when ok() (std::bad_variant_access otherwise).
  T&& value() && { return std::get<0>(std::move(storage_)); }
  /// Why the document did not decode; only when !ok() (std::bad_variant_access otherwise).
  const SettingsDecodingError& error() const { return std::get<1>(storage_); }

 private:
  std::variant<T, SettingsDecodingError> storage_;
};

namespace detail {

using Json = nlohmann::json;
// Keys are written in the order of the record's fields; the order carries no meaning.
using OrderedJson = nlohmann::ordered_json;

// How an enumeration of the document is coded: isRawType(json) says whether a JSON value has
// the type of its raw values, fromJson(json) gives the case with that raw value or nothing,
// toJson(value) the raw value. Specialised in settings_values_coding.h.
template <class E>
struct SettingsEnumCoding;

class SettingsReader;

}  // namespace detail
}  // namespace tessaryn
