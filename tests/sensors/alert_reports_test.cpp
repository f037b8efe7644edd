// The alert-condition reports and the alert-event handlers: the request payloads, how two- and
// six-record replies decode, which queue each report answers on, and how alert events reach
// their observers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "sensor_test_support.h"
#include "support/case_link_fakes.h"
#include "support/case_table_requester.h"
#include "support/main_loop_fixture.h"
#include "support/outcome.h"
#include "support/scripted_requester.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/sensors/alert_notification_handlers.h"
#include "tessaryn/sensors/alert_reports.h"

namespace {

using tessaryn::AlertCondition;
using tessaryn::Bytes;
using tessaryn::EnvironmentIssueCondition;
using tessaryn::IMUIssueCondition;
using tessaryn::OPCode;
using tessaryn::platform::NSError;
using tessaryn::testing_support::payloadWithFloats;
using test_support::CaseTableRequester;
using test_support::CapturedLog;
using test_support::Outcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using SetOutcome = Outcome<std::optional<NSError>>;
using ConditionsOutcome = Outcome<std::vector<EnvironmentIssueCondition>, std::optional<NSError>>;
using IMUOutcome = Outcome<std::optional<IMUIssueCondition>, std::optional<NSError>>;

// One 8-byte reply record.
Bytes record(std::uint8_t enable, std::uint16_t duration, std::uint8_t type, float threshold) {
  // The duration goes low byte first: 300 is 0x012C and becomes 2C 01.
  Bytes bytes{enable, static_cast<std::uint8_t>(duration & 0xFF),
              static_cast<std::uint8_t>(duration >> 8), type};
  // With an empty lead the helper yields just the float's four bytes, which brings the record to
  // eight.
  const auto image = payloadWithFloats({}, {threshold});
  bytes.insert(bytes.end(), image.begin(), image.end());
  return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

// Both reports send through one table requester. A test first sets the answer for each opcode,
// then calls the report, waits on the outcome and reads back what was sent.
class AlertReports : public test_support::MainLoopFixture {
 protected:
  // Declared before the reports because members are initialized in this order and both reports
  // take the requester.
  std::shared_ptr<CaseTableRequester> requester_ = std::make_shared<CaseTableRequester>();
  tessaryn::EnvironmentIssueReport environment_ =
      tessaryn::RequesterAccess::make<tessaryn::EnvironmentIssueReport>(requester_);
  tessaryn::IMUIssueReport imu_ =
      tessaryn::RequesterAccess::make<tessaryn::IMUIssueReport>(requester_);
};

TEST_F(AlertReports, SetRequestsCarryTheConditionsPayload) {
  requester_->setAnswer(OPCode::OPC_SET_TEMPERATURE_ALERT_CONDITION, CaseTableRequester::reply({}));
  requester_->setAnswer(OPCode::OPC_SET_IMU_ALERT_CONDITION, CaseTableRequester::reply({}));
  SetOutcome temperature, imu;
  // Both requests go out before either outcome is awaited, so each completion must find its own
  // caller.
  environment_.setTemperatureAlertCondition(
      EnvironmentIssueCondition(1, true, 300, AlertCondition::notifyAboveThreshold, 30.5f),
      temperature.completion());
  imu_.setIMUAlertCondition(IMUIssueCondition(false, 0, 0), imu.completion());
  EXPECT_FALSE(std::get<0>(temperature.wait(harness())));
  // The false says that this answer is not expected on the main queue, unlike those of the
  // environment report.
  EXPECT_FALSE(std::get<0>(imu.wait(harness(), false)));

  // The bytes are index 1, enable 1, duration 300 as 2C 01, type 1, then 30.5 as a little-endian
  // float, 00 00 F4 41. A request thus has an index byte in front that the eight-byte reply
  // records lack.
  EXPECT_THAT(requester_->payloadsOf(OPCode::OPC_SET_TEMPERATURE_ALERT_CONDITION),
              ElementsAre(Bytes{0x01, 0x01, 0x2C, 0x01, 0x01, 0x00, 0x00, 0xF4, 0x41}));
  // Nine bytes again, but split differently: one enable byte and two floats, with no index.
  EXPECT_THAT(requester_->payloadsOf(OPCode::OPC_SET_IMU_ALERT_CONDITION),
              ElementsAre(Bytes(9, 0x00)));
}

// Each get opcode, the table length its reply is read with.
TEST_F(AlertReports, EachGetReadsItsOwnOpcodeWithItsTableLength) {
  // All four gets receive the same 48 bytes, so the number of conditions returned shows how many
  // records each one reads. The durations 1 to 6 tell the records apart.
  const Bytes six = join({record(1, 1, 1, 1), record(1, 2, 1, 2), record(1, 3, 1, 3),
                          record(1, 4, 1, 4), record(1, 5, 1, 5), record(1, 6, 1, 6)});
  for (auto opCode : {OPCode::OPC_GET_TEMPERATURE_ALERT_CONDITION,
                      OPCode::OPC_GET_HUMIDITY_ALERT_CONDITION,
                      OPCode::OPC_GET_BAROMETRIC_ALERT_CONDITION,
                      OPCode::OPC_GET_HEAT_INDEX_ALERT_CONDITION}) {
    requester_->setAnswer(opCode, CaseTableRequester::reply(six));
  }
  ConditionsOutcome temperature, humidity, barometric, heatIndex;
  environment_.getTemperatureAlertCondition(temperature.completion());
  environment_.getHumidityAlertCondition(humidity.completion());
  environment_.getBarometricAlertCondition(barometric.completion());
  environment_.getHeatIndexAlertCondition(heatIndex.completion());
  EXPECT_THAT(std::get<0>(temperature.wait(harness())), SizeIs(2));
  EXPECT_THAT(std::get<0>(humidity.wait(harness())), SizeIs(2));
  EXPECT_THAT(std::get<0>(barometric.wait(harness())), SizeIs(2));
  const auto [heat, error] = heatIndex.wait(harness());
  ASSERT_THAT(heat, SizeIs(6));
  // The reply carries no index, so it comes from the record's position: the sixth record has index
  // 5 and duration 6.
  EXPECT_EQ(heat[5].index, 5);
  EXPECT_EQ(heat[5].duration, 6);
  EXPECT_THAT(requester_->sentOpCodes(),
              ElementsAre(OPCode::OPC_GET_TEMPERATURE_ALERT_CONDITION,
                          OPCode::OPC_GET_HUMIDITY_ALERT_CONDITION,
                          OPCode::OPC_GET_BAROMETRIC_ALERT_CONDITION,
                          OPCode::OPC_GET_HEAT_INDEX_ALERT_CONDITION));
}

struct TableCase {
  const char* name;
  // nullopt stands for a reply that has no payload at all, which must give an empty table and no
  // error.
  std::optional<Bytes> payload;
  // index, enable, type of each condition expected
  std::vector<std::tuple<int, bool, AlertCondition>> expected;
};

TEST_F(AlertReports, TwoRecordRepliesDecodeInTableOrder) {
  // An all-zero record is left out, but the ones after it keep their place, so the first case
  // gives index 1 and not 0. Of the types tried, 1 reads as above, while 0 and 7 read as below; an
  // enable byte of 2 counts as true.
  const TableCase cases[] = {
      {"first record all zero", join({Bytes(8, 0), record(1, 300, 1, 30.5f)}),
       {{1, true, AlertCondition::notifyAboveThreshold}}},
      {"type 7 reads below, enable 2 reads true", join({record(2, 1, 7, 1), record(0, 1, 1, 1)}),
       {{0, true, AlertCondition::notifyBelowThreshold},
        {1, false, AlertCondition::notifyAboveThreshold}}},
      {"bytes after the second record are ignored",
       join({record(1, 1, 0, 1), record(1, 1, 1, 2), record(1, 1, 1, 3)}),
       {{0, true, AlertCondition::notifyBelowThreshold},
        {1, true, AlertCondition::notifyAboveThreshold}}},
      {"reply without payload", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Names the failing case, since the assertions are shared by the whole table.
    SCOPED_TRACE(c.name);
    requester_->setAnswer(OPCode::OPC_GET_TEMPERATURE_ALERT_CONDITION,
                          CaseTableRequester::Answer{c.payload, {}, false});
    ConditionsOutcome outcome;
    environment_.getTemperatureAlertCondition(outcome.completion());
    const auto [conditions, error] = outcome.wait(harness());
    EXPECT_FALSE(error);
    // Duration and threshold are left out of this comparison and checked on one reply after the
    // loop.
    std::vector<std::tuple<int, bool, AlertCondition>> seen;
    for (const auto& condition : conditions) {
      seen.emplace_back(condition.index, condition.enable, condition.type);
    }
    EXPECT_EQ(seen, c.expected);
  }
  // Called on the spot, so that the waiting and unpacking stay local and the result can be const.
  const auto conditions = [&] {
    requester_->setAnswer(OPCode::OPC_GET_TEMPERATURE_ALERT_CONDITION,
                          CaseTableRequester::reply(join({Bytes(8, 0), record(1, 300, 1, 30.5f)})));
    ConditionsOutcome outcome;
    environment_.getTemperatureAlertCondition(outcome.completion());
    return std::get<0>(outcome.wait(harness()));
  }();
  ASSERT_THAT(conditions, SizeIs(1));
  EXPECT_EQ(conditions[0].duration, 300);
  EXPECT_FLOAT_EQ(conditions[0].threshold, 30.5f);
}

// 48 zero bytes are six records of eight, each left out as unused, so an empty table is a normal
// result and not a failure.
TEST_F(AlertReports, SixZeroRecordsGiveAnEmptyTableAndNoError) {
  requester_->setAnswer(OPCode::OPC_GET_HEAT_INDEX_ALERT_CONDITION,
                        CaseTableRequester::reply(Bytes(48, 0)));
  ConditionsOutcome outcome;
  environment_.getHeatIndexAlertCondition(outcome.completion());
  const auto [conditions, error] = outcome.wait(harness());
  EXPECT_THAT(conditions, IsEmpty());
  EXPECT_FALSE(error);
}

// The environment report always answers on the main queue, failures included; the inertial
// report answers where the request path does.
TEST_F(AlertReports, FailuresReachTheCallerUnchangedOnEachReportsQueue) {
  // Covers a timeout and a busy reply, through gets and a set, on both reports.
  requester_->setAnswer(OPCode::OPC_GET_BAROMETRIC_ALERT_CONDITION, CaseTableRequester::timeout());
  requester_->setAnswer(OPCode::OPC_SET_HEAT_INDEX_ALERT_CONDITION,
                        CaseTableRequester::failure(tessaryn::makeNSError(tessaryn::ErrorCode::busy)));
  requester_->setAnswer(OPCode::OPC_GET_IMU_ALERT_CONDITION,
                        CaseTableRequester::failure(tessaryn::makeNSError(tessaryn::ErrorCode::busy)));
  ConditionsOutcome barometric;
  SetOutcome heatIndex;
  IMUOutcome imu;
  environment_.getBarometricAlertCondition(barometric.completion());
  environment_.setHeatIndexAlertCondition(
      EnvironmentIssueCondition(0, true, 1, AlertCondition::notifyBelowThreshold, 1),
      heatIndex.completion());
  imu_.getIMUAlertCondition(imu.completion());

  // On failure the completion still gets a conditions argument, an empty one, so only the error
  // tells this apart from an empty table.
  const auto [conditions, timeout] = barometric.wait(harness());
  EXPECT_THAT(conditions, IsEmpty());
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->code, 0xFD);
  const auto [busy] = heatIndex.wait(harness());
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->code, 0x02);
  const auto [condition, imuError] = imu.wait(harness(), /*onMain=*/false);
  EXPECT_FALSE(condition);
  ASSERT_TRUE(imuError);
  // The test body itself runs off the main thread, so an answer on the main queue really does
  // change threads.
  EXPECT_FALSE(tessaryn::platform::RunLoop::isMainThread());
}

TEST_F(AlertReports, InertialConditionReadsBackOrNothingForAnEmptyReply) {
  // Enable is 5 rather than 1, to show that it is read as zero or nonzero. The accelerometer
  // threshold comes before the gyroscope's.
  requester_->setAnswer(OPCode::OPC_GET_IMU_ALERT_CONDITION,
                        CaseTableRequester::reply(payloadWithFloats({0x05}, {2.5f, 250.0f})));
  IMUOutcome read;
  imu_.getIMUAlertCondition(read.completion());
  const auto [condition, error] = read.wait(harness(), false);
  ASSERT_TRUE(condition);
  EXPECT_TRUE(condition->enable);
  EXPECT_FLOAT_EQ(condition->accelerometerThreshold, 2.5f);
  EXPECT_FLOAT_EQ(condition->gyroscopeThreshold, 250.0f);

  requester_->setAnswer(OPCode::OPC_GET_IMU_ALERT_CONDITION,
                        CaseTableRequester::Answer{std::nullopt, {}, false});
  IMUOutcome empty;
  imu_.getIMUAlertCondition(empty.completion());
  const auto [none, noError] = empty.wait(harness(), false);
  // Neither a condition nor an error: a caller can't take a missing error as proof that a
  // condition is there.
  EXPECT_FALSE(none);
  EXPECT_FALSE(noError);
}

// --- Alert events ------------------------------------------------------------------------------

Bytes imuReading(float ax) {
  // Eight lead bytes, then acceleration, angular velocity and direction. Only the first float
  // varies, which lets a test tell from the x value which event arrived.
  return payloadWithFloats({0, 0, 0, 0, 0, 0, 0, 0}, {ax, 0, 1, 3, 0, 0, 0, 0, 0});
}

// Handlers and observers are reached through static calls, so a registration would outlast the
// test that made it. All observers here use the key "alerts", by which TearDown removes them.
class AlertEvents : public test_support::MainLoopFixture {
 protected:
  void TearDown() override {
    // The inertial observer captures this fixture, so it has to go before the fixture's members
    // do. Removal runs for all three handlers, including those a test never registered with.
    tessaryn::IMUIssueReport::deRegisterForIMUAlertNotification("alerts");
    tessaryn::BarometricAlertNotificationHandler::observers().deRegisterForNotification("alerts");
    tessaryn::HeatIndexAlertNotificationHandler::observers().deRegisterForNotification("alerts");
    MainLoopFixture::TearDown();
  }

