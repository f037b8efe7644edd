// Heat index and unit conversions, checked to the last bit of their single-precision results,
// and the averages over stored readings.
#include "tessaryn/model/environment_helper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tessaryn {
namespace {

// Compares the heat index, the free conversion functions and the averages with literal results
// through EXPECT_EQ, so a difference in the last bit fails. The tests share no state and can run
// in any order. The averages build on what the tables pin down: rows are in Celsius, so 25 and 30
// degrees become 77 and 86 F, whose heat indexes at 50 % and 70 % are 77 and 95.
TEST(EnvironmentHelper, HeatIndexSamples) {
  struct Case {
    float temperature;
    float humidity;
    float heatIndex;
  };
  const Case cases[] = {
      {70, 50, 70},    // average 69.525, rounded half away from zero
      {80, 40, 80},    // average 79.79: no regression
      {90, 50, 95},    // regression
      {95, 60, 113},   //
      {104, 55, 137},  //
      {80, 5, 78},     // dry-air correction without the regression
      {79, 100, 84},   // regression, no humid-air correction below 80 F
      {85, 90, 102},   // humid-air correction
      {77, 50, 77},    // 25 C
      {86, 70, 95},    // 30 C
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnvironmentHelper::heatIndex(c.temperature, c.humidity), c.heatIndex)
        << c.temperature << " F, " << c.humidity << " %";
  }
  // NaN is unequal even to itself, so this case cannot go into the table and its EXPECT_EQ.
  EXPECT_TRUE(std::isnan(EnvironmentHelper::heatIndex(NAN, 50)));
}

TEST(EnvironmentHelper, ConversionsAreExactInSinglePrecision) {
  struct Case {
    const char* name;
    float (*convert)(float);
    float input;
    float expected;
  };
  const Case cases[] = {
      {"celcius_to_fahrenheit", celcius_to_fahrenheit, 25.0f, 77.0f},
      {"celcius_to_fahrenheit", celcius_to_fahrenheit, -40.0f, -40.0f},
      {"celcius_to_fahrenheit", celcius_to_fahrenheit, 30.0f, 86.0f},
      {"fahrenheit_to_celcius", fahrenheit_to_celcius, 77.0f, 25.0f},
      {"fahrenheit_to_celcius", fahrenheit_to_celcius, 95.0f, 35.0f},
      {"altitudeInFeet", altitudeInFeet, 1.01325f, 0.0f},
      {"bar_to_psi", bar_to_psi, 1.0f, 0x1.d01f22p+3f},
      {"bar_to_kpa", bar_to_kpa, 1.0f, 100.0f},
      {"feet_to_meter", feet_to_meter, 1000.0f, 0x1.30cccep+8f},
      {"centimeter", centimeter, 0.5f, 50.0f},
      {"miles", static_cast<float (*)(float)>(miles), 10.0f, 0x1.8dad44p+2f},
      {"kilometers", kilometers, 10.0f, 0x1.017edap+4f},
      {"meterPerSecond_to_kiloMeterPerSecond", meterPerSecond_to_kiloMeterPerSecond, 10.0f, 36.0f},
      {"meterPerSecond_to_milesPerSecond", meterPerSecond_to_milesPerSecond, 10.0f, 0x1.65e91p+4f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.convert(c.input), c.expected) << c.name << "(" << c.input << ")";
  }
  // 14.5038 psi times 6.89476 is about 100.00022 kPa, so the detour through psi does not give the
  // 100 of bar_to_kpa.
  EXPECT_EQ(psi_to_kpa(bar_to_psi(1.0f)), 0x1.90003ap+6f);
  // The double literal picks the other overload of miles; the table needs a cast to get the float
  // one.
  EXPECT_EQ(miles(10.0), 10.0 * 0.62137);
  EXPECT_TRUE(std::isnan(altitudeInFeet(-1.0f)));
}

TEST(EnvironmentHelper, AveragesOfNoRowsAreZero) {
  // An empty input must not reach a division by its size: 0/0 would give NaN and fail each
  // comparison.
  const EnvironmentReading average = environmentAverage({});
  EXPECT_EQ(average.temperature, 0.0f);
  EXPECT_EQ(average.humidity, 0.0f);
  EXPECT_EQ(average.pressure, 0.0f);
  EXPECT_EQ(heatIndexAverage({}), 0.0f);
}

TEST(EnvironmentHelper, AveragesOfStoredRows) {
  const std::vector<EnvironmentReading> rows{{25, 50, 1.0f}, {30, 70, 0.5f}};
  const EnvironmentReading average = environmentAverage(rows);
  EXPECT_EQ(average.temperature, 27.5f);
  EXPECT_EQ(average.humidity, 60.0f);
  EXPECT_EQ(average.pressure, 0.75f);
  // Heat indexes 77 F and 95 F: the average of whole numbers keeps its fraction.
  EXPECT_EQ(heatIndexAverage(rows), 86.0f);
  // Rows are weighted one by one, so the repeated 95 counts twice: 267 / 3 = 89.
  EXPECT_EQ(
      heatIndexAverage(std::vector<EnvironmentReading>{{25, 50, 1}, {30, 70, 1}, {30, 70, 1}}),
      (77.0f + 95.0f + 95.0f) / 3.0f);
}

TEST(EnvironmentHelper, DistanceTotalIsRoundedToTenPlaces) {
  EXPECT_EQ(distanceTotal({}), 0.0);
  // The plain double sum is 0.30000000000000004, which only rounding turns into 0.3.
  EXPECT_EQ(distanceTotal(std::vector<double>{0.1, 0.2}), 0.3);
  // The 1e-11 lies below the tenth decimal place and is rounded away.
  EXPECT_EQ(distanceTotal(std::vector<double>{1.5, 2.25, 1e-11}), 3.75);
}

}  // namespace
}  // namespace tessaryn
