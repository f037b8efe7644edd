/// @file
/// The public model of one reading of the case's environment sensors (temperature, relative
/// humidity, barometric pressure, each with the case's validity flag), the heat index computed
/// on the phone, and unit-converted values derived on first read; and the two decoded alert
/// events of barometric pressure and heat index.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tessaryn/platform/date.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// One reading of the case's environment sensors: temperature in degrees Celsius, relative
/// humidity in percent and barometric pressure in bar, each with the case's validity flag,
/// plus the heat index the phone computes from them.
///
/// EnvironmentReport hands them out, on request and to the observers of its notification. The
/// same reading in other units (Fahrenheit, psi, kilopascal, altitude in feet or metres) is
/// derived on first read. Thread safety: the readings are fixed; each derived value is filled
/// on its first read without a lock, so one object's derived values are read from one thread
/// at a time.
class TESSARYN_EXPORT Environment {
 public:
  /// The length of an environment reply or notification: flags at bytes 0, 1, 2; temperature
  /// (degrees Celsius), humidity (percent) and pressure (bar) as floats at 11, 15 and 19;
  /// bytes 3-10 are not read.
  static constexpr std::size_t kResponseSize = 23;

  /// Decodes an environment reply or notification, stamped with the phone's clock. No reading
  /// for fewer than 23 bytes; bytes after the 23rd are ignored. Values are decoded whatever
  /// their flags say. The humidity is clamped to 0-100 (NaN reads as 0) before the
  /// heat index is taken from it.
  static std::optional<Environment> fromResponse(ByteSpan response);

  /// A reading with these values and flags, as a stored row gives them back. The heat index is
  /// taken from the humidity as passed, the stored humidity is clamped to 0-100.
  Environment(bool isTemperatureValid, bool isHumidityValid, bool isPressureValid,
              float temperature, float humidity, float barometricPressure,
              tessaryn::platform::Date timeStamp);
  /// A reading with these values, all three flags true.
  Environment(float temperature, float humidity, float barometricPressure,
              tessaryn::platform::Date timeStamp);

  /// A copy, derived values included.
  Environment(const Environment&) = default;
  /// Copies the readings, flags and derived values.
  Environment& operator=(const Environment&) = default;
  virtual ~Environment() = default;

