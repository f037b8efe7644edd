// The six daily bodies against what the server expects, one table: every key of each kind and
// no other, "time" at 23:59:59 UTC of the reported day, the unit conversions and the pressure
// altitude with its minimum taken from the highest pressure; zero values for a day without
// rows; floats written with their own shortest digits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tessaryn/dailysync/daily_sync_services.h"
#include "tessaryn/issues/add_issue_service.h"
#include "tessaryn/model/json_number.h"
#include "tessaryn/platform/calendar.h"

namespace {

using tessaryn::platform::Date;

// The result is dereferenced unchecked, so pass only dates that exist in the calendar.
Date utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return *tessaryn::platform::dateFromComponents({year, month, day, hour, minute, second},
                                                 tessaryn::platform::TimeZone::utc());
}

// Seconds are widened to 64 bits before the multiplication. For 5 March 2024 that is 1709683199 s,
// hence 1709683199000 ms, which 32 bits could not hold.
std::int64_t dayEndMs(int year, int month, int day) {
  return static_cast<std::int64_t>(utc(year, month, day, 23, 59, 59).sinceUnixEpoch()) * 1000;
}

// Pressure altitude in feet, worked out here in double precision from the formula itself.
double altitudeFeet(double bar) { return (1 - std::pow(bar * 1000 / 1013.25, 0.190284)) * 145366.45; }

// One day shared by the working environment, heat index and pressure rows of the table. Its
// average, minimum and maximum differ for every quantity, so a body that mixes them up is noticed.
tessaryn::EnvironmentalDetails environmentDay() {
  tessaryn::EnvironmentalDetails details;
  details.avgTemp = 20.0f;
  details.minTemp = 15.5f;
  details.maxTemp = 25.0f;
  details.avgHum = 40.0f;
  details.minHum = 30.0f;
  details.maxHum = 55.5f;
  details.avgPressure = 0.9f;
  details.minPressure = 0.85f;
  // In millibar this is 1013.25, the reference pressure of the altitude formula. The ratio is then
  // 1 and the altitude 0, which is why the table expects 0.0 for the lowest altitude.
  details.maxPressure = 1.01325f;
  details.avgHeatIndex = 21.0f;
  details.minHeatIndex = 16.0f;
  details.maxHeatIndex = 27.5f;
  details.createdDate = utc(2024, 3, 5, 14, 30);  // the latest row: any time of the day
  details.entriesCount = 3;
  return details;
}

// One row of the table: the body as the service prepared it, beside what it has to contain.
struct Body {
  std::string kind;
  std::optional<nlohmann::json> body;
  std::int64_t time;
  // Kept in double precision and compared with a tolerance, while the time above is compared
  // exactly.
  std::map<std::string, double> values;  // every key but "time"
};

