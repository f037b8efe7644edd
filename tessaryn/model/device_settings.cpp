// Decoding and encoding of the settings document's records, and the derived values of the
// operation limits and the data-transfer plan.
#include "tessaryn/model/device_settings.h"

#include <algorithm>
#include <cmath>

#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/model/settings_values_coding.h"

namespace tessaryn {

// Converts the settings document between JSON text and nested records, and derives weekday answers
// and stream intervals from the decoded values. Decoding starts at the text overload of
// DeviceSettings::decode and works down through the records, which take their values from a shared
// reader by key; toJson builds the same tree in the other direction. The three large records
// expand the header's field lists through the two macros here, so a field added to a list is both
// read and written. The other records spell their keys by hand, and their decode and toJson must
// be changed together.
#define TESSARYN_SETTINGS_DECODE_FIELD(type, read, name) v.name = reader.read(#name);
// For the entry X(float, real, heatIndexMax) the two macros give v.heatIndexMax =
// reader.real("heatIndexMax"); and detail::put(json, "heatIndexMax", heatIndexMax);. The functions
// that expand them must therefore name their locals v, reader and json.
#define TESSARYN_SETTINGS_ENCODE_FIELD(type, read, name) detail::put(json, #name, name);

namespace {

// Seconds of `unit`, or of `fallback` when the record has none, per one event.
double interval(const std::optional<FrequencyUnit>& unit, FrequencyUnit fallback,
                std::int64_t frequency) {
  // The cast makes this a floating-point division, so a frequency of 0 gives infinity instead of
  // an integer division by zero. With no unit, a fallback of hour and a frequency of 4, the result
  // is 3600 / 4 = 900 seconds.
  return timeInterval(unit.value_or(fallback)) / static_cast<double>(frequency);
}

}  // namespace

// Nothing is checked between the reads, so a returned record is no sign of success by itself; a
// failure has to be learned through the reader.
EnvironmentalLimits EnvironmentalLimits::decode(detail::SettingsReader& reader) {
  EnvironmentalLimits v;
  TESSARYN_ENVIRONMENTAL_LIMITS_FIELDS(TESSARYN_SETTINGS_DECODE_FIELD)
  return v;
}

// The ordered JSON type keeps insertion order, so reordering the field list also reorders the keys
// in the encoded text.
detail::OrderedJson EnvironmentalLimits::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  TESSARYN_ENVIRONMENTAL_LIMITS_FIELDS(TESSARYN_SETTINGS_ENCODE_FIELD)
  return json;
}

OperationLimits OperationLimits::decode(detail::SettingsReader& reader) {
  OperationLimits v;
  TESSARYN_OPERATION_LIMITS_FIELDS(TESSARYN_SETTINGS_DECODE_FIELD)
  return v;
}

detail::OrderedJson OperationLimits::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  TESSARYN_OPERATION_LIMITS_FIELDS(TESSARYN_SETTINGS_ENCODE_FIELD)
  return json;
}

// The weekday is worked out once and compared with the raw number of each listed day's id. An
// empty list gives false, and a day listed twice changes nothing.
bool OperationLimits::isListedWeekday(tessaryn::platform::Date date) const {
  const auto today = weekDay(date);
  return std::any_of(wsWeekdaysList.begin(), wsWeekdaysList.end(),
                     [today](const Day& day) { return rawValue(day.id) == today; });
}

// The clock is read on each call, so the answer can change at midnight and should not be kept.
bool OperationLimits::canSendOperationTime() const {
  return isListedWeekday(tessaryn::platform::now());
}

bool OperationLimits::canSendDistanceTravelled() const {
  return isListedWeekday(tessaryn::platform::now());
}

// A frequency unit that was not sent stays empty in the record. The default is applied later, in
// the interval getters, so encoding the record again does not invent a unit.
MobileDataTransferSetting MobileDataTransferSetting::decode(detail::SettingsReader& reader) {
  MobileDataTransferSetting v;
  TESSARYN_MOBILE_DATA_TRANSFER_FIELDS(TESSARYN_SETTINGS_DECODE_FIELD)
  return v;
}

detail::OrderedJson MobileDataTransferSetting::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  TESSARYN_MOBILE_DATA_TRANSFER_FIELDS(TESSARYN_SETTINGS_ENCODE_FIELD)
  return json;
}

