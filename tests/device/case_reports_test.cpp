// The case report and the version report over a table-driven request path: which opcode and
// payload each operation sends, which decoding it gets, on which thread its completion runs,
// and the battery observers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/run_loop.h"
#include "support/case_table_requester.h"
#include "support/main_loop_fixture.h"
#include "tessaryn/device/battery_status_notification_handler.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/device/vevez_irod_version_report.h"
#include "tessaryn/link/error_codes.h"

namespace tessaryn {
namespace {

using test_support::CaseTableRequester;
using ::testing::ElementsAre;

// What one completion received, and where.
struct Received {
  // A count and not a flag, so that wait can detect a completion that runs twice.
  int calls = 0;
  bool onMain = false;
  std::optional<std::string> text;
  // Starts at -1 so that a completion which delivered no number can be told from one that
  // delivered 0, the value failed number readings give.
  std::int64_t number = -1;
  bool hasBattery = false;
  // Stays empty on success, so tests can check for the absence of an error.
  std::optional<tessaryn::platform::NSError> error;
};

// Makes one completion of the needed signature, stores what it receives and lets the test wait for
// it. The completions capture this, so a recorder must stay in place and alive until its answer
// has come. Since wait expects exactly one call, each operation needs a recorder of its own.
class Recorder {
 public:
  TextCompletion text() {
    return [this](std::optional<std::string> text, std::optional<tessaryn::platform::NSError> error) {
      // The inner lambda may capture the parameters by reference because record runs it before
      // returning; keeping it for later would leave dangling references.
      record([&](Received& r) {
        r.text = std::move(text);
        r.error = std::move(error);
      });
    };
  }
  IntegerCompletion number() {
    return [this](std::int64_t value, std::optional<tessaryn::platform::NSError> error) {
      record([&](Received& r) {
        r.number = value;
        r.error = std::move(error);
      });
    };
  }
  CommandCompletion command() {
    return [this](std::optional<tessaryn::platform::NSError> error) {
      // A command delivers just an error, so number keeps its -1.
      record([&](Received& r) { r.error = std::move(error); });
    };
  }
  BatteryDetailsCompletion battery() {
    return [this](std::optional<BatteryInfo> battery, std::optional<tessaryn::platform::NSError> error) {
      record([&](Received& r) {
        r.hasBattery = battery.has_value();
        // Of the battery's details just the percentage is kept, with -1 when no battery came.
        r.number = battery ? battery->percentage() : -1;
        r.error = std::move(error);
      });
    };
  }
  SensorListCompletion sensors() {
    return
        [this](std::optional<std::vector<Sensor>> sensors, std::optional<tessaryn::platform::NSError> error) {
          record([&](Received& r) {
            // An empty list gives 0 and a missing list gives -1, so the two outcomes stay
            // distinguishable.
            r.number = sensors ? static_cast<std::int64_t>(sensors->size()) : -1;
            r.error = std::move(error);
          });
        };
  }

  // Runs the loop until the first answer, then drains the main queue so that a second, unwanted
  // answer has a chance to arrive before the count is checked. If no answer comes, the
  // expectations fail but the test goes on with the starting values. The result is a copy, which
  // later callbacks cannot change.
  Received wait(test_support::MainLoopHarness& harness) {
    EXPECT_TRUE(harness.waitUntil([&] {
      // Some completions run off the main thread, so even this check of the count needs the lock.
      std::lock_guard lock(mutex_);
      return received_.calls > 0;
    })) << "no answer came";
    // The lock must not be held here: a completion delivered during the drain takes the same mutex
    // in record and would block.
    harness.drainMain();
    std::lock_guard lock(mutex_);
    // 0 means that the wait ran out, and 2 or more that the completion was called again.
    EXPECT_EQ(received_.calls, 1);
    return received_;
  }