  /// The temperature in degrees Celsius, as the case sends it.
  float temperature() const { return temperature_; }
  /// The relative humidity in percent, clamped to 0-100.
  float humidity() const { return humidity_; }
  /// The barometric pressure in bar, as the case sends it.
  float barometricPressure() const { return barometricPressure_; }
  /// When the phone decoded the reading (phone clock).
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }
  /// The heat index (felt temperature) in degrees Celsius, computed on the phone from the
  /// temperature and humidity (for a decoded reading, the humidity clamped to 0-100).
  float heatIndex() const { return heatIndex_; }
  /// The case's validity flag of the temperature.
  bool isTemperatureValid() const { return isTemperatureValid_; }
  /// The case's validity flag of the humidity.
  bool isHumidityValid() const { return isHumidityValid_; }
  /// The case's validity flag of the pressure.
  bool isPressureValid() const { return isPressureValid_; }

  /// The temperature in degrees Fahrenheit, from temperatureInCelcius().
  ///
  /// This and the derived values below are computed on first read and kept; a write replaces
  /// the kept value. Each reads the value it derives from through its virtual read, so a value
  /// written there first feeds into it (Fahrenheit from the Celsius read, metres from feet,
  /// kilopascal through pounds per square inch).
  virtual float temperatureInFahrenheit() const;
  /// Replaces the kept Fahrenheit temperature.
  virtual void setTemperatureInFahrenheit(float value);
  /// The temperature in degrees Celsius (the reading itself unless written).
  virtual float temperatureInCelcius() const;
  /// Replaces the kept Celsius temperature.
  virtual void setTemperatureInCelcius(float value);
  /// The pressure altitude in feet, from the pressure in bar against the standard 1013.25
  /// hPa at sea level; NaN for a negative pressure.
  virtual float altitudeInFeet() const;
  /// Replaces the kept altitude in feet.
  virtual void setAltitudeInFeet(float value);
  /// The altitude in metres, from altitudeInFeet().
  virtual float altitudeInMeter() const;
  /// Replaces the kept altitude in metres.
  virtual void setAltitudeInMeter(float value);
  /// The heat index in degrees Fahrenheit, from heatIndexCelcius().
  virtual float heatIndexFahrenheit() const;
  /// Replaces the kept Fahrenheit heat index.
  virtual void setHeatIndexFahrenheit(float value);
  /// The heat index in degrees Celsius (heatIndex() unless written).
  virtual float heatIndexCelcius() const;
  /// Replaces the kept Celsius heat index.
  virtual void setHeatIndexCelcius(float value);
  /// The pressure in pounds per square inch, from the pressure in bar.
  virtual float pressureInPSI() const;
  /// Replaces the kept pressure in pounds per square inch.
  virtual void setPressureInPSI(float value);
  /// The pressure in kilopascal, from pressureInPSI().
  virtual float pressureInKPA() const;
  /// Replaces the kept pressure in kilopascal.
  virtual void setPressureInKPA(float value);

  /// A fresh copy: the same readings, flags and time stamp; the heat index is recomputed and
  /// no derived value is carried over.
  Environment copyObject() const;

  /// The readings, heat index and flags, one per line, for logs.
  std::string description() const;

 private:
  struct DerivedValues {
    std::optional<float> temperatureInFahrenheit;
    std::optional<float> temperatureInCelcius;
    std::optional<float> altitudeInFeet;
    std::optional<float> altitudeInMeter;
    std::optional<float> heatIndexFahrenheit;
    std::optional<float> heatIndexCelcius;
    std::optional<float> pressureInPSI;
    std::optional<float> pressureInKPA;
  };

  /// `heatIndexHumidity` is the humidity the heat index is taken from.
  Environment(bool isTemperatureValid, bool isHumidityValid, bool isPressureValid,
              float temperature, float humidity, float heatIndexHumidity, float barometricPressure,
              tessaryn::platform::Date timeStamp);

  float temperature_;
  float humidity_;
  float barometricPressure_;
  tessaryn::platform::Date timeStamp_;
  float heatIndex_;
  bool isTemperatureValid_;
  bool isHumidityValid_;
  bool isPressureValid_;
  mutable DerivedValues derived_;
};

/// A barometric-pressure alert: the pressure in bar the case measured when an alert condition
/// set through EnvironmentIssueReport was met.
///
/// The case sends it by itself. Thread safety: immutable value; any thread.
class TESSARYN_EXPORT BarometricPressure {
 public:
  /// The length of the alert event: bytes 0-7 not read; the pressure float at 8-11.
  static constexpr std::size_t kResponseSize = 12;
  /// Decodes the alert event, stamped with the phone's clock; no event for fewer than 12
  /// bytes. Any thread.
  static std::optional<BarometricPressure> fromResponse(ByteSpan response);

  /// The barometric pressure in bar, as the case sends it.
  float barometricPressure() const { return barometricPressure_; }
  /// When the phone decoded the event (phone clock).
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }
  /// The value, for logs.
  std::string description() const;

 private:
  explicit BarometricPressure(float barometricPressure);

  float barometricPressure_;
  tessaryn::platform::Date timeStamp_;
};

/// A heat-index alert: the temperature and humidity the case judged when a heat-index alert
/// condition set through EnvironmentIssueReport was met.
///
/// The case sends it by itself. The values are unclamped and unconverted, with no heat index
/// of their own. Thread safety: immutable value; any thread.
class TESSARYN_EXPORT HeatIndex {
 public:
  /// The length of the alert event: bytes 0-7 not read; temperature at 8-11, humidity at
  /// 12-15.
  static constexpr std::size_t kResponseSize = 16;
  /// Decodes the alert event, stamped with the phone's clock; no event for fewer than 16
  /// bytes. Any thread.
  static std::optional<HeatIndex> fromResponse(ByteSpan response);

  /// The temperature in degrees Celsius, as the case sends it.
  float temperature() const { return temperature_; }
  /// The relative humidity in percent, as the case sends it (unclamped).
  float humidity() const { return humidity_; }
  /// When the phone decoded the event (phone clock).
  tessaryn::platform::Date timeStamp() const { return timeStamp_; }
  /// The values, for logs.
  std::string description() const;

 private:
  HeatIndex(float temperature, float humidity);

  float temperature_;
  float humidity_;
  tessaryn::platform::Date timeStamp_;
};

}  // namespace tessaryn