  // Returns a copy made under the lock, so the matchers work on a list that a later callback can't
  // change.
  std::vector<float> inertial() {
    std::lock_guard lock(mutex_);
    return imu_;
  }

  // The key is the same on each call, so calling this again replaces the observer instead of
  // adding a second one.
  void observeInertial() {
    tessaryn::IMUIssueReport::registerForIMUAlertNotification("alerts", [this](const tessaryn::IMU& imu) {
      std::lock_guard lock(mutex_);
      imu_.push_back(imu.acceleration().xPosition());
    });
  }

  std::mutex mutex_;
  std::vector<float> imu_;
};

TEST_F(AlertEvents, EveryInertialAlertReachesItsObserverOnceEvenWhenRegisteredTwice) {
  observeInertial();
  observeInertial();
  advance(0.1);
  tessaryn::IMUIssueNotificationHandler::parseData(imuReading(2.0f));
  advance(0.1);
  tessaryn::IMUIssueNotificationHandler::parseData(imuReading(3.0f));
  drainMain();
  // Two registrations but one entry per event, in the order sent. A second observer would have
  // given four entries.
  EXPECT_THAT(inertial(), ElementsAre(2.0f, 3.0f));

  tessaryn::IMUIssueReport::deRegisterForIMUAlertNotification("alerts");
  advance(0.1);
  tessaryn::IMUIssueNotificationHandler::parseData(imuReading(4.0f));
  // Draining first matters for a negative check: a delivery still queued would otherwise go
  // unnoticed.
  drainMain();
  EXPECT_THAT(inertial(), SizeIs(2));
}

TEST_F(AlertEvents, EnvironmentAlertsDecodeTheirFloatsAndAreDroppedWithoutObservers) {
  std::vector<float> pressures, heat;
  // The 0.9 comes before any registration and must not be handed to the observer that registers
  // afterwards; the single value expected at the end proves it.
  tessaryn::BarometricAlertNotificationHandler::parseData(payloadWithFloats(
      {0, 0, 0, 0, 0, 0, 0, 0}, {0.9f}));  // nobody listens: logged, not kept
  tessaryn::BarometricAlertNotificationHandler::observers().registerForNotification(
      "alerts", 0, [&](const tessaryn::BarometricPressure& event) {
        pressures.push_back(event.barometricPressure());
      });
  tessaryn::HeatIndexAlertNotificationHandler::observers().registerForNotification(
      "alerts", 0, [&](const tessaryn::HeatIndex& event) {
        heat.push_back(event.temperature());
        heat.push_back(event.humidity());
      });
  advance(0.1);
  // The lead bytes are 9 here and 0 in the other events, which shows that they don't affect the
  // value read at offset 8.
  tessaryn::BarometricAlertNotificationHandler::parseData(
      payloadWithFloats({9, 9, 9, 9, 9, 9, 9, 9}, {1.013f}));
  tessaryn::HeatIndexAlertNotificationHandler::parseData(
      payloadWithFloats({0, 0, 0, 0, 0, 0, 0, 0}, {35.5f, 80.0f}));
  drainMain();
  EXPECT_THAT(pressures, ElementsAre(1.013f));
  // Temperature is the first float and humidity the second, at offsets 8 and 12.
  EXPECT_THAT(heat, ElementsAre(35.5f, 80.0f));
}

TEST_F(AlertEvents, EmptyOrShortEventsAreLoggedAndReachNoObserver) {
  observeInertial();
  advance(0.1);
  // Capture has to start before the events are parsed, or their error lines would be missed.
  CapturedLog log;
  tessaryn::IMUIssueNotificationHandler::parseData(std::nullopt);
  tessaryn::BarometricAlertNotificationHandler::parseData(std::nullopt);
  tessaryn::HeatIndexAlertNotificationHandler::parseData(std::nullopt);
  // A full inertial event is 8 + 9 * 4 = 44 bytes. These 20 hold the lead and a complete
  // acceleration, yet the event is dropped whole rather than delivered in part.
  tessaryn::IMUIssueNotificationHandler::parseData(Bytes(20, 0));
  drainMain();
  EXPECT_THAT(inertial(), IsEmpty());
  // Exactly four lines, in call order. The barometric and heat index handlers have no observer
  // here, so missing data is reported even when nobody listens.
  EXPECT_THAT(log.errorLines(),
              ElementsAre(HasSubstr("IMUIssueNotificationHandler: Notification without data"),
                          HasSubstr("BarometricAlertNotificationHandler: Notification without data"),
                          HasSubstr("HeatIndexAlertNotificationHandler: Notification without data"),
                          HasSubstr("too short")));
}

}  // namespace
