// Decoding environment readings and alert events, and the derived values of a reading.
#include "tessaryn/model/environment.h"

#include <cmath>
#include <sstream>

#include "tessaryn/link/log_print.h"
#include "tessaryn/link/payload_reader.h"
#include "tessaryn/model/detail/float_text.h"
#include "tessaryn/model/environment_helper.h"

namespace tessaryn {
namespace {

using detail::text;

// Decodes environment readings and the two alert events from response bytes, and derives the other
// units of a reading on demand. An Environment keeps its measured values and a heat index computed
// at construction, while derived_ holds converted values that the getters fill on first use.
// Setters replace one entry of that cache and leave the measured values alone. Conversions that
// build on another getter pick up a value set there earlier, so the order of set and get calls
// matters. The const getters write to the cache, so reading an object can change its state.
constexpr std::size_t kTemperatureValidOffset = 0;
constexpr std::size_t kHumidityValidOffset = 1;
constexpr std::size_t kPressureValidOffset = 2;
constexpr std::size_t kTemperatureOffset = 11;
constexpr std::size_t kHumidityOffset = 15;
constexpr std::size_t kPressureOffset = 19;
// Both alert events start their values here; the heat index event has a second float four bytes
// later, at offset 12.
constexpr std::size_t kAlertValueOffset = 8;

// min(100, max(0, h)) where max(0, NaN) is 0.
float clampedHumidity(float humidity) {
  // The order of the comparison matters: NaN > 0 is false, so NaN becomes 0, whereas
  // std::max(humidity, 0.0f) would return NaN. As examples, -5 becomes 0 and 130 becomes 100.
  const float atLeastZero = humidity > 0.0f ? humidity : 0.0f;
  return atLeastZero < 100.0f ? atLeastZero : 100.0f;
}

// The heat index is computed on the Fahrenheit scale, so the temperature is converted on the way
// in and the result on the way out; 30 degrees Celsius goes in as 86.
float heatIndexCelsius(float temperature, float humidity) {
  return fahrenheit_to_celcius(
      EnvironmentHelper::heatIndex(celcius_to_fahrenheit(temperature), humidity));
}

// Without this overload a bool would convert to float and the descriptions would print 1 or 0.
const char* text(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// The stored humidity is clamped, but the heat index uses heatIndexHumidity exactly as passed. It
// is computed from the parameters, not the members, so it does not depend on the initialisation
// order.
Environment::Environment(bool isTemperatureValid, bool isHumidityValid, bool isPressureValid,
                         float temperature, float humidity, float heatIndexHumidity,
                         float barometricPressure, tessaryn::platform::Date timeStamp)
    : temperature_(temperature),
      humidity_(clampedHumidity(humidity)),
      barometricPressure_(barometricPressure),
      timeStamp_(timeStamp),
      heatIndex_(heatIndexCelsius(temperature, heatIndexHumidity)),
      isTemperatureValid_(isTemperatureValid),
      isHumidityValid_(isHumidityValid),
      isPressureValid_(isPressureValid) {}

Environment::Environment(bool isTemperatureValid, bool isHumidityValid, bool isPressureValid,
                         float temperature, float humidity, float barometricPressure,
                         tessaryn::platform::Date timeStamp)
    : Environment(isTemperatureValid, isHumidityValid, isPressureValid, temperature, humidity,
                  humidity, barometricPressure, timeStamp) {}

Environment::Environment(float temperature, float humidity, float barometricPressure,
                         tessaryn::platform::Date timeStamp)
    : Environment(true, true, true, temperature, humidity, barometricPressure, timeStamp) {}

std::optional<Environment> Environment::fromResponse(ByteSpan response) {
  // The last float starts at offset 19 and takes four bytes, so kResponseSize must be at least 23
  // for the reads below. Longer responses are accepted and the extra bytes ignored.
  if (response.size() < kResponseSize) return std::nullopt;
  // Clamping before construction gives the heat index the same bounded humidity that is stored: a
  // received 130 counts as 100 for both.
  const float humidity = clampedHumidity(detail::floatAt(response, kHumidityOffset));
  // The validity flags are carried along and do not stop the values from being decoded, so callers
  // must consult them. The time stamp is the moment of decoding, not one taken from the response.
  return Environment(detail::flagAt(response, kTemperatureValidOffset),
                     detail::flagAt(response, kHumidityValidOffset),
                     detail::flagAt(response, kPressureValidOffset),
                     detail::floatAt(response, kTemperatureOffset), humidity, humidity,
                     detail::floatAt(response, kPressureOffset), tessaryn::platform::now());
}

float Environment::temperatureInCelcius() const {
  if (!derived_.temperatureInCelcius) derived_.temperatureInCelcius = temperature_;
  return *derived_.temperatureInCelcius;
}
// Neither temperature_ nor the heat index follows this value.
void Environment::setTemperatureInCelcius(float value) {
  derived_.temperatureInCelcius = value;
}

float Environment::temperatureInFahrenheit() const {
  if (!derived_.temperatureInFahrenheit) {
    // Going through the Celsius getter makes an earlier set value count. With 20 measured, setting
    // 25 before the first call here gives 77; after that call the cached 68 stays.
    derived_.temperatureInFahrenheit = celcius_to_fahrenheit(temperatureInCelcius());
  }
  return *derived_.temperatureInFahrenheit;
}
void Environment::setTemperatureInFahrenheit(float value) {
  derived_.temperatureInFahrenheit = value;
}

float Environment::heatIndexCelcius() const {
  if (!derived_.heatIndexCelcius) derived_.heatIndexCelcius = heatIndex_;
  return *derived_.heatIndexCelcius;
}
void Environment::setHeatIndexCelcius(float value) {
  derived_.heatIndexCelcius = value;
}

float Environment::heatIndexFahrenheit() const {
  if (!derived_.heatIndexFahrenheit) {
    derived_.heatIndexFahrenheit = celcius_to_fahrenheit(heatIndexCelcius());
  }
  return *derived_.heatIndexFahrenheit;
}
void Environment::setHeatIndexFahrenheit(float value) {
  derived_.heatIndexFahrenheit = value;
}

float Environment::altitudeInFeet() const {
  // The qualification is required, because inside the class the plain name finds this member
  // function instead of the free one.
  if (!derived_.altitudeInFeet)
    derived_.altitudeInFeet = tessaryn::altitudeInFeet(barometricPressure_);
  return *derived_.altitudeInFeet;
}
void Environment::setAltitudeInFeet(float value) {
  derived_.altitudeInFeet = value;
}

float Environment::altitudeInMeter() const {
  // Built on the feet getter, so an altitude set in feet beforehand carries over to metres.
  if (!derived_.altitudeInMeter) derived_.altitudeInMeter = feet_to_meter(altitudeInFeet());
  return *derived_.altitudeInMeter;
}
void Environment::setAltitudeInMeter(float value) {
  derived_.altitudeInMeter = value;
}

float Environment::pressureInPSI() const {
  // Starts from the measured pressure in bar; 1 bar is about 14.5 psi. Altitude reads the same
  // member, so setting the psi value does not move it.
  if (!derived_.pressureInPSI) derived_.pressureInPSI = bar_to_psi(barometricPressure_);
  return *derived_.pressureInPSI;
}
void Environment::setPressureInPSI(float value) {
  derived_.pressureInPSI = value;
}

float Environment::pressureInKPA() const {
  if (!derived_.pressureInKPA) derived_.pressureInKPA = psi_to_kpa(pressureInPSI());
  return *derived_.pressureInKPA;
}
void Environment::setPressureInKPA(float value) {
  derived_.pressureInKPA = value;
}

// The copy's heat index is computed anew from the stored humidity. Its cache starts empty, so
// values given to the setters are not carried over.
Environment Environment::copyObject() const {
  return Environment(isTemperatureValid_, isHumidityValid_, isPressureValid_, temperature_,
                     humidity_, barometricPressure_, timeStamp_);
}

// Prints the stored members and not the cache, so values changed through setters do not appear.
std::string Environment::description() const {
  return objectDescription("Environment", {{"temperature", text(temperature_)},
                                           {"humidity", text(humidity_)},
                                           {"barometricPressure", text(barometricPressure_)},
                                           {"heatIndex", text(heatIndex_)},
                                           {"isTemperatureValid", text(isTemperatureValid_)},
                                           {"isHumidityValid", text(isHumidityValid_)},
                                           {"isPressureValid", text(isPressureValid_)}});
}

BarometricPressure::BarometricPressure(float barometricPressure)
    : barometricPressure_(barometricPressure), timeStamp_(tessaryn::platform::now()) {}

std::optional<BarometricPressure> BarometricPressure::fromResponse(ByteSpan response) {
  // One float at offset 8 needs at least 12 bytes, which kResponseSize must cover.
  if (response.size() < kResponseSize) return std::nullopt;
  return BarometricPressure(detail::floatAt(response, kAlertValueOffset));
}

std::string BarometricPressure::description() const {
  return objectDescription("BarometricPressure",
                           {{"barometricPressure", text(barometricPressure_)}});
}

// Humidity is kept as received here, without the clamping that Environment applies.
HeatIndex::HeatIndex(float temperature, float humidity)
    : temperature_(temperature), humidity_(humidity), timeStamp_(tessaryn::platform::now()) {}

std::optional<HeatIndex> HeatIndex::fromResponse(ByteSpan response) {
  // Two floats, at offsets 8 and 12, need at least 16 bytes.
  if (response.size() < kResponseSize) return std::nullopt;
  return HeatIndex(detail::floatAt(response, kAlertValueOffset),
                   detail::floatAt(response, kAlertValueOffset + 4));
}

std::string HeatIndex::description() const {
  return objectDescription("HeatIndex",
                           {{"temperature", text(temperature_)}, {"humidity", text(humidity_)}});
}

}  // namespace tessaryn
