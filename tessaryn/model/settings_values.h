/// @file
/// The small values the device settings document is built from: the user, a weekday entry, a
/// time zone, a unit, a time and a date format, and the enumerations of measurement units,
/// frequency units and weekdays. Each record reads itself strictly from its JSON object and
/// writes itself back so that reading the text again gives the same value.
///
/// Thread safety: plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/model/settings_result.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// A unit the server's settings choose for a measured quantity: temperature, pressure,
/// altitude, distance travelled, height or safe-driver speed.
///
/// The raw value is the whole JSON string ("Celsius", "per square inch", "kilometerperhour",
/// ...), matched exactly (letter case and spaces included).
enum class MeasurementUnit {
  temperatureCelsius,
  temperatureFahrenheit,
  barometricPressureKPA,
  barometricPressurePSI,
  altitudeFoot,
  altitudeMeter,
  distanceTravelledKilometer,
  distanceTravelledMile,
  heightCentimeter,
  heightInch,
  safeDriverKilometerPerHour,
  safeDriverMilePerHour,
};
/// The unit's JSON string, as the server writes it ("Celsius", "foot", ...). Pure; any thread.
TESSARYN_EXPORT std::string_view rawValue(MeasurementUnit unit);
/// The unit whose JSON string is exactly `rawValue`; none for any other text. Pure; any
/// thread.
TESSARYN_EXPORT std::optional<MeasurementUnit> measurementUnitFromRawValue(
    std::string_view rawValue);

/// The period a stream's frequency in the settings counts over: so many times per minute, hour
/// or day (JSON "per min", "per hour", "per day").
enum class FrequencyUnit { minute, hour, day };
/// The unit's JSON string: "per min", "per hour" or "per day". Pure; any thread.
TESSARYN_EXPORT std::string_view rawValue(FrequencyUnit unit);
/// The unit whose JSON string is exactly `rawValue`; none for any other text. Pure; any
/// thread.
TESSARYN_EXPORT std::optional<FrequencyUnit> frequencyUnitFromRawValue(std::string_view rawValue);
/// The length of one unit in seconds: 60, 3600 or 86400. Pure; any thread.
TESSARYN_EXPORT double timeInterval(FrequencyUnit unit);

/// A weekday as the settings' weekday lists name it, numbered as the platform calendar does: 1
/// for Sunday up to 7 for Saturday.
enum class DayId : std::int64_t {
  Sunday = 1,
  Monday = 2,
  Tuesday = 3,
  Wednesday = 4,
  Thursday = 5,
  Friday = 6,
  Saturday = 7,
};
/// The weekday numbered `rawValue` (1-7); none for any other number. Pure; any thread.
TESSARYN_EXPORT std::optional<DayId> dayIdFromRawValue(std::int64_t rawValue);
/// The weekday's number, 1 for Sunday up to 7 for Saturday. Pure; any thread.
inline std::int64_t rawValue(DayId day) {
  return static_cast<std::int64_t>(day);
}

/// The user to whom the case's settings belong, as the server's settings document names them.
struct TESSARYN_EXPORT UserInfo {
  std::int64_t id = 0;  ///< the server's identifier
  std::string value;  ///< the server's "value" text for the user
  std::optional<std::string> code;  ///< the server's code for the user, when sent

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static UserInfo decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

/// One entry of the weekday list in the settings' operation limits: the weekday and the
/// server's texts for it.
struct TESSARYN_EXPORT Day {
  DayId id = DayId::Sunday;  ///< the weekday
  std::string value;  ///< the server's "value" text for the weekday
  std::optional<std::string> code;  ///< the server's code for the weekday, when sent

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static Day decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

/// A time zone offered in the display preferences: the server's identifier, its name and its
/// offset from GMT.
struct TESSARYN_EXPORT DeviceTimeZone {
  std::int64_t id = 0;  ///< the server's identifier
  std::string name;  ///< the zone's name
  std::string relativeToGmt;  ///< its offset from GMT, as the server writes it

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static DeviceTimeZone decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

/// The measuring unit the server chose for a group of limits, with its short name.
///
/// Without `unit` the limits it governs are not applied.
struct TESSARYN_EXPORT Unit {
  std::int64_t id = 0;  ///< the server's identifier
  std::optional<MeasurementUnit> unit;  ///< the unit; none: the limits it governs are not applied
  std::optional<std::string> abbreviation;  ///< the unit's short name, when sent

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static Unit decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

/// How times are shown, as the display preferences choose it: the server's name for the
/// format and its format specifier.
struct TESSARYN_EXPORT TimeFormat {
  std::int64_t id = 0;  ///< the server's identifier
  std::string format;  ///< the server's "format" text
  std::string formatSpecifier;  ///< the format specifier, as the server writes it

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static TimeFormat decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

/// How dates are shown, as the display preferences choose it: the server's text for the
/// format and its format specifier.
struct TESSARYN_EXPORT DateFormat {
  std::int64_t id = 0;  ///< the server's identifier
  std::string resultingFormattedNumber;  ///< the server's "resultingFormattedNumber" text
  std::string formatSpecifier;  ///< the format specifier, as the server writes it

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static DateFormat decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

}  // namespace tessaryn
