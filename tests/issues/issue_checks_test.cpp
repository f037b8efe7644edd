// What each check decides from limits, units and a figure: below, normal or above, the issue
// object the server receives and the record a failed upload leaves behind, in one table per
// family.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "settings/settings_document.h"
#include "tessaryn/issues/issue_checks.h"
#include "tessaryn/model/environment_helper.h"

namespace {

using namespace tessaryn;
using Object = std::map<std::string, double>;

// Short names keep the table rows readable. In a row, normal means that the check must return no
// issue at all, so such a row is not compared with any object or record.
constexpr auto above = IssueReportState::above;
constexpr auto below = IssueReportState::below;
constexpr auto normal = IssueReportState::normal;

// The numeric fields of a record in declaration order, and its unit texts.
struct Flattened {
  // Expected figures in the tables follow this order, which differs between kinds: temperature
  // goes value, minimum, maximum, humidity and pressure go value, maximum, minimum, and altitude
  // and distance put the reading last.
  std::vector<double> figures;
  std::vector<std::string> units;
  IssueReportState state;
};

// Picks the branch by the type the variant holds. The declared return type lets each branch return
// a braced list and gives std::visit the single result type it needs. The last branch takes
// whatever the others did not name, so a new kind of record without the operation time fields
// fails to compile here until it gets a branch of its own.
Flattened flatten(const IssueRecord& record) {
  return std::visit(
      [](const auto& r) -> Flattened {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TemperatureIssue>) {
          return {{r.temperature, r.minTemperature, r.maxTemperature}, {r.unit, r.unitAbbreviation}, r.state};
        } else if constexpr (std::is_same_v<R, HumidityIssue>) {
          // Humidity, heat index and operation time are flattened without unit texts, so their
          // rows leave the expected units empty.
          return {{r.humidity, r.maxHumidity, r.minHumidity}, {}, r.state};
        } else if constexpr (std::is_same_v<R, BarometricPessureIssue>) {
          return {{r.pressure, r.maxPressure, r.minPressure}, {r.unit, r.unitAbbreviation}, r.state};
        } else if constexpr (std::is_same_v<R, HeatIndexIssue>) {
          return {{r.heatIndex, r.humidity, r.maxHeatIndex, r.minHeatIndex, r.temperature}, {}, r.state};
        } else if constexpr (std::is_same_v<R, AltitudeIssue>) {
          return {{r.maxAltitude, r.minAltitude, r.altitude}, {r.unit, r.unitAbbreviation}, r.state};
        } else if constexpr (std::is_same_v<R, DistanceTravelledIssue>) {
          return {{r.maxDistanceTravelled, r.minDistanceTravelled, r.totalDistance},
                  {r.unit, r.unitAbbreviation}, r.state};
        } else {
          return {{r.operationTime, r.maxOperationTime, r.minOperationTime}, {}, r.state};
        }
      },
      record);
}

// Compares the whole set of keys first, so that an extra key fails just as a missing one does,
// then the state text and each number. An ASSERT that fails here returns only from this helper,
// and the calling table goes on with its next row.
void expectObject(const nlohmann::json& object, const Object& numbers, IssueReportState state) {
  ASSERT_TRUE(object.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  std::vector<std::string> expectedKeys{"type"};
  for (const auto& [key, value] : numbers) expectedKeys.push_back(key);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(expectedKeys));
  // The fallback "?" is no state's text, so a missing type cannot pass for normal, whose text is
  // empty.
  EXPECT_EQ(object.value("type", "?"), rawValue(state));
  for (const auto& [key, expected] : numbers) {
    // The key is confirmed before it is used as an index, because operator[] on a const json
    // object must not be given a missing key.
    ASSERT_TRUE(object.contains(key) && object[key].is_number()) << key;
    // The tolerance has a fixed and a relative part, since figures pass through single precision
    // and unit conversions: 763.595 may be off by about 0.0018, a figure near zero by 0.001.
    EXPECT_NEAR(object[key].get<double>(), expected, 1e-3 + std::fabs(expected) * 1e-6) << key;
  }
}

