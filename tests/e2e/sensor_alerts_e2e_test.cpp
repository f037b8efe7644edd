// Alert conditions, alert events and calibration over the whole case link to the simulated
// case: conditions set and read back, alert events raised on demand and by readings that cross
// a condition, and calibrations that succeed, fail, get their status before the reply, time out
// on the driven clock, and follow one another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/outcome.h"
#include "support/temp_home.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/sensors/alert_notification_handlers.h"
#include "tessaryn/sensors/alert_reports.h"
#include "tessaryn/sensors/sensor_calibration.h"
#include "tools/case_sim/case_simulator.h"

namespace {

using tessaryn::AlertCondition;
using tessaryn::Bytes;
using tessaryn::CalibrationStatus;
using tessaryn::CalibrationType;
using tessaryn::EnvironmentIssueCondition;
using tessaryn::OPCode;
using tessaryn::SensorCalibration;
using tessaryn::SensorType;
using tessaryn::platform::NSError;
using test_support::Outcome;
using ::testing::SizeIs;

using SetOutcome = Outcome<std::optional<NSError>>;
using ConditionsOutcome = Outcome<std::vector<EnvironmentIssueCondition>, std::optional<NSError>>;
using CalibrationOutcome = Outcome<std::optional<SensorCalibration>, std::optional<NSError>>;

// An environment reading as the case sends it: flags, then temperature, humidity, pressure.
Bytes environmentReading(float temperature, float humidity, float pressure) {
  // Eleven leading bytes, the first three set, then three floats: with four bytes to a float, 11 +
  // 3 * 4 = 23 bytes. The order of the loop's list is the order on the wire.
  Bytes bytes{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  for (float value : {temperature, humidity, pressure}) {
    const auto image = tessaryn::DataConvertible<float>::data(value);
    bytes.insert(bytes.end(), image.begin(), image.end());
  }
  return bytes;
}

// Joins both directions of the link: the three report objects send requests through the link's
// requester, while the handlers registered in SetUp take the notifications that the simulated case
// sends unasked. Time moves only as far as a test advances the driven clock, so delays and
// timeouts need no real waiting.
class SensorAlertsOverCaseLink : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories"));
    // The handlers as the shared table holds them.
    const auto& handlers = link_.handlers();
    // Registered in the link's own table before a test can raise an event, since a notification is
    // matched to its handler by op code.
    handlers->registerHandler<tessaryn::IMUIssueNotificationHandler>(OPCode::OPC_IMU_ALERT_EVENT);
    handlers->registerHandler<tessaryn::BarometricAlertNotificationHandler>(
        OPCode::OPC_BAROMETRIC_ALERT_EVENT);
    handlers->registerHandler<tessaryn::HeatIndexAlertNotificationHandler>(
        OPCode::OPC_HEAT_INDEX_ALERT_EVENT);
    handlers->registerHandler<tessaryn::SensorCalibrationNotificationHandler>(
        OPCode::OPC_CALIBRATION_STATUS);
  }
  void TearDown() override {
    // The observer lists are reached through static calls and outlast the fixture, so
    // registrations under this name are removed after every test, including those that made none.
    tessaryn::IMUIssueReport::deRegisterForIMUAlertNotification("e2e");
    tessaryn::BarometricAlertNotificationHandler::observers().deRegisterForNotification("e2e");
    tessaryn::HeatIndexAlertNotificationHandler::observers().deRegisterForNotification("e2e");
    link_.close();
    MainLoopFixture::TearDown();
  }

  // Once this answers, every reply before it has been processed on the phone.
  void waitForEarlierReplies() {
    // The query serves only as a marker and its answer is not checked. It has to be issued after
    // the request whose reply is awaited.
    ConditionsOutcome barrier;
    environment_.getTemperatureAlertCondition(barrier.completion());
    barrier.wait(harness());
  }

  test_support::TempHome home_;
  // Must stay above the three reports: members are initialised in declaration order, and each
  // report's initialiser calls link_.requester().
  e2e::SimulatedCaseLink link_;
  tessaryn::EnvironmentIssueReport environment_ =
      tessaryn::RequesterAccess::make<tessaryn::EnvironmentIssueReport>(link_.requester());
  tessaryn::IMUIssueReport imu_ =
      tessaryn::RequesterAccess::make<tessaryn::IMUIssueReport>(link_.requester());
  tessaryn::SensorCalibrationReport calibration_ =
      tessaryn::RequesterAccess::make<tessaryn::SensorCalibrationReport>(link_.requester());
};