std::vector<Body> bodies() {
  using namespace tessaryn;
  const auto env = environmentDay();
  const auto day = dayEndMs(2024, 3, 5);
  // Some rows worked through: 25 °C is 25 * 1.8 + 32 = 77 °F, 0.85 bar is 85 kPa, and 5400 s of
  // operation are 90 minutes. The lowest pressure, 0.85, gives the highest altitude. The inputs
  // dated 00:00:01 on 6 March and 08:00 on 31 December must both be reported at 23:59:59 of their
  // own day.
  return {
      {"working environment", WorkingEnvironmentDailySyncService::prepareWorkingEnvironmentDailyRequest(env),
       day,
       {{"temp_c", 20.0}, {"temp_c_min", 15.5}, {"temp_c_max", 25.0},
        {"temp_f", 68.0}, {"temp_f_min", 59.9}, {"temp_f_max", 77.0},
        {"humidity", 40.0}, {"humidity_min", 30.0}, {"humidity_max", 55.5},
        {"atm_pressure", 0.9}, {"atm_pressure_min", 0.85}, {"atm_pressure_max", 1.01325}}},
      {"heat index", HeatIndexDailySyncService::prepareHestIndexDailyRequest(env), day,
       {{"heat_index_c", 21.0}, {"heat_index_c_max", 27.5}, {"heat_index_c_min", 16.0},
        {"heat_index_f", 69.8}, {"heat_index_f_max", 81.5}, {"heat_index_f_min", 60.8}}},
      {"barometric pressure", BarometricPressureDailySyncService::prepareBarometricPressureDailyRequest(env),
       day,
       {{"barometric_pressure_kpa", 90.0}, {"barometric_pressure_min_kpa", 85.0},
        {"barometric_pressure_max_kpa", 101.325},
        {"barometric_pressure_psi", 0.9 * 14.5038}, {"barometric_pressure_min_psi", 0.85 * 14.5038},
        {"barometric_pressure_max_psi", 1.01325 * 14.5038},
        {"altitude_feet", altitudeFeet(0.9)}, {"altitude_feet_min", 0.0},
        {"altitude_feet_max", altitudeFeet(0.85)},
        {"altitude_meter", altitudeFeet(0.9) * 0.3048}, {"altitude_meter_min", 0.0},
        {"altitude_meter_max", altitudeFeet(0.85) * 0.3048}}},
      {"distance travelled",
       DistanceTravelledDailySyncService::prepareDistanceTravelledDailyRequest(
           DistanceTravelledDetails(10.0f, utc(2024, 3, 6, 0, 0, 1))),
       dayEndMs(2024, 3, 6), {{"distance_travelled_kms", 10.0}, {"distance_travelled_miles", 6.2137}}},
      {"distance travelled, day without rows",
       DistanceTravelledDailySyncService::prepareDistanceTravelledDailyRequest(
           MODistanceTravelled::getDummyDistanceTravelledDetails(utc(2024, 3, 6, 23, 59, 59))),
       dayEndMs(2024, 3, 6), {{"distance_travelled_kms", 0.0}, {"distance_travelled_miles", 0.0}}},
      {"barcode scans",
       BarcodeDailySyncService::prepareBarcodeDailyRequest({7, utc(2024, 2, 29, 23, 59, 59), 7}),
       dayEndMs(2024, 2, 29), {{"barcode_scan_count", 7}}},
      {"barcode scans, day without rows",
       BarcodeDailySyncService::prepareBarcodeDailyRequest(
           BarcodeScanDetails::getDummyBarcodeScanDetail(utc(2024, 2, 29, 23, 59, 59))),
       dayEndMs(2024, 2, 29), {{"barcode_scan_count", 0}}},
      {"operation time",
       OperationTimeDailySyncService::prepareOperationTimeRequest(
           OperationTimeDetails(5400.0, utc(2023, 12, 31, 8))),
       dayEndMs(2023, 12, 31), {{"operation_time", 90.0}}},
      {"operation time, day without rows",
       OperationTimeDailySyncService::prepareOperationTimeRequest(
           MOMotionDetails::getDummyOperationTimeDetails(utc(2023, 12, 31, 23, 59, 59))),
       dayEndMs(2023, 12, 31), {{"operation_time", 0.0}}},
  };
}

TEST(DailySyncBodies, EachKindSendsOneObjectWithItsKeysAndConvertedValues) {
  // The services have already run when the loop starts, because bodies() calls them while building
  // the table. The loop only compares.
  for (const auto& expected : bodies()) {
    SCOPED_TRACE(expected.kind);
    // The three assertions guard the access to element 0: there must be a body, it must be an
    // array, and it must hold one record.
    ASSERT_TRUE(expected.body);
    ASSERT_TRUE(expected.body->is_array());
    ASSERT_EQ(expected.body->size(), 1u);
    const auto& record = (*expected.body)[0];
    std::set<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.insert(key);
    // "time" is added by hand because the table keeps it apart from the values. Comparing whole
    // sets catches a missing key as well as one too many.
    std::set<std::string> wanted = {"time"};
    for (const auto& [key, value] : expected.values) wanted.insert(key);
    EXPECT_EQ(keys, wanted);
    ASSERT_TRUE(record["time"].is_number_integer());
    EXPECT_EQ(record["time"].get<std::int64_t>(), expected.time);
    // The tolerance has a relative and a fixed part. An altitude of 3241.8 feet may be off by
    // about 0.033, and an expected 0.0, where the relative part vanishes, still has a margin of
    // 0.001.
    for (const auto& [key, value] : expected.values) {
      SCOPED_TRACE(key);
      // Accepts integers and floats alike, so the barcode count takes the same path as the
      // measured values.
      ASSERT_TRUE(record[key].is_number());
      // 32-bit floats: the altitude's 1 - p^0.19 loses a few digits more than the rest.
      EXPECT_NEAR(record[key].get<double>(), value, std::abs(value) * 1e-5 + 1e-3);
    }
  }
}

