// Power management over a table-driven request path: the rules' charge commands with their
// payload bytes, the phone level as read, the keychain's values and their checks, and the
// check timer (one at a time, at the period in force, on the main run loop whoever applied).
#include "tessaryn/device/power_management.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/dispatch.h"
#include "support/case_link_fakes.h"
#include "support/case_table_requester.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/device/power_management_access.h"

namespace tessaryn {
namespace {

using test_support::CaseTableRequester;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Keys = KeychainWrapper::Keys;

// A charge time of zero is the command to stop charging.
const Bytes kStop{0x00, 0x00};
// 300 seconds is 0x012C, sent low byte first: the five minutes of the default check period.
const Bytes kCharge300{0x2C, 0x01};

// Runs PowerManagement on a real report over a scripted requester. The keychain wrapper and the
// current device are reached through static calls and shared by the tests, so both are reset
// before and after each one.
class PowerManagementTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    KeychainWrapper::resetForTesting();
    KeychainWrapper::setAccessGroupSource([] { return std::string("group.com.example.power"); });
    tessaryn::platform::Device::current().reset();
    // A default answer, so tests that do not care about the levels still get a battery status and
    // reach the charge command.
    caseBattery(50, false);
  }
  void TearDown() override {
    // Released first, while the main loop and the other shared parts are still set up.
    power_.reset();
    tessaryn::platform::Device::current().reset();
    KeychainWrapper::resetForTesting();
    MainLoopFixture::TearDown();
  }

  std::shared_ptr<PowerManagement> make(std::shared_ptr<CaseTableRequester> requester) {
    return PowerManagement::create(std::make_shared<VevezIrodReport>(
        tessaryn::RequesterAccess::makeShared<VevezIrodRouter>(requester)));
  }
  // Scripts the seven-byte status reply: the first byte is the case's percentage and the fifth
  // says whether the phone is charging. Without a requester the fixture's own is used.
  void caseBattery(std::uint8_t percent, bool phoneCharging,
                   CaseTableRequester* requester = nullptr) {
    (requester ? requester : requester_.get())
        ->setAnswer(
            OPCode::OPC_CASE_BATT_STATUS,
            CaseTableRequester::reply(
                {percent, 0, 4, 1, static_cast<std::uint8_t>(phoneCharging ? 1 : 0), 1, 0}));
  }
  // Waits until `count` requests with `opCode` went out, then lets the main queue settle.
  void waitFor(OPCode opCode, std::size_t count, CaseTableRequester* requester = nullptr) {
    auto* r = requester ? requester : requester_.get();
    // More requests than asked for also satisfy this, so tests that need an exact number check the
    // size themselves afterwards.
    EXPECT_TRUE(waitUntil([&] { return r->payloadsOf(opCode).size() >= count; }))
        << count << " x " << caseName(opCode);
    drainMain();
  }
  // The texts follow the order of the keys below, and exactly these four entries are read. An
  // empty entry deletes its key, so a value stored by an earlier row cannot linger.
  void store(const std::vector<std::optional<std::string>>& texts) {
    const Keys keys[] = {Keys::caseBatteryLow, Keys::tabletBatteryHigh, Keys::tabletBatteryLow,
                         Keys::checkPeriod};
    for (std::size_t i = 0; i < 4; ++i) {
      if (texts[i]) {
        ASSERT_TRUE(KeychainWrapper::setValue(*texts[i], keys[i]));
      } else {
        ASSERT_TRUE(KeychainWrapper::deleteValue(keys[i]));
      }
    }
  }

  test_support::TempHome home_;
  std::shared_ptr<CaseTableRequester> requester_ = std::make_shared<CaseTableRequester>();
  // Built by make from requester_, so it has to be declared after it.
  std::shared_ptr<PowerManagement> power_ = make(requester_);
};

