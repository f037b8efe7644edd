// Sensor-list entries, the derived sensor rows, and peripherals.
#include "tessaryn/model/sensor.h"

#include <string>
#include <utility>

#include "tessaryn/link/log_print.h"
#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {
namespace {

// Builds the sensor and peripheral values and their log texts. A sensor-list entry is split into
// an identifier and a state byte, two masks divide the state byte, and the constructor looks up
// the sensor's kind from the identifier. Derived rows go through the same constructor with the
// state and status of the row they come from. Peripherals are put together from values the caller
// already has, with only their kind looked up.
constexpr std::uint8_t kFunctionalStateMask = 0xC0;
constexpr std::uint8_t kSensorStatusMask = 0x3F;

// Gives the case name as an owned string, to sit beside the plain texts and converted numbers in
// the description lists.
template <typename E>
std::string nameOf(E value) {
  return std::string(caseName(value));
}

}  // namespace

std::optional<Sensor> Sensor::fromResponse(ByteSpan response) {
  if (response.size() < 2) return std::nullopt;
  const SensorId id = fromRawValueOrFallback<SensorId>(response[0]);
  // Tested before the state byte is decoded, since an entry without a known chip makes no sensor
  // whatever its state says.
  if (id == SensorId::none) return std::nullopt;
  const std::uint8_t stateByte = response[1];
  // The upper bits are masked but not shifted down, so the functional state is looked up by 00,
  // 40, 80 or C0 hex. A state byte of 85 hex splits into state 80 and status 05.
  return Sensor(fromRawValueOrFallback<FunctionalState>(stateByte & kFunctionalStateMask),
                fromRawValueOrFallback<SensorStatus>(stateByte & kSensorStatusMask), id);
}

// The kind is worked out from the parameter, because type_ is declared first and so is set before
// sensorId_ holds a value.
Sensor::Sensor(FunctionalState state, SensorStatus status, SensorId sensorId)
    : type_(sensorIdentifier(sensorId)), sensorId_(sensorId), state_(state), status_(status) {}

std::optional<Sensor> Sensor::magnetometerSensor(const Sensor& imuSensor) {
  // The base is checked here as well as in the sensor-list decoder, so another caller cannot
  // derive a magnetometer from an unrelated chip.
  if (imuSensor.sensorId() != SensorId::inertialMeasurementUnit) return std::nullopt;
  return Sensor(imuSensor.state(), imuSensor.status(), SensorId::magnetometer);
}

std::optional<Sensor> Sensor::barometricPressureSensor(const Sensor& humiditySensor) {
  if (humiditySensor.sensorId() != SensorId::relativeHumidity_Bosch) return std::nullopt;
  return Sensor(humiditySensor.state(), humiditySensor.status(), SensorId::barometer_Bosch);
}

std::optional<Sensor> Sensor::temperatureSensor(const Sensor& humiditySensor) {
  if (humiditySensor.sensorId() != SensorId::relativeHumidity_SiliconLabs) return std::nullopt;
  return Sensor(humiditySensor.state(), humiditySensor.status(), SensorId::temperature_SiliconLabs);
}

Sensor Sensor::thermistorSensor() {
  // There is no listed entry to copy from, so state and status are fixed values and not readings
  // from the case.
  return Sensor(FunctionalState::state0, SensorStatus::status5, SensorId::thermistor);
}

std::string Sensor::description() const {
  return objectDescription("Sensor", {{"type", nameOf(type_)},
                                      {"sensorId", nameOf(sensorId_)},
                                      {"name", std::string(name())},
                                      {"modelNumber", std::string(modelNumber())},
                                      {"specNumber", std::to_string(specNumber())},
                                      {"state", nameOf(state_)},
                                      {"status", nameOf(status_)}});
}

// The parameters serialNumber and firmwareVersion hide the public members of the same names, so
// the moves inside the parentheses take from the parameters.
Peripheral::Peripheral(PeripheralId peripheralId, std::string serialNumber,
                       std::string firmwareVersion, std::int64_t partNumber, std::int64_t revision,
                       std::string barcodeNumber, PowerCondition powerState,
                       EndCapNumber connectedToEndcapNumber)
    : serialNumber(std::move(serialNumber)),
      firmwareVersion(std::move(firmwareVersion)),
      type_(peripheralIdentifier(peripheralId)),
      peripheralId_(peripheralId),
      partNumber_(partNumber),
      revision_(revision),
      barcodeNumber_(std::move(barcodeNumber)),
      powerState_(powerState),
      connectedToEndcapNumber_(connectedToEndcapNumber) {}

// Hands everything to the full constructor, so the kind is derived in one place.
Peripheral::Peripheral(PeripheralId peripheralId, std::string serialNumber,
                       std::string firmwareVersion, std::int64_t partNumber, std::int64_t revision,
                       PowerCondition powerState, EndCapNumber connectedToEndcapNumber)
    : Peripheral(peripheralId, std::move(serialNumber), std::move(firmwareVersion), partNumber,
                 revision, std::string(), powerState, connectedToEndcapNumber) {}

std::string Peripheral::description() const {
  return objectDescription("Peripheral",
                           {{"type", nameOf(type_)},
                            {"serialNumber", serialNumber},
                            {"firmwareVersion", firmwareVersion},
                            {"partNumber", std::to_string(partNumber_)},
                            {"revision", std::to_string(revision_)},
                            {"barcodeNumber", barcodeNumber_},
                            {"powerState", nameOf(powerState_)},
                            {"connectedToEndcapNumber", nameOf(connectedToEndcapNumber_)}});
}

}  // namespace tessaryn
