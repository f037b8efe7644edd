/// @file
/// The device settings document the organisation's server keeps for each case: display
/// preferences and the settings body with its environmental limits, operation limits and data
/// transfer plan. Decoding is strict and all or nothing: the first missing, null, wrongly typed
/// or invalid value anywhere rejects the whole document with an error naming its key path.
/// Encoding writes every required field and every present optional one, so that decoding the
/// text again gives the same values, floats included. Keys the records do not list are dropped.
///
/// Thread safety: plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/date.h"
#include "tessaryn/model/settings_result.h"
#include "tessaryn/model/settings_values.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The fields of EnvironmentalLimits, in declaration order: (C++ type, how it is read, name).
/// The name is also the JSON key, letter for letter; so for the other field lists.
#define TESSARYN_ENVIRONMENTAL_LIMITS_FIELDS(X) \
  X(std::int64_t, integer, id)                  \
  X(float, real, operatingTemperatureMin)       \
  X(float, real, operatingTemperatureMax)       \
  X(float, real, operatingHumidityMin)          \
  X(float, real, operatingHumidityMax)          \
  X(Unit, record<Unit>, temperatureUnit)        \
  X(float, real, heatIndexMax)                  \
  X(float, real, heatIndexMin)                  \
  X(float, real, maximumAltitude)               \
  X(float, real, minAltitude)                   \
  X(Unit, record<Unit>, altitudeUnit)           \
  X(float, real, barometricPressureMax)         \
  X(float, real, barometricPressureMin)         \
  X(Unit, record<Unit>, barometricPressureUnit)

/// The fields of OperationLimits, in declaration order.
#define TESSARYN_OPERATION_LIMITS_FIELDS(X)                \
  X(std::int64_t, integer, id)                             \
  X(Unit, record<Unit>, distanceUnit)                      \
  X(std::string, string, minimumOperationTime)             \
  X(std::string, string, maximumOperationTime)             \
  X(float, real, minimumDistanceTravelled)                 \
  X(float, real, maximumDistanceTravelled)                 \
  X(float, real, tessarynShockLimits)                      \
  X(float, real, adminShockLimits)                         \
  X(std::vector<Day>, list<Day>, wsWeekdaysList)           \
  X(Unit, record<Unit>, speedUnit)                         \
  X(float, real, blackListSpeedThreshold)                  \
  X(float, real, blacklistAboveThresholdSpeedTimeDuration) \
  X(float, real, whiteListSpeedThreshold)                  \
  X(float, real, whitelistBelowThresholdSpeedTimeDuration) \
  X(bool, boolean, endUserManualOverriden)

/// An optional frequency-unit field called `name`.
#define TESSARYN_FREQUENCY_UNIT(X, name) \
  X(std::optional<FrequencyUnit>, optionalEnumeration<FrequencyUnit>, name)