// A case at 20 or below always gets the stop command. Above that, a phone under 20 is charged.
// From 20 to 25 the current state decides: 22 goes on charging if it already is and stays off if
// not, which keeps the command from flipping around one threshold. 25 still charges and 30 stops.
// An unavailable phone level counts as low and charges.
TEST_F(PowerManagementTest, RulesDecideTheChargeCommand) {
  struct Case {
    std::uint8_t caseLevel;
    std::optional<float> phoneLevel;  // none: not available
    bool phoneCharging;
    Bytes command;
  };
  // With the defaults: case low 20, phone high 25, phone low 20, 5 minutes.
  const Case cases[] = {
      {15, 0.10F, false, kStop},      {15, 0.10F, true, kStop},
      {20, 0.10F, false, kStop},      {20, 0.30F, true, kStop},
      {21, 0.19F, false, kCharge300}, {50, 0.10F, false, kCharge300},
      {50, 0.30F, false, kStop},      {50, 0.30F, true, kStop},
      {50, 0.22F, true, kCharge300},  {50, 0.22F, false, kStop},
      {50, 0.25F, true, kCharge300},  {50, 0.25F, false, kStop},
      {50, 0.20F, false, kStop},      {50, std::nullopt, false, kCharge300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "case " << int(c.caseLevel) << ", phone "
                 << (c.phoneLevel ? std::to_string(*c.phoneLevel) : "unavailable")
                 << (c.phoneCharging ? " charging" : ""));
    auto requester = std::make_shared<CaseTableRequester>();
    // Both levels are set before the values are applied, because applying them starts the first
    // check at once.
    caseBattery(c.caseLevel, c.phoneCharging, requester.get());
    tessaryn::platform::Device::current().setBatteryLevel(c.phoneLevel);
    auto power = make(requester);
    ASSERT_TRUE(power->applyAlgorithm(kDefaultPowerSavingValues));
    waitFor(OPCode::OPC_CHARGE_TABLET, 1, requester.get());
    // The order matters: the case's status is read first, and one command follows from it.
    EXPECT_THAT(requester->sentOpCodes(),
                ElementsAre(OPCode::OPC_CASE_BATT_STATUS, OPCode::OPC_CHARGE_TABLET));
    EXPECT_THAT(requester->payloadsOf(OPCode::OPC_CHARGE_TABLET), ElementsAre(c.command));
    // Stops this row's timer so that no check of it runs during the rows that follow.
    tessaryn::PowerManagementAccess::invalidateBatteryTimer(*power);
  }
  // The test never turns monitoring on itself, so this shows that power management did.
  EXPECT_TRUE(tessaryn::platform::Device::current().isBatteryMonitoringEnabled());
}

TEST_F(PowerManagementTest, PhoneLevelIsWholePercentInSinglePrecision) {
  // In single precision 0.57 times 100 rounds to exactly 57; in double precision the same float
  // gives slightly less, and cutting off the fraction would leave 56.
  EXPECT_EQ(PowerManagement::phoneBatteryLevel(0.57F), 57);
  // The fraction is dropped and not rounded: 99.9 becomes 99.
  EXPECT_EQ(PowerManagement::phoneBatteryLevel(0.999F), 99);
  EXPECT_EQ(PowerManagement::phoneBatteryLevel(1.0F), 100);
  // An unknown level becomes -100, which is below any low threshold, so the rules treat it as a
  // phone that needs charging.
  EXPECT_EQ(PowerManagement::phoneBatteryLevel(tessaryn::platform::Device::kUnknownBatteryLevel), -100);
}

TEST_F(PowerManagementTest, NothingIsAskedWithoutValuesOrWithoutABatteryStatus) {
  // No values have been applied yet, so the check has nothing to decide with and must not even ask
  // for the status.
  power_->checkBatteryStatus();
  drainMain();
  EXPECT_THAT(requester_->sent(), IsEmpty());

  // The case gives no battery status: no command for this period.
  requester_->setAnswer(OPCode::OPC_CASE_BATT_STATUS, CaseTableRequester::timeout());
  // Applying succeeds although the status request will time out; the result speaks for the values,
  // not for the link.
  ASSERT_TRUE(power_->applyAlgorithm(kDefaultPowerSavingValues));
  waitFor(OPCode::OPC_CASE_BATT_STATUS, 1);
  EXPECT_THAT(requester_->sentOpCodes(), ElementsAre(OPCode::OPC_CASE_BATT_STATUS));
}

