// Sensor calibration: the request payloads, the status notification's decoding, and the wait
// for the status that belongs to each request (kept when it overtakes the reply, matched by
// sensor and calibration type, timed out 200 s after the reply and never after its request
// ended); and the calibration screens' tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sensor_test_support.h"
#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "support/outcome.h"
#include "support/scripted_requester.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/sensors/sensor_calibration.h"

namespace {

using tessaryn::Bytes;
using tessaryn::CalibrationStatus;
using tessaryn::CalibrationType;
using tessaryn::OPCode;
using tessaryn::SensorCalibration;
using tessaryn::SensorId;
using tessaryn::SensorRange;
using tessaryn::SensorRangeUnit;
using tessaryn::SensorType;
using tessaryn::platform::NSError;
using test_support::CapturedLog;
using test_support::Outcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using CalibrationOutcome = Outcome<std::optional<SensorCalibration>, std::optional<NSError>>;

// Builds the 11-byte status payload: eight filler bytes, then the sensor type at index 8, the
// calibration type at 9 and the result at 10. The filler is not zero, so a decoder that reads one
// of the first eight bytes by mistake does not find the value the test passed in.
Bytes status(std::uint8_t sensorType, std::uint8_t calibrationType, std::uint8_t result) {
  // Made at its size: g++ 12 misreads growing the eight filler bytes (-Warray-bounds).
  Bytes bytes(11, 0xAA);
  bytes[8] = sensorType;
  bytes[9] = calibrationType;
  bytes[10] = result;
  return bytes;
}

// Feeds the payload straight to the calibration handler's parseData, without looking the handler
// up by opcode first.
void deliver(const Bytes& payload) {
  using tessaryn::NotificationHandlerAccess;
  NotificationHandlerAccess::parseData<tessaryn::SensorCalibrationNotificationHandler>(payload);
}

TEST(SensorCalibrationStatus, DecodesEachByteWithUnknownForValuesWithoutACase) {
  // The clock has to be fixed before the status is decoded, because the time stamp is compared for
  // exact equality with clock.now() below.
  tessaryn::testing_support::FixedClock clock(1'700'000'000);
  const auto known = SensorCalibration::fromResponse(status(7, 2, 1));
  ASSERT_TRUE(known);
  EXPECT_EQ(known->sensorType, SensorType::humidity);
  EXPECT_EQ(known->calibrationType, CalibrationType::autoReferenceTarget);
  EXPECT_EQ(known->calibrationStatus, CalibrationStatus::success);
  EXPECT_EQ(known->timeStamp, clock.now());

  // None of 12, 4 and 3 has a case of its own. Decoding still yields a calibration, with each
  // field reading unknown, instead of failing.
  const auto unknown = SensorCalibration::fromResponse(status(12, 4, 3));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->sensorType, SensorType::unknown);
  EXPECT_EQ(unknown->calibrationType, CalibrationType::unknown);
  EXPECT_EQ(unknown->calibrationStatus, CalibrationStatus::unknown);

  // The result sits at index 10, so ten bytes are one too few and there is no calibration at all.
  EXPECT_FALSE(SensorCalibration::fromResponse(Bytes(10, 0)));
}

TEST(SensorCalibrationTables, RangesUnitsAndTextsOfTheCalibrationScreens) {
  struct Row {
    SensorId sensor;
    SensorRange range;
    SensorRangeUnit unit;
    const char* textStart;
  };
  const Row rows[] = {
      {SensorId::none, {0, 0}, SensorRangeUnit::unknown, "NA"},
      {SensorId::thermistor, {-40, 85}, SensorRangeUnit::celcius, "Please ensure your device is at"},
      {SensorId::temperature_SiliconLabs, {-40, 125}, SensorRangeUnit::celcius, "Please ensure"},
      {SensorId::inertialMeasurementUnit, {-32, 2560}, SensorRangeUnit::degreePerSecond,
       "Please set the device on a stationary"},
      {SensorId::magnetometer, {-1200, 1200}, SensorRangeUnit::microtesla, "Press the \u2018Calibrate"},
      {SensorId::barometer_Bosch, {10, 2000}, SensorRangeUnit::millibar, "Please ensure"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.sensor));
    EXPECT_EQ(tessaryn::sensorRange(row.sensor), row.range);
    EXPECT_EQ(tessaryn::sensorRangeUnit(row.sensor), row.unit);
    EXPECT_THAT(std::string(tessaryn::sensorCalibrationDescription(row.sensor)),
                ::testing::StartsWith(row.textStart));
    // The expected acceleration range is the same for every row, even for SensorId::none and the
    // barometer.
    EXPECT_EQ(tessaryn::imuAccelerationRange(row.sensor), (SensorRange{-2, 8}));
  }
  // The two barometers' texts differ only in the final full stop.
  const std::string te(tessaryn::sensorCalibrationDescription(SensorId::barometer_TE));
  const std::string bosch(tessaryn::sensorCalibrationDescription(SensorId::barometer_Bosch));
  EXPECT_EQ(te, bosch + ".");
}

