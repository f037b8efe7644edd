// The arithmetic of environmental readings in one place: the heat index of a temperature and
// a relative humidity, the unit conversions between what the case sends (degrees Celsius,
// bar, metres, kilometres, metres per second) and what users see or the server receives, and
// averages over stored readings. Float conversions compute in single precision with constants
// rounded once to float, so results match bit for bit wherever they are computed.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <span>

namespace tessaryn {

struct EnvironmentHelper {
  // Temperature in degrees Fahrenheit, relative humidity in percent; the heat index in
  // degrees Fahrenheit, rounded to a whole number (halves away from zero).
  static float heatIndex(float temperature, float humidity);
};

// Unit conversions; x is the value converted.
float celcius_to_fahrenheit(float x);
float fahrenheit_to_celcius(float x);
float feet_to_meter(float x);
float meter_to_feet(float x);
float bar_to_kpa(float x);
float bar_to_psi(float x);
float kpa_to_psi(float x);
float psi_to_kpa(float x);
// Pressure altitude in feet from a pressure in bar; NaN for a negative pressure.
float altitudeInFeet(float x);
// Metres to centimetres.
float centimeter(float x);
float centimeterToInch(float x);
float meter_to_inch(float x);
// Kilometres to miles and back.
float miles(float x);
double miles(double x);
float kilometers(float x);
// Per hour, whatever the names say: metres per second to kilometres and to miles per hour.
float meterPerSecond_to_kiloMeterPerSecond(float x);
float meterPerSecond_to_milesPerSecond(float x);

// One stored environment reading, as the averages read it: temperature in degrees Celsius.
struct EnvironmentReading {
  float temperature = 0;
  float humidity = 0;
  float pressure = 0;
};

// Field by field, the running sum in row order divided by the row count; (0, 0, 0) for no rows.
// The temperature keeps the rows' unit.
EnvironmentReading environmentAverage(std::span<const EnvironmentReading> rows);
// The average of each row's heat index in degrees Fahrenheit (may have a fraction); 0 for no
// rows.
float heatIndexAverage(std::span<const EnvironmentReading> rows);
// The distances of stored distance-travelled rows summed in row order from 0, rounded to 10
// decimal places so that sums like 0.1 + 0.2 read as 0.3.
double distanceTotal(std::span<const double> distances);

}  // namespace tessaryn
