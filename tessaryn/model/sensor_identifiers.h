/// @file
/// The 16-bit identifiers by which the case protocol names its built-in sensors and the
/// peripherals on its end caps, everything derived from them without asking the case (names,
/// chip model and maker, spec number, calibration kinds), the coarser public kinds hosts switch
/// on, and the two text vocabularies of the calibration screens.
///
/// Thread safety: pure functions of constant tables; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tessaryn/model/text_enumeration.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The case's sensor identifiers; one byte each in the sensor list. Three name a second
/// quantity of a chip listed under another identifier (its base sensor): ten times the base
/// identifier plus one, in decimal. The framework makes their rows itself.
enum class SensorId : std::uint16_t {
  none = 0,
  accelerometer = 1,
  relativeHumidity_SiliconLabs = 2,
  temperature_SiliconLabs = 21,
  barometer_TE = 3,
  shockEvent = 4,
  inertialMeasurementUnit = 5,
  magnetometer = 51,
  thermistor = 6,
  relativeHumidity_Bosch = 7,
  barometer_Bosch = 71,
};

/// The public sensor kind; hosts see only the values.
enum class SensorIdentifier : std::uint16_t {
  none = 0,
  accelerometer = 1,
  relativeHumidity = 2,
  barometer = 3,
  shockEvent = 4,
  inertialMeasurementUnit = 5,
  temperature = 6,
  magnetometer = 51,
};

/// The end-cap peripheral identifiers (the end cap's reported part number).
enum class PeripheralId : std::uint16_t {
  none = 0x0000,
  magtekMSR = 0x0010,
  intermecBCS = 0x0020,
  zebraBCS = 0x0021,
  buttonPadEA = 0x0031,
  minismartII = 0x0040,
  idTech4880 = 0x0050,
  rfidReader = 0x0060,
  enterpriseAppliance = 0xFDE8,
};

/// The public peripheral kind: one member per PeripheralId, same name and value.
enum class PeripheralIdentifier : std::uint16_t {
  none = 0x0000,
  magtekMSR = 0x0010,
  intermecBCS = 0x0020,
  zebraBCS = 0x0021,
  buttonPadEA = 0x0031,
  minismartII = 0x0040,
  idTech4880 = 0x0050,
  rfidReader = 0x0060,
  enterpriseAppliance = 0xFDE8,
};

/// Units of a sensor's range, as the calibration screens print them.
enum class SensorRangeUnit {
  unknown,
  celcius,
  farenheit,
  percentage,
  millibar,
  gravityOffset,
  degreePerSecond,
  microtesla,
};

/// The calibration kinds a sensor offers. The first one's raw text is spelt "autoDafault".
enum class SupportedCalibrationType {
  autoDefault,
  autoReferenceTarget,
  autoHardwareDefault,
  manual,
};

/// The cases of SensorId in declaration order, with their names.
template <>
struct EnumCases<SensorId> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(SensorId, none),
      TESSARYN_ENUM_CASE(SensorId, accelerometer),
      TESSARYN_ENUM_CASE(SensorId, relativeHumidity_SiliconLabs),
      TESSARYN_ENUM_CASE(SensorId, temperature_SiliconLabs),
      TESSARYN_ENUM_CASE(SensorId, barometer_TE),
      TESSARYN_ENUM_CASE(SensorId, shockEvent),
      TESSARYN_ENUM_CASE(SensorId, inertialMeasurementUnit),
      TESSARYN_ENUM_CASE(SensorId, magnetometer),
      TESSARYN_ENUM_CASE(SensorId, thermistor),
      TESSARYN_ENUM_CASE(SensorId, relativeHumidity_Bosch),
      TESSARYN_ENUM_CASE(SensorId, barometer_Bosch),
  };
};
/// The cases of SensorIdentifier in declaration order, with their names.
template <>
struct EnumCases<SensorIdentifier> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(SensorIdentifier, none),
      TESSARYN_ENUM_CASE(SensorIdentifier, accelerometer),
      TESSARYN_ENUM_CASE(SensorIdentifier, relativeHumidity),
      TESSARYN_ENUM_CASE(SensorIdentifier, barometer),
      TESSARYN_ENUM_CASE(SensorIdentifier, shockEvent),
      TESSARYN_ENUM_CASE(SensorIdentifier, inertialMeasurementUnit),
      TESSARYN_ENUM_CASE(SensorIdentifier, temperature),
      TESSARYN_ENUM_CASE(SensorIdentifier, magnetometer),
  };
};
/// The cases of PeripheralId in declaration order, with their names.
template <>
struct EnumCases<PeripheralId> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(PeripheralId, none),
      TESSARYN_ENUM_CASE(PeripheralId, magtekMSR),
      TESSARYN_ENUM_CASE(PeripheralId, intermecBCS),
      TESSARYN_ENUM_CASE(PeripheralId, zebraBCS),
      TESSARYN_ENUM_CASE(PeripheralId, buttonPadEA),
      TESSARYN_ENUM_CASE(PeripheralId, minismartII),
      TESSARYN_ENUM_CASE(PeripheralId, idTech4880),
      TESSARYN_ENUM_CASE(PeripheralId, rfidReader),
      TESSARYN_ENUM_CASE(PeripheralId, enterpriseAppliance),
  };
};
/// The cases of PeripheralIdentifier in declaration order, with their names.
template <>
struct EnumCases<PeripheralIdentifier> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(PeripheralIdentifier, none),
      TESSARYN_ENUM_CASE(PeripheralIdentifier, magtekMSR),
      TESSARYN_ENUM_CASE(PeripheralIdentifier, intermecBCS),
      TESSARYN_ENUM_CASE(PeripheralIdentifier, zebraBCS),
      TESSARYN_ENUM_CASE(PeripheralIdentifier, buttonPadEA),
      TESSARYN_ENUM_CASE(PeripheralIdentifier, minismartII),
      TESSARYN_ENUM_CASE(PeripheralIdentifier, idTech4880),
      TESSARYN_ENUM_CASE(PeripheralIdentifier, rfidReader),
      TESSARYN_ENUM_CASE(PeripheralIdentifier, enterpriseAppliance),
  };
};
/// What a tolerant lookup of SensorId gives for a raw value it does not know.
template <>
struct FallbackCase<SensorId> {
  /// The fallback case.
  static constexpr auto value = SensorId::none;
};
/// What a tolerant lookup of PeripheralId gives for a raw value it does not know.
template <>
struct FallbackCase<PeripheralId> {
  /// The fallback case.
  static constexpr auto value = PeripheralId::none;
};

