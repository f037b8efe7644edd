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

/// Which sensor chip of the case a sensor-list row is: the case's own identifier, naming the
/// chip and its maker (Bosch accelerometer, Silicon Labs humidity sensor, ...).
///
/// One byte each in the sensor list. Three name a second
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

/// The kind of quantity a sensor measures (acceleration, humidity, pressure, temperature,
/// ...), whichever chip measures it: what hosts switch on.
///
/// Hosts see only the values.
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

/// Which device sits on an end cap (barcode scanner, card reader, button pad, ...) or the
/// enterprise-appliance board: the end cap's reported part number.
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

/// The kind of peripheral hosts switch on: one member per PeripheralId, same name and value.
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

/// The unit of a sensor's measuring range, as the calibration screens print it (°C, %, mbar,
/// g, ...).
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

/// A way a sensor can be calibrated from the calibration screens: automatically (to the
/// default, to a reference target, to the hardware default) or by hand.
///
/// The first one's raw text is spelt "autoDafault".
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
/// The sensor an unknown identifier of the sensor list reads as: `none`, which lists no row.
template <>
struct FallbackCase<SensorId> {
  /// The fallback case.
  static constexpr auto value = SensorId::none;
};
/// The peripheral an unknown part number reads as: `none`.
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
/// What the framework's table says of a sensor chip: its name for people ("Accelerometer, Low
/// G", ...), model number ("BMA280", ...), manufacturer ("Bosch", ...), or spec number; "NA"
/// (0) for `none`. `specNumber` ties a derived row to its physical chip: it is the base
/// sensor's identifier (magnetometer 5, Bosch barometer 7). Pure; any thread.
TESSARYN_EXPORT std::string_view sensorName(SensorId id);
TESSARYN_EXPORT std::string_view modelNumber(SensorId id);
TESSARYN_EXPORT std::string_view manufacturer(SensorId id);
TESSARYN_EXPORT std::int64_t specNumber(SensorId id);
/// @}
/// The calibration kinds the calibration screens offer for a sensor: all four, autoDefault
/// first; only autoDefault for `none`. Pure; any thread.
TESSARYN_EXPORT std::vector<SupportedCalibrationType> supportedCalibrationTypes(SensorId id);
/// The kind of quantity a sensor chip measures: both humidity sensors are
/// `relativeHumidity`, the Silicon Labs temperature row and the thermistor `temperature`, both
/// barometers `barometer`. Pure; any thread.
TESSARYN_EXPORT SensorIdentifier sensorIdentifier(SensorId id);

/// @{
/// What the framework's table says of a peripheral: its name for people ("Barcode Scanner",
/// ...), model number ("Zebra SE4710", ...) or manufacturer; "NA" for `none`. Pure; any
/// thread.
TESSARYN_EXPORT std::string_view peripheralName(PeripheralId id);
TESSARYN_EXPORT std::string_view modelNumber(PeripheralId id);
TESSARYN_EXPORT std::string_view manufacturer(PeripheralId id);
/// @}
/// The peripheral's identifier (its part number) as a plain integer. Pure; any thread.
TESSARYN_EXPORT std::int64_t specNumber(PeripheralId id);
/// The kind hosts switch on, of the same name and value. Pure; any thread.
TESSARYN_EXPORT PeripheralIdentifier peripheralIdentifier(PeripheralId id);

}  // namespace tessaryn
