// The sensor report's six requests, one after the other, over a table-driven request path:
// the details they give, the defaults a failed request leaves, no case, a call on the main
// thread and calls from two threads at once.
#include "tessaryn/device/sensor_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/run_loop.h"
#include "support/case_link_fakes.h"
#include "support/case_table_requester.h"
#include "support/main_loop_fixture.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/link/error_codes.h"

namespace tessaryn {
namespace {

using test_support::CaseTableRequester;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the sensor report against a requester that looks up its answer by opcode, and checks both
// the assembled details and the traffic. The fixture fills the table with a working case, and a
// test overrides single answers before it reads. getSensorDetails blocks its caller until the
// requests are answered, so reads run on a worker thread and the completion fires there before the
// call returns. The connected case comes from a process-wide source that points back into the
// fixture, which therefore has to be removed before the fixture goes away. This array is the order
// in which the opcodes must be sent.
constexpr OPCode kSixRequests[] = {
    OPCode::OPC_ENDCAP_PWR_CND,           OPCode::OPC_GET_LIST_OF_SENSORS,
    OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID, OPCode::OPC_READ_ENDCAP_1_RVSN_ID,
    OPCode::OPC_READ_ENDCAP_2_PRT_NUM_ID, OPCode::OPC_READ_ENDCAP_2_RVSN_ID,
};

// Records how the completion was called as well as what it delivered: the count shows a missing or
// repeated call, and the thread id shows where it ran.
struct ReportOutcome {
  std::optional<DeviceDetails> details;
  std::optional<tessaryn::platform::NSError> error;
  std::thread::id thread;
  int calls = 0;
};

// Sets up a connected case and an answer for each of the six requests. The members are plain
// fixture state, so a test can change one between SetUp and the read.
class SensorReportTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    // The lambda reads connected_ when it is called, not now, so a test can take the case away
    // later by setting the member to nullptr.
    setConnectedVevezIrodSource([this] { return connected_; });
    // End cap A on, B off; accelerometer and inertial unit; a barcode scanner on end cap 1
    // and an unknown device on end cap 2.
    answer(OPCode::OPC_ENDCAP_PWR_CND, {0x01, 0x00});
    // Decodes to three sensors, since the inertial unit 05 adds a magnetometer. Firmware 2.5.4 is
    // too new for the thermistor row, so no fourth one follows.
    answer(OPCode::OPC_GET_LIST_OF_SENSORS, {0x01, 0x05, 0x41, 0x02});
    // Part numbers arrive low byte first: 0x20, 0x00 is 32, the barcode scanner, and 0x99, 0x00
    // further down is 153.
    answer(OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID, {0x20, 0x00});
    answer(OPCode::OPC_READ_ENDCAP_1_RVSN_ID, {0x03});
    answer(OPCode::OPC_READ_ENDCAP_2_PRT_NUM_ID, {0x99, 0x00});
    answer(OPCode::OPC_READ_ENDCAP_2_RVSN_ID, {0x01});
  }
  void TearDown() override {
    // The installed lambda captures this, so it must be gone before the fixture is destroyed or a
    // later lookup would read a dead object.
    setConnectedVevezIrodSource({});
    MainLoopFixture::TearDown();
  }

  // Calling this again for the same opcode puts the new payload in place of the one from SetUp.
  void answer(OPCode opCode, Bytes payload) {
    requester_->setAnswer(opCode, CaseTableRequester::reply(std::move(payload)));
  }

  // Calls the report on a thread of its own, as the start-up steps do.
  ReportOutcome readOnWorker(SensorReport& report) {
    // The completion writes to result by reference. That works because it runs before
    // getSensorDetails returns; a later call would write to a finished stack frame.
    auto outcome = std::async(std::launch::async, [&report] {
      ReportOutcome result;
      report.getSensorDetails(
          [&result](std::optional<DeviceDetails> details, std::optional<tessaryn::platform::NSError> e) {
            result.details = std::move(details);
            result.error = std::move(e);
            result.thread = std::this_thread::get_id();
            ++result.calls;
          });
      EXPECT_EQ(result.calls, 1) << "the completion runs before the call returns";
      EXPECT_EQ(result.thread, std::this_thread::get_id());
      return result;
    });
    // The time limit turns a read that hangs into a reported failure.
    EXPECT_EQ(outcome.wait_for(test_support::kSafetyTimeout), std::future_status::ready);
    return outcome.get();
  }

