// How the settings document codes its enumerations: units by their whole string, weekdays by
// their number. Only the records' coding needs these, so they stay beside it, out of the
// records' public header.
#pragma once

#include <optional>
#include <string>

#include "tessaryn/model/settings_coding.h"
#include "tessaryn/model/settings_values.h"

namespace tessaryn {

namespace detail {

template <>
struct SettingsEnumCoding<MeasurementUnit> {
  static bool isRawType(const Json& value) { return value.is_string(); }
  static std::optional<MeasurementUnit> fromJson(const Json& value) {
    return measurementUnitFromRawValue(value.get_ref<const std::string&>());
  }
  static std::string toJson(MeasurementUnit unit) { return std::string(rawValue(unit)); }
};

template <>
struct SettingsEnumCoding<FrequencyUnit> {
  static bool isRawType(const Json& value) { return value.is_string(); }
  static std::optional<FrequencyUnit> fromJson(const Json& value) {
    return frequencyUnitFromRawValue(value.get_ref<const std::string&>());
  }
  static std::string toJson(FrequencyUnit unit) { return std::string(rawValue(unit)); }
};

// A weekday is a JSON number holding a whole number from 1 to 7.
template <>
struct SettingsEnumCoding<DayId> {
  static bool isRawType(const Json& value) { return value.is_number(); }
  static std::optional<DayId> fromJson(const Json& value) {
    const double number = value.get<double>();
    if (number < 1 || number > 7 || number != static_cast<double>(static_cast<int>(number))) {
      return std::nullopt;
    }
    return dayIdFromRawValue(static_cast<std::int64_t>(number));
  }
  static std::int64_t toJson(DayId day) { return rawValue(day); }
};

}  // namespace detail
}  // namespace tessaryn
