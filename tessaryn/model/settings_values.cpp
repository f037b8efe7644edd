// Raw values of the settings enumerations and the coding of the six small records.
#include "tessaryn/model/settings_values.h"

#include <array>
#include <utility>

#include "tessaryn/model/settings_values_coding.h"

namespace tessaryn {

namespace {

// Maps the settings' enumerations to and from their raw values, and codes six small records field
// by field. One table serves both directions for each text enumeration, so a text that is written
// leads back to the same case. Each decode() reads its fields without checking for failure: the
// reader remembers the first fault, and the record may be used only once that has been checked.
// Each toJson() writes the keys its decode() reads, in the same order.
constexpr std::array<std::pair<MeasurementUnit, std::string_view>, 12> kMeasurementUnits = {{
    {MeasurementUnit::temperatureCelsius, "Celsius"},
    {MeasurementUnit::temperatureFahrenheit, "Fahrenheit"},
    {MeasurementUnit::barometricPressureKPA, "kilopascal"},
    {MeasurementUnit::barometricPressurePSI, "per square inch"},
    {MeasurementUnit::altitudeFoot, "foot"},
    {MeasurementUnit::altitudeMeter, "meter"},
    {MeasurementUnit::distanceTravelledKilometer, "kilometer"},
    {MeasurementUnit::distanceTravelledMile, "mile"},
    {MeasurementUnit::heightCentimeter, "centimeter"},
    {MeasurementUnit::heightInch, "inch"},
    {MeasurementUnit::safeDriverKilometerPerHour, "kilometerperhour"},
    {MeasurementUnit::safeDriverMilePerHour, "milesperhour"},
}};

struct FrequencyUnitRow {
  FrequencyUnit unit;
  std::string_view rawValue;
  double seconds;
};
// The declared count must match the rows. With 4 declared and 3 given, the last would be filled in
// as `minute` with an empty text and 0 seconds, and an empty string would then be found as a unit.
constexpr std::array<FrequencyUnitRow, 3> kFrequencyUnits = {{
    {FrequencyUnit::minute, "per min", 60.0},
    {FrequencyUnit::hour, "per hour", 3600.0},
    {FrequencyUnit::day, "per day", 86400.0},
}};

}  // namespace

std::string_view rawValue(MeasurementUnit unit) {
  for (const auto& [value, text] : kMeasurementUnits) {
    if (value == unit) return text;
  }
  // Reached only by a value without a row. Each enumerator has one now, but a new one added
  // without a row would still compile and end up here.
  return {};
}

std::optional<MeasurementUnit> measurementUnitFromRawValue(std::string_view rawValue) {
  for (const auto& [value, text] : kMeasurementUnits) {
    // Compares the whole text, so "celsius" does not find "Celsius".
    if (text == rawValue) return value;
  }
  return std::nullopt;
}

std::string_view rawValue(FrequencyUnit unit) {
  for (const auto& row : kFrequencyUnits) {
    if (row.unit == unit) return row.rawValue;
  }
  return {};
}

std::optional<FrequencyUnit> frequencyUnitFromRawValue(std::string_view rawValue) {
  for (const auto& row : kFrequencyUnits) {
    if (row.rawValue == rawValue) return row.unit;
  }
  return std::nullopt;
}

double timeInterval(FrequencyUnit unit) {
  for (const auto& row : kFrequencyUnits) {
    if (row.unit == unit) return row.seconds;
  }
  // Zero marks a value without a row, so a caller that divides by the interval relies on each unit
  // having one.
  return 0;
}

std::optional<DayId> dayIdFromRawValue(std::int64_t rawValue) {
  // The range check must come before the cast: DayId has a fixed underlying type, so 8 would
  // convert without complaint into a value that names no weekday.
  if (rawValue < 1 || rawValue > 7) return std::nullopt;
  return static_cast<DayId>(rawValue);
}

// After a fault the record is only partly filled: if "value" is missing, `id` keeps what was read
// while `value` and `code` stay empty.
UserInfo UserInfo::decode(detail::SettingsReader& reader) {
  UserInfo v;
  v.id = reader.integer("id");
  v.value = reader.string("value");
  v.code = reader.optionalString("code");
  return v;
}

detail::OrderedJson UserInfo::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  detail::put(json, "id", id);
  detail::put(json, "value", value);
  // With no code set, this writes no key rather than a null, and decode() reads the absent key as
  // none again.
  detail::put(json, "code", code);
  return json;
}

Day Day::decode(detail::SettingsReader& reader) {
  Day v;
  // A failed read gives DayId{}, which is 0 and no weekday, and it overwrites the Sunday default.
  v.id = reader.enumeration<DayId>("id");
  v.value = reader.string("value");
  v.code = reader.optionalString("code");
  return v;
}

detail::OrderedJson Day::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  detail::put(json, "id", id);
  detail::put(json, "value", value);
  detail::put(json, "code", code);
  return json;
}

DeviceTimeZone DeviceTimeZone::decode(detail::SettingsReader& reader) {
  DeviceTimeZone v;
  v.id = reader.integer("id");
  v.name = reader.string("name");
  // The offset is kept as text and not parsed, so its form is not checked here.
  v.relativeToGmt = reader.string("relativeToGmt");
  return v;
}

detail::OrderedJson DeviceTimeZone::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  detail::put(json, "id", id);
  detail::put(json, "name", name);
  detail::put(json, "relativeToGmt", relativeToGmt);
  return json;
}

Unit Unit::decode(detail::SettingsReader& reader) {
  Unit v;
  v.id = reader.integer("id");
  // An absent or null unit reads as none, but a text that matches no unit is a fault and fails the
  // whole decode.
  v.unit = reader.optionalEnumeration<MeasurementUnit>("unit");
  v.abbreviation = reader.optionalString("abbreviation");
  return v;
}

detail::OrderedJson Unit::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  detail::put(json, "id", id);
  detail::put(json, "unit", unit);
  detail::put(json, "abbreviation", abbreviation);
  return json;
}

TimeFormat TimeFormat::decode(detail::SettingsReader& reader) {
  TimeFormat v;
  v.id = reader.integer("id");
  v.format = reader.string("format");
  // Any string passes, even an empty one; the specifier is not checked here.
  v.formatSpecifier = reader.string("formatSpecifier");
  return v;
}

detail::OrderedJson TimeFormat::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  detail::put(json, "id", id);
  detail::put(json, "format", format);
  detail::put(json, "formatSpecifier", formatSpecifier);
  return json;
}

DateFormat DateFormat::decode(detail::SettingsReader& reader) {
  DateFormat v;
  v.id = reader.integer("id");
  v.resultingFormattedNumber = reader.string("resultingFormattedNumber");
  v.formatSpecifier = reader.string("formatSpecifier");
  return v;
}

// decode() requires all three keys, so renaming or dropping one here would make the written
// document fail to read back with a missing value.
detail::OrderedJson DateFormat::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  detail::put(json, "id", id);
  detail::put(json, "resultingFormattedNumber", resultingFormattedNumber);
  detail::put(json, "formatSpecifier", formatSpecifier);
  return json;
}

}  // namespace tessaryn
