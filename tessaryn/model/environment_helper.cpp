// Heat index, unit conversions and averages. The order of every operation is part of the
// result: reordering a sum or fusing a multiply-add changes the last bit.
#include "tessaryn/model/environment_helper.h"

#include <cmath>

#include "tessaryn/link/foundation_extensions.h"

namespace tessaryn {

float EnvironmentHelper::heatIndex(float temperature, float humidity) {
  const float t = temperature;
  const float rh = humidity;
  // The simple estimate is averaged with the temperature before the 80-degree test. At 70 degrees
  // and 50 percent, simple is 69.05 and hi is 69.525, so the regression below is skipped and the
  // result rounds to 70.
  const float simple = 0.5f * (t + 61.0f + (t - 68.0f) * 1.2f + rh * 0.094f);
  float hi = (simple + t) / 2.0f;
  if (hi > 80.0f) {
    const float t2 = ::powf(t, 2.0f);
    const float rh2 = ::powf(rh, 2.0f);
    hi = -42.379f + 2.04901523f * t + 10.14333127f * rh - 0.22475541f * t * rh -
         6.83783f * ::powf(10.0f, -3.0f) * t2 - 5.481717f * ::powf(10.0f, -2.0f) * rh2 +
         1.22874f * ::powf(10.0f, -3.0f) * t2 * rh + 8.5282f * ::powf(10.0f, -4.0f) * t * rh2 -
         1.99f * ::powf(10.0f, -6.0f) * t2 * rh2;
  }
  // Both adjustments test the input temperature, not hi, so they also apply when the simple
  // estimate was kept. The 80 to 112 limits keep the root's argument from going negative, since t
  // is then at most 17 away from 95.
  if (rh < 13.0f && t >= 80.0f && t <= 112.0f) {
    hi = hi - ((13.0f - rh) / 4.0f) * ::sqrtf((17.0f - ::fabsf(t - 95.0f)) / 17.0f);
  }
  // At 82 degrees and 95 percent this adds 1.0 * 1.0, one degree; the addition shrinks to nothing
  // as t reaches 87.
  if (rh > 85.0f && t >= 80.0f && t <= 87.0f) {
    hi = hi + ((rh - 85.0f) / 10.0f) * ((87.0f - t) / 5.0f);
  }
  return ::roundf(hi);
}

float celcius_to_fahrenheit(float x) {
  return x * 1.8f + 32.0f;
}
float fahrenheit_to_celcius(float x) {
  return (x - 32.0f) / 1.8f;
}
float feet_to_meter(float x) {
  return x * 0.3048f;
}
float meter_to_feet(float x) {
  return x / 0.3048f;
}
float bar_to_kpa(float x) {
  return x * 100.0f;
}
float bar_to_psi(float x) {
  return x * 14.5038f;
}
float kpa_to_psi(float x) {
  return x * 0.145038f;
}
float psi_to_kpa(float x) {
  return x * 6.89476f;
}
// The factor 1000 turns bar into hectopascal to match 1013.25. Pressure above that reference gives
// a negative altitude, and zero pressure gives the full 145366.45 feet.
float altitudeInFeet(float x) {
  return (1.0f - ::powf(x * 1000.0f / 1013.25f, 0.190284f)) * 145366.45f;
}
float centimeter(float x) {
  return x * 100.0f;
}
float centimeterToInch(float x) {
  return x * 0.393701f;
}
float meter_to_inch(float x) {
  return x * 39.3701f;
}
float miles(float x) {
  return x * 0.62137f;
}
double miles(double x) {
  return x * 0.62137;
}
float kilometers(float x) {
  return x / 0.62137f;
}
float meterPerSecond_to_kiloMeterPerSecond(float x) {
  return x * 3.6f;
}
float meterPerSecond_to_milesPerSecond(float x) {
  return x * 2.23694f;
}

EnvironmentReading environmentAverage(std::span<const EnvironmentReading> rows) {
  // Returning early keeps the divisions below from computing 0 / 0, which would give NaN.
  if (rows.empty()) return {};
  EnvironmentReading total;
  for (const EnvironmentReading& row : rows) {
    total.temperature += row.temperature;
    total.humidity += row.humidity;
    total.pressure += row.pressure;
  }
  const auto count = static_cast<float>(rows.size());
  return {total.temperature / count, total.humidity / count, total.pressure / count};
}

float heatIndexAverage(std::span<const EnvironmentReading> rows) {
  if (rows.empty()) return 0;
  float heatIndexTotal = 0;
  for (const EnvironmentReading& row : rows) {
    // Rows hold Celsius while heatIndex takes Fahrenheit, hence the conversion. Each index is
    // already rounded to a whole number before it is summed, so rows of 80 and 81 average to 80.5.
    heatIndexTotal +=
        EnvironmentHelper::heatIndex(celcius_to_fahrenheit(row.temperature), row.humidity);
  }
  return heatIndexTotal / static_cast<float>(rows.size());
}

double distanceTotal(std::span<const double> distances) {
  double total = 0;
  for (double distance : distances) total += distance;
  // Rounding happens once, on the finished sum, so no per-row rounding error builds up.
  return roundTo(total, 10);
}

}  // namespace tessaryn