double MobileDataTransferSetting::environmentalLimitTimeInterval() const {
  return interval(environmentalLimitFrequencyUnit, FrequencyUnit::hour,
                  environmentalLimitFrequency);
}
double MobileDataTransferSetting::hardwareIssuesTimeInterval() const {
  return interval(hardwareIssuesFrequencyUnit, FrequencyUnit::hour, hardwareIssuesFrequency);
}
// Falls back to minutes, unlike most of its neighbours: a frequency of 30 without a unit means 60
// / 30 = 2 seconds.
double MobileDataTransferSetting::accelerationTimeInterval() const {
  return interval(accelerationFrequencyUnit, FrequencyUnit::minute, accelerationFrequency);
}
double MobileDataTransferSetting::temperatureTimeInterval() const {
  return interval(temperatureFrequencyUnit, FrequencyUnit::hour, temperatureFrequency);
}
double MobileDataTransferSetting::humidityTimeInterval() const {
  return interval(humidityFrequencyUnit, FrequencyUnit::hour, humidityFrequency);
}
double MobileDataTransferSetting::heatIndexTimeInterval() const {
  return interval(heatIndexFrequencyUnit, FrequencyUnit::hour, heatIndexFrequency);
}
double MobileDataTransferSetting::altitudeTimeInterval() const {
  return interval(altitudeFrequencyUnit, FrequencyUnit::hour, altitudeFrequency);
}
double MobileDataTransferSetting::distanceTravelledTimeInterval() const {
  return interval(distanceTravelledFrequencyUnit, FrequencyUnit::hour, distanceTravelledFrequency);
}
double MobileDataTransferSetting::locationUpdateTimeInterval() const {
  return interval(locationUpdateFrequencyUnit, FrequencyUnit::hour, locationUpdateFrequency);
}
double MobileDataTransferSetting::imuTimeInterval() const {
  return interval(imuFrequencyUnit, FrequencyUnit::minute, imuFrequency);
}
// Falls back to days, so a frequency of 1 without a unit means 86400 seconds.
double MobileDataTransferSetting::settingCheckTimeInterval() const {
  return interval(settingCheckFrequencyUnit, FrequencyUnit::day, settingCheckFrequency);
}

std::optional<double> timerPeriod(double interval) {
  // The finiteness test is needed beside the comparison, because infinity is above zero and NaN <=
  // 0 is false. A frequency of 0 arrives as infinity and one of -2 per hour as -1800; both give no
  // period.
  if (!std::isfinite(interval) || interval <= 0) return std::nullopt;
  return interval;
}

DisplayPreference DisplayPreference::decode(detail::SettingsReader& reader) {
  DisplayPreference v;
  v.id = reader.integer("id");
  // This time zone may be absent, while the viewing time zone below is read as a required record.
  v.timeZoneNameByDefaultTimeZone =
      reader.optionalRecord<DeviceTimeZone>("timeZoneNameByDefaultTimeZone");
  v.distanceUnit = reader.record<Unit>("distanceUnit");
  v.timeZoneNameByViewingTimeZone = reader.record<DeviceTimeZone>("timeZoneNameByViewingTimeZone");
  v.timeFormat = reader.record<TimeFormat>("timeFormat");
  v.dateFormat = reader.record<DateFormat>("dateFormat");
  v.detectCurrentTimezone = reader.boolean("detectCurrentTimezone");
  return v;
}

detail::OrderedJson DisplayPreference::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  detail::put(json, "id", id);
  detail::put(json, "timeZoneNameByDefaultTimeZone", timeZoneNameByDefaultTimeZone);
  detail::put(json, "distanceUnit", distanceUnit);
  detail::put(json, "timeZoneNameByViewingTimeZone", timeZoneNameByViewingTimeZone);
  detail::put(json, "timeFormat", timeFormat);
  detail::put(json, "dateFormat", dateFormat);
  detail::put(json, "detectCurrentTimezone", detectCurrentTimezone);
  return json;
}

SettingMapper SettingMapper::decode(detail::SettingsReader& reader) {
  SettingMapper v;
  v.id = reader.integer("id");
  v.environmentalLimits = reader.record<EnvironmentalLimits>("environmentalLimits");
  v.user = reader.record<UserInfo>("user");
  // The two owner identifiers are optional, so a document without them still decodes; the body's
  // own id is required.
  v.deviceId = reader.optionalInteger("deviceId");
  v.organizationId = reader.optionalInteger("organizationId");
  v.mobileDataTransferSetting =
      reader.record<MobileDataTransferSetting>("mobileDataTransferSetting");
  // The key follows the member name, operationalLimits, and not the type name OperationLimits.
  v.operationalLimits = reader.record<OperationLimits>("operationalLimits");
  return v;
}

detail::OrderedJson SettingMapper::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  detail::put(json, "id", id);
  detail::put(json, "environmentalLimits", environmentalLimits);
  detail::put(json, "user", user);
  detail::put(json, "deviceId", deviceId);
  detail::put(json, "organizationId", organizationId);
  detail::put(json, "mobileDataTransferSetting", mobileDataTransferSetting);
  detail::put(json, "operationalLimits", operationalLimits);
  return json;
}

// Decoding from text ends in the overload that takes a reader, which is where the document's two
// top-level keys are read.
SettingsResult<DeviceSettings> DeviceSettings::decode(std::string_view json) {
  return detail::decodeRoot<DeviceSettings>(json);
}

std::string DeviceSettings::encode() const {
  // An indent of -1 gives compact output, and false leaves non-ASCII characters as UTF-8 instead
  // of escaping them. The replace handler matters because the default one throws on invalid UTF-8.
  return toJson().dump(-1, ' ', false, detail::OrderedJson::error_handler_t::replace);
}

DeviceSettings DeviceSettings::decode(detail::SettingsReader& reader) {
  DeviceSettings v;
  v.displayPreference = reader.record<DisplayPreference>("displayPreference");
  v.settingMapping = reader.record<SettingMapper>("settingMapping");
  return v;
}

detail::OrderedJson DeviceSettings::toJson() const {
  detail::OrderedJson json = detail::OrderedJson::object();
  detail::put(json, "displayPreference", displayPreference);
  detail::put(json, "settingMapping", settingMapping);
  return json;
}

}  // namespace tessaryn
#undef TESSARYN_SETTINGS_DECODE_FIELD
#undef TESSARYN_SETTINGS_ENCODE_FIELD