TEST_F(SensorAlertsOverCaseLink, ConditionsSetOnTheCaseReadBack) {
  // All three conditions are sent before the first wait, so each completion has to be matched to
  // its own request. An empty error means that the case accepted the condition.
  SetOutcome temperature, heatIndex, inertial;
  environment_.setTemperatureAlertCondition(
      EnvironmentIssueCondition(1, true, 300, AlertCondition::notifyAboveThreshold, 30.5f),
      temperature.completion());
  // Index, duration, direction and threshold all differ from the temperature condition, so answers
  // that got mixed up would show when read back.
  environment_.setHeatIndexAlertCondition(
      EnvironmentIssueCondition(5, true, 60, AlertCondition::notifyBelowThreshold, 12.0f),
      heatIndex.completion());
  imu_.setIMUAlertCondition(tessaryn::IMUIssueCondition(true, 2.5f, 250.0f), inertial.completion());
  EXPECT_FALSE(std::get<0>(temperature.wait(harness())));
  EXPECT_FALSE(std::get<0>(heatIndex.wait(harness())));
  EXPECT_FALSE(std::get<0>(inertial.wait(harness(), false)));

  ConditionsOutcome temperatures, heat;
  environment_.getTemperatureAlertCondition(temperatures.completion());
  environment_.getHeatIndexAlertCondition(heat.completion());
  const auto [readTemperatures, temperatureError] = temperatures.wait(harness());
  // Asserted rather than expected, because the lines below index element 0. A size of one also
  // shows that the heat index condition did not land among the temperature ones.
  ASSERT_THAT(readTemperatures, SizeIs(1));
  EXPECT_EQ(readTemperatures[0].index, 1);
  EXPECT_EQ(readTemperatures[0].duration, 300);
  EXPECT_EQ(readTemperatures[0].type, AlertCondition::notifyAboveThreshold);
  EXPECT_FLOAT_EQ(readTemperatures[0].threshold, 30.5f);
  const auto [readHeat, heatError] = heat.wait(harness());
  ASSERT_THAT(readHeat, SizeIs(1));
  EXPECT_EQ(readHeat[0].index, 5);

  // The inertial condition reads back as a single optional value, not as a list like the
  // environment conditions.
  Outcome<std::optional<tessaryn::IMUIssueCondition>, std::optional<NSError>> read;
  imu_.getIMUAlertCondition(read.completion());
  const auto [condition, error] = read.wait(harness(), false);
  ASSERT_TRUE(condition) << (error ? error->localizedDescription : "no condition");
  EXPECT_TRUE(condition->enable);
  EXPECT_FLOAT_EQ(condition->gyroscopeThreshold, 250.0f);
}

