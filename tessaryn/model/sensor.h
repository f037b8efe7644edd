/// @file
/// The public models of one sensor built into the case and one peripheral on an end cap, as
/// hosts receive them in the connected case's lists. A sensor comes from one entry of the
/// sensor list (an identifier byte and a state byte) or is derived by the framework from
/// another entry; a peripheral is built from what an end cap reports.
///
/// Thread safety: values; distinct objects on any thread, one object not changed by two
/// threads at once.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/model/case_enums.h"
#include "tessaryn/model/sensor_identifiers.h"
#include "tessaryn/model/power_condition.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Which end cap a peripheral sits on: 1, 2, or none for the enterprise-appliance board.
///
/// Hosts see it as a plain integer enumeration.
enum class EndCapNumber : std::int64_t {
  none = 0,
  endCapOne = 1,
  endCapTwo = 2,
};

/// The cases of EndCapNumber in declaration order, with their names.
template <>
struct EnumCases<EndCapNumber> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(EndCapNumber, none),
      TESSARYN_ENUM_CASE(EndCapNumber, endCapOne),
      TESSARYN_ENUM_CASE(EndCapNumber, endCapTwo),
  };
};

/// One sensor of the case as its sensor list reports it: which chip, its functional state and
/// its status.
///
/// SensorReport reads the list at connection; hosts find it in
/// VevezIrodDetails::connectedSensors(). Thread safety: a value; distinct objects on any
/// thread, one object not changed by two threads at once.
class TESSARYN_EXPORT Sensor {
 public:
  /// Decodes one sensor-list entry: byte 0 the identifier, byte 1 the state byte (bits 7-6 the
  /// functional state, bits 5-0 the status). No sensor for an identifier outside the table, for
  /// identifier 0, or for fewer than two bytes; bytes after the second are not read.
  static std::optional<Sensor> fromResponse(ByteSpan response);

  /// A sensor with these values.
  Sensor(FunctionalState state, SensorStatus status, SensorId sensorId);

  /// The magnetometer row the framework adds after a listed inertial unit, with its state and
  /// status; no sensor for any other base.
  static std::optional<Sensor> magnetometerSensor(const Sensor& imuSensor);
  /// @{
  /// The rows the framework adds after a humidity chip that also measures pressure or
  /// temperature, with the base row's state and status; no sensor for any other base.
  static std::optional<Sensor> barometricPressureSensor(const Sensor& humiditySensor);
  static std::optional<Sensor> temperatureSensor(const Sensor& humiditySensor);
  /// @}
  /// The thermistor row the framework adds for an older case that does not list its
  /// thermistor: state0, status5.
  static Sensor thermistorSensor();

  /// The kind of sensor hosts switch on (the humidity chips both `relativeHumidity`, ...).
  SensorIdentifier type() const { return type_; }
  /// The case's identifier of the chip, as its sensor list names it.
  SensorId sensorId() const { return sensorId_; }
  /// The chip's name for people, from the framework's table.
  std::string_view name() const { return tessaryn::sensorName(sensorId_); }
  /// The chip's model number, from the framework's table.
  std::string_view modelNumber() const { return tessaryn::modelNumber(sensorId_); }
  /// The chip's manufacturer, from the framework's table.
  std::string_view manufacturer() const { return tessaryn::manufacturer(sensorId_); }
  /// The identifier of the physical chip: the base sensor's for a derived row (see
  /// specNumber(SensorId)).
  std::int64_t specNumber() const { return tessaryn::specNumber(sensorId_); }
  /// The sensor's functional state, bits 7-6 of its state byte: the case firmware's code.
  FunctionalState state() const { return state_; }
  /// The sensor's status, bits 5-0 of its state byte: the case firmware's code.
  SensorStatus status() const { return status_; }

  /// Extra values, free for the framework's own use; no value at construction.
  std::optional<std::map<std::string, std::any>> values;

  /// The values, one per line, for logs.
  std::string description() const;

 private:
  SensorIdentifier type_;
  SensorId sensorId_;
  FunctionalState state_;
  SensorStatus status_;
};

/// One device on an end cap (a barcode scanner, a card reader, ...) or the enterprise-appliance
/// board: what it is, which end cap it sits on and whether it is powered.
///
/// SensorReport builds them at connection from each end cap's part number, revision and power
/// state; hosts find them in VevezIrodDetails::connectedPeripherals(). Thread safety: a value;
/// distinct objects on any thread, one object not changed by two threads at once.
class TESSARYN_EXPORT Peripheral {
 public:
  /// A peripheral with these values; its kind follows from `peripheralId`.
  Peripheral(PeripheralId peripheralId, std::string serialNumber, std::string firmwareVersion,
             std::int64_t partNumber, std::int64_t revision, std::string barcodeNumber,
             PowerCondition powerState, EndCapNumber connectedToEndcapNumber);
  /// A peripheral with these values and no barcode number (the empty text).
  Peripheral(PeripheralId peripheralId, std::string serialNumber, std::string firmwareVersion,
             std::int64_t partNumber, std::int64_t revision, PowerCondition powerState,
             EndCapNumber connectedToEndcapNumber);

  /// The kind of peripheral hosts switch on, of the same name and value as peripheralId().
  PeripheralIdentifier type() const { return type_; }
  /// The case's identifier of the peripheral (its part number).
  PeripheralId peripheralId() const { return peripheralId_; }
  /// The serial number; "NA" (SensorReport::kNotAvailable) from SensorReport, as the case
  /// does not report it.
  std::string serialNumber;
  /// The firmware version; "NA" from SensorReport, as the case does not report it.
  std::string firmwareVersion;
  /// The part number the end cap reported (0 for the enterprise-appliance board).
  std::int64_t partNumber() const { return partNumber_; }
  /// The revision the end cap reported (0 for the enterprise-appliance board).
  std::int64_t revision() const { return revision_; }
  /// The peripheral's barcode (label) number, or the empty text; SensorReport sets none.
  const std::string& barcodeNumber() const { return barcodeNumber_; }
  /// Whether the peripheral's end cap was powered when it was listed; `on` for the
  /// enterprise-appliance board.
  PowerCondition powerState() const { return powerState_; }
  /// The end cap it sits on; `none` for the enterprise-appliance board.
  EndCapNumber connectedToEndcapNumber() const { return connectedToEndcapNumber_; }
  /// The peripheral's name for people, from the framework's table.
  std::string_view name() const { return tessaryn::peripheralName(peripheralId_); }
  /// The peripheral's manufacturer, from the framework's table.
  std::string_view manufacturer() const { return tessaryn::manufacturer(peripheralId_); }
  /// The peripheral's model number, from the framework's table.
  std::string_view modelNumber() const { return tessaryn::modelNumber(peripheralId_); }
  /// The peripheral's identifier (its part number) as a plain integer.
  std::int64_t specNumber() const { return tessaryn::specNumber(peripheralId_); }

  /// The values, one per line, for logs.
  std::string description() const;

 private:
  PeripheralIdentifier type_;
  PeripheralId peripheralId_;
  std::int64_t partNumber_;
  std::int64_t revision_;
  std::string barcodeNumber_;
  PowerCondition powerState_;
  EndCapNumber connectedToEndcapNumber_;
};

}  // namespace tessaryn
