// The live sensor handlers over a real store: what observers receive for valid, invalid and
// short samples, what is cached, and that only valid samples become rows.
#include "tessaryn/sensors/sensor_notification_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "database/sample_fixture.h"
#include "sensor_test_support.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/link/notification_handler_table.h"

namespace tessaryn {
namespace {

using testing_support::payloadWithFloats;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Bytes accelerationPayload(std::uint8_t valid, float x, float y, float z) {
  return payloadWithFloats({valid, 0, 0, 0, 0, 0, 0, 0, 0}, {x, y, z});
}

Bytes environmentPayload(std::array<std::uint8_t, 3> valid, float temperature, float humidity,
                         float pressure) {
  return payloadWithFloats({valid[0], valid[1], valid[2], 0, 0, 0, 0, 0, 0, 0, 0},
                           {temperature, humidity, pressure});
}

Bytes imuPayload(float ax, float ay, float az) {
  return payloadWithFloats({9, 9, 9, 9, 9, 9, 9, 9}, {ax, ay, az, 1, 2, 2, 7, 8, 9});
}

class SensorNotificationHandlersTest : public database_test::SampleFixture {
 protected:
  void SetUp() override {
    SampleFixture::SetUp();
    // The shared table holds the handlers once the framework is set up.
    installNotificationHandlers();
    AccelerationNotificationHandler::resetCacheForTesting();
    EnvironmentNotificationHandler::resetCacheForTesting();
    AccelerationNotificationHandler::observers().registerForNotification(
        "test", 0, [this](const Acceleration& a) { keep(accelerations_, a); });
    EnvironmentNotificationHandler::observers().registerForNotification(
        "test", 0, [this](const Environment& e) { keep(environments_, e); });
    IMUNotificationHandler::observers().registerForNotification(
        "test", 0, [this](const IMU& i) { keep(imus_, i); });
    // Observers get posts made after their registration instant.
    advance(1);
  }
  void TearDown() override {
    AccelerationNotificationHandler::observers().deRegisterForNotification("test");
    EnvironmentNotificationHandler::observers().deRegisterForNotification("test");
    IMUNotificationHandler::observers().deRegisterForNotification("test");
    AccelerationNotificationHandler::resetCacheForTesting();
    EnvironmentNotificationHandler::resetCacheForTesting();
    SampleFixture::TearDown();
  }

  template <typename T>
  void keep(std::vector<T>& into, const T& value) {
    EXPECT_TRUE(tessaryn::platform::RunLoop::isMainThread());
    std::lock_guard lock(mutex_);
    into.push_back(value);
  }

  // Hands each payload to the handler of `opCode` through the shared table, as the session's
  // processing thread does, then waits for the observers and the writer.
  void notify(OPCode opCode, const std::vector<std::optional<Bytes>>& payloads) {
    auto handler = NotificationHandlerTable::shared()->action(opCode);
    ASSERT_TRUE(handler);
    for (const auto& payload : payloads) {
      (*handler)(payload);
      advance(0.5);
    }
    drainMain();
    flushDatabaseQueue();
  }

  std::vector<std::string> errorLines() {
    std::vector<std::string> errors;
    for (const auto& line : logLines()) {
      if (line.rfind("ER|", 0) == 0) errors.push_back(line);
    }
    return errors;
  }