class Calibration : public test_support::MainLoopFixture {
 protected:
  // Must stay declared before report_: members are initialised in declaration order, and report_
  // is built from this pointer.
  std::shared_ptr<test_support::ScriptedRequester> requester_ =
      std::make_shared<test_support::ScriptedRequester>();
  tessaryn::SensorCalibrationReport report_ =
      tessaryn::RequesterAccess::make<tessaryn::SensorCalibrationReport>(requester_);

  // Starts the calibration most tests here wait on. Its sensor type and calibration type go out as
  // 7 and 2, so status(7, 2, result) is the status that belongs to it.
  void calibrateHumidity(CalibrationOutcome& outcome, float target = 45.0f) {
    report_.setEnvironmentCalibration(SensorType::humidity, CalibrationType::autoReferenceTarget,
                                      target, outcome.completion());
  }
  // Lets the completion's hop to the main queue run.
  void settle() { drainMain(); }
};

TEST_F(Calibration, RequestsCarryTypesValuesAndTheUnitByte) {
  CalibrationOutcome environment, imu;
  calibrateHumidity(environment);
  report_.setIMUCalibration(SensorType::accelerometer, CalibrationType::autoDefault, 0, 0, 1,
                            imu.completion());
  ASSERT_EQ(requester_->sent.size(), 2u);
  EXPECT_EQ(requester_->sent[0]->opCode, OPCode::OPC_ENVIRONMENT_CALIBRATION);
  // 45.0f is 0x42340000, sent low byte first as 00 00 34 42. It follows the sensor type 7 and the
  // calibration type 2, and the unit byte 0 closes the payload.
  EXPECT_EQ(requester_->sent[0]->data(), (Bytes{0x07, 0x02, 0x00, 0x00, 0x34, 0x42, 0x00}));
  EXPECT_EQ(requester_->sent[1]->opCode, OPCode::OPC_IMU_CALIBRATION);
  // Sensor type 0 and calibration type 1 are followed by three four-byte floats. The first two are
  // zero; 1.0f is 0x3F800000 and so ends in 80 3F, just before the unit byte.
  EXPECT_EQ(requester_->sent[1]->data(),
            (Bytes{0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F, 0x00}));
  // One failure for each of the two open requests. Together with settle() this lets both
  // completions run while environment and imu are still in scope.
  requester_->fail(tessaryn::makeNSError(tessaryn::ErrorCode::busy));
  requester_->fail(tessaryn::makeNSError(tessaryn::ErrorCode::busy));
  settle();
}

TEST_F(Calibration, StatusAfterTheReplyCompletesOnMainWithErrorUnlessSuccess) {
  struct Case {
    std::uint8_t result;
    std::optional<std::int64_t> errorCode;
  };
  // Result 1 completes without an error, 0 gives error code 1 and 2 gives 0xFF. The calibration
  // itself is delivered in all three cases, next to the error where there is one.
  for (const Case c : {Case{1, std::nullopt}, Case{0, 0x01}, Case{2, 0xFF}}) {
    SCOPED_TRACE(static_cast<int>(c.result));
    CalibrationOutcome outcome;
    calibrateHumidity(outcome);
    requester_->reply(std::nullopt);
    deliver(status(7, 2, c.result));
    const auto [calibration, error] = outcome.wait(harness());
    ASSERT_TRUE(calibration);
    EXPECT_EQ(tessaryn::rawValue(calibration->calibrationStatus), c.result);
    // Turns a missing error into nullopt, so one comparison covers both the successful and the
    // failing cases.
    EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, c.errorCode);
  }
}