/// The fields of MobileDataTransferSetting, in declaration order.
#define TESSARYN_MOBILE_DATA_TRANSFER_FIELDS(X)               \
  X(std::int64_t, integer, id)                                \
  X(bool, boolean, shockEventsTessarynEnabled)                \
  X(bool, boolean, shockEventsSystemAdminEnabled)             \
  X(bool, boolean, environmentalLimitExceedanceEnabled)       \
  X(std::int64_t, integer, environmentalLimitFrequency)       \
  TESSARYN_FREQUENCY_UNIT(X, environmentalLimitFrequencyUnit) \
  X(bool, boolean, operationalLimitExceedanceEnabled)         \
  X(std::int64_t, integer, operationalLimitFrequency)         \
  X(bool, boolean, hardwareIssuesEnabled)                     \
  X(std::int64_t, integer, hardwareIssuesFrequency)           \
  TESSARYN_FREQUENCY_UNIT(X, hardwareIssuesFrequencyUnit)     \
  X(bool, boolean, operationTime24hrEnabled)                  \
  X(bool, boolean, workingEnvironment24hrEnabled)             \
  X(bool, boolean, distanceTravelled24hrEnabled)              \
  X(bool, boolean, mobilePos24hrEnabled)                      \
  X(bool, boolean, inventoryBarcode24hrEnabled)               \
  X(bool, boolean, inventoryRfid24hrEnabled)                  \
  X(bool, boolean, heatIndexStandardDailyRecords)             \
  X(bool, boolean, altitudeStandardDailyRecords)              \
  X(bool, boolean, smartcardReaderStandardDailyRecords)       \
  X(bool, boolean, dataUsageStandardDailyRecords)             \
  X(bool, boolean, accelerationEnabled)                       \
  X(std::int64_t, integer, accelerationFrequency)             \
  TESSARYN_FREQUENCY_UNIT(X, accelerationFrequencyUnit)       \
  X(bool, boolean, accelerationCellularOrWifi)                \
  X(bool, boolean, temperatureEnabled)                        \
  X(std::int64_t, integer, temperatureFrequency)              \
  TESSARYN_FREQUENCY_UNIT(X, temperatureFrequencyUnit)        \
  X(bool, boolean, temperatureCellularOrWiFi)                 \
  X(bool, boolean, humidityEnabled)                           \
  X(std::int64_t, integer, humidityFrequency)                 \
  TESSARYN_FREQUENCY_UNIT(X, humidityFrequencyUnit)           \
  X(bool, boolean, humidityCellularOrWiFi)                    \
  X(bool, boolean, heatIndexEnabled)                          \
  X(std::int64_t, integer, heatIndexFrequency)                \
  TESSARYN_FREQUENCY_UNIT(X, heatIndexFrequencyUnit)          \
  X(bool, boolean, heatIndexCellularOrWiFi)                   \
  X(bool, boolean, altitudeEnabled)                           \
  X(std::int64_t, integer, altitudeFrequency)                 \
  TESSARYN_FREQUENCY_UNIT(X, altitudeFrequencyUnit)           \
  X(bool, boolean, altitudeCellularOrWiFi)                    \
  X(bool, boolean, distanceTravelledEnabled)                  \
  X(std::int64_t, integer, distanceTravelledFrequency)        \
  TESSARYN_FREQUENCY_UNIT(X, distanceTravelledFrequencyUnit)  \
  X(bool, boolean, distanceTravelledCellularOrWiFi)           \
  X(bool, boolean, locationUpdateEnabled)                     \
  X(std::int64_t, integer, locationUpdateFrequency)           \
  TESSARYN_FREQUENCY_UNIT(X, locationUpdateFrequencyUnit)     \
  X(bool, boolean, locationUpdateCellularOrWiFi)              \
  X(bool, boolean, imuCellularOrWifi)                         \
  X(bool, boolean, imuEnabled)                                \
  X(std::int64_t, integer, imuFrequency)                      \
  TESSARYN_FREQUENCY_UNIT(X, imuFrequencyUnit)                \
  X(bool, boolean, barcodeTransactionRecords)                 \
  X(bool, boolean, barcodeTransactionCellularOrWifi)          \
  X(bool, boolean, settingCheckEnabled)                       \
  X(std::int64_t, integer, settingCheckFrequency)             \
  TESSARYN_FREQUENCY_UNIT(X, settingCheckFrequencyUnit)       \
  X(bool, boolean, settingCheckCellularOrWiFi)                \
  X(bool, boolean, pointOfSaleEnabled)                        \
  X(bool, boolean, pointOfCellularOrWiFi)                     \
  X(bool, boolean, smartcardReaderTransactionRecords)         \
  X(bool, boolean, smartcardReaderCellularOrWifi)

/// Declares one field of a field list, value-initialised.
#define TESSARYN_SETTINGS_DECLARE_FIELD(type, read, name) type name{};

/// The environmental bands set for the case: minimum and maximum operating temperature,
/// humidity, heat index, altitude and barometric pressure, with the unit each is given in.
///
/// Without a `unit` in a unit record the limits it governs are not applied; humidity has no
/// unit record.
struct TESSARYN_EXPORT EnvironmentalLimits {
  /// @{
  /// An environmental limit or its unit record, named after its JSON key (see the
  /// field list above for the types).
  TESSARYN_ENVIRONMENTAL_LIMITS_FIELDS(TESSARYN_SETTINGS_DECLARE_FIELD)
  /// @}

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static EnvironmentalLimits decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

/// The limits set on how the case is used: operation time, distance travelled, shock
/// magnitudes, the weekdays that count, and the safe-driver speed thresholds.
///
/// The two shock magnitudes are in the case's own magnitude unit and go to the case
/// unchanged.
struct TESSARYN_EXPORT OperationLimits {
  /// @{
  /// An operation limit or its unit record, named after its JSON key (see the
  /// field list above for the types).
  TESSARYN_OPERATION_LIMITS_FIELDS(TESSARYN_SETTINGS_DECLARE_FIELD)
  /// @}

  /// @{
  /// Whether today's weekday (device calendar and time zone) is in `wsWeekdaysList`; both give
  /// the same answer and gate nothing in the framework.
  bool canSendOperationTime() const;
  bool canSendDistanceTravelled() const;
  /// @}
  /// Whether the weekday of `date` (device calendar and time zone) is in `wsWeekdaysList`.
  bool isListedWeekday(tessaryn::platform::Date date) const;

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static OperationLimits decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

/// The data-transfer plan: per stream a switch, for some a rate and a network flag (true:
/// cellular as well as Wi-Fi; false: Wi-Fi only).
struct TESSARYN_EXPORT MobileDataTransferSetting {
  /// @{
  /// One switch, frequency, frequency unit or network choice of the transfer plan, named
  /// after its JSON key (see the field list above for the types).
  TESSARYN_MOBILE_DATA_TRANSFER_FIELDS(TESSARYN_SETTINGS_DECLARE_FIELD)
  /// @}