// The sizes must agree before the loop, which indexes both vectors by the length of the first.
void expectFigures(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-3 + std::fabs(expected[i]) * 1e-6) << "field " << i;
  }
}

// Temperature and heat index are given in Celsius and pressure in bar: a pressure of 1.0 comes out
// of the check as 100 kPa and 14.5038 psi.
EnvironmentalDetails window(float temperature, float humidity, float pressure, float heatIndex) {
  EnvironmentalDetails details;
  details.avgTemp = temperature;
  details.avgHum = humidity;
  details.avgPressure = pressure;
  details.avgHeatIndex = heatIndex;
  details.entriesCount = 12;
  return details;
}

// The document's limits: temperature -10.5 to 45.25 Celsius, humidity 5 to 95.5, heat index 1.2
// to 41, altitude -100 to 3000 metres, pressure 80 to 110.75 psi.
EnvironmentalLimits documentLimits() {
  // Returned by value, so a row can change its limits without touching those of the next row.
  return settings_test::decodedDocument().settingMapping.environmentalLimits;
}

// An empty unit makes the temperature, pressure and altitude limits unreadable to the checks. A
// missing abbreviation is expected as empty text in the record.
Unit unitOf(std::optional<MeasurementUnit> unit, std::optional<std::string> abbreviation = {}) {
  return Unit{1, unit, std::move(abbreviation)};
}

