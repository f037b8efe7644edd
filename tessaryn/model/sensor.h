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

/// The end cap a peripheral sits on; `none` is the enterprise-appliance board. Hosts see it as
/// a plain integer enumeration.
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
/// its status. Thread safety: a value; any thread.
class TESSARYN_EXPORT Sensor {
 public:
  /// One sensor-list entry: byte 0 the identifier, byte 1 the state byte (bits 7-6 the
  /// functional state, bits 5-0 the status). No sensor for an identifier outside the table, for
  /// identifier 0, or for fewer than two bytes; bytes after the second are not read.
  static std::optional<Sensor> fromResponse(ByteSpan response);

  /// A sensor with these values.
  Sensor(FunctionalState state, SensorStatus status, SensorId sensorId);

  /// The rows the framework adds after a listed chip that measures a second quantity: each
  /// copies the base row's state and status, and gives no sensor for any other base.
  static std::optional<Sensor> magnetometerSensor(const Sensor& imuSensor);
  /// @{
  /// The rows the framework adds after a humidity chip that also measures pressure or
  /// temperature, with the base row's state and status; no sensor for any other base.
  static std::optional<Sensor> barometricPressureSensor(const Sensor& humiditySensor);
  static std::optional<Sensor> temperatureSensor(const Sensor& humiditySensor);
  /// @}
  /// Older cases do not list their thermistor: state0, status5.
  static Sensor thermistorSensor();

  /// The public sensor kind.
  SensorIdentifier type() const { return type_; }
  /// The case's identifier of the chip.
  SensorId sensorId() const { return sensorId_; }
  /// The chip's name, as the framework knows it.
  std::string_view name() const { return tessaryn::sensorName(sensorId_); }
  /// The chip's model number, as the framework knows it.
  std::string_view modelNumber() const { return tessaryn::modelNumber(sensorId_); }
  /// The chip's manufacturer, as the framework knows it.
  std::string_view manufacturer() const { return tessaryn::manufacturer(sensorId_); }
  /// The base sensor's identifier (see specNumber(SensorId)).
  std::int64_t specNumber() const { return tessaryn::specNumber(sensorId_); }
  /// The functional state, bits 7-6 of the state byte.
  FunctionalState state() const { return state_; }
  /// The status, bits 5-0 of the state byte.
  SensorStatus status() const { return status_; }

  /// Free for the framework's own use; nothing sets it at construction.
  std::optional<std::map<std::string, std::any>> values;

  /// The values, for logs.
  std::string description() const;

 private:
  SensorIdentifier type_;
  SensorId sensorId_;
  FunctionalState state_;
  SensorStatus status_;
};

/// One end-cap peripheral (or the enterprise-appliance board) as the case reports it.
/// Thread safety: a value; any thread.
class TESSARYN_EXPORT Peripheral {
 public:
  /// A peripheral with these values.
  Peripheral(PeripheralId peripheralId, std::string serialNumber, std::string firmwareVersion,
             std::int64_t partNumber, std::int64_t revision, std::string barcodeNumber,
             PowerCondition powerState, EndCapNumber connectedToEndcapNumber);
  /// Without a barcode number, which is then the empty text.
  Peripheral(PeripheralId peripheralId, std::string serialNumber, std::string firmwareVersion,
             std::int64_t partNumber, std::int64_t revision, PowerCondition powerState,
             EndCapNumber connectedToEndcapNumber);

  /// The public peripheral kind.
  PeripheralIdentifier type() const { return type_; }
  /// The case's identifier of the peripheral (its part number).
  PeripheralId peripheralId() const { return peripheralId_; }
  /// The serial number; "NA" (SensorReport::kNotAvailable) from SensorReport, as the case
  /// does not report it.
  std::string serialNumber;
  /// The firmware version; "NA" from SensorReport, as the case does not report it.
  std::string firmwareVersion;
  /// The end cap's part number.
  std::int64_t partNumber() const { return partNumber_; }
  /// The end cap's revision.
  std::int64_t revision() const { return revision_; }
  /// The barcode number, or the empty text.
  const std::string& barcodeNumber() const { return barcodeNumber_; }
  /// Whether the peripheral is powered.
  PowerCondition powerState() const { return powerState_; }
  /// The end cap it sits on; none for the enterprise-appliance board.
  EndCapNumber connectedToEndcapNumber() const { return connectedToEndcapNumber_; }
  /// The peripheral's name, as the framework knows it.
  std::string_view name() const { return tessaryn::peripheralName(peripheralId_); }
  /// The peripheral's manufacturer, as the framework knows it.
  std::string_view manufacturer() const { return tessaryn::manufacturer(peripheralId_); }
  /// The peripheral's model number, as the framework knows it.
  std::string_view modelNumber() const { return tessaryn::modelNumber(peripheralId_); }
  /// The raw peripheral identifier, widened.
  std::int64_t specNumber() const { return tessaryn::specNumber(peripheralId_); }

  /// The values, for logs.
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