/// The cases of SensorRangeUnit in declaration order, with their names and texts.
template <>
struct TextEnumCases<SensorRangeUnit> {
  /// Every case with its text, in declaration order.
  static constexpr std::array all = {
      TESSARYN_TEXT_ENUM_CASE(SensorRangeUnit, unknown, ""),
      TESSARYN_TEXT_ENUM_CASE(SensorRangeUnit, celcius, "\u00B0C"),
      TESSARYN_TEXT_ENUM_CASE(SensorRangeUnit, farenheit, "F"),
      TESSARYN_TEXT_ENUM_CASE(SensorRangeUnit, percentage, "%"),
      TESSARYN_TEXT_ENUM_CASE(SensorRangeUnit, millibar, "mbar"),
      TESSARYN_TEXT_ENUM_CASE(SensorRangeUnit, gravityOffset, "g"),
      // U+00BA MASCULINE ORDINAL INDICATOR, not the degree sign.
      TESSARYN_TEXT_ENUM_CASE(SensorRangeUnit, degreePerSecond, "\u00BA/s"),
      // U+03BC GREEK SMALL LETTER MU, not the micro sign.
      TESSARYN_TEXT_ENUM_CASE(SensorRangeUnit, microtesla, "\u03BCT"),
  };
};
/// The cases of SupportedCalibrationType in declaration order, with their names and texts.
template <>
struct TextEnumCases<SupportedCalibrationType> {
  /// Every case with its text, in declaration order.
  static constexpr std::array all = {
      TESSARYN_TEXT_ENUM_CASE(SupportedCalibrationType, autoDefault, "autoDafault"),
      TESSARYN_TEXT_ENUM_CASE(SupportedCalibrationType, autoReferenceTarget, "autoReferenceTarget"),
      TESSARYN_TEXT_ENUM_CASE(SupportedCalibrationType, autoHardwareDefault, "autoHardwareDefault"),
      TESSARYN_TEXT_ENUM_CASE(SupportedCalibrationType, manual, "manual"),
  };
};

/// @{
/// What the framework knows of a sensor chip. `specNumber` ties a derived row to its physical
/// chip: it is the base sensor's identifier (magnetometer 5, Bosch barometer 7).
TESSARYN_EXPORT std::string_view sensorName(SensorId id);
TESSARYN_EXPORT std::string_view modelNumber(SensorId id);
TESSARYN_EXPORT std::string_view manufacturer(SensorId id);
TESSARYN_EXPORT std::int64_t specNumber(SensorId id);
/// @}
/// `none` offers only autoDefault; every sensor the four kinds, autoDefault first.
TESSARYN_EXPORT std::vector<SupportedCalibrationType> supportedCalibrationTypes(SensorId id);
/// Both humidity sensors are `relativeHumidity`, the Silicon Labs temperature row and the
/// thermistor `temperature`, both barometers `barometer`.
TESSARYN_EXPORT SensorIdentifier sensorIdentifier(SensorId id);

/// @{
/// What the framework knows of a peripheral: its name, model number and manufacturer.
TESSARYN_EXPORT std::string_view peripheralName(PeripheralId id);
TESSARYN_EXPORT std::string_view modelNumber(PeripheralId id);
TESSARYN_EXPORT std::string_view manufacturer(PeripheralId id);
/// @}
/// The raw value, widened.
TESSARYN_EXPORT std::int64_t specNumber(PeripheralId id);
/// The public kind of the same name and value.
TESSARYN_EXPORT PeripheralIdentifier peripheralIdentifier(PeripheralId id);

}  // namespace tessaryn
