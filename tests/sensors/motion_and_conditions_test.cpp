// Motion samples and orientation, and the wire forms of the inertial and environment alert
// conditions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensor_test_support.h"
#include "tessaryn/model/alert_conditions.h"
#include "tessaryn/model/motion.h"

namespace tessaryn {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using testing_support::payloadWithFloats;

// Checks wire layouts in both directions: Motion is decoded from eleven bytes, while the alert
// conditions are encoded by data() and read by fromResponse. In a motion payload the valid flag is
// byte 0, the active flag byte 9 and the orientation byte 10, with sevens as filler that must not
// affect the result.
Bytes motionPayload(std::uint8_t valid, std::uint8_t active, std::uint8_t orientation) {
  return Bytes{valid, 7, 7, 7, 7, 7, 7, 7, 7, active, orientation};
}

TEST(Motion, DecodesFlagsAndOrientation) {
  struct Case {
    Bytes payload;
    bool valid;
    bool active;
    Orientation orientation;
  };
  // Any nonzero flag byte counts as true, and orientation bytes without a matching value, here 9
  // and 0xFF, fall back to orientation0.
  const Case cases[] = {
      {motionPayload(1, 1, 4), true, true, Orientation::orientation4},
      {motionPayload(0, 2, 6), false, true, Orientation::orientation6},
      {motionPayload(5, 0, 9), true, false, Orientation::orientation0},
      {motionPayload(1, 0, 0xFF), true, false, Orientation::orientation0},
  };
  for (const auto& c : cases) {
    const auto motion = Motion::fromResponse(c.payload);
    ASSERT_TRUE(motion.has_value());
    EXPECT_EQ(motion->isMeasurementsValid(), c.valid);
    EXPECT_EQ(motion->isActiveMotion(), c.active);
    EXPECT_EQ(motion->orientation(), c.orientation);
  }
}

TEST(AlertConditions, EnvironmentConditionRequestBytes) {
  const EnvironmentIssueCondition condition(1, true, 300, AlertCondition::notifyAboveThreshold,
                                            30.5f);
  // The index and the enable flag are both 1; 300 is 0x012C, sent low byte first as 2C 01; then
  // come the type and 30.5f, 0x41F40000, also low byte first.
  EXPECT_THAT(condition.data(), ElementsAre(0x01, 0x01, 0x2C, 0x01, 0x01, 0x00, 0x00, 0xF4, 0x41));
}

TEST(AlertConditions, DisabledIMUConditionIsNineZeroBytes) {
  const IMUIssueCondition condition(false, 0, 0);
  EXPECT_EQ(condition.data().size(), IMUIssueCondition::kSize);
  EXPECT_THAT(condition.data(), Each(0));
}

TEST(AlertConditions, ReplyRecordsReadTolerantly) {
  // The reply carries no index, so the caller passes it in. 3C 00 is 60, and the type byte 7 reads
  // as below the threshold.
  const auto record = EnvironmentIssueCondition::fromResponse(
      3, payloadWithFloats({0x02, 0x3C, 0x00, 0x07}, {-4.5f}));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->index, 3);
  EXPECT_TRUE(record->enable);
  EXPECT_EQ(record->duration, 60);
  EXPECT_EQ(record->type, AlertCondition::notifyBelowThreshold);
  EXPECT_EQ(record->threshold, -4.5f);

  const auto imu = IMUIssueCondition::fromResponse(payloadWithFloats({0x02}, {1.5f, 250.0f}));
  ASSERT_TRUE(imu.has_value());
  EXPECT_TRUE(imu->enable);
  EXPECT_EQ(imu->accelerometerThreshold, 1.5f);
  EXPECT_EQ(imu->gyroscopeThreshold, 250.0f);
  // The inertial condition has one layout for request and reply, so its own bytes can be read
  // back.
  EXPECT_EQ(IMUIssueCondition::fromResponse(imu->data())->gyroscopeThreshold, 250.0f);
}

}  // namespace
}  // namespace tessaryn