  std::shared_ptr<VevezIrodDetails> connected_ = std::make_shared<VevezIrodDetails>(
      "87", "2.5.4", "VX25CASE", "Vintra, iOS, BCS", true, false, "MB25CASE", 4660, 3);
  // Has to be declared before report_, because members are initialised in declaration order and
  // report_ is built from this pointer.
  std::shared_ptr<CaseTableRequester> requester_ = std::make_shared<CaseTableRequester>();
  SensorReport report_ = tessaryn::RequesterAccess::make<SensorReport>(requester_);
};

TEST_F(SensorReportTest, SixRequestsOneAfterTheOtherGiveTheCasesHardware) {
  const auto outcome = readOnWorker(report_);
  // Compares order as well as content, so a request that is swapped, skipped or sent twice fails
  // here.
  EXPECT_THAT(requester_->sentOpCodes(), ::testing::ElementsAreArray(kSixRequests));
  ASSERT_TRUE(outcome.details);
  EXPECT_FALSE(outcome.error);
  const auto& details = *outcome.details;

  // Compares pointers: the details must refer to the connected record itself, not to an equal
  // copy.
  EXPECT_EQ(details.vevezIrod(), connected_);
  EXPECT_FALSE(details.serviceProvider);
  EXPECT_EQ(details.hostDevice().deviceName, "Apple");
  EXPECT_EQ(details.hostDevice().ostype, "IOS");
  EXPECT_FALSE(details.hostDevice().deviceModel.empty());

  // The inertial unit brings its magnetometer.
  std::vector<SensorId> sensors;
  for (const auto& sensor : details.sensors()) sensors.push_back(sensor.sensorId());
  EXPECT_THAT(sensors, ElementsAre(SensorId::accelerometer, SensorId::inertialMeasurementUnit,
                                   SensorId::magnetometer));

  ASSERT_EQ(details.peripherals().size(), 3u);
  // Peripherals are listed by end cap, one before two, and the appliance comes last. The scanner
  // combines three replies: power from the first status byte, part number 32 and revision 3.
  const auto& scanner = details.peripherals()[0];
  EXPECT_EQ(scanner.peripheralId(), PeripheralId::intermecBCS);
  EXPECT_EQ(scanner.partNumber(), 32);
  EXPECT_EQ(scanner.revision(), 3);
  EXPECT_EQ(scanner.powerState(), PowerCondition::on);
  EXPECT_EQ(scanner.connectedToEndcapNumber(), EndCapNumber::endCapOne);
  // None of the six requests asks for a serial number or firmware version, so the placeholder text
  // NA stays.
  EXPECT_EQ(scanner.serialNumber, "NA");
  EXPECT_EQ(scanner.firmwareVersion, "NA");
  EXPECT_EQ(scanner.barcodeNumber(), "");
  // A part number the framework does not know still lists the device.
  const auto& unknown = details.peripherals()[1];
  // The id becomes none while the raw part number 153 is kept, so the device can still be
  // identified. Its power is off because the second status byte is 0x00.
  EXPECT_EQ(unknown.peripheralId(), PeripheralId::none);
  EXPECT_EQ(unknown.partNumber(), 153);
  EXPECT_EQ(unknown.powerState(), PowerCondition::off);
  EXPECT_EQ(unknown.connectedToEndcapNumber(), EndCapNumber::endCapTwo);
  // The appliance has no request of its own: it is added after the end caps' devices and belongs
  // to neither end cap.
  const auto& appliance = details.peripherals()[2];
  EXPECT_EQ(appliance.peripheralId(), PeripheralId::enterpriseAppliance);
  EXPECT_EQ(appliance.powerState(), PowerCondition::on);
  EXPECT_EQ(appliance.connectedToEndcapNumber(), EndCapNumber::none);
}

