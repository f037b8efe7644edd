// The case router over the whole case link to the simulated case: each case-level command
// reaches the case with the bytes the case expects, and each reply comes back decoded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/outcome.h"
#include "support/temp_home.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/device/vevez_irod_router.h"
#include "tessaryn/link/byte_conversions.h"
#include "tools/case_sim/case_simulator.h"

namespace {

using case_sim::ReplyFault;
using tessaryn::Bytes;
using tessaryn::OPCode;
using tessaryn::VintraMessage;
using test_support::Outcome;
using ::testing::ElementsAre;

// The router under test sends through the link's requester, which sits on the link's task queue.
// That queue gets its frame sink only in `open()`, so each test calls `connect()` before its first
// request. A test then compares two ends: what the completion was given, and what the simulator
// recorded.
class VevezIrodRouterOverCaseLink : public test_support::MainLoopFixture {
 protected:
  // The connected-case source is process-wide, so it is emptied here or a later test would still
  // see this test's case. The link closes before the base fixture is torn down, because its
  // session was opened on that fixture's main loop.
  void TearDown() override {
    tessaryn::setConnectedVevezIrodSource({});
    link_.close();
    MainLoopFixture::TearDown();
  }

  // Starts the simulated case with `profile` and opens the session to it.
  void connect(case_sim::CaseProfile profile = case_sim::defaultCaseProfile()) {
    // `open()` sets the profile's battery notification interval to 0 whatever the caller passed;
    // other profile fields arrive unchanged.
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories", std::move(profile)));
  }

  static std::shared_ptr<VintraMessage> request(OPCode opCode,
                                                std::optional<Bytes> payload = std::nullopt) {
    return std::make_shared<VintraMessage>(opCode, std::move(payload));
  }
  // The low byte comes first: 300 is 0x012C and becomes 2C 01.
  static Bytes twoBytes(std::uint16_t value) {
    const auto bytes = tessaryn::byteValue(value);
    return Bytes(bytes.begin(), bytes.end());
  }

  // What the case received last.
  case_sim::RequestFrame lastRequest() {
    // With no request recorded, an empty frame is returned, since `back()` on an empty list is
    // undefined; a comparison with expected bytes then fails normally.
    const auto requests = simulator().receivedRequests();
    return requests.empty() ? case_sim::RequestFrame{} : requests.back();
  }

  // Valid only between a successful `connect()` and `TearDown()`, as the link dereferences a
  // pointer that is null outside that time.
  case_sim::CaseSimulator& simulator() { return link_.simulator(); }

