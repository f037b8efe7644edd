// The enterprise-appliance API over the whole case link to the simulated case's board: an LED
// powered on with colour and pattern shows on the board and reads back, the action-button LEDs
// switch, and button presses on the case reach their observers (an action button also asking
// the scanner for a scan).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/run_loop.h"
#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/outcome.h"
#include "support/temp_home.h"
#include "tessaryn/appliance/action_button_scan_seam.h"
#include "tessaryn/appliance/enterprise_appliance_api.h"
#include "tessaryn/link/error_codes.h"
#include "tools/case_sim/case_simulator.h"

namespace {

using case_sim::ReplyFault;
using tessaryn::OPCode;
using ::testing::ElementsAre;

using test_support::Outcome;
using WriteOutcome = Outcome<std::optional<tessaryn::platform::NSError>>;

// Stands in for the scanner and only counts the requests. The counter is atomic, so a call from
// another thread does not race with the test's read.
class CountingScanStarter : public tessaryn::ActionButtonScanStarter {
 public:
  void startScanForHID() override { ++scans; }
  std::atomic<int> scans{0};
};

class ApplianceOverCaseLink : public test_support::MainLoopFixture {
 protected:
  // The link is opened before the handlers are registered. If opening fails, ASSERT_TRUE leaves
  // SetUp at once and the test body is not run.
  void SetUp() override {
    MainLoopFixture::SetUp();
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories"));
    // The handlers as the shared table holds them.
    link_.handlers()->registerHandler<tessaryn::ActionButtonNotificationHandler>(
        OPCode::OPC_GET_ACTION_BUTTON_STATUS);
    link_.handlers()->registerHandler<tessaryn::EAButtonPressUnpressNotificationHandler>(
        OPCode::OPC_GET_GPIO_STATES);
  }
  // Observers and the scan starter are registered outside the fixture, so they would outlast it.
  // They are removed before the link closes, under the same "e2e" key the button test registers
  // with; the other tests come through here without having registered.
  void TearDown() override {
    tessaryn::EnterpriseApplianceAPI::deRegisterForActionButtonNotification("e2e");
    tessaryn::EnterpriseApplianceAPI::deRegisterForEAButtonNotification("e2e");
    tessaryn::setActionButtonScanStarter(nullptr);
    link_.close();
    MainLoopFixture::TearDown();
  }

  // Returns a copy, a snapshot of the moment of the call. A test has to call it again to see a
  // later change.
  case_sim::ApplianceBoard board() { return link_.simulator().state().appliance; }

  test_support::TempHome home_;
  e2e::SimulatedCaseLink link_;
  // Built from link_'s requester when the fixture is constructed, before SetUp opens the link.
  // link_ must therefore stay declared above it, as members are initialised in the order of
  // declaration.
  std::shared_ptr<tessaryn::EnterpriseApplianceAPI> api_ = tessaryn::EnterpriseApplianceAPI::create(
      tessaryn::RequesterAccess::makeShared<tessaryn::EARouter>(link_.requester()));
};

TEST_F(ApplianceOverCaseLink, LedPoweredOnWithColourAndPatternShowsOnTheBoardAndReadsBack) {
  WriteOutcome powered;
  // The components 1, 0.5 and 0 at level 255 are expected on the board as duty cycles 255, 56 and
  // 0. The half component gives 56 and not about 128, so the conversion is not linear.
  api_->powerOnLed(tessaryn::LedNumber::led1, tessaryn::platform::UIColor(1, 0.5, 0), 255,
                   tessaryn::Pattern::BLINK_LONG_SHORT(), powered.completion());
  const auto [error] = powered.wait(harness());
  ASSERT_FALSE(error) << *error;

  const auto onBoard = board();
  // 0x70 has bits 4, 5 and 6 set: the three lines that make up led1.
  EXPECT_EQ(onBoard.outputStates[0], 0x70);
  EXPECT_THAT(std::vector<int>(onBoard.dutyCycles.begin() + 4, onBoard.dutyCycles.begin() + 7),
              ElementsAre(255, 56, 0));
  for (int line : {4, 5, 6}) {
    EXPECT_THAT(onBoard.flashPatterns[line], ElementsAre(6, 3, 1, 2, 3, 1)) << line;
  }
  EXPECT_THAT(onBoard.flashPatterns[0], ElementsAre(0, 0, 0, 0, 0, 0));

  // The two types follow the completion's arguments: the info, empty on failure, and then the
  // error.
  Outcome<std::optional<tessaryn::GetGPIOPWMInfo>, std::optional<tessaryn::platform::NSError>> pwm;
  api_->getGPIOPWM(pwm.completion());
  const auto [duty, pwmError] = pwm.wait(harness());
  ASSERT_TRUE(duty) << (pwmError ? pwmError->localizedDescription : "no reply payload");
  EXPECT_EQ(duty->dutyCycle(4), 255);
  EXPECT_EQ(duty->dutyCycle(5), 56);

  Outcome<std::optional<tessaryn::GetGPIOFlashPatternInfo>, std::optional<tessaryn::platform::NSError>>
      pattern;
  api_->getGPIOFlashPattern(5, pattern.completion());
  const auto [flash, flashError] = pattern.wait(harness());
  // An empty optional is unequal to any value, so this one comparison also covers a reply without
  // info.
  EXPECT_EQ(flash, (tessaryn::GetGPIOFlashPatternInfo{5, 0.6f, 0.3f, 1, 0.2f, 0.3f, 1}));

  Outcome<std::optional<tessaryn::GetGPIOStatesInfo>, std::optional<tessaryn::platform::NSError>> states;
  api_->getGPIOStates(states.completion());
  const auto [gpio, statesError] = states.wait(harness());
  ASSERT_TRUE(gpio);
  EXPECT_EQ(gpio->stateGPIO0To7, 0x70);
  EXPECT_EQ(gpio->directionGPIO0To7, 0x77);

  Outcome<std::optional<tessaryn::EAConfigInfo>, std::optional<tessaryn::platform::NSError>> config;
  api_->getEAConfig(config.completion());
  const auto [info, configError] = config.wait(harness());
  ASSERT_TRUE(info);
  // The expected bytes come from the board's own snapshot, so this checks that bytes 0 and 13 land
  // in the right fields without fixing their values.
  EXPECT_EQ(info->portNumbersGPIO0And1, onBoard.config[0]);
  EXPECT_EQ(info->inputPolarityOrOutputDefaultGPIO0To7, onBoard.config[13]);

  WriteOutcome off;
  api_->powerOffLed(tessaryn::LedNumber::led1, off.completion());
  EXPECT_FALSE(std::get<0>(off.wait(harness())));
  // The board is read afresh, because onBoard still shows the LED lit.
  EXPECT_EQ(board().outputStates[0], 0);
}

TEST_F(ApplianceOverCaseLink, ActionButtonLedsSwitchOneAtATime) {
  WriteOutcome first, second, dark;
  // The three requests are issued without waiting in between, so their order matters: were the
  // "off" for LED 0 to overtake its "on", LED 0 would end up lit.
  api_->setActionButtonLedOn(tessaryn::ActionLedNumber::actionLed0, first.completion());
  api_->setActionButtonLedOn(tessaryn::ActionLedNumber::actionLed1, second.completion());
  api_->setActionButtonLedOff(tessaryn::ActionLedNumber::actionLed0, dark.completion());
  for (auto* outcome : {&first, &second, &dark})
    EXPECT_FALSE(std::get<0>(outcome->wait(harness())));
  // LED 1 stays on when LED 0 goes dark, so switching one leaves the other alone.
  EXPECT_THAT(board().actionLeds, ElementsAre(0, 1, 0, 0, 0, 0));
}

TEST_F(ApplianceOverCaseLink, ButtonPressesReachTheirObservers) {
  auto scanner = std::make_shared<CountingScanStarter>();
  tessaryn::setActionButtonScanStarter(scanner);
  // Guards both lists, since the observers may be called on a thread other than the test's.
  std::mutex mutex;
  std::vector<std::vector<tessaryn::ActionButtonResult>> actions;
  std::vector<std::vector<tessaryn::EActionButtonResult>> eaButtons;
  tessaryn::EnterpriseApplianceAPI::registerForActionButtonNotification(
      "e2e", [&](const std::vector<tessaryn::ActionButtonResult>& results) {
        std::lock_guard lock(mutex);
        actions.push_back(results);
      });
  tessaryn::EnterpriseApplianceAPI::registerForEAButtonNotification(
      "e2e", [&](const std::vector<tessaryn::EActionButtonResult>& results) {
        std::lock_guard lock(mutex);
        eaButtons.push_back(results);
      });
  // Takes the lock itself, and std::mutex is not recursive: calling it with the mutex already held
  // would deadlock.
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return actions.size() + eaButtons.size();
  };