// Each row starts from the document's limits, lets its own function change them, and runs one
// check on one window of averages. The expected object holds both unit systems whatever the limits
// were written in, while the record holds one fixed system per kind: Celsius, kilopascal or feet.
TEST(EnvironmentalChecks, StateObjectAndRecordPerKindAndUnit) {
  using Check = std::function<std::optional<DetectedIssue>(const EnvironmentalLimits&,
                                                           const EnvironmentalDetails&)>;
  struct Row {
    std::string name;
    Check check;
    std::function<void(EnvironmentalLimits&)> limits;
    EnvironmentalDetails details;
    IssueReportState state;
    // The defaults from here on let a normal row end at its state. They are not compared in that
    // case, so the default temperature subtype is harmless in a pressure row.
    IssueSubType subType = IssueSubType::temperature;
    Object object = {};
    std::vector<double> record = {};
    std::vector<std::string> units = {};
  };
  const auto none = [](EnvironmentalLimits&) {};
  // Computed with the helper from the model, so the altitude rows test the comparison, the
  // conversion to metres and the place of each figure, not the pressure formula itself.
  const float altitude08 = altitudeInFeet(0.8f);     // about 6390 feet
  const float altitude105 = altitudeInFeet(1.05f);   // below sea level
  const std::vector<Row> rows = {
      {"temperature in Celsius above", temperatureIssue, none, window(50, 40, 1, 20), above,
       IssueSubType::temperature,
       {{"min_value_celsius", -10.5}, {"max_value_celsius", 45.25}, {"min_value_fahrenheit", 13.1},
        {"max_value_fahrenheit", 113.45}, {"value_celsius", 50}, {"value_fahrenheit", 122}},
       {50, -10.5, 45.25}, {"Celsius", "°C"}},
      {"temperature equal to its maximum", temperatureIssue, none, window(45.25f, 40, 1, 20), normal},
      {"temperature in Fahrenheit: 20 C is 68 F, above 35 F", temperatureIssue,
       [](EnvironmentalLimits& l) {
         // The numbers show which unit is compared: 20 would lie inside 10 to 35 if the limits
         // were read as Celsius, but 20 C is 68 F, which is above 35 F. The record then holds the
         // limits in Celsius, (10 - 32) / 1.8 = -12.2222.
         l.operatingTemperatureMin = 10;
         l.operatingTemperatureMax = 35;
         l.temperatureUnit = unitOf(MeasurementUnit::temperatureFahrenheit, "°F");
       },
       window(20, 40, 1, 20), above, IssueSubType::temperature,
       {{"min_value_celsius", -12.2222}, {"max_value_celsius", 1.66667}, {"min_value_fahrenheit", 10},
        {"max_value_fahrenheit", 35}, {"value_celsius", 20}, {"value_fahrenheit", 68}},
       {20, -12.2222, 1.66667}, {"Fahrenheit", "°F"}},
      {"temperature unit of another kind reads Fahrenheit", temperatureIssue,
       [](EnvironmentalLimits& l) {
         // A reading of 20 is below 70 in either unit, so the state alone would not tell how the
         // limits were read. The object does: 70 taken as Fahrenheit gives 21.1111 Celsius. The
         // record still carries the text of the unit that was set, "kilometer".
         l.operatingTemperatureMin = 70;
         l.operatingTemperatureMax = 80;
         l.temperatureUnit = unitOf(MeasurementUnit::distanceTravelledKilometer);
       },
       window(20, 40, 1, 20), below, IssueSubType::temperature,
       {{"min_value_celsius", 21.1111}, {"max_value_celsius", 26.6667}, {"min_value_fahrenheit", 70},
        {"max_value_fahrenheit", 80}, {"value_celsius", 20}, {"value_fahrenheit", 68}},
       {20, 21.1111, 26.6667}, {"kilometer", ""}},
      {"temperature without a unit is not checked", temperatureIssue,
       [](EnvironmentalLimits& l) { l.temperatureUnit = unitOf(std::nullopt); },
       window(90, 40, 1, 20), normal},
      {"temperature that is not a number", temperatureIssue, none,
       window(std::numeric_limits<float>::quiet_NaN(), 40, 1, 20), normal},
      {"humidity below, even with no unit anywhere", humidityIssue,
       [](EnvironmentalLimits& l) {
         // Humidity has no unit to depend on, so clearing the units of the other kinds must not
         // switch its check off: 3 is still below 5.
         l.temperatureUnit = l.altitudeUnit = l.barometricPressureUnit = unitOf(std::nullopt);
       },
       window(20, 3, 1, 20), below, IssueSubType::humidity,
       {{"value", 3}, {"min_value", 5}, {"max_value", 95.5}}, {3, 95.5, 5}},
      {"humidity at its minimum", humidityIssue, none, window(20, 5, 1, 20), normal},
      {"pressure in psi below", barometricPressureIssue, none, window(20, 40, 1.0f, 20), below,
       IssueSubType::barometricPressure,
       {{"min_value_kPa", 551.581}, {"max_value_kPa", 763.595}, {"min_value_psi", 80},
        {"max_value_psi", 110.75}, {"value_psi", 14.5038}, {"value_kPa", 100}},
       {100, 763.595, 551.581}, {"per square inch", "psi"}},
      {"pressure in kilopascal above", barometricPressureIssue,
       [](EnvironmentalLimits& l) {
         // With limits in kilopascal the reading is converted before comparing: 1.2 becomes 120,
         // above 110. The unconverted 1.2 would be below 80.
         l.barometricPressureMin = 80;
         l.barometricPressureMax = 110;
         l.barometricPressureUnit = unitOf(MeasurementUnit::barometricPressureKPA, "kPa");
       },
       window(20, 40, 1.2f, 20), above, IssueSubType::barometricPressure,
       {{"min_value_kPa", 80}, {"max_value_kPa", 110}, {"min_value_psi", 11.603},
        {"max_value_psi", 15.9542}, {"value_psi", 17.4046}, {"value_kPa", 120}},
       {120, 110, 80}, {"kilopascal", "kPa"}},
      {"pressure without a unit is not checked", barometricPressureIssue,
       [](EnvironmentalLimits& l) { l.barometricPressureUnit = unitOf(std::nullopt); },
       window(20, 40, 9, 20), normal},
      {"heat index in Celsius above", heatIndexIssue, none, window(30, 70, 1, 45), above,
       IssueSubType::heatIndex,
       {{"min_value_celsius", 1.2}, {"max_value_celsius", 41}, {"min_value_fahrenheit", 34.16},
        {"max_value_fahrenheit", 105.8}, {"value_celsius", 45}, {"value_fahrenheit", 113}},
       {45, 70, 41, 1.2, 30}},
      {"altitude in metres above: limits 0 and 1000", altitudeIssue,
       [](EnvironmentalLimits& l) {
         // The document's maximum of 3000 metres would leave about 6390 feet normal, so the band
         // is narrowed: 1000 metres is 3280.84 feet. The record's figures are in feet even though
         // its unit text says "meter".
         l.minAltitude = 0;
         l.maximumAltitude = 1000;
       },
       window(20, 40, 0.8f, 20), above, IssueSubType::altitude,
       {{"min_value_meter", 0}, {"max_value_meter", 1000}, {"min_value_foot", 0},
        {"max_value_foot", 3280.84}, {"value_meter", feet_to_meter(altitude08)},
        {"value_foot", altitude08}},
       {3280.84, 0, altitude08}, {"meter", ""}},
      {"altitude in feet below", altitudeIssue,
       [](EnvironmentalLimits& l) {
         // The same kind of limits written in feet stay as they are in the record, and the
         // object's metres are derived from them: 3000 feet is 914.4 metres.
         l.minAltitude = 0;
         l.maximumAltitude = 3000;
         l.altitudeUnit = unitOf(MeasurementUnit::altitudeFoot, "ft");
       },
       window(20, 40, 1.05f, 20), below, IssueSubType::altitude,
       {{"min_value_meter", 0}, {"max_value_meter", 914.4}, {"min_value_foot", 0},
        {"max_value_foot", 3000}, {"value_meter", feet_to_meter(altitude105)},
        {"value_foot", altitude105}},
       {3000, 0, altitude105}, {"foot", "ft"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto limits = documentLimits();
    row.limits(limits);
    const auto issue = row.check(limits, row.details);
    // A normal row has nothing further to compare, and reading through the empty optional below
    // would be undefined.
    if (row.state == normal) {
      EXPECT_FALSE(issue);
      continue;
    }
    // Unlike the ASSERTs inside the helpers, this one ends the whole test, so rows after a missing
    // issue do not run.
    ASSERT_TRUE(issue);
    EXPECT_EQ(issue->type, IssueType::environmental);
    EXPECT_EQ(issue->subType, row.subType);
    EXPECT_EQ(issue->state, row.state);
    expectObject(issue->object, row.object, row.state);
    const auto record = flatten(issue->record);
    expectFigures(record.figures, row.record);
    EXPECT_EQ(record.units, row.units);
    EXPECT_EQ(record.state, row.state);
  }
}

// The same table scheme as for the environment, with one figure in place of a window. Distances
// are given in kilometres and operation times in minutes, whatever unit the limits use.
TEST(OperationalChecks, DistanceAndOperationTimeAgainstTheirLimits) {
  struct Row {
    std::string name;
    std::function<void(OperationLimits&)> limits;
    bool distance;  // else operation time
    float figure;
    IssueReportState state;
    Object object = {};
    std::vector<double> record = {};
    std::vector<std::string> units = {};
  };
  // Only the unit changes, so the document's 0.5 and 250 are now read as kilometres, and the
  // expected miles become 0.310685 and 155.343.
  const auto kilometres = [](OperationLimits& l) {
    l.distanceUnit = Unit{1, MeasurementUnit::distanceTravelledKilometer, "km"};
  };
  const auto none = [](OperationLimits&) {};
  // The document: distance 0.5 to 250 miles, operation time 1:30 to 8:30.
  const std::vector<Row> rows = {
      {"distance in kilometres above", kilometres, true, 300, above,
       {{"min_value_km", 0.5}, {"max_value_km", 250}, {"value_km", 300}, {"min_value_mi", 0.310685},
        {"max_value_mi", 155.343}, {"value_mi", 186.411}},
       {250, 0.5, 300}, {"kilometer", "km"}},
      {"distance in miles above: 1000 km is 621.37 mi", none, true, 1000, above,
       {{"min_value_km", 0.804674}, {"max_value_km", 402.337}, {"value_km", 1000},
        {"min_value_mi", 0.5}, {"max_value_mi", 250}, {"value_mi", 621.37}},
       {402.337, 0.804674, 1000}, {"mile", "mi"}},
      {"distance unit of another kind reads miles", [](OperationLimits& l) {
         // An altitude unit falls back to miles: 0.5 is expected as 0.804674 km, and 0.1 km, which
         // is 0.062137 mi, is below it. The record keeps the text "meter".
         l.distanceUnit = Unit{1, MeasurementUnit::altitudeMeter, std::nullopt};
       }, true, 0.1f, below,
       {{"min_value_km", 0.804674}, {"max_value_km", 402.337}, {"value_km", 0.1},
        {"min_value_mi", 0.5}, {"max_value_mi", 250}, {"value_mi", 0.062137}},
       {402.337, 0.804674, 0.1}, {"meter", ""}},
      {"distance without a unit is not checked",
       [](OperationLimits& l) { l.distanceUnit.unit.reset(); }, true, 5000, normal},
      {"distance at its maximum", kilometres, true, 250, normal},
      {"operation time above 8:30", none, false, 600, above,
       {{"min_value", 90}, {"max_value", 510}, {"value", 600}}, {600, 510, 90}},
      {"operation time below 1:30", none, false, 60, below,
       {{"min_value", 90}, {"max_value", 510}, {"value", 60}}, {60, 510, 90}},
      {"operation time equal to 8:30", none, false, 510, normal},
      {"a maximum with seconds switches the check off",
       [](OperationLimits& l) { l.maximumOperationTime = "08:30:00"; }, false, 900, normal},
  };
  // In the last row the maximum "08:30:00" cannot be read as a time, so even 900 minutes, far
  // above 510, gives no issue.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto limits = settings_test::decodedDocument().settingMapping.operationalLimits;
    row.limits(limits);
    const auto issue = row.distance ? distanceTravelledIssue(limits, row.figure)
                                    : operationTimeIssue(limits, row.figure);
    if (row.state == normal) {
      EXPECT_FALSE(issue);
      continue;
    }
    ASSERT_TRUE(issue);
    EXPECT_EQ(issue->type, IssueType::operational);
    EXPECT_EQ(issue->subType,
              row.distance ? IssueSubType::distanceTravelled : IssueSubType::operationTime);
    expectObject(issue->object, row.object, row.state);
    const auto record = flatten(issue->record);
    expectFigures(record.figures, row.record);
    EXPECT_EQ(record.units, row.units);
  }
}

// Both parts are read as numbers and joined as hours times 60 plus minutes, so "8.5:0" is 510 just
// like "8:30". A missing part, a space after the colon, trailing letters or a second colon gives
// no value instead of a partial one.
TEST(OperationalChecks, OperationTimeTextsAreHoursColonMinutes) {
  const std::pair<const char*, std::optional<float>> rows[] = {
      {"8:30", 510.0f}, {"8.5:0", 510.0f}, {"0:45", 45.0f},  {"+1:0", 60.0f},
      {"08:30:00", {}}, {"8", {}},         {"8.5", {}},      {":30", {}},
      {"8:", {}},       {"8: 30", {}},     {"eight:30", {}}, {"8:30min", {}},
      {"+-1:0", {}},
  };
  for (const auto& [text, minutes] : rows) {
    // Exact equality is fine here, because 510, 45 and 60 are whole numbers that a float holds
    // exactly.
    EXPECT_EQ(operationTimeMinutes(text), minutes) << text;
  }
}

}  // namespace