  // Declaration order matters: `router_` is initialised from `link_`, so it must come after it.
  // Destruction runs in reverse, so the folder outlives the link whose simulator was started in
  // it.
  test_support::TempHome home_;
  e2e::SimulatedCaseLink link_;
  tessaryn::VevezIrodRouter router_ =
      tessaryn::RequesterAccess::make<tessaryn::VevezIrodRouter>(link_.requester());
};

TEST_F(VevezIrodRouterOverCaseLink, BatteryStatusRecord) {
  auto profile = case_sim::defaultCaseProfile();
  // The bytes are in the order of the expectations below: 0x57 is 87 percent, 0x03 the fraction,
  // 0x04 the charger status, then two charging flags and the two end caps. The end caps differ (01
  // and 00), so swapping them would fail.
  profile.battery = {0x57, 0x03, 0x04, 0x01, 0x01, 0x01, 0x00};
  connect(profile);
  Outcome<std::optional<tessaryn::BatteryInfo>, std::optional<tessaryn::platform::NSError>> outcome;
  router_.getVevezIrodBatteryDetails(request(OPCode::OPC_CASE_BATT_STATUS), outcome.completion());
  const auto [battery, error] = outcome.wait(harness(), false);
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(battery);
  EXPECT_EQ(battery->percentage(), 87);
  EXPECT_EQ(battery->fraction(), 3);
  EXPECT_EQ(battery->chargerStatus(), tessaryn::ChargerStatus::status4);
  EXPECT_EQ(battery->caseChargingStatus(), tessaryn::CaseChargingStatus::charging);
  EXPECT_EQ(battery->deviceChargingStatus(), tessaryn::DeviceChargingStatus::charging);
  EXPECT_EQ(battery->ec1CurrentPoweredStatus(), tessaryn::ECCurrentPoweredStatus::endCapPowered);
  EXPECT_EQ(battery->ec2CurrentPoweredStatus(), tessaryn::ECCurrentPoweredStatus::endCapNotPowered);
  // A request without payload is four bytes long and ends in 00 00; the interval test below shows
  // 00 02 there for a two-byte payload.
  EXPECT_EQ(lastRequest().bytes, (Bytes{0x00, 0x07, 0x00, 0x00}));
}

TEST_F(VevezIrodRouterOverCaseLink, SensorListAndSensorIdentifiersAgainstTheConnectedCase) {
  auto profile = case_sim::defaultCaseProfile();
  // The list takes the first value of both pairs before the second of either, so the pair 01, 41
  // supplies its first and third bytes.
  profile.sensors = {{0x01, 0x41}, {0x05, 0x02}};  // the list 01 05 41 02
  connect(profile);
  const auto oldCase = std::make_shared<tessaryn::VevezIrodDetails>(
      "80", "2.4.0", "SERIAL", "Vintra, iOS, BCS", true, false, "MAIN", 2, 1);
  // The lambda holds its own reference to the details, so they stay alive until the source is
  // replaced.
  tessaryn::setConnectedVevezIrodSource([oldCase] { return oldCase; });

  // Both op codes go through the same router method and must decode to the same sensors; only the
  // message tells the commands apart.
  for (OPCode opCode : {OPCode::OPC_GET_LIST_OF_SENSORS, OPCode::OPC_READ_SENSOR_ID}) {
    SCOPED_TRACE(std::string(tessaryn::caseName(opCode)));
    Outcome<std::optional<std::vector<tessaryn::Sensor>>, std::optional<tessaryn::platform::NSError>> outcome;
    router_.getListOfSensors(request(opCode), outcome.completion());
    const auto [sensors, error] = outcome.wait(harness(), false);
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(sensors);
    std::vector<tessaryn::SensorId> ids;
    for (const auto& sensor : *sensors) ids.push_back(sensor.sensorId());
    // Order is checked as well as content, which is what ties index 0 below to the accelerometer
    // and index 2 to the magnetometer.
    EXPECT_THAT(ids, ElementsAre(tessaryn::SensorId::accelerometer,
                                 tessaryn::SensorId::inertialMeasurementUnit,
                                 tessaryn::SensorId::magnetometer, tessaryn::SensorId::thermistor));
    EXPECT_EQ((*sensors)[0].state(), tessaryn::FunctionalState::state1);
    EXPECT_EQ((*sensors)[2].status(), tessaryn::SensorStatus::status2);
  }
}

TEST_F(VevezIrodRouterOverCaseLink, EndCapPartAndRevisionNumbers) {
  auto profile = case_sim::defaultCaseProfile();
  // The values expose decoding slips: 0x1234 with its bytes swapped would read 0x3412, and 255
  // taken as a signed byte would read -1.
  profile.endCap1PartNumber = 0x0021;
  profile.endCap1Revision = 3;
  profile.endCap2PartNumber = 0x1234;
  profile.endCap2Revision = 255;
  connect(profile);

  using Operation = void (tessaryn::VevezIrodRouter::*)(std::shared_ptr<VintraMessage>,
                                                        tessaryn::IntegerCompletion);
  // The router method takes a ready-made message, so each row must pair the method with its own op
  // code.
  struct Case {
    Operation operation;
    OPCode opCode;
    std::int64_t value;
  };
  const Case cases[] = {
      {&tessaryn::VevezIrodRouter::getEndcapOnePartNumber, OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID,
       0x0021},
      {&tessaryn::VevezIrodRouter::getEndcapOneRevision, OPCode::OPC_READ_ENDCAP_1_RVSN_ID, 3},
      {&tessaryn::VevezIrodRouter::getEndcapTwoPartNumber, OPCode::OPC_READ_ENDCAP_2_PRT_NUM_ID,
       0x1234},
      {&tessaryn::VevezIrodRouter::getEndcapTwoRevision, OPCode::OPC_READ_ENDCAP_2_RVSN_ID, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tessaryn::caseName(c.opCode)));
    Outcome<std::int64_t, std::optional<tessaryn::platform::NSError>> outcome;
    (router_.*c.operation)(request(c.opCode), outcome.completion());
    const auto [value, error] = outcome.wait(harness(), false);
    EXPECT_FALSE(error);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(VevezIrodRouterOverCaseLink, SoftwareResetReachesTheCase) {
  connect();
  Outcome<std::optional<tessaryn::platform::NSError>> outcome;
  router_.softwareReset(request(OPCode::OPC_RESET_CASE), outcome.completion());
  const auto [error] = outcome.wait(harness(), false);
  EXPECT_FALSE(error);
  EXPECT_EQ(simulator().state().resets, 1);
  EXPECT_EQ(lastRequest().bytes, (Bytes{0x00, 0x09, 0x00, 0x00}));
}

TEST_F(VevezIrodRouterOverCaseLink, ChargingThePhoneSendsTheSecondsLowByteFirst) {
  connect();
  struct Case {
    std::uint16_t seconds;
    Bytes payload;
  };
  // Both ends of the 16-bit range are covered, with 300 between them to show the byte order, which
  // 00 00 and FF FF cannot.
  const Case cases[] = {{tessaryn::ChargeTimeNone, {0x00, 0x00}},
                        {300, {0x2C, 0x01}},
                        {tessaryn::ChargeTimeInfinite, {0xFF, 0xFF}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    Outcome<std::optional<tessaryn::platform::NSError>> outcome;
    router_.chargeSmartphone(request(OPCode::OPC_CHARGE_TABLET, twoBytes(c.seconds)),
                             outcome.completion());
    const auto [error] = outcome.wait(harness(), false);
    EXPECT_FALSE(error);
    EXPECT_EQ(lastRequest().payload, c.payload);
    // The payload check covers what was sent; this one covers how the simulated case read it.
    EXPECT_EQ(simulator().state().phoneChargeSeconds, c.seconds);
  }
}

TEST_F(VevezIrodRouterOverCaseLink, BatteryUpdateIntervalIsPassedThrough) {
  connect();
  Outcome<std::optional<tessaryn::platform::NSError>> outcome;
  router_.setCaseBatteryStatusUpdateInterval(
      request(OPCode::OPC_CASE_BATTERY_UPDATE_INTERVAL, twoBytes(120)), outcome.completion());
  const auto [error] = outcome.wait(harness(), false);
  EXPECT_FALSE(error);
  // 120 is 0x78, so the payload is 78 00, low byte first, while the length before it, 00 02, has
  // its high byte first.
  EXPECT_EQ(lastRequest().bytes, (Bytes{0x00, 0x0E, 0x00, 0x02, 0x78, 0x00}));
  // `open()` had set this interval to 0, so 120 can only have come from the request.
  EXPECT_EQ(simulator().state().profile.batteryNotificationInterval, 120);
}

TEST_F(VevezIrodRouterOverCaseLink, TimeOutAndCaseErrorsReachTheCallerWithTheFallback) {
  connect();
  simulator().injectFault(OPCode::OPC_CASE_BATT_STATUS, ReplyFault::dropped());
  Outcome<std::optional<tessaryn::BatteryInfo>, std::optional<tessaryn::platform::NSError>> timedOut;
  router_.getVevezIrodBatteryDetails(request(OPCode::OPC_CASE_BATT_STATUS), timedOut.completion());
  // The request must have reached the case before the clock is moved; otherwise the advance could
  // pass before the request was waiting for its reply.
  ASSERT_TRUE(waitUntil([&] { return simulator().receivedRequests().size() == 1; }));
  advance(2.0);
  const auto [battery, error] = timedOut.wait(harness());
  EXPECT_FALSE(battery);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 253);

  // This request follows one that timed out on the same queue, so it also shows that the queue
  // moves on afterwards.
  simulator().injectFault(OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID,
                          ReplyFault::withStatus(tessaryn::ErrorCode::busy));
  Outcome<std::int64_t, std::optional<tessaryn::platform::NSError>> busy;
  router_.getEndcapOnePartNumber(request(OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID), busy.completion());
  const auto [partNumber, busyError] = busy.wait(harness(), false);
  // An integer completion has no empty value, so failure arrives as 0 together with an error;
  // callers must look at the error before using the number.
  EXPECT_EQ(partNumber, 0);
  ASSERT_TRUE(busyError);
  EXPECT_EQ(busyError->code, 2);
  EXPECT_EQ(busyError->localizedDescription, "Device busy.");
}

}  // namespace