TEST_F(SensorAlertsOverCaseLink, AlertEventsReachTheirObserversOnDemandAndWhenAReadingCrosses) {
  // Guards the three vectors, which the observers fill while the test thread reads them.
  std::mutex mutex;
  std::vector<float> inertial, pressures, heat;
  tessaryn::IMUIssueReport::registerForIMUAlertNotification("e2e", [&](const tessaryn::IMU& imu) {
    std::lock_guard lock(mutex);
    inertial.push_back(imu.acceleration().xPosition());
  });
  tessaryn::BarometricAlertNotificationHandler::observers().registerForNotification(
      "e2e", 0, [&](const tessaryn::BarometricPressure& event) {
        std::lock_guard lock(mutex);
        pressures.push_back(event.barometricPressure());
      });
  tessaryn::HeatIndexAlertNotificationHandler::observers().registerForNotification(
      "e2e", 0, [&](const tessaryn::HeatIndex& event) {
        std::lock_guard lock(mutex);
        heat.push_back(event.temperature());
      });
  // Takes the mutex itself, so it must not be called while the test already holds it.
  const auto count = [&](const std::vector<float>& events) {
    std::lock_guard lock(mutex);
    return events.size();
  };
  advance(0.1);
  // No inertial condition has been set in this test: the simulator raises this event directly, and
  // the observer keeps only its x value.
  link_.simulator().raiseIMUAlert(2.5f, 0, 0);
  ASSERT_TRUE(harness().waitUntil([&] { return count(inertial) == 1; }));

  SetOutcome set;
  // The threshold of 1.05 lies between the first two readings below: 1.0 is under it, 1.1 crosses
  // it, and 1.2 is already beyond it.
  environment_.setBarometricAlertCondition(
      EnvironmentIssueCondition(0, true, 0, AlertCondition::notifyAboveThreshold, 1.05f),
      set.completion());
  // The case must have accepted the condition before the readings start, otherwise the crossing
  // could pass unnoticed.
  ASSERT_FALSE(std::get<0>(set.wait(harness())));
  auto& simulator = link_.simulator();
  simulator.sendNotification(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, environmentReading(20, 40, 1.0f));
  advance(0.1);
  simulator.sendNotification(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, environmentReading(20, 40, 1.1f));
  ASSERT_TRUE(harness().waitUntil([&] { return count(pressures) == 1; }));
  advance(0.1);
  // Still above: the condition holds, but nothing crosses.
  simulator.sendNotification(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, environmentReading(20, 40, 1.2f));
  // Also a marker for the 1.2 reading: an alert for that one would have been sent before this
  // event, so the wait below gives it time to arrive.
  simulator.raiseHeatIndexAlert(35.0f, 80.0f);
  ASSERT_TRUE(harness().waitUntil([&] { return count(heat) == 1; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(inertial, std::vector<float>{2.5f});
  // Exactly one event, from the crossing itself; a second entry would mean that 1.2 had raised an
  // alert too.
  EXPECT_EQ(pressures, std::vector<float>{1.1f});
}

TEST_F(SensorAlertsOverCaseLink, CalibrationSucceedsOrFailsWithTheStatusTheCaseReports) {
  CalibrationOutcome success, failure;
  calibration_.setEnvironmentCalibration(SensorType::humidity, CalibrationType::autoReferenceTarget,
                                         45.0f, success.completion());
  const auto [calibrated, noError] = success.wait(harness());
  ASSERT_TRUE(calibrated) << (noError ? noError->localizedDescription : "");
  EXPECT_EQ(calibrated->sensorType, SensorType::humidity);
  EXPECT_EQ(calibrated->calibrationStatus, CalibrationStatus::success);
  EXPECT_FALSE(noError);

  case_sim::CalibrationBehaviour failing;
  // The case reports status 0, which arrives as CalibrationStatus::error, and does so 5 s after
  // the request on the driven clock.
  failing.status = 0;
  failing.statusDelay = 5;
  link_.simulator().setCalibrationBehaviour(failing);
  calibration_.setIMUCalibration(SensorType::magnetometer, CalibrationType::manual, 1, 2, 3,
                                 failure.completion());
  // The request must have been handled before the clock moves, so that the 5 s delay is already
  // running when the test advances by 5.
  waitForEarlierReplies();
  advance(5);
  const auto [failed, error] = failure.wait(harness());
  // A failure reported by the case yields both a calibration, carrying the status, and an error.
  // The timeout test further down gets the error alone.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->calibrationStatus, CalibrationStatus::error);
  ASSERT_TRUE(error);
  // The code is not the raw status: the case sent 0 and the error carries 1.
  EXPECT_EQ(error->code, 0x01);
  EXPECT_EQ(link_.simulator().state().calibrationRequests.size(), 2u);
}

TEST_F(SensorAlertsOverCaseLink, StatusSentBeforeTheReplyStillCompletesTheCalibration) {
  case_sim::CalibrationBehaviour early;
  // Reverses the usual order, so the status arrives while the request is still without its reply
  // and must not be lost.
  early.statusBeforeReply = true;
  link_.simulator().setCalibrationBehaviour(early);
  CalibrationOutcome outcome;
  calibration_.setAccelerationCalibration(SensorType::accelerometerLowG,
                                          CalibrationType::autoHardwareDefault, 0, 0, 1,
                                          outcome.completion());
  const auto [calibration, error] = outcome.wait(harness());
  ASSERT_TRUE(calibration) << (error ? error->localizedDescription : "");
  EXPECT_EQ(calibration->sensorType, SensorType::accelerometerLowG);
  EXPECT_FALSE(error);
}

TEST_F(SensorAlertsOverCaseLink, CalibrationWithoutStatusTimesOutAndTheNextOneIsUntouched) {
  CalibrationOutcome first, second;
  calibration_.setEnvironmentCalibration(SensorType::pressure, CalibrationType::autoReferenceTarget,
                                         1013.0f, first.completion());
  // The first calibration finishes while the case still sends statuses, so only the second is
  // outstanding once the case falls silent.
  EXPECT_FALSE(std::get<1>(first.wait(harness())));

  case_sim::CalibrationBehaviour silent;
  // Only the status is withheld. The reply still comes, so what runs out is the wait for the
  // status.
  silent.sendStatus = false;
  link_.simulator().setCalibrationBehaviour(silent);
  calibration_.setEnvironmentCalibration(SensorType::pressure, CalibrationType::autoReferenceTarget,
                                         1000.0f, second.completion());
  waitForEarlierReplies();
  // Brackets the timeout: nothing after 199 s, an answer by 199 + 1.5 = 200.5 s. A changed timeout
  // has to stay within that span or these two steps must change with it.
  advance(199);
  EXPECT_FALSE(second.called());
  advance(1.5);
  const auto [calibration, error] = second.wait(harness());
  EXPECT_FALSE(calibration);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription, "Request Timeout");
}

}  // namespace
