// The start-up report over a table-driven request path: what goes into the case's details when
// answers are missing, board answers that come after their case has gone, and the sensor step
// finishing and announcing even without a case. The whole path against the simulated case is
// in the end-to-end tests.
#include "tessaryn/lifecycle/vevezirod_startup_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "lifecycle_fakes.h"
#include "lifecycle_fixture.h"
#include "tessaryn/platform/notification_center.h"
#include "support/case_table_requester.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using tessaryn::Bytes;
using tessaryn::OPCode;
using tessaryn::VevezIrodDetails;
using tessaryn::VevezirodStartupReport;
using test_support::CaseTableRequester;

// Sets up the report over a requester that answers from a table, and stands in for the connection
// manager by supplying the connected case itself. The source reads connected_ under a lock, so a
// test can swap the case while the report's work asks for it from another thread.
class StartupReportTest : public lifecycle_test::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    // The function holds a pointer to this fixture, so TearDown has to replace it before the
    // fixture is destroyed.
    tessaryn::setConnectedVevezIrodSource([this] {
      std::lock_guard lock(connectedMutex_);
      return connected_;
    });
  }
  void TearDown() override {
    // Drained first because queued work may still ask for the connected case through the source.
    drainMain();
    tessaryn::setConnectedVevezIrodSource({});
    LifecycleFixture::TearDown();
  }

  void setConnected(std::shared_ptr<VevezIrodDetails> details) {
    std::lock_guard lock(connectedMutex_);
    connected_ = std::move(details);
  }
  void answer(OPCode opCode, Bytes payload) {
    requester_->setAnswer(opCode, CaseTableRequester::reply(std::move(payload)));
  }

  std::shared_ptr<CaseTableRequester> requester_ = std::make_shared<CaseTableRequester>();
  // Members are initialised in the order of their declaration, so requester_ has to stay above
  // this line.
  std::shared_ptr<VevezirodStartupReport> report_ = VevezirodStartupReport::create(requester_);
  std::mutex connectedMutex_;
  std::shared_ptr<VevezIrodDetails> connected_;
};

TEST_F(StartupReportTest, MissingAnswersLeaveTheirDefaultsAndTheRowIsCurrentBeforeTheCompletion) {
  answer(OPCode::OPC_READ_CASE_SRL_NUM, {0x01, 0x02, 0x03, 0x04, 0x05});
  requester_->setAnswer(OPCode::OPC_CASE_BATT_STATUS, CaseTableRequester::timeout());
  answer(OPCode::OPC_CASE_FRMWRE_VRSN, {});
  requester_->setAnswer(OPCode::OPC_READ_MNFCTRNG_MODL_NUM, CaseTableRequester::timeout());
  answer(OPCode::OPC_READ_CASE_SERIAL_NUMBER, {0x01, 0x02, 0x03, 0x04});
  // Two bytes, low byte first: 0x39 and 0x30 make 0x3039, which is the part number 12345 expected
  // below.
  answer(OPCode::OPC_READ_MAIN_PCB_BRD_PRT_NUM_ID, {0x39, 0x30});

  std::atomic<int> calls{0};
  std::shared_ptr<VevezIrodDetails> details;
  std::optional<tessaryn::platform::NSError> error;
  std::shared_ptr<tessaryn::MOVevezIrod> currentRow;
  runOnMain([&] {
    report_->getVevezIrodDetails(
        [&](std::shared_ptr<VevezIrodDetails> d, std::optional<tessaryn::platform::NSError> e) {
          EXPECT_TRUE(tessaryn::platform::RunLoop::isMainThread());
          details = std::move(d);
          error = std::move(e);
          // Read inside the completion and not after it, because the row must already be current
          // when the caller hears of the result.
          currentRow = tessaryn::TessarynSettingsAccess::vevezIrodMO();
          // Counted last: once the waiting test sees 1, the details, the error and the row have
          // been stored.
          ++calls;
        });
  });
  advance(0.5);
  ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
  drainMain();

  ASSERT_TRUE(details) << (error ? error->localizedDescription : "");
  // The five bytes are reversed to 05 04 03 02 01 and written in Base32. Their 40 bits fill eight
  // characters exactly.
  EXPECT_EQ(details->serialNumber(), "AUCAGAQB");
  // Four bytes give seven characters and would need one "=" as padding; the expected text is
  // without it.
  EXPECT_EQ(details->mainBoard().serialNumber(), "AQBQEAI");
  // A query that timed out leaves "0" here, while the empty firmware answer gives an empty text.
  EXPECT_EQ(details->batteryStatus(), "0");
  EXPECT_EQ(details->firmwareVersion(), "");
  EXPECT_EQ(details->mainBoard().partNumber(), 12345);
  // The revision query was not answered by the case (unrecognised): 0.
  EXPECT_EQ(details->mainBoard().revision(), 0);
  EXPECT_EQ(details->bootloaderFirmwareVersion(), "");
  ASSERT_TRUE(currentRow);
  EXPECT_EQ(currentRow->serialNumber(), "AUCAGAQB");
  // Checked again after the drain, so that a second call of the completion would be noticed.
  EXPECT_EQ(calls, 1);
}

