// The seven checks: units, the state rule, the issue object and the record of each kind.
#include "tessaryn/issues/issue_checks.h"

#include <charconv>
#include <string>

#include "tessaryn/model/environment_helper.h"

namespace tessaryn {

namespace {

// Both limits and the figure, in one unit.
struct Band {
  // checkInLimitsUnit fills these three fields by position, so they must stay in the order min,
  // max, value. All are floats, so a swapped pair would still compile and move a limit into the
  // wrong place.
  float min = 0;
  float max = 0;
  float value = 0;
};

// Gives empty text when no unit is set. The callers below return before that can happen, because
// without a unit they cannot tell which scale the limits are in.
std::string unitText(const Unit& unit) {
  return unit.unit ? std::string(rawValue(*unit.unit)) : std::string();
}

// Unlike the unit, a missing abbreviation does not stop a check; the record then carries an empty
// text.
std::string abbreviationText(const Unit& unit) {
  return unit.abbreviation.value_or(std::string());
}

// A figure measured in two units, checked against limits the settings give in one of them.
struct TwoUnitCheck {
  // Callers unpack this struct by position, as in [celsius, fahrenheit, state], so the field order
  // is part of the contract.
  Band first;
  Band second;
  IssueReportState state = IssueReportState::normal;
};

// The check runs in the limits' own unit (the first when `limitsInFirst`); the other unit's
// limits are those converted, and each unit keeps its own measured figure.
TwoUnitCheck checkInLimitsUnit(bool limitsInFirst, float min, float max, float firstValue,
                               float secondValue, float (*firstToSecond)(float),
                               float (*secondToFirst)(float)) {
  // With limits of 10 to 30 Celsius and averages of 35 Celsius and 95 Fahrenheit, first becomes
  // {10, 30, 35} and second {50, 86, 95}. The state comes from testing 35 against 10 and 30.
  TwoUnitCheck check;
  // These are references into check, so the writes below land in first or second directly,
  // whichever unit the limits use.
  auto& given = limitsInFirst ? check.first : check.second;
  auto& other = limitsInFirst ? check.second : check.first;
  const auto convert = limitsInFirst ? firstToSecond : secondToFirst;
  given = {min, max, limitsInFirst ? firstValue : secondValue};
  // Only the limits are converted here. The state is decided on the given band alone, so rounding
  // in these conversions cannot change the outcome.
  other = {convert(min), convert(max), limitsInFirst ? secondValue : firstValue};
  check.state = issueReportState(given.value, given.min, given.max);
  return check;
}

std::optional<float> decimal(std::string_view piece) {
  // A leading plus reads as the number itself, but only once and never before a minus.
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
    // Without this test "+-5" would be read as -5, because the plus is already gone when
    // from_chars sees the text.
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) return std::nullopt;
  }
  // Catches a lone "+" as well as a piece that was empty from the start, such as the hours in
  // ":30".
  if (piece.empty()) return std::nullopt;
  float value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be used up: "8h" parses as 8 but stops at the h and is refused. A number
  // too large for a float sets the error and is refused too.
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<DetectedIssue> temperatureIssue(const EnvironmentalLimits& limits,
                                              const EnvironmentalDetails& details) {
  const auto& unit = limits.temperatureUnit;
  if (!unit.unit) return std::nullopt;
  // Any unit other than Celsius is taken as Fahrenheit. The two figures must be passed in the same
  // order as the names on the left, Celsius first.
  const auto [celsius, fahrenheit, state] = checkInLimitsUnit(
      *unit.unit == MeasurementUnit::temperatureCelsius, limits.operatingTemperatureMin,
      limits.operatingTemperatureMax, details.avgTempInCelcius(), details.avgTempInFahrenheit(),
      celcius_to_fahrenheit, fahrenheit_to_celcius);
  if (state == IssueReportState::normal) return std::nullopt;
  // The record is filled by position as figure, min, max, while the other records filled here with
  // both limits take max before min. Check the order when copying one of these blocks.
  return DetectedIssue{
      IssueType::environmental, IssueSubType::temperature, state,
      temperatureIssueObject(celsius.min, celsius.max, fahrenheit.min, fahrenheit.max,
                             celsius.value, fahrenheit.value, state),
      TemperatureIssue{celsius.value, celsius.min, celsius.max, unitText(unit),
                       abbreviationText(unit), state}};
}

std::optional<DetectedIssue> humidityIssue(const EnvironmentalLimits& limits,
                                           const EnvironmentalDetails& details) {
  // There is a single scale, so no conversion is needed and the same three numbers go into both
  // the object and the record.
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
  // The test is for "not PSI", so any other unit that is set makes the limits count as kilopascal.
  const auto [kpa, psi, state] = checkInLimitsUnit(
      *unit.unit != MeasurementUnit::barometricPressurePSI, limits.barometricPressureMin,
      limits.barometricPressureMax, details.avgPressureInKPA(), details.avgPressureInPSI(),
      kpa_to_psi, psi_to_kpa);
  if (state == IssueReportState::normal) return std::nullopt;
  // The object is given its limits with kilopascal first but its two figures with psi first; the
  // record takes kilopascal alone.
  return DetectedIssue{
      IssueType::environmental, IssueSubType::barometricPressure, state,
      barometricPressureIssueObject(kpa.min, kpa.max, psi.min, psi.max, psi.value, kpa.value,
                                    state),
      BarometricPessureIssue{kpa.value, kpa.max, kpa.min, unitText(unit), abbreviationText(unit),
                             state}};
}

std::optional<DetectedIssue> heatIndexIssue(const EnvironmentalLimits& limits,
                                            const EnvironmentalDetails& details) {
  // The heat index limits share the temperature unit, so a settings document without that unit
  // silences both checks.
  const auto& unit = limits.temperatureUnit;
  if (!unit.unit) return std::nullopt;
  const auto [celsius, fahrenheit, state] = checkInLimitsUnit(
      *unit.unit == MeasurementUnit::temperatureCelsius, limits.heatIndexMin, limits.heatIndexMax,
      details.avgHeatIndexCelcius(), details.avgHeatIndexFahrenheit(), celcius_to_fahrenheit,
      fahrenheit_to_celcius);
  if (state == IssueReportState::normal) return std::nullopt;
  // The object comes from the same builder as the temperature issue, and the subtype tells the two
  // apart. The record also keeps the window's average humidity and temperature beside the index.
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
  // Any unit other than feet makes the limits count as metres.
  const auto [meters, feet, state] = checkInLimitsUnit(
      *unit.unit != MeasurementUnit::altitudeFoot, limits.minAltitude, limits.maximumAltitude,
      details.avgAltitudeInMeter(), details.avgAltitudeInFeet(), meter_to_feet, feet_to_meter);
  if (state == IssueReportState::normal) return std::nullopt;
  // The record takes the second unit here, not the first as in the other two-unit checks: a
  // maximum of 3000 metres is stored as about 9843 feet.
  return DetectedIssue{
      IssueType::environmental, IssueSubType::altitude, state,
      altitudeIssueObject(meters.min, meters.max, feet.min, feet.max, meters.value, feet.value,
                          state),
      AltitudeIssue{feet.max, feet.min, feet.value, unitText(unit), abbreviationText(unit), state}};
}

std::optional<DetectedIssue> distanceTravelledIssue(const OperationLimits& limits, float distance) {
  const auto& unit = limits.distanceUnit;
  if (!unit.unit) return std::nullopt;
  // Only kilometres are measured, so the miles figure is computed from them. With limits of 10 to
  // 100 miles, a day of 200 km is checked as about 124 miles, above the band, and the record holds
  // 200 km against about 16 and 161. The cast picks the float version of miles as the converter.
  const auto [km, mi, state] = checkInLimitsUnit(
      *unit.unit == MeasurementUnit::distanceTravelledKilometer,
      limits.minimumDistanceTravelled, limits.maximumDistanceTravelled, distance, miles(distance),
      static_cast<float (*)(float)>(miles), kilometers);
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
  // This tests whether each text could be read, not whether it is zero: "0:00" is a valid limit of
  // 0 minutes.
  if (!max || !min) return std::nullopt;
  // Limits of "2:00" and "8:30" become 120 and 510, so a day of 540 minutes lies above the band.
  const auto state = issueReportState(operatingTime, *min, *max);
  if (state == IssueReportState::normal) return std::nullopt;
  return DetectedIssue{IssueType::operational, IssueSubType::operationTime, state,
                       operationTimeIssueObject(*min, *max, operatingTime, state),
                       OperationTimeIssue{operatingTime, *max, *min, state}};
}

std::optional<float> operationTimeMinutes(std::string_view text) {
  const auto colon = text.find(':');
  // The second search starts just past the first colon, so "8:30:00" is refused rather than read
  // as hours and minutes.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto hours = decimal(text.substr(0, colon));
  // A colon at the very end is still a valid start for substr; it gives an empty piece, which
  // decimal refuses.
  const auto minutes = decimal(text.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  // Minutes are not held below 60: "1:90" gives 150.
  return *hours * 60 + *minutes;
}

}  // namespace tessaryn
