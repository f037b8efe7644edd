// Accelerometer and inertial readings: byte layouts, validity, magnitudes and the live-feed
// dictionaries.
#include "tessaryn/model/acceleration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensor_test_support.h"

namespace tessaryn {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;
using testing_support::FixedClock;
using testing_support::payloadWithFloats;

// Nine lead bytes, with validity first, put x at offset 9, y at 13 and z at 17, for 21 bytes in
// all.
Bytes accelerometerPayload(std::uint8_t validity, float x, float y, float z) {
  return payloadWithFloats({validity, 0, 0, 0, 0, 0, 0, 0, 0}, {x, y, z});
}

TEST(Acceleration, DecodesTheAccelerometerLayout) {
  // The clock is fixed before decoding, so the reading's time stamp can be compared for equality.
  const FixedClock clock(1'700'000'000);
  const auto reading = Acceleration::fromResponse(accelerometerPayload(0x01, 0.0f, 0.0f, 1.0f));
  ASSERT_TRUE(reading.has_value());
  EXPECT_TRUE(reading->isValid());
  EXPECT_EQ(reading->xPosition(), 0.0f);
  EXPECT_EQ(reading->zPosition(), 1.0f);
  EXPECT_EQ(reading->totalAcceleration(), 1.0f);
  EXPECT_EQ(reading->timeStamp(), clock.now());
}

// A zero validity byte doesn't reject the reply: the reading is still returned with its vector
// decoded, so callers have to ask isValid(). The nonzero values tried, not just 1, count as valid.
TEST(Acceleration, ValidityByteOnlySetsTheFlag) {
  struct Case {
    std::uint8_t byte;
    bool valid;
  };
  for (const Case c : {Case{0x01, true}, Case{0x02, true}, Case{0xFF, true}, Case{0x00, false}}) {
    const auto reading = Acceleration::fromResponse(accelerometerPayload(c.byte, 1, -2, 3.5f));
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->isValid(), c.valid) << int(c.byte);
    EXPECT_EQ(reading->yPosition(), -2.0f);
    EXPECT_EQ(reading->zPosition(), 3.5f);
  }
}

TEST(Acceleration, BytesAfterTheLayoutAreIgnored) {
  Bytes longer = accelerometerPayload(0x01, 3, 4, 12);
  longer.insert(longer.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  const auto reading = Acceleration::fromResponse(longer);
  ASSERT_TRUE(reading.has_value());
  // The square root of 9 + 16 + 144 is 13, so the four extra bytes changed nothing.
  EXPECT_EQ(reading->totalAcceleration(), 13.0f);
  EXPECT_EQ(reading->xPosition(), 3.0f);
}

TEST(Acceleration, MQTTDataIsOneDictionaryOfFourValues) {
  const auto reading = Acceleration::fromResponse(accelerometerPayload(1, 3, 4, 0));
  const MQTTData data = reading->mqttData();
  ASSERT_EQ(data.size(), 1u);
  // ElementsAre also fixes the order of the keys, not only their presence.
  EXPECT_THAT(data[0], ElementsAre(Key("total"), Key("x"), Key("y"), Key("z")));
  EXPECT_EQ(data[0].at("total"), 5.0f);
  EXPECT_EQ(data[0].at("x"), 3.0f);
}

// The lead is eight bytes here, one fewer than in the accelerometer layout, and all zero, yet the
// acceleration comes out valid. The floats follow as acceleration (3, 4, 0) with total 5, angular
// velocity (1, 2, 2) with total 3, and direction.
TEST(IMU, DecodesTheThreeVectorsAndIgnoresTheFirstEightBytes) {
  const Bytes payload = payloadWithFloats({0, 0, 0, 0, 0, 0, 0, 0},  // no validity flag here
                                          {3, 4, 0, 1, 2, 2, -1, 0.5f, 0.25f});
  const auto reading = IMU::fromResponse(payload);
  ASSERT_TRUE(reading.has_value());
  EXPECT_TRUE(reading->acceleration().isValid());
  EXPECT_EQ(reading->acceleration().totalAcceleration(), 5.0f);
  EXPECT_EQ(reading->angularVelocity().x(), 1.0f);
  EXPECT_EQ(reading->angularVelocity().total(), 3.0f);
  EXPECT_EQ(reading->direction().x(), -1.0f);
  EXPECT_EQ(reading->direction().z(), 0.25f);
  // No clock is fixed in this test, so only the order of the stamps is checked: the whole is
  // stamped no later than its parts.
  EXPECT_LE(reading->timeStamp(), reading->acceleration().timeStamp());
  EXPECT_LE(reading->timeStamp(), reading->direction().timeStamp());
}

TEST(IMU, DirectionDictionaryHasNoTotal) {
  // Counting floats show where each one lands: 1 to 3 are acceleration, 4 to 6 angular velocity
  // and 7 to 9 direction, hence z = 9 and y = 2 below.
  const auto reading =
      IMU::fromResponse(payloadWithFloats({1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_TRUE(reading.has_value());
  EXPECT_THAT(reading->directionMQTTData()[0], ElementsAre(Key("x"), Key("y"), Key("z")));
  EXPECT_EQ(reading->directionMQTTData()[0].at("z"), 9.0f);
  EXPECT_EQ(reading->angularVelocityMQTTData()[0].size(), 4u);
  EXPECT_EQ(reading->accelerationMQTTData()[0].at("y"), 2.0f);
}

}  // namespace
}  // namespace tessaryn