TEST(DailySyncBodies, TheDescribedExamplesHold) {
  auto env = environmentDay();
  // With all three pressures equal, the highest and the lowest altitude must both come out as the
  // average one.
  env.avgPressure = env.minPressure = env.maxPressure = 0.9f;
  // The record is copied out of the body, so it stays valid after the temporary that the service
  // returned is gone.
  const auto pressure =
      (*tessaryn::BarometricPressureDailySyncService::prepareBarometricPressureDailyRequest(env))[0];
  // 0.9 * 14.5038 = 13.05342, which lies within the 0.0001 allowed.
  EXPECT_NEAR(pressure["barometric_pressure_psi"].get<double>(), 13.0534, 1e-4);
  EXPECT_NEAR(pressure["altitude_feet"].get<double>(), 3241.8, 0.05);
  // The same altitude in metres: 3241.8 * 0.3048 = 988.1.
  EXPECT_NEAR(pressure["altitude_meter"].get<double>(), 988.1, 0.05);
  // A day with a single reading: minimum, maximum and average agree.
  EXPECT_EQ(pressure["altitude_feet_min"], pressure["altitude_feet_max"]);
  // Exact equality is right here, since the same input goes through the same formula each time.
  EXPECT_EQ(pressure["altitude_feet_min"], pressure["altitude_feet"]);

  // Only counts are integers; "barcode_scan_count" stays one.
  const auto scans = (*tessaryn::BarcodeDailySyncService::prepareBarcodeDailyRequest(
      {12, utc(2024, 1, 1), 12}))[0];
  // A count written as 12.0 would fail this, although it has the same value.
  EXPECT_TRUE(scans["barcode_scan_count"].is_number_integer());
}

// The same rule writes the issue objects' figures and the stored settings document; only the
// settings, which are read back into floats, write the largest float as its exact double.
TEST(DailySyncBodies, FloatsAreWrittenWithTheirOwnShortestDigits) {
  using tessaryn::FloatJsonForm;
  const float largest = std::numeric_limits<float>::max();
  struct Case {
    float value;
    const char* text;
    // Rows that name no form are checked in the shortest one.
    FloatJsonForm form = FloatJsonForm::shortest;
  };
  for (const auto& [value, text, form] :
       std::vector<Case>{{0.9f, "0.9"},
                         {13.05342f, "13.05342"},
                         {68.0f, "68.0"},
                         {-40.25f, "-40.25"},
                         {1.01325f, "1.01325"},
                         {largest, "3.4028235e+38"},
                         {-largest, "-3.4028235e+38"},
                         {0.9f, "0.9", FloatJsonForm::readsBack},
                         {largest, "3.4028234663852886e+38", FloatJsonForm::readsBack},
                         {-largest, "-3.4028234663852886e+38", FloatJsonForm::readsBack}}) {
    // Compares the text, not the value. 0.9f widened to a double would be written as
    // 0.8999999761581421. The largest float's short form, 3.4028235e+38, lies slightly above its
    // exact value, which is why the form that is read back spells out 3.4028234663852886e+38.
    EXPECT_EQ(tessaryn::jsonNumber(value, form).dump(), text);
  }
  // JSON has no spelling for "not a number" or infinity, so both forms have to give null.
  for (const auto form : {FloatJsonForm::shortest, FloatJsonForm::readsBack}) {
    EXPECT_TRUE(tessaryn::jsonNumber(std::nanf(""), form).is_null());
    EXPECT_TRUE(tessaryn::jsonNumber(INFINITY, form).is_null());
  }
  // An issue object carries the figures the same way.
  const auto issue = tessaryn::humidityIssueObject(largest, 0.1f, 68.0f,
                                                   tessaryn::IssueReportState::above);
  EXPECT_NE(issue.dump().find("3.4028235e+38"), std::string::npos) << issue.dump();
  // The comma closes the number: 0.10000000149011612 contains "0.1" but not "0.1,".
  EXPECT_NE(issue.dump().find("0.1,"), std::string::npos) << issue.dump();
}

}  // namespace
