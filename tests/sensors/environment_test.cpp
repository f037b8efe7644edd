// Environment readings: layout and flags, humidity clamp, heat index, the derived values and
// how written values feed the ones derived from them, copies, and the two alert events.
#include "tessaryn/model/environment.h"

#include <gtest/gtest.h>

#include <limits>

#include "sensor_test_support.h"

namespace tessaryn {
namespace {

using testing_support::FixedClock;
using testing_support::payloadWithFloats;

// Builds byte payloads for Environment and the two alert events, decodes them with fromResponse
// and reads the fields back; the field-wise constructor is run beside the decoder where the two
// must agree or differ. The Environment payload holds three flags, eight filler bytes, then
// temperature, humidity and pressure as floats. Derived values such as Fahrenheit are worked out
// from their source when first read and then kept, so the order of setters and getters matters
// throughout these tests.
Bytes environmentPayload(float temperature, float humidity, float pressure,
                         std::uint8_t temperatureValid = 1, std::uint8_t humidityValid = 1,
                         std::uint8_t pressureValid = 1) {
  // The filler is nonzero, so a flag read from a wrong offset among these bytes would show up as
  // set.
  return payloadWithFloats({temperatureValid, humidityValid, pressureValid, 9, 9, 9, 9, 9, 9, 9, 9},
                           {temperature, humidity, pressure});
}

TEST(Environment, DecodesTheReadingAndItsDerivedValues) {
  // Must exist before the decode, so that the reading's time stamp can equal clock.now().
  const FixedClock clock(1'700'000'000);
  const auto reading = Environment::fromResponse(environmentPayload(25.0f, 50.0f, 1.01325f));
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->temperature(), 25.0f);
  EXPECT_EQ(reading->humidity(), 50.0f);
  EXPECT_EQ(reading->barometricPressure(), 1.01325f);
  EXPECT_TRUE(reading->isTemperatureValid());
  EXPECT_TRUE(reading->isHumidityValid());
  EXPECT_TRUE(reading->isPressureValid());
  EXPECT_EQ(reading->timeStamp(), clock.now());
  EXPECT_EQ(reading->temperatureInFahrenheit(), 77.0f);
  EXPECT_EQ(reading->temperatureInCelcius(), 25.0f);
  // 1.01325 bar is standard sea-level pressure, where the altitude is exactly zero.
  EXPECT_EQ(reading->altitudeInFeet(), 0.0f);
  EXPECT_EQ(reading->altitudeInMeter(), 0.0f);
  // The index is worked out in Fahrenheit and given in Celsius: 25 C is 77 F, at 50 % the index is
  // 77 F, which is 25 C again.
  EXPECT_EQ(reading->heatIndex(), 25.0f);
  EXPECT_EQ(reading->heatIndexFahrenheit(), 77.0f);
}

TEST(Environment, FlagsAreReadSeparatelyAndValuesDecodedRegardless) {
  // A flag byte of 2 counts as set, like any nonzero value. Values behind a cleared flag are still
  // filled in, so callers have to look at the flag before using them.
  const auto reading = Environment::fromResponse(environmentPayload(21.5f, 40, 0.98f, 2, 0, 0));
  ASSERT_TRUE(reading.has_value());
  EXPECT_TRUE(reading->isTemperatureValid());
  EXPECT_FALSE(reading->isHumidityValid());
  EXPECT_FALSE(reading->isPressureValid());
  EXPECT_EQ(reading->humidity(), 40.0f);
  EXPECT_EQ(reading->barometricPressure(), 0.98f);
}

TEST(Environment, HumidityIsClampedToAPercentage) {
  struct Case {
    float humidity;
    float stored;
  };
  const Case cases[] = {{120.0f, 100.0f},
                        {-3.0f, 0.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                        {100.0f, 100.0f},
                        {0.5f, 0.5f}};
  // Each humidity goes through the decoder and the constructor, which must store the same result.
  // NaN compares false with both limits, so it needs an outcome of its own: 0.
  for (const auto& c : cases) {
    const auto reading = Environment::fromResponse(environmentPayload(20, c.humidity, 1));
    EXPECT_EQ(reading->humidity(), c.stored) << c.humidity;
    EXPECT_EQ(Environment(20, c.humidity, 1, tessaryn::platform::Date{}).humidity(), c.stored);
  }
}

// The decoder takes the heat index of the clamped humidity, the field-wise constructor that
// of the humidity as passed.
TEST(Environment, HeatIndexOfOutOfRangeHumidityDependsOnTheConstructor) {
  const auto decoded = Environment::fromResponse(environmentPayload(35, 120, 1));
  const Environment fieldWise(35, 120, 1, tessaryn::platform::Date{});
  const Environment clamped(35, 100, 1, tessaryn::platform::Date{});
  EXPECT_EQ(decoded->heatIndex(), clamped.heatIndex());
  EXPECT_NE(fieldWise.heatIndex(), clamped.heatIndex());
  // The stored humidity is clamped all the same, so this object's heat index does not match its
  // own humidity().
  EXPECT_EQ(fieldWise.humidity(), 100.0f);
}

TEST(Environment, PressureConversionsGoThroughPoundsPerSquareInch) {
  const Environment reading(20, 50, 1.0f, tessaryn::platform::Date{});
  EXPECT_EQ(reading.pressureInPSI(), 0x1.d01f22p+3f);  // 14.5038
  EXPECT_EQ(reading.pressureInKPA(), 0x1.90003ap+6f);  // 100.00022, not 100
}

TEST(Environment, WrittenValuesFeedTheValuesDerivedFromThem) {
  Environment reading(20, 50, 1.0f, tessaryn::platform::Date{});
  // Each source below is written before its derived value is first read; after a read, the kept
  // value would come back instead.
  reading.setTemperatureInCelcius(30.0f);
  EXPECT_EQ(reading.temperatureInFahrenheit(), 86.0f);
  reading.setPressureInPSI(10.0f);
  // The written 10 psi is the source here, not the 1 bar the reading was built with.
  EXPECT_EQ(reading.pressureInKPA(), 10.0f * 6.89476f);
  reading.setAltitudeInFeet(1000.0f);
  EXPECT_EQ(reading.altitudeInMeter(), 0x1.30cccep+8f);  // 304.8
  reading.setHeatIndexCelcius(35.0f);
  EXPECT_EQ(reading.heatIndexFahrenheit(), 95.0f);

  // A value read once is kept: a later write to its source does not change it.
  Environment kept(20, 50, 1.0f, tessaryn::platform::Date{});
  EXPECT_EQ(kept.temperatureInFahrenheit(), 68.0f);
  kept.setTemperatureInCelcius(30.0f);
  EXPECT_EQ(kept.temperatureInFahrenheit(), 68.0f);
  // Writing the derived value itself does replace the kept one.
  kept.setTemperatureInFahrenheit(1.0f);
  EXPECT_EQ(kept.temperatureInFahrenheit(), 1.0f);
}

TEST(Environment, CopyKeepsReadingsAndFlagsButNoWrittenDerivedValues) {
  const auto reading = Environment::fromResponse(environmentPayload(30, 70, 1, 1, 1, 0));
  // The decoded reading is const, so the setter needs a copy to work on.
  auto source = *reading;
  source.setTemperatureInFahrenheit(0.0f);
  const Environment copy = source.copyObject();
  EXPECT_FALSE(copy.isPressureValid());
  EXPECT_TRUE(copy.isHumidityValid());
  EXPECT_EQ(copy.timeStamp(), source.timeStamp());
  // 30 C is 86 F, which at 70 % gives an index of 95 F, or 35 C.
  EXPECT_EQ(copy.heatIndex(), 35.0f);
  // Derived afresh from 30 C; the 0 F written to the source is left behind.
  EXPECT_EQ(copy.temperatureInFahrenheit(), 86.0f);
}

TEST(Environment, FieldWiseConstructorWithoutFlagsIsValid) {
  const Environment reading(20, 50, 1, tessaryn::platform::Date{});
  EXPECT_TRUE(reading.isTemperatureValid());
  EXPECT_TRUE(reading.isHumidityValid());
  EXPECT_TRUE(reading.isPressureValid());
}

TEST(EnvironmentAlerts, DecodeUnclampedValuesAfterEightUnreadBytes) {
  const auto heat = HeatIndex::fromResponse(payloadWithFloats({1, 2, 3, 4, 5, 6, 7, 8}, {41, 150}));
  ASSERT_TRUE(heat.has_value());
  EXPECT_EQ(heat->temperature(), 41.0f);
  // Environment would have cut this humidity down to 100.
  EXPECT_EQ(heat->humidity(), 150.0f);

  const auto pressure =
      BarometricPressure::fromResponse(payloadWithFloats({9, 9, 9, 9, 9, 9, 9, 9}, {0.85f}));
  ASSERT_TRUE(pressure.has_value());
  EXPECT_EQ(pressure->barometricPressure(), 0.85f);
}

}  // namespace
}  // namespace tessaryn
