// The small values the device settings document is built from: the user, a weekday entry, a
// time zone, a unit, a time and a date format, and the enumerations of measurement units,
// frequency units and weekdays. Each record reads itself strictly from its JSON object and
// writes itself back so that reading the text again gives the same value.
//
// Thread safety: plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/model/settings_result.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The raw value is the whole JSON string, matched exactly (letter case and spaces included).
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
TESSARYN_EXPORT std::string_view rawValue(MeasurementUnit unit);
TESSARYN_EXPORT std::optional<MeasurementUnit> measurementUnitFromRawValue(
    std::string_view rawValue);

// So many times per minute, hour or day.
enum class FrequencyUnit { minute, hour, day };
TESSARYN_EXPORT std::string_view rawValue(FrequencyUnit unit);
TESSARYN_EXPORT std::optional<FrequencyUnit> frequencyUnitFromRawValue(std::string_view rawValue);
// The length of one unit in seconds: 60, 3600 or 86400.
TESSARYN_EXPORT double timeInterval(FrequencyUnit unit);

// The platform calendar's weekday numbers, 1 for Sunday up to 7 for Saturday.
enum class DayId : std::int64_t {
  Sunday = 1,
  Monday = 2,
  Tuesday = 3,
  Wednesday = 4,
  Thursday = 5,
  Friday = 6,
  Saturday = 7,
};
TESSARYN_EXPORT std::optional<DayId> dayIdFromRawValue(std::int64_t rawValue);
inline std::int64_t rawValue(DayId day) {
  return static_cast<std::int64_t>(day);
}

// The user to whom the case's settings belong.
struct TESSARYN_EXPORT UserInfo {
  std::int64_t id = 0;
  std::string value;
  std::optional<std::string> code;

  static UserInfo decode(detail::SettingsReader& reader);
  detail::OrderedJson toJson() const;
};

// One weekday entry of a list of weekdays.
struct TESSARYN_EXPORT Day {
  DayId id = DayId::Sunday;
  std::string value;
  std::optional<std::string> code;

  static Day decode(detail::SettingsReader& reader);
  detail::OrderedJson toJson() const;
};

struct TESSARYN_EXPORT DeviceTimeZone {
  std::int64_t id = 0;
  std::string name;
  std::string relativeToGmt;

  static DeviceTimeZone decode(detail::SettingsReader& reader);
  detail::OrderedJson toJson() const;
};

// A unit chosen on the server; without `unit` the limits it governs are not applied.
struct TESSARYN_EXPORT Unit {
  std::int64_t id = 0;
  std::optional<MeasurementUnit> unit;
  std::optional<std::string> abbreviation;

  static Unit decode(detail::SettingsReader& reader);
  detail::OrderedJson toJson() const;
};

struct TESSARYN_EXPORT TimeFormat {
  std::int64_t id = 0;
  std::string format;
  std::string formatSpecifier;

  static TimeFormat decode(detail::SettingsReader& reader);
  detail::OrderedJson toJson() const;
};

struct TESSARYN_EXPORT DateFormat {
  std::int64_t id = 0;
  std::string resultingFormattedNumber;
  std::string formatSpecifier;

  static DateFormat decode(detail::SettingsReader& reader);
  detail::OrderedJson toJson() const;
};

}  // namespace tessaryn