  /// @{
  /// Seconds between two events of a stream: the seconds of its unit (or of the stream's
  /// default unit when absent) divided by its frequency in double precision, unchanged: a
  /// frequency of 0 gives infinity, a negative one a negative interval. Use timerPeriod()
  /// before arming anything with them.

  /// Seconds between two environmental-limit reports (default unit: hour).
  double environmentalLimitTimeInterval() const;
  /// Seconds between two hardware-issue reports (default unit: hour).
  double hardwareIssuesTimeInterval() const;
  /// Seconds between two acceleration records (default unit: minute).
  double accelerationTimeInterval() const;
  /// Seconds between two temperature records (default unit: hour).
  double temperatureTimeInterval() const;
  /// Seconds between two humidity records (default unit: hour).
  double humidityTimeInterval() const;
  /// Seconds between two heat-index records (default unit: hour).
  double heatIndexTimeInterval() const;
  /// Seconds between two altitude records (default unit: hour).
  double altitudeTimeInterval() const;
  /// Seconds between two distance-travelled records (default unit: hour).
  double distanceTravelledTimeInterval() const;
  /// Seconds between two location updates (default unit: hour).
  double locationUpdateTimeInterval() const;
  /// Seconds between two inertial records (default unit: minute).
  double imuTimeInterval() const;
  /// Seconds between two checks for new settings (default unit: day).
  double settingCheckTimeInterval() const;
  /// @}

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static MobileDataTransferSetting decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

/// The period a timer or observer may be armed with for a derived interval: nothing for an
/// interval that is not finite or not above zero (a frequency of zero or below), which means
/// the stream is off. Pure; any thread.
TESSARYN_EXPORT std::optional<double> timerPeriod(double interval);

/// How the server's display preferences ask for times, dates, distances and time zones to be
/// shown.
///
/// Kept and stored with the document; nothing in the framework acts on it.
struct TESSARYN_EXPORT DisplayPreference {
  /// @{
  /// A display preference, named after its JSON key.
  std::int64_t id = 0;
  std::optional<DeviceTimeZone> timeZoneNameByDefaultTimeZone;
  Unit distanceUnit;
  DeviceTimeZone timeZoneNameByViewingTimeZone;
  TimeFormat timeFormat;
  DateFormat dateFormat;
  bool detectCurrentTimezone = false;
  /// @}

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static DisplayPreference decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

/// The settings proper of a case's settings document: whose they are, the environmental
/// limits, the operation limits and the data-transfer plan.
struct TESSARYN_EXPORT SettingMapper {
  std::int64_t id = 0;  ///< the server's identifier of this body
  EnvironmentalLimits environmentalLimits;  ///< the environmental bands
  UserInfo user;  ///< the user the settings belong to
  std::optional<std::int64_t> deviceId;  ///< the server's identifier of the case, when sent
  std::optional<std::int64_t> organizationId;  ///< the organisation's identifier, when sent
  MobileDataTransferSetting mobileDataTransferSetting;  ///< the data-transfer plan
  OperationLimits operationalLimits;  ///< the operation limits

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static SettingMapper decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

/// The settings the organisation's server keeps for a case: display preferences and the
/// settings body (limits and data-transfer plan), as the server sends them.
///
/// The framework downloads it after connection, on its refresh period and when a push asks
/// for it, stores it per case, and announces each new one with the DeviceSettingsUpdated
/// notification (the document as its object). Thread safety: a plain value; any thread.
struct TESSARYN_EXPORT DeviceSettings {
  DisplayPreference displayPreference;  ///< how the host's screens should show values
  SettingMapper settingMapping;  ///< the limits and the data-transfer plan

  /// Decodes the document from UTF-8 JSON text holding one object. Strict and all or nothing:
  /// text that is not JSON gives a `notJSON` error, JSON other than an object `wrongType` at
  /// the root, and the first missing, null, wrongly typed or invalid value an error naming its
  /// key path; keys the records do not list are ignored. Pure; any thread.
  static SettingsResult<DeviceSettings> decode(std::string_view json);
  /// Encodes the document as one JSON object in UTF-8, without whitespace, keys in declaration
  /// order; decode() of the text gives the same values, floats included (a text field that is
  /// not valid UTF-8 has its bad bytes replaced by U+FFFD). Pure; any thread.
  std::string encode() const;

  /// Reads this record where the reader stands; hosts decode whole documents instead.
  static DeviceSettings decode(detail::SettingsReader& reader);
  /// This record as the JSON object the encoder writes, keys in declaration order.
  detail::OrderedJson toJson() const;
};

}  // namespace tessaryn
