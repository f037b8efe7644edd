// The tables of sensor and peripheral identifiers.
#include "tessaryn/model/sensor_identifiers.h"

namespace tessaryn {
namespace {

// Holds the fixed facts about each sensor and peripheral identifier and answers lookups from them.
// Two overloads of sensorRowOf, chosen by the identifier's type, return a whole row, and the small
// public functions each pick one field from it. The texts are views of string literals, so they
// stay valid after the temporary row is gone; a row built from a temporary string would break
// that. Peripheral rows carry no number or kind, as both come from the identifier's raw value.
struct SensorRow {
  std::string_view name;
  std::string_view model;
  std::string_view maker;
  std::int64_t spec;
  SensorIdentifier kind;
};

// The switch has no default, so a compiler that checks enumeration switches can point out a new
// identifier without a row.
SensorRow sensorRowOf(SensorId id) {
  switch (id) {
    case SensorId::none:
      return {"NA", "NA", "NA", 0, SensorIdentifier::none};
    case SensorId::accelerometer:
      return {"Accelerometer, Low G", "BMA280", "Bosch", 1, SensorIdentifier::accelerometer};
    case SensorId::relativeHumidity_SiliconLabs:
      return {"Relative Humidity Sensor", "Si7021-A20", "Silicon Labs", 2,
              SensorIdentifier::relativeHumidity};
    // Shares model and spec number 2 with the humidity row above, as both readings come from one
    // physical chip.
    case SensorId::temperature_SiliconLabs:
      return {"Temperature Sensor", "Si7021-A20", "Silicon Labs", 2, SensorIdentifier::temperature};
    case SensorId::barometer_TE:
      return {"Barometric Pressure Sensor", "MS5637-02BA03", "TE", 3, SensorIdentifier::barometer};
    case SensorId::shockEvent:
      return {"Accelerometer, High G", "H3LIS331DL", "ST", 4, SensorIdentifier::shockEvent};
    case SensorId::inertialMeasurementUnit:
      return {"Inertial Measurement Unit", "FIS1100", "ON", 5,
              SensorIdentifier::inertialMeasurementUnit};
    // The spec number repeats the inertial unit's 5 although the model differs, so a magnetometer
    // derived from that unit reports its base's number.
    case SensorId::magnetometer:
      return {"Magnetometer", "AK8975", "AsahiKASEI", 5, SensorIdentifier::magnetometer};
    case SensorId::thermistor:
      return {"Temperature Sensor", "NTCG063JF103FTB", "TDK", 6, SensorIdentifier::temperature};
    case SensorId::relativeHumidity_Bosch:
      return {"Relative Humidity Sensor", "BME280", "Bosch", 7, SensorIdentifier::relativeHumidity};
    case SensorId::barometer_Bosch:
      return {"Barometric Pressure Sensor", "BME280", "Bosch", 7, SensorIdentifier::barometer};
  }
  // Reached for a value that matches no case; it gets the same row as none.
  return {"NA", "NA", "NA", 0, SensorIdentifier::none};
}

struct PeripheralRow {
  std::string_view name;
  std::string_view model;
  std::string_view maker;
};

PeripheralRow sensorRowOf(PeripheralId id) {
  switch (id) {
    case PeripheralId::none:
      return {"NA", "NA", "NA"};
    case PeripheralId::magtekMSR:
      return {"Magtek Magnetic Stripe Reader", "21073080", "Magtek"};
    case PeripheralId::intermecBCS:
      return {"Barcode Scanner", "EA30/ED40", "Intermec"};
    case PeripheralId::zebraBCS:
      return {"Barcode Scanner", "Zebra SE4710", "Zebra"};
    case PeripheralId::buttonPadEA:
      return {"EA 4-button RGB", "BP-RK-52904", "Tessaryn"};
    case PeripheralId::minismartII:
      return {"MiniSmart II EMV Reader", "MiniSmart II", "IDT Tech"};
    case PeripheralId::idTech4880:
      return {"3-in-1 MPOS Terminal", "IDTech VP3300", "ID Tech"};
    case PeripheralId::rfidReader:
      return {"RFID Inc Reader", "RFID Reader", "RFID Inc"};
    case PeripheralId::enterpriseAppliance:
      // The model is the empty text here, not "NA", so a test for "NA" alone does not catch a
      // missing model number.
      return {"Enterprise Appliance", "", "Tessaryn"};
  }
  return {"NA", "NA", "NA"};
}

}  // namespace

std::string_view sensorName(SensorId id) {
  return sensorRowOf(id).name;
}
std::string_view modelNumber(SensorId id) {
  return sensorRowOf(id).model;
}
std::string_view manufacturer(SensorId id) {
  return sensorRowOf(id).maker;
}
std::int64_t specNumber(SensorId id) {
  return sensorRowOf(id).spec;
}
SensorIdentifier sensorIdentifier(SensorId id) {
  return sensorRowOf(id).kind;
}

// Decides by none against everything else: a derived row's identifier gets the same four types as
// a listed chip's.
std::vector<SupportedCalibrationType> supportedCalibrationTypes(SensorId id) {
  if (id == SensorId::none) return {SupportedCalibrationType::autoDefault};
  return {SupportedCalibrationType::autoDefault, SupportedCalibrationType::autoReferenceTarget,
          SupportedCalibrationType::autoHardwareDefault, SupportedCalibrationType::manual};
}

std::string_view peripheralName(PeripheralId id) {
  return sensorRowOf(id).name;
}
std::string_view modelNumber(PeripheralId id) {
  return sensorRowOf(id).model;
}
std::string_view manufacturer(PeripheralId id) {
  return sensorRowOf(id).maker;
}
// Unlike the sensor overload, this reads no table: the raw value of the identifier is itself the
// number.
std::int64_t specNumber(PeripheralId id) {
  return rawValue(id);
}
// Converts by raw value, so both enumerations must keep equal numbers for the same peripheral. A
// value PeripheralIdentifier does not have becomes none.
PeripheralIdentifier peripheralIdentifier(PeripheralId id) {
  return fromRawValue<PeripheralIdentifier>(rawValue(id)).value_or(PeripheralIdentifier::none);
}

}  // namespace tessaryn