TEST_F(StartupReportTest, BoardAnswersForACaseThatHasGoneChangeNothing) {
  const auto first = entry_test::caseDetails("VC-0001");
  setConnected(first);
  for (const auto opCode :
       {OPCode::OPC_GET_BTLDR_VRSN, OPCode::OPC_READ_CONNECTOR_PCB_PRT_NUM,
        OPCode::OPC_READ_CONNECTOR_PCB_RVSN_ID, OPCode::OPC_READ_SD_CARD_PRT_NUM,
        OPCode::OPC_READ_SD_CARD_BARCODE, OPCode::OPC_READ_MNFCTRNG_BATT_PRT_NUM,
        OPCode::OPC_READ_MNFCTRNG_BATT_RVSN_ID, OPCode::OPC_READ_MNFCTRNG_BATT_BARCODE}) {
    // The last field holds the answer back until release(), which gives the test time to change
    // the connected case.
    requester_->setAnswer(opCode, {Bytes{0x30, 0x31}, {}, true});
  }
  runOnMain([&] { report_->fetchVevezIrodBoardDetails(); });
  // All eight requests must have gone out for the first case before the swap. Otherwise some would
  // be asked on behalf of the second one and the test would show nothing.
  ASSERT_TRUE(requester_->waitForSent(8));

  // Another case is connected before the answers arrive.
  const auto second = entry_test::caseDetails("VC-0002");
  setConnected(second);
  requester_->release();
  requester_->drain();
  drainMain();
  // Neither case may change: the first has gone, and the second must not be given the boards of
  // another case.
  for (const auto& details : {first, second}) {
    EXPECT_FALSE(details->pcbBoard());
    EXPECT_FALSE(details->sdCard());
    EXPECT_FALSE(details->battery());
    EXPECT_EQ(details->bootloaderFirmwareVersion(), "");
  }

  // With the case still connected, its boards are filled in.
  runOnMain([&] { report_->fetchVevezIrodBoardDetails(); });
  requester_->release();
  ASSERT_TRUE(waitUntil([&] { return second->battery().has_value(); }));
  // The same two bytes, 0x30 and 0x31, are read in three ways: as a little-endian number 0x3130,
  // as the text "01", and as the single first byte 0x30.
  EXPECT_EQ(second->pcbBoard()->partNumber, 0x3130);
  EXPECT_EQ(second->sdCard()->barcodeNumber, "01");
  EXPECT_EQ(second->battery()->revision, 0x30);
}

TEST_F(StartupReportTest, TheSensorStepFinishesAndAnnouncesAlsoWithoutACase) {
  std::atomic<int> announced{0};
  const auto token = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      tessaryn::NotificationName::UpdatePeripheralList,
      [&](const tessaryn::platform::Notification&) { ++announced; });
  // Puts the report under test into the session as its sensor step, so runSession() reaches it by
  // the normal route.
  tessaryn::LifecycleServices::update(
      [this](tessaryn::LifecycleServices& services) { services.sensorDetails = report_; });
  runSession();
  // The observer refers to a local counter, so it is removed before that counter goes out of
  // scope.
  tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(token);

  EXPECT_EQ(announced, 1);
  // No case was set, so the step must finish without sending a single request.
  EXPECT_TRUE(requester_->sent().empty());
}

}  // namespace