TEST_F(PowerManagementTest, KeychainValuesApplyOnlyWhenAllFourAreNumbersInRange) {
  struct Case {
    std::vector<std::optional<std::string>> texts;
    PowerSavingValues expected;
    bool outOfRange;
  };
  // Text that is missing or not a whole number leads to the defaults without a log line, while a
  // number out of range is logged. The period runs from 1 to 1092 minutes: 1092 times 60 is 65520
  // seconds and fits the command's two bytes, while 1093 gives 65580 and does not.
  const Case cases[] = {
      {{"30", "35", "20", "10"}, {30, 35, 20, 10}, false},
      {{"0", "100", "0", "1092"}, {0, 100, 0, 1092}, false},
      {{"30", "x", "20", "10"}, kDefaultPowerSavingValues, false},
      {{"30", "35", std::nullopt, "10"}, kDefaultPowerSavingValues, false},
      {{"30", "35", "20", "10.5"}, kDefaultPowerSavingValues, false},
      {{"30", "35", "20", "0"}, kDefaultPowerSavingValues, true},
      {{"30", "35", "20", "-5"}, kDefaultPowerSavingValues, true},
      {{"30", "35", "20", "1093"}, kDefaultPowerSavingValues, true},
      {{"101", "35", "20", "10"}, kDefaultPowerSavingValues, true},
      // The basic algorithm with a low level of 100 stores a high level of 105.
      {{"10", "105", "100", "5"}, {10, 105, 100, 5}, false},
      {{"10", "106", "100", "5"}, kDefaultPowerSavingValues, true},
      {{"30", "35", "-1", "10"}, kDefaultPowerSavingValues, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.texts));
    store(c.texts);
    // Created anew for each row, so the line count below belongs to that row alone.
    test_support::CapturedLog log;
    power_->applyDefaultAlgorithm();
    // One bad entry discards all four: a row with just one unusable text still expects the
    // complete defaults.
    EXPECT_EQ(power_->powerManagementValues(), c.expected);
    ASSERT_TRUE(tessaryn::PowerManagementAccess::batteryTimer(*power_));
    // The stored period is in minutes and the timer's in seconds, so 10 gives 600.
    EXPECT_EQ(tessaryn::PowerManagementAccess::batteryTimer(*power_)->timeInterval(),
              c.expected.checkPeriod * 60.0);
    EXPECT_EQ(log.linesWith("are out of range; the defaults apply.").size(),
              c.outOfRange ? 1u : 0u);
  }

  // A charge command lasts the stored period: 10 minutes are 600 s.
  store({"30", "35", "20", "10"});
  tessaryn::platform::Device::current().setBatteryLevel(0.10F);
  // A separate requester, so the commands caused by the loop above do not count here.
  auto requester = std::make_shared<CaseTableRequester>();
  caseBattery(50, false, requester.get());
  auto power = make(requester);
  power->applyDefaultAlgorithm();
  waitFor(OPCode::OPC_CHARGE_TABLET, 1, requester.get());
  // 600 is 0x0258, sent low byte first as 58 02.
  EXPECT_THAT(requester->payloadsOf(OPCode::OPC_CHARGE_TABLET), ElementsAre(Bytes{0x58, 0x02}));
}