 private:
  // Shared end of the completions. It has to run on the thread that called the completion, because
  // that is the thread being recorded. The fill function runs under the lock and must not call
  // back into the recorder, as the mutex is not recursive.
  void record(const std::function<void(Received&)>& fill) {
    std::lock_guard lock(mutex_);
    fill(received_);
    received_.onMain = tessaryn::platform::RunLoop::isMainThread();
    // The count and the stored values change under one lock, so a waiter that sees the call also
    // sees its data.
    ++received_.calls;
  }

  // Guards received_, which completions write from other threads while the test reads it.
  std::mutex mutex_;
  Received received_;
};

class CaseReportTest : public test_support::MainLoopFixture {
 protected:
  // Declared before the two reports because their initialisers use it and members are built in
  // declaration order. Both reports send through this one requester, so an answer set on it serves
  // either.
  std::shared_ptr<CaseTableRequester> requester_ = std::make_shared<CaseTableRequester>();
  VevezIrodReport report_{tessaryn::RequesterAccess::makeShared<VevezIrodRouter>(requester_)};
  VevezIrodVersionReport versions_{
      tessaryn::RequesterAccess::makeShared<VevezIrodVersionRouter>(requester_)};
};

// --- Case report ---------------------------------------------------------------------------

TEST_F(CaseReportTest, EachOperationSendsItsOpcodeAndPayloadAndAnswersOnItsQueue) {
  struct Case {
    const char* name;
    // Binds one operation to the recorder's completion of the matching type, so a single loop can
    // run operations with different signatures.
    std::function<void(VevezIrodReport&, Recorder&)> call;
    OPCode opCode;
    // The bytes expected in the request; the reply is empty for every row.
    Bytes payload;
    // A false value is checked as strictly as a true one: those completions must not arrive on the
    // main thread.
    bool answersOnMain;
  };
  // The readings and the reset answer off the main thread, while the battery, charging and
  // interval operations answer on it. Two-byte arguments go low byte first: 300 is 0x012C and is
  // sent as 2C 01, and 0x1234 is sent as 34 12. Stopping and unlimited charging use the same
  // opcode with the two ends of the range, 00 00 and FF FF.
  const Case cases[] = {
      {"sensors",
       [](auto& r, auto& c) { r.getListOfSensors(c.sensors()); },
       OPCode::OPC_GET_LIST_OF_SENSORS,
       {},
       false},
      {"sensor ids",
       [](auto& r, auto& c) { r.getListOfSensorsIds(c.sensors()); },
       OPCode::OPC_READ_SENSOR_ID,
       {},
       false},
      {"end cap 1 part",
       [](auto& r, auto& c) { r.getEndcapOnePartNumber(c.number()); },
       OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID,
       {},
       false},
      {"end cap 1 revision",
       [](auto& r, auto& c) { r.getEndcapOneRevision(c.number()); },
       OPCode::OPC_READ_ENDCAP_1_RVSN_ID,
       {},
       false},
      {"end cap 2 part",
       [](auto& r, auto& c) { r.getEndcapTwoPartNumber(c.number()); },
       OPCode::OPC_READ_ENDCAP_2_PRT_NUM_ID,
       {},
       false},
      {"end cap 2 revision",
       [](auto& r, auto& c) { r.getEndcapTwoRevision(c.number()); },
       OPCode::OPC_READ_ENDCAP_2_RVSN_ID,
       {},
       false},
      {"end cap 1 barcode",
       [](auto& r, auto& c) { r.getEndcapOneBarcodeNumber(c.number()); },
       OPCode::OPC_READ_ENDCAP_1_BARCODE_NUMBER,
       {},
       false},
      {"end cap 2 barcode",
       [](auto& r, auto& c) { r.getEndcapTwoBarcodeNumber(c.number()); },
       OPCode::OPC_READ_ENDCAP_2_BARCODE_NUMBER,
       {},
       false},
      {"reset",
       [](auto& r, auto& c) { r.softwareReset(c.command()); },
       OPCode::OPC_RESET_CASE,
       {},
       false},
      {"battery",
       [](auto& r, auto& c) { r.getVevezIrodBatteryDetails(c.battery()); },
       OPCode::OPC_CASE_BATT_STATUS,
       {},
       true},
      {"charge 300 s",
       [](auto& r, auto& c) { r.chargeSmartphone(300, c.command()); },
       OPCode::OPC_CHARGE_TABLET,
       {0x2C, 0x01},
       true},
      {"stop charging",
       [](auto& r, auto& c) { r.chargeSmartphone(ChargeTimeNone, c.command()); },
       OPCode::OPC_CHARGE_TABLET,
       {0x00, 0x00},
       true},
      {"charge without limit",
       [](auto& r, auto& c) { r.chargeSmartphone(ChargeTimeInfinite, c.command()); },
       OPCode::OPC_CHARGE_TABLET,
       {0xFF, 0xFF},
       true},
      {"battery interval",
       [](auto& r, auto& c) { r.setCaseBatteryStatusUpdateInterval(0x1234, c.command()); },
       OPCode::OPC_CASE_BATTERY_UPDATE_INTERVAL,
       {0x34, 0x12},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new requester for each row keeps its list of sent opcodes free of earlier rows.
    auto requester = std::make_shared<CaseTableRequester>();
    // The answer has to be in place before the call. Its content does not matter here, since the
    // test looks at the request and the thread and not at the decoded value.
    requester->setAnswer(c.opCode, CaseTableRequester::reply({}));
    VevezIrodReport report(tessaryn::RequesterAccess::makeShared<VevezIrodRouter>(requester));
    Recorder recorder;
    c.call(report, recorder);
    const auto received = recorder.wait(harness());
    // A hard stop, because the payload check below means little if another opcode went out.
    ASSERT_THAT(requester->sentOpCodes(), ElementsAre(c.opCode));
    // This expects one request with this payload; for an operation without arguments that is one
    // empty payload, not an empty list.
    EXPECT_THAT(requester->payloadsOf(c.opCode), ElementsAre(c.payload));
    EXPECT_EQ(received.onMain, c.answersOnMain);
  }
}

TEST_F(CaseReportTest, EndCapNumbersAreReadFromTheirReplies) {
  struct Case {
    const char* name;
    std::function<void(VevezIrodReport&, Recorder&)> call;
    OPCode opCode;
    CaseTableRequester::Answer answer;
    // 0 is both the value for a reply of the wrong length and the value for a failure, so the
    // error has to be checked as well.
    std::int64_t value;
    // When empty, the row also requires that no error came.
    std::optional<std::int64_t> errorCode;
  };
  // A part number needs exactly two bytes, low byte first: 20 00 is 0x0020, or 32. With one or
  // three bytes it becomes 0 and no error is given. A revision takes the first byte and ignores
  // the rest, so 03 07 gives 3. A failed request gives 0 together with its error: 7 for
  // deviceNotPresent, 0xFD (253) for the time-out.
  const Case cases[] = {
      {"part number",
       [](auto& r, auto& c) { r.getEndcapOnePartNumber(c.number()); },
       OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID,
       CaseTableRequester::reply({0x20, 0x00}),
       32,
       {}},
      {"part number of 3 bytes",
       [](auto& r, auto& c) { r.getEndcapTwoPartNumber(c.number()); },
       OPCode::OPC_READ_ENDCAP_2_PRT_NUM_ID,
       CaseTableRequester::reply({0x20, 0x00, 0x01}),
       0,
       {}},
      {"part number of 1 byte",
       [](auto& r, auto& c) { r.getEndcapOnePartNumber(c.number()); },
       OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID,
       CaseTableRequester::reply({0x20}),
       0,
       {}},
      {"revision",
       [](auto& r, auto& c) { r.getEndcapOneRevision(c.number()); },
       OPCode::OPC_READ_ENDCAP_1_RVSN_ID,
       CaseTableRequester::reply({0x03, 0x07}),
       3,
       {}},
      // A barcode is read as the revision is: its first byte as a number.
      {"barcode",
       [](auto& r, auto& c) { r.getEndcapTwoBarcodeNumber(c.number()); },
       OPCode::OPC_READ_ENDCAP_2_BARCODE_NUMBER,
       CaseTableRequester::reply({0x41, 0x42, 0x43}),
       65,
       {}},
      {"case error", [](auto& r, auto& c) { r.getEndcapOnePartNumber(c.number()); },
       OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID,
       CaseTableRequester::failure(makeNSError(ErrorCode::deviceNotPresent)), 0, 7},
      {"time-out", [](auto& r, auto& c) { r.getEndcapOneRevision(c.number()); },
       OPCode::OPC_READ_ENDCAP_1_RVSN_ID, CaseTableRequester::timeout(), 0, 0xFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows use the same opcode, so the answer set last has to be the one that counts.
    requester_->setAnswer(c.opCode, c.answer);
    Recorder recorder;
    c.call(report_, recorder);
    const auto received = recorder.wait(harness());
    EXPECT_EQ(received.number, c.value);
    // Presence is compared first and must match, so the error can be read below without a further
    // check.
    ASSERT_EQ(received.error.has_value(), c.errorCode.has_value());
    if (c.errorCode) {
      EXPECT_EQ(received.error->code, *c.errorCode);
    }
  }
}

TEST_F(CaseReportTest, BatteryReadingFailsWithTheRequestPathsError) {
  requester_->setAnswer(OPCode::OPC_CASE_BATT_STATUS, CaseTableRequester::timeout());
  Recorder recorder;
  report_.getVevezIrodBatteryDetails(recorder.battery());
  const auto received = recorder.wait(harness());
  // A failed reading hands over no battery at all, not one at 0 percent.
  EXPECT_FALSE(received.hasBattery);
  ASSERT_TRUE(received.error);
  EXPECT_EQ(received.error->localizedDescription, "Request Timeout");
  // The failure takes the same route as a success and also arrives on the main thread.
  EXPECT_TRUE(received.onMain);
}

// Observers registered through the report receive the notifications the case sends; the same
// identifier replaces, and after leaving nothing more arrives.
TEST_F(CaseReportTest, BatteryObserversReceiveNotificationsUntilTheyLeave) {
  std::mutex mutex;
  std::vector<std::string> seen;
  // Builds an observer that notes its own name with each percentage. The name is captured by value
  // because the parameter is gone once this function returns; the list and the mutex outlive the
  // observers and are captured by reference.
  const auto observer = [&](std::string name) {
    return [&, name](const BatteryInfo& battery) {
      EXPECT_TRUE(tessaryn::platform::RunLoop::isMainThread());
      std::lock_guard lock(mutex);
      seen.push_back(name + " " + std::to_string(battery.percentage()));
    };
  };
  const auto notify = [&](std::uint8_t percent) {
    // The registry delivers to observers whose last delivery is strictly in the past.
    advance(1);
    // The notification is fed straight to the parser, with no request involved. The first byte is
    // the percentage; the other six are zero because the observers look at nothing else.
    BatteryStatusNotificationHandler::parseData(Bytes{percent, 0, 0, 0, 0, 0, 0});
    // Delivery happens on the main queue, so draining here makes each notification arrive before
    // the test changes the registration.
    drainMain();
  };

  VevezIrodReport::registerForBatteryStatusNotification("screen", observer("first"));
  notify(85);
  // Same identifier as before, so this observer takes the place of the first and does not join it.
  VevezIrodReport::registerForBatteryStatusNotification("screen", observer("second"));
  notify(84);
  VevezIrodReport::deRegisterForBatteryStatusNotification("screen");
  notify(83);
  // Three notifications leave two entries: 84 appears once, which shows the replacement, and 83
  // not at all, which shows the removal.
  EXPECT_THAT(seen, ElementsAre("first 85", "second 84"));
  // Registration goes through static calls, so an observer left behind would outlive this test and
  // still refer to its local variables.
  EXPECT_FALSE(BatteryStatusNotificationHandler::observers().hasObservers());
}

// --- Version report ------------------------------------------------------------------------

TEST_F(CaseReportTest, EachVersionReadingSendsItsOpcodeAndDecodesItsReplyOnTheMainQueue) {
  using V = VevezIrodVersionReport;
  struct Case {
    std::function<void(V&, Recorder&)> call;
    OPCode opCode;
    // Here the bytes are the reply, unlike in the case report's table, where they are the request.
    Bytes payload;
    std::optional<std::string> text;
    // Text readings expect -1, the recorder's starting value, because their completion never sets
    // a number.
    std::int64_t number;
  };
  // The serial bytes come back in an encoded text form and not as characters: these five bytes
  // give eight letters.
  const Bytes serial{0x01, 0x02, 0x03, 0x04, 0x05};
  // The zero bytes at the end pad the text and must not appear in the result, which is "ABC".
  const Bytes ascii{'A', 'B', 'C', 0x00, 0x00};
  // Firmware bytes are joined with dots, so 02 05 04 gives 2.5.4. Part numbers take exactly two
  // bytes, low byte first: 39 30 is 0x3039, or 12345, and 00 40 is 0x4000, or 16384; one or three
  // bytes give 0. Revisions take the first byte as unsigned, so 07 FF gives 7 and FF gives 255.
  // The single byte 0x80 is not valid text and gives none.
  const Case cases[] = {
      {[](V& v, Recorder& c) { v.getVevezIrodSerialNumber(c.text()); },
       OPCode::OPC_READ_CASE_SERIAL_NUMBER, serial, "AUCAGAQB", -1},
      {[](V& v, Recorder& c) { v.getMainBoardSerialNumber(c.text()); },
       OPCode::OPC_READ_CASE_SRL_NUM,
       {0x01, 0x02, 0x03, 0x04},
       "AQBQEAI",
       -1},
      {[](V& v, Recorder& c) { v.getVevezIrodFirmwareVersion(c.text()); },
       OPCode::OPC_CASE_FRMWRE_VRSN,
       {0x02, 0x05, 0x04},
       "2.5.4",
       -1},
      {[](V& v, Recorder& c) { v.getVevezIrodModelNumber(c.text()); },
       OPCode::OPC_READ_MNFCTRNG_MODL_NUM, ascii, "ABC", -1},
      {[](V& v, Recorder& c) { v.getBatteryManufacturingBarcodeNumber(c.text()); },
       OPCode::OPC_READ_MNFCTRNG_BATT_BARCODE, ascii, "ABC", -1},
      {[](V& v, Recorder& c) { v.getSDCardBarcodeNumber(c.text()); },
       OPCode::OPC_READ_SD_CARD_BARCODE,
       {0x80},
       std::nullopt,
       -1},
      {[](V& v, Recorder& c) { v.getMainBoardPartNumber(c.number()); },
       OPCode::OPC_READ_MAIN_PCB_BRD_PRT_NUM_ID,
       {0x39, 0x30},
       {},
       12345},
      {[](V& v, Recorder& c) { v.getBatteryManufacturingPartNumber(c.number()); },
       OPCode::OPC_READ_MNFCTRNG_BATT_PRT_NUM,
       {0x39},
       {},
       0},
      {[](V& v, Recorder& c) { v.getPCBConnectorPartNumber(c.number()); },
       OPCode::OPC_READ_CONNECTOR_PCB_PRT_NUM,
       {0x39, 0x30, 0x00},
       {},
       0},
      {[](V& v, Recorder& c) { v.getSDCardPartNumber(c.number()); },
       OPCode::OPC_READ_SD_CARD_PRT_NUM,
       {0x00, 0x40},
       {},
       16384},
      {[](V& v, Recorder& c) { v.getMainBoardRevisionNumber(c.number()); },
       OPCode::OPC_READ_MAIN_PCB_RVSN_ID,
       {0x07, 0xFF},
       {},
       7},
      {[](V& v, Recorder& c) { v.getBatteryManufacturingRevisionNumber(c.number()); },
       OPCode::OPC_READ_MNFCTRNG_BATT_RVSN_ID,
       {0x01},
       {},
       1},
      {[](V& v, Recorder& c) { v.getLEDBoardRevisionNumber(c.number()); },
       OPCode::OPC_READ_LED_BOARD_RVSN_ID,
       {0x02},
       {},
       2},
      {[](V& v, Recorder& c) { v.getPCBConnectorRevision(c.number()); },
       OPCode::OPC_READ_CONNECTOR_PCB_RVSN_ID,
       {0xFF},
       {},
       255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(caseName(c.opCode));
    auto requester = std::make_shared<CaseTableRequester>();
    requester->setAnswer(c.opCode, CaseTableRequester::reply(c.payload));
    VevezIrodVersionReport versions(
        tessaryn::RequesterAccess::makeShared<VevezIrodVersionRouter>(requester));
    Recorder recorder;
    c.call(versions, recorder);
    const auto received = recorder.wait(harness());
    EXPECT_THAT(requester->sentOpCodes(), ElementsAre(c.opCode));
    // One request with an empty payload: version readings send no arguments.
    EXPECT_THAT(requester->payloadsOf(c.opCode), ElementsAre(Bytes{}));
    EXPECT_EQ(received.text, c.text);
    EXPECT_EQ(received.number, c.number);
    // This holds for the rows that cannot be decoded too, so a caller learns of a malformed reply
    // from the missing text or the 0 and not from an error.
    EXPECT_FALSE(received.error);
    // Version readings answer on the main thread, unlike the end cap readings of the case report.
    EXPECT_TRUE(received.onMain);
  }
}

TEST_F(CaseReportTest, VersionReadingsWithoutAnswerGiveNothingOrZero) {
  // A reply that carries no bytes: nothing, and no error.
  requester_->setAnswer(OPCode::OPC_CASE_FRMWRE_VRSN, CaseTableRequester::reply({}));
  Recorder firmware;
  versions_.getVevezIrodFirmwareVersion(firmware.text());
  auto received = firmware.wait(harness());
  EXPECT_FALSE(received.text);
  EXPECT_FALSE(received.error);

  // A time-out: nothing (or 0) and the time-out error, on the main queue.
  requester_->setAnswer(OPCode::OPC_READ_CASE_SRL_NUM, CaseTableRequester::timeout());
  // Both answers are set before either reading starts, because the two are under way together.
  requester_->setAnswer(OPCode::OPC_READ_MAIN_PCB_RVSN_ID, CaseTableRequester::timeout());
  // Two recorders, since each one accepts a single answer.
  Recorder serial;
  Recorder revision;
  versions_.getMainBoardSerialNumber(serial.text());
  versions_.getMainBoardRevisionNumber(revision.number());
  // Waiting for the serial number may deliver the revision as well; that goes to its own recorder,
  // so the later wait still finds it.
  received = serial.wait(harness());
  EXPECT_FALSE(received.text);
  ASSERT_TRUE(received.error);
  // 253 is the 0xFD expected for the end cap time-out above.
  EXPECT_EQ(received.error->code, 253);
  EXPECT_TRUE(received.onMain);
  received = revision.wait(harness());
  // The 0 comes with an error here, which is what separates it from a reply of the wrong length.
  EXPECT_EQ(received.number, 0);
  ASSERT_TRUE(received.error);
  EXPECT_EQ(received.error->code, 253);
  EXPECT_TRUE(received.onMain);
}

}  // namespace
}  // namespace tessaryn