TEST_F(SensorReportTest, FailedRequestsLeaveTheirDefaultsAndNoError) {
  requester_->setAnswer(OPCode::OPC_ENDCAP_PWR_CND, CaseTableRequester::timeout());
  requester_->setAnswer(OPCode::OPC_GET_LIST_OF_SENSORS, CaseTableRequester::timeout());
  // Part number 0 means an empty end cap. Its revision is still asked for, as the unchanged list
  // of six opcodes below shows.
  answer(OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID, {0x00, 0x00});
  answer(OPCode::OPC_READ_ENDCAP_2_PRT_NUM_ID, {0x20, 0x00});
  requester_->setAnswer(OPCode::OPC_READ_ENDCAP_2_RVSN_ID,
                        CaseTableRequester::failure(makeNSError(ErrorCode::busy)));

  const auto outcome = readOnWorker(report_);
  EXPECT_THAT(requester_->sentOpCodes(), ::testing::ElementsAreArray(kSixRequests));
  ASSERT_TRUE(outcome.details);
  // A time-out or a busy reply costs the report just that one value; the remaining requests still
  // go out and the caller gets details without an error.
  EXPECT_FALSE(outcome.error);
  EXPECT_THAT(outcome.details->sensors(), IsEmpty());
  // End cap 1 reports nothing attached; end cap 2's device is off (the status was not read)
  // with revision 0.
  ASSERT_EQ(outcome.details->peripherals().size(), 2u);
  // No placeholder is kept for the empty end cap 1, so the device on end cap 2 moves up to index
  // 0. Code that looks for an end cap has to read connectedToEndcapNumber and not the position.
  const auto& scanner = outcome.details->peripherals()[0];
  EXPECT_EQ(scanner.connectedToEndcapNumber(), EndCapNumber::endCapTwo);
  EXPECT_EQ(scanner.powerState(), PowerCondition::off);
  EXPECT_EQ(scanner.revision(), 0);
  EXPECT_EQ(outcome.details->peripherals()[1].peripheralId(), PeripheralId::enterpriseAppliance);
}

TEST_F(SensorReportTest, WithoutACaseNothingIsSentAndTheCallerIsTold) {
  // Takes effect because the installed source reads the member at the time of the call.
  connected_ = nullptr;
  const auto outcome = readOnWorker(report_);
  EXPECT_FALSE(outcome.details);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, 1);
  // The check for a case comes before the first request, so a missing case causes no traffic at
  // all.
  EXPECT_THAT(requester_->sent(), IsEmpty());
}

// The main thread answers the request path's time-outs; a read there would wait for ever.
TEST_F(SensorReportTest, OnTheMainThreadItAnswersWithAnErrorInsteadOfWaiting) {
  // Has to exist before the call so that the warning logged during it is captured.
  test_support::CapturedLog log;
  std::atomic<int> calls{0};
  std::optional<tessaryn::platform::NSError> error;
  runOnMain([&] {
    report_.getSensorDetails(
        [&](std::optional<DeviceDetails> details, std::optional<tessaryn::platform::NSError> e) {
          EXPECT_FALSE(details);
          EXPECT_TRUE(tessaryn::platform::RunLoop::isMainThread());
          error = std::move(e);
          ++calls;
        });
    // The completion is queued for the main thread and not run inline, so a caller never sees it
    // before getSensorDetails has returned.
    EXPECT_EQ(calls, 0) << "not inside the call";
  });
  // Runs the queued completion while the locals it captured by reference are still alive.
  drainMain();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.tessaryn.error");
  EXPECT_THAT(requester_->sent(), IsEmpty());
  // The count of one also shows that the warning is not repeated when the completion runs later.
  EXPECT_EQ(log.linesWith("Method called on main thread. Which will not behave accurately.").size(),
            1u);
}

// Two threads reading through one report at once each wait for their own answers.
TEST_F(SensorReportTest, ConcurrentCallsOnOneReportEachGetTheirOwnAnswers) {
  // Both calls reach their first request before either is answered.
  requester_->setAnswer(OPCode::OPC_ENDCAP_PWR_CND, {Bytes{0x01, 0x00}, {}, true});
  auto first = std::async(std::launch::async, [&] { return readOnWorker(report_); });
  auto second = std::async(std::launch::async, [&] { return readOnWorker(report_); });
  // Waits until both calls have sent their power request and are held there. Without this, one
  // read could finish before the other starts and the two would not overlap.
  ASSERT_TRUE(requester_->waitForSent(2));
  answer(OPCode::OPC_ENDCAP_PWR_CND, {0x01, 0x00});
  // Lets both held requests continue, so the remaining five of each call can interleave.
  requester_->release();

  for (auto* outcome : {&first, &second}) {
    const auto result = outcome->get();
    ASSERT_TRUE(result.details);
    // Answers kept in the shared report instead of per call could be mixed or overwritten here,
    // giving wrong sizes or values.
    EXPECT_EQ(result.details->sensors().size(), 3u);
    ASSERT_EQ(result.details->peripherals().size(), 3u);
    EXPECT_EQ(result.details->peripherals()[0].powerState(), PowerCondition::on);
    EXPECT_EQ(result.details->peripherals()[0].revision(), 3);
  }
  // Two calls of six requests each: neither reuses the other's answers.
  EXPECT_EQ(requester_->sent().size(), 12u);
}

}  // namespace
}  // namespace tessaryn