  advance(0.1);  // observers hear of what comes after their registration
  link_.simulator().setActionButton(0, true);
  // Each event is awaited before the next is made, so actions[0] is the press and actions[1] the
  // release.
  ASSERT_TRUE(waitUntil([&] { return count() == 1; }));
  advance(0.1);
  link_.simulator().setActionButton(0, false);
  ASSERT_TRUE(waitUntil([&] { return count() == 2; }));
  advance(0.1);
  link_.simulator().setEAButton(7, true);
  ASSERT_TRUE(waitUntil([&] { return count() == 3; }));

  // Held to the end of the test, so count must not be called from here on.
  std::lock_guard lock(mutex);
  using tessaryn::ActionButtonNumber;
  // A notification lists both action buttons with their state, button 1 first, and not just the
  // one that changed.
  EXPECT_EQ(actions[0],
            (std::vector<tessaryn::ActionButtonResult>{{ActionButtonNumber::actionButton1, false},
                                                       {ActionButtonNumber::actionButton0, true}}));
  EXPECT_EQ(actions[1], (std::vector<tessaryn::ActionButtonResult>{
                            {ActionButtonNumber::actionButton1, false},
                            {ActionButtonNumber::actionButton0, false}}));
  // Pressing 7 on the simulator arrives as the right button; the left one is reported too, as not
  // pressed.
  EXPECT_EQ(eaButtons[0],
            (std::vector<tessaryn::EActionButtonResult>{{tessaryn::ButtonNumber::right, true},
                                                        {tessaryn::ButtonNumber::left, false}}));
  // The press asked for a scan; the release did not.
  EXPECT_EQ(scanner->scans, 1);
}

TEST_F(ApplianceOverCaseLink, ReadThatTimesOutDeliversNoInfoAndTheTimeOut) {
  link_.simulator().injectFault(OPCode::OPC_GET_GPIO_PWM, ReplyFault::dropped());
  Outcome<std::optional<tessaryn::GetGPIOPWMInfo>, std::optional<tessaryn::platform::NSError>> pwm;
  api_->getGPIOPWM(pwm.completion());
  // The clock is moved only once the simulator has the request. Moving it earlier could use up the
  // time before the request was under way.
  ASSERT_TRUE(waitUntil([&] { return !link_.simulator().receivedRequests().empty(); }));
  // The reply was dropped, so only the passing of time can end the request. The completion still
  // has to be called, with an empty info and the time-out error.
  advance(2.0);
  advance(0.1);
  const auto [duty, error] = pwm.wait(harness());
  EXPECT_FALSE(duty);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, tessaryn::errorCode(tessaryn::ErrorCode::requestTimeout));
}

}  // namespace