TEST_F(Calibration, FailedRequestCompletesAtOnceAndALaterStatusFindsNoCalibration) {
  CalibrationOutcome outcome;
  calibrateHumidity(outcome);
  // Nothing but the failure ends this calibration: no status has been delivered and the clock has
  // not been advanced. The host gets the request's own error.
  requester_->fail(tessaryn::makeNSError(tessaryn::ErrorCode::invalidParameter));
  const auto [calibration, error] = outcome.wait(harness());
  EXPECT_FALSE(calibration);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 0x06);

  // Capturing starts only here, so anything logged while the request failed does not count towards
  // the single line expected below.
  CapturedLog log;
  deliver(status(7, 2, 1));
  EXPECT_THAT(log.errorLines(),
              ElementsAre(HasSubstr("CompletionHandler found nil. This could lead to an error.")));
}

TEST_F(Calibration, StatusThatOvertakesTheReplyIsKeptForIt) {
  CalibrationOutcome outcome;
  calibrateHumidity(outcome);
  deliver(status(7, 2, 1));
  // Gives a completion that was queued too early the chance to run. Without this the check on the
  // next line could pass merely because the main queue had not been drained.
  settle();
  EXPECT_FALSE(outcome.called());
  // No second status is delivered, so the calibration received below can only be the one that came
  // before this reply.
  requester_->reply(std::nullopt);
  const auto [calibration, error] = outcome.wait(harness());
  ASSERT_TRUE(calibration);
  EXPECT_EQ(calibration->calibrationStatus, CalibrationStatus::success);
  EXPECT_FALSE(error);
}

TEST_F(Calibration, StatusOfAnotherSensorOrTypeLeavesTheCalibrationWaiting) {
  CalibrationOutcome outcome;
  calibrateHumidity(outcome);
  requester_->reply(std::nullopt);
  CapturedLog log;
  deliver(status(8, 2, 1));  // pressure
  deliver(status(7, 1, 1));  // humidity, but another calibration type
  settle();
  EXPECT_FALSE(outcome.called());
  // One line for each of the two statuses that matched no waiting calibration.
  EXPECT_EQ(log.linesWith("CompletionHandler found nil").size(), 2u);
  // The mismatches have not used up the wait: the matching status still completes it.
  deliver(status(7, 2, 1));
  EXPECT_TRUE(std::get<0>(outcome.wait(harness())));
}

TEST_F(Calibration, TimesOut200SecondsAfterTheReplyNotTheRequest) {
  CalibrationOutcome outcome;
  calibrateHumidity(outcome);
  advance(150);  // the case takes its time to reply
  requester_->reply(std::nullopt);
  // By now 349.9 s have passed since the request but only 199.9 s since the reply, so a timeout
  // counted from the request would already have fired.
  advance(199.9);
  EXPECT_FALSE(outcome.called());
  // Brings the time since the reply to 200.1 s, just over the limit.
  advance(0.2);
  const auto [calibration, error] = outcome.wait(harness());
  EXPECT_FALSE(calibration);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 0xFD);
  EXPECT_EQ(error->localizedDescription, "Request Timeout");

  CapturedLog log;
  // The timeout has ended the wait, so even a status with matching types finds no completion.
  deliver(status(7, 2, 1));
  EXPECT_THAT(log.errorLines(), ElementsAre(HasSubstr("CompletionHandler found nil")));
}

TEST_F(Calibration, TheFirstCalibrationsWaitNeverEndsTheSecond) {
  CalibrationOutcome first, second;
  calibrateHumidity(first);
  // Taking this reply as second 0, the first wait would run out at second 200. The status at
  // second 10 ends it before that.
  requester_->reply(std::nullopt);
  advance(10);
  deliver(status(7, 2, 1));
  EXPECT_FALSE(std::get<1>(first.wait(harness())));

  calibrateHumidity(second, 50.0f);
  advance(20);
  // The second reply comes at second 30, which puts its own limit at second 230.
  requester_->reply(std::nullopt);
  // Second 215: a timer left over from the first calibration would have fired by now and ended the
  // second one, which has the same sensor and calibration type.
  advance(185);  // past the first reply's 200 s
  EXPECT_FALSE(second.called());
  // Second 231, one second past the second limit.
  advance(16);  // 200 s after the second reply
  const auto [calibration, error] = second.wait(harness());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 0xFD);
}

}  // namespace