  std::mutex mutex_;
  std::vector<Acceleration> accelerations_;
  std::vector<Environment> environments_;
  std::vector<IMU> imus_;
};

// Valid, invalid, invalid: the valid sample three times (its own time stamp each time), one
// row, two lines saying the cached sample went out instead.
TEST_F(SensorNotificationHandlersTest, InvalidAccelerationIsReplacedByTheLastValidOne) {
  addCase("VX25CASE");
  const auto validAt = tessaryn::platform::now();
  notify(OPCode::OPC_READ_ACCELEROMETER, {accelerationPayload(1, 0.1f, 0.2f, 0.9f),
                                          accelerationPayload(0, 5, 5, 5),
                                          accelerationPayload(0, 6, 6, 6)});
  ASSERT_EQ(accelerations_.size(), 3u);
  for (const auto& delivered : accelerations_) {
    EXPECT_EQ(delivered.zPosition(), 0.9f);
    EXPECT_TRUE(delivered.isValid());
    EXPECT_EQ(delivered.timeStamp(), validAt);
  }
  EXPECT_EQ(count("MOAcceleration"), 1);
  EXPECT_EQ(logged(" sending cached data."), 2u);
  ASSERT_TRUE(AccelerationNotificationHandler::cachedAcceleration());
  EXPECT_EQ(AccelerationNotificationHandler::cachedAcceleration()->timeStamp(), validAt);
}

TEST_F(SensorNotificationHandlersTest, InvalidFirstAccelerationIsDropped) {
  addCase("VX25CASE");
  notify(OPCode::OPC_READ_ACCELEROMETER, {accelerationPayload(0, 1, 1, 1)});
  EXPECT_THAT(accelerations_, IsEmpty());
  EXPECT_EQ(count("MOAcceleration"), 0);
  EXPECT_THAT(errorLines(), ElementsAre(HasSubstr(" and don't have cached data.")));
  EXPECT_FALSE(AccelerationNotificationHandler::cachedAcceleration());
}

// Invalid values are filled in one by one from the last environment delivered; the result is
// delivered as valid but never stored.
TEST_F(SensorNotificationHandlersTest, InvalidEnvironmentValuesComeFromTheCache) {
  addCase("VX25CASE");
  notify(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS,
         {environmentPayload({1, 1, 1}, 21.0f, 40.0f, 1.0f)});
  const auto mixedAt = tessaryn::platform::now();
  notify(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS,
         {environmentPayload({1, 1, 0}, 23.0f, 44.0f, -999.0f),
          environmentPayload({0, 1, 1}, -999.0f, 46.0f, 0.98f),
          environmentPayload({1, 1, 1}, 24.0f, 47.0f, 0.97f)});

  ASSERT_EQ(environments_.size(), 4u);
  const auto& mixed = environments_[1];
  EXPECT_EQ(mixed.temperature(), 23.0f);
  EXPECT_EQ(mixed.humidity(), 44.0f);
  EXPECT_EQ(mixed.barometricPressure(), 1.0f);
  EXPECT_EQ(mixed.timeStamp(), mixedAt);
  EXPECT_TRUE(mixed.isTemperatureValid() && mixed.isHumidityValid() && mixed.isPressureValid());
  // The next one takes its temperature from the merged one, the last delivered.
  EXPECT_EQ(environments_[2].temperature(), 23.0f);
  EXPECT_EQ(environments_[2].barometricPressure(), 0.98f);
  EXPECT_EQ(environments_[3].temperature(), 24.0f);

  EXPECT_EQ(count("MOEnvironment"), 2);
  EXPECT_EQ(logged("Received invalid environment: "), 2u);
  ASSERT_TRUE(EnvironmentNotificationHandler::cachedEnvironment());
  EXPECT_EQ(EnvironmentNotificationHandler::cachedEnvironment()->humidity(), 47.0f);
}

// The first environment finds the cache seeded from the newest stored reading, else from
// fixed defaults.
TEST_F(SensorNotificationHandlersTest, EnvironmentCacheIsSeededOnFirstUse) {
  notify(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, {environmentPayload({0, 0, 0}, 1, 2, 3)});
  ASSERT_EQ(environments_.size(), 1u);
  EXPECT_EQ(environments_[0].temperature(), 25.0f);
  EXPECT_EQ(environments_[0].humidity(), 0.0f);
  EXPECT_EQ(environments_[0].barometricPressure(), 0.0f);

  const auto caseRow = addCase("VX25CASE");
  auto [context, vevezIrod] = writing(caseRow);
  MOEnvironment::insert(Environment(19.5f, 61.0f, 0.99f, tessaryn::platform::now()), vevezIrod,
                        *context);
  ASSERT_FALSE(context->save());
  EnvironmentNotificationHandler::resetCacheForTesting();
  notify(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, {environmentPayload({0, 1, 0}, 1, 70.0f, 3)});
  ASSERT_EQ(environments_.size(), 2u);
  EXPECT_EQ(environments_[1].temperature(), 19.5f);
  EXPECT_EQ(environments_[1].humidity(), 70.0f);
  EXPECT_EQ(environments_[1].barometricPressure(), 0.99f);
  EXPECT_EQ(count("MOEnvironment"), 1);
}

// Both inertial opcodes reach the same observers; nothing is stored.
TEST_F(SensorNotificationHandlersTest, BothInertialOpcodesReachTheSameObservers) {
  addCase("VX25CASE");
  notify(OPCode::OPC_READ_IMU_SENSOR_6D, {imuPayload(3, 4, 0)});
  notify(OPCode::OPC_READ_IMU_SENSOR_9D, {imuPayload(0, 6, 8)});
  ASSERT_EQ(imus_.size(), 2u);
  EXPECT_EQ(imus_[0].acceleration().totalAcceleration(), 5.0f);
  EXPECT_EQ(imus_[1].acceleration().totalAcceleration(), 10.0f);
  EXPECT_EQ(imus_[1].direction().z(), 9.0f);
  EXPECT_EQ(count("MOIMU"), 0);
}

// A payload too short for its sample is dropped with one Error line: nothing delivered,
// stored or cached.
TEST_F(SensorNotificationHandlersTest, ShortOrMissingPayloadsAreDroppedWithOneLine) {
  addCase("VX25CASE");
  const struct {
    OPCode opCode;
    std::size_t layout;
    const char* handler;
  } handlers[] = {
      {OPCode::OPC_READ_ACCELEROMETER, 21, "AccelerationNotificationHandler"},
      {OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, 23, "EnvironmentNotificationHandler"},
      {OPCode::OPC_READ_IMU_SENSOR_6D, 44, "IMUNotificationHandler"},
      {OPCode::OPC_READ_IMU_SENSOR_9D, 44, "IMUNotificationHandler"},
  };
  for (const auto& h : handlers) {
    SCOPED_TRACE(h.handler);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, h.layout - 1}) {
      clearLog();
      notify(h.opCode, {Bytes(size, 0x01)});
      EXPECT_THAT(errorLines(),
                  ElementsAre(HasSubstr(std::string(h.handler) + ": notification of " +
                                        std::to_string(size) + " bytes, at least " +
                                        std::to_string(h.layout) + " expected; dropped")));
    }
    clearLog();
    notify(h.opCode, {std::nullopt});
    EXPECT_THAT(errorLines(),
                ElementsAre(HasSubstr(std::string(h.handler) + ": Notification without data")));
  }
  EXPECT_THAT(accelerations_, IsEmpty());
  EXPECT_THAT(environments_, IsEmpty());
  EXPECT_THAT(imus_, IsEmpty());
  EXPECT_FALSE(AccelerationNotificationHandler::cachedAcceleration());
  EXPECT_FALSE(EnvironmentNotificationHandler::cachedEnvironment());
  EXPECT_EQ(count("MOAcceleration"), 0);
  EXPECT_EQ(count("MOEnvironment"), 0);
}

}  // namespace
}  // namespace tessaryn