TEST_F(PowerManagementTest, ValuesOutOfRangeChangeNothing) {
  test_support::CapturedLog log;
  // Here a value out of range is refused, unlike the stored values above, which are replaced by
  // the defaults.
  EXPECT_FALSE(power_->applyAlgorithm({20, 25, 20, 0}));
  EXPECT_FALSE(power_->applyAlgorithm({20, 25, 20, 1093}));
  EXPECT_FALSE(power_->applyAlgorithm({20, 106, 20, 5}));
  // Still empty, so a refused call does not leave the values half applied.
  EXPECT_FALSE(power_->powerManagementValues());
  EXPECT_FALSE(tessaryn::PowerManagementAccess::batteryTimer(*power_));
  drainMain();
  EXPECT_THAT(requester_->sent(), IsEmpty());
  EXPECT_EQ(log.linesWith("are out of range; nothing changed.").size(), 3u);
}

TEST_F(PowerManagementTest, ASecondApplyLeavesOneTimerAtItsPeriod) {
  ASSERT_TRUE(power_->applyAlgorithm(kDefaultPowerSavingValues));
  // Kept so that the test can see what becomes of the first timer after it has been replaced.
  const auto first = tessaryn::PowerManagementAccess::batteryTimer(*power_);
  ASSERT_TRUE(power_->applyAlgorithm({20, 25, 20, 10}));
  // Each apply runs a check at once, so two commands go out before any timer has fired.
  waitFor(OPCode::OPC_CHARGE_TABLET, 2);
  EXPECT_EQ(requester_->payloadsOf(OPCode::OPC_CASE_BATT_STATUS).size(), 2u);
  EXPECT_FALSE(first->isValid());
  EXPECT_EQ(tessaryn::PowerManagementAccess::batteryTimer(*power_)->timeInterval(), 600);

  // After 300 seconds the first timer would have fired; the unchanged count shows that it is
  // really gone.
  advance(300);
  drainMain();
  EXPECT_EQ(requester_->payloadsOf(OPCode::OPC_CASE_BATT_STATUS).size(), 2u);
  advance(300);
  waitFor(OPCode::OPC_CASE_BATT_STATUS, 3);
  // The wait accepts extra requests, so the exact count is checked here to rule out a second
  // timer.
  EXPECT_EQ(requester_->payloadsOf(OPCode::OPC_CASE_BATT_STATUS).size(), 3u);
}

// A timer scheduled on a worker thread's run loop would never fire: the checks must come from
// the main run loop whichever thread applied the values.
TEST_F(PowerManagementTest, ChecksRunOnTheMainRunLoopWhicheverThreadApplied) {
  std::promise<bool> applied;
  tessaryn::platform::DispatchQueue::global().async(
      [&] { applied.set_value(power_->applyAlgorithm(kDefaultPowerSavingValues)); });
  // This blocks the main thread until the worker has finished, so applying must not itself wait
  // for the main thread, or both would hang. It also keeps the captured locals alive for the
  // worker.
  ASSERT_TRUE(applied.get_future().get());
  waitFor(OPCode::OPC_CHARGE_TABLET, 1);

  // One default period, 5 minutes, brings the timer's first check.
  advance(300);
  waitFor(OPCode::OPC_CASE_BATT_STATUS, 2);
  const auto sent = requester_->sent();
  ASSERT_GE(sent.size(), 3u);
  // Entries 0 and 1 are the status request and the command of the immediate check, so entry 2 is
  // the first request the timer caused.
  EXPECT_EQ(sent[2].message->opCode, OPCode::OPC_CASE_BATT_STATUS);
  EXPECT_TRUE(sent[2].fromMainThread);
  advance(300);
  // A third status request shows that the timer repeats.
  waitFor(OPCode::OPC_CASE_BATT_STATUS, 3);

  // At disconnection the timer stops; the values stay in force.
  tessaryn::PowerManagementAccess::invalidateBatteryTimer(*power_);
  // Three full periods pass without a request, which shows that the timer has stopped and is not
  // merely late.
  advance(900);
  drainMain();
  EXPECT_EQ(requester_->payloadsOf(OPCode::OPC_CASE_BATT_STATUS).size(), 3u);
  EXPECT_EQ(power_->powerManagementValues(), kDefaultPowerSavingValues);
}

}  // namespace
}  // namespace tessaryn
