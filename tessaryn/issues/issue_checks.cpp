// The seven checks: units, the state rule, the issue object and the record of each kind.
#include "tessaryn/issues/issue_checks.h"

#include <charconv>
#include <string>

#include "tessaryn/model/environment_helper.h"

namespace tessaryn {

namespace {

// Both limits and the figure, in one unit.
struct Band {
  float min = 0;
  float max = 0;
  float value = 0;
};

std::string unitText(const Unit& unit) {
  return unit.unit ? std::string(rawValue(*unit.unit)) : std::string();
}

std::string abbreviationText(const Unit& unit) {
  return unit.abbreviation.value_or(std::string());
}

// The limits in their own unit, turned into the other with `convert`.
Band converted(const Band& band, float (*convert)(float), float value) {
  return {convert(band.min), convert(band.max), value};
}

std::optional<float> decimal(std::string_view piece) {
  // A leading plus reads as the number itself, but only once and never before a minus.
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) return std::nullopt;
  }
  if (piece.empty()) return std::nullopt;
  float value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<DetectedIssue> temperatureIssue(const EnvironmentalLimits& limits,
                                              const EnvironmentalDetails& details) {
  const auto& unit = limits.temperatureUnit;
  if (!unit.unit) return std::nullopt;
  const Band given{limits.operatingTemperatureMin, limits.operatingTemperatureMax, 0};
  Band celsius;
  Band fahrenheit;
  IssueReportState state;
  if (*unit.unit == MeasurementUnit::temperatureCelsius) {
    celsius = {given.min, given.max, details.avgTempInCelcius()};
    fahrenheit = converted(celsius, celcius_to_fahrenheit, details.avgTempInFahrenheit());
    state = issueReportState(celsius.value, celsius.min, celsius.max);
  } else {
    fahrenheit = {given.min, given.max, details.avgTempInFahrenheit()};
    celsius = converted(fahrenheit, fahrenheit_to_celcius, details.avgTempInCelcius());
    state = issueReportState(fahrenheit.value, fahrenheit.min, fahrenheit.max);
  }
  if (state == IssueReportState::normal) return std::nullopt;
  return DetectedIssue{
      IssueType::environmental, IssueSubType::temperature, state,
      temperatureIssueObject(celsius.min, celsius.max, fahrenheit.min, fahrenheit.max,
                             celsius.value, fahrenheit.value, state),
      TemperatureIssue{celsius.value, celsius.min, celsius.max, unitText(unit),
                       abbreviationText(unit), state}};
}

std::optional<DetectedIssue> humidityIssue(const EnvironmentalLimits& limits,
                                           const EnvironmentalDetails& details) {
  const float value = details.avgHum;
  const float min = limits.operatingHumidityMin;
  const float max = limits.operatingHumidityMax;
  const auto state = issueReportState(value, min, max);
  if (state == IssueReportState::normal) return std::nullopt;
  return DetectedIssue{IssueType::environmental, IssueSubType::humidity, state,
                       humidityIssueObject(value, min, max, state),
                       HumidityIssue{value, max, min, state}};
}

std::optional<DetectedIssue> barometricPressureIssue(const EnvironmentalLimits& limits,
                                                     const EnvironmentalDetails& details) {
  const auto& unit = limits.barometricPressureUnit;
  if (!unit.unit) return std::nullopt;
  const Band given{limits.barometricPressureMin, limits.barometricPressureMax, 0};
  Band kpa;
  Band psi;
  IssueReportState state;
  if (*unit.unit == MeasurementUnit::barometricPressurePSI) {
    psi = {given.min, given.max, details.avgPressureInPSI()};
    kpa = converted(psi, psi_to_kpa, details.avgPressureInKPA());
    state = issueReportState(psi.value, psi.min, psi.max);
  } else {
    kpa = {given.min, given.max, details.avgPressureInKPA()};
    psi = converted(kpa, kpa_to_psi, details.avgPressureInPSI());
    state = issueReportState(kpa.value, kpa.min, kpa.max);
  }
  if (state == IssueReportState::normal) return std::nullopt;
  return DetectedIssue{
      IssueType::environmental, IssueSubType::barometricPressure, state,
      barometricPressureIssueObject(kpa.min, kpa.max, psi.min, psi.max, psi.value, kpa.value,
                                    state),
      BarometricPessureIssue{kpa.value, kpa.max, kpa.min, unitText(unit), abbreviationText(unit),
                             state}};
}

std::optional<DetectedIssue> heatIndexIssue(const EnvironmentalLimits& limits,
                                            const EnvironmentalDetails& details) {
  const auto& unit = limits.temperatureUnit;
  if (!unit.unit) return std::nullopt;
  const Band given{limits.heatIndexMin, limits.heatIndexMax, 0};
  Band celsius;
  Band fahrenheit;
  IssueReportState state;
  if (*unit.unit == MeasurementUnit::temperatureCelsius) {
    celsius = {given.min, given.max, details.avgHeatIndexCelcius()};
    fahrenheit = converted(celsius, celcius_to_fahrenheit, details.avgHeatIndexFahrenheit());
    state = issueReportState(celsius.value, celsius.min, celsius.max);
  } else {
    fahrenheit = {given.min, given.max, details.avgHeatIndexFahrenheit()};
    celsius = converted(fahrenheit, fahrenheit_to_celcius, details.avgHeatIndexCelcius());
    state = issueReportState(fahrenheit.value, fahrenheit.min, fahrenheit.max);
  }
  if (state == IssueReportState::normal) return std::nullopt;
  return DetectedIssue{
      IssueType::environmental, IssueSubType::heatIndex, state,
      temperatureIssueObject(celsius.min, celsius.max, fahrenheit.min, fahrenheit.max,
                             celsius.value, fahrenheit.value, state),
      HeatIndexIssue{celsius.value, details.avgHum, celsius.max, celsius.min,
                     details.avgTempInCelcius(), state}};
}

std::optional<DetectedIssue> altitudeIssue(const EnvironmentalLimits& limits,
                                           const EnvironmentalDetails& details) {
  const auto& unit = limits.altitudeUnit;
  if (!unit.unit) return std::nullopt;
  const Band given{limits.minAltitude, limits.maximumAltitude, 0};
  Band feet;
  Band meters;
  IssueReportState state;
  if (*unit.unit == MeasurementUnit::altitudeFoot) {
    feet = {given.min, given.max, details.avgAltitudeInFeet()};
    meters = converted(feet, feet_to_meter, details.avgAltitudeInMeter());
    state = issueReportState(feet.value, feet.min, feet.max);
  } else {
    meters = {given.min, given.max, details.avgAltitudeInMeter()};
    feet = converted(meters, meter_to_feet, details.avgAltitudeInFeet());
    state = issueReportState(meters.value, meters.min, meters.max);
  }
  if (state == IssueReportState::normal) return std::nullopt;
  return DetectedIssue{
      IssueType::environmental, IssueSubType::altitude, state,
      altitudeIssueObject(meters.min, meters.max, feet.min, feet.max, meters.value, feet.value,
                          state),
      AltitudeIssue{feet.max, feet.min, feet.value, unitText(unit), abbreviationText(unit), state}};
}

std::optional<DetectedIssue> distanceTravelledIssue(const OperationLimits& limits, float distance) {
  const auto& unit = limits.distanceUnit;
  if (!unit.unit) return std::nullopt;
  const float inMiles = miles(distance);
  const Band given{limits.minimumDistanceTravelled, limits.maximumDistanceTravelled, 0};
  Band km;
  Band mi;
  IssueReportState state;
  if (*unit.unit == MeasurementUnit::distanceTravelledKilometer) {
    km = {given.min, given.max, distance};
    mi = converted(km, static_cast<float (*)(float)>(miles), inMiles);
    state = issueReportState(km.value, km.min, km.max);
  } else {
    mi = {given.min, given.max, inMiles};
    km = converted(mi, kilometers, distance);
    state = issueReportState(mi.value, mi.min, mi.max);
  }
  if (state == IssueReportState::normal) return std::nullopt;
  return DetectedIssue{
      IssueType::operational, IssueSubType::distanceTravelled, state,
      distanceTravelledIssueObject(km.min, km.max, km.value, mi.min, mi.max, mi.value, state),
      DistanceTravelledIssue{km.max, km.min, km.value, unitText(unit), abbreviationText(unit),
                             state}};
}

std::optional<DetectedIssue> operationTimeIssue(const OperationLimits& limits,
                                                float operatingTime) {
  const auto max = operationTimeMinutes(limits.maximumOperationTime);
  const auto min = operationTimeMinutes(limits.minimumOperationTime);
  if (!max || !min) return std::nullopt;
  const auto state = issueReportState(operatingTime, *min, *max);
  if (state == IssueReportState::normal) return std::nullopt;
  return DetectedIssue{IssueType::operational, IssueSubType::operationTime, state,
                       operationTimeIssueObject(*min, *max, operatingTime, state),
                       OperationTimeIssue{operatingTime, *max, *min, state}};
}

std::optional<float> operationTimeMinutes(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto hours = decimal(text.substr(0, colon));
  const auto minutes = decimal(text.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  return *hours * 60 + *minutes;
}

}  // namespace tessaryn
