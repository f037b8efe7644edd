// The buttons: decoding of both notifications, the action-LED request entries, and the two
// handlers, which post to observers on the main queue and (action buttons only) ask the
// scanner for a scan while a button is down.
#include "tessaryn/appliance/action_buttons.h"
#include "tessaryn/appliance/action_button_scan_seam.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tessaryn/platform/run_loop.h"
#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "tessaryn/appliance/enterprise_appliance_api.h"
#include "tessaryn/link/notification_handler_table.h"

namespace tessaryn {
namespace {

using test_support::CapturedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Byte 0 carries action button 1 and byte 1 action button 0, and the reports come out in that byte
// order. Only bit 0 counts: 0xFE has the seven other bits set and still means released, while 0x03
// has bit 0 set and means pressed.
TEST(ActionButtons, ActionButtonPayloadBitZeroOfEachByte) {
  const struct {
    Bytes payload;
    std::vector<ActionButtonResult> results;
  } cases[] = {
      {{0x01, 0x00},
       {{ActionButtonNumber::actionButton1, true}, {ActionButtonNumber::actionButton0, false}}},
      {{0x00, 0x00},
       {{ActionButtonNumber::actionButton1, false}, {ActionButtonNumber::actionButton0, false}}},
      {{0xFE, 0x03},
       {{ActionButtonNumber::actionButton1, false}, {ActionButtonNumber::actionButton0, true}}},
      // A short payload reports only the button whose byte came.
      {{0x01}, {{ActionButtonNumber::actionButton1, true}}},
      {{}, {}},
  };
  // A payload does not carry direction or enable status, so each decoded report must show the same
  // fixed pair whatever the bytes were.
  for (const auto& c : cases) {
    const auto results = ActionButtonStateReport::getActionButtonsReports(c.payload);
    EXPECT_EQ(results, c.results);
    for (const auto& result : results) {
      EXPECT_EQ(result.direction(), ActionButtonDirection::direction2);
      EXPECT_EQ(result.enable(), ActionButtonEnableStatus::status2);
    }
  }
  // A report built without a payload names no button, so it cannot be mistaken for a released
  // button 0 or 1.
  const ActionButtonStateReport report;
  EXPECT_EQ(report.buttonNumber, ActionButtonNumber::none);
  EXPECT_FALSE(report.isButtonDown);
}

// Bit 7 is the right button and bit 3 the left, with right listed first. 0x88 is 1000 1000, so
// both are down; 0x77 is 0111 0111, every bit except those two, so both are up. One byte is enough
// to report both buttons, and an empty payload gives an empty list rather than two released
// buttons.
TEST(ActionButtons, EAButtonsAreBitsThreeAndSevenOfTheFirstStateByte) {
  const struct {
    Bytes payload;
    std::vector<EActionButtonResult> results;
  } cases[] = {
      {{0x88, 0, 0}, {{ButtonNumber::right, true}, {ButtonNumber::left, true}}},
      {{0x08}, {{ButtonNumber::right, false}, {ButtonNumber::left, true}}},
      {{0x77}, {{ButtonNumber::right, false}, {ButtonNumber::left, false}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ButtonStateReport::getEAButtonsReports(c.payload), c.results);
  }
}

// The position in the six entries selects the LED: 1 switches it on, 0 switches it off, and 2
// fills the places of those not addressed.
TEST(ActionButtons, ActionLedEntriesTouchOnlyTheAddressedLed) {
  EXPECT_THAT(ActionLed::getPowerOnConfig(ActionLedNumber::actionLed0),
              ElementsAre(1, 2, 2, 2, 2, 2));
  EXPECT_THAT(ActionLed::getPowerOffConfig(ActionLedNumber::actionLed0),
              ElementsAre(0, 2, 2, 2, 2, 2));
  EXPECT_THAT(ActionLed::getPowerOnConfig(ActionLedNumber::actionLed1),
              ElementsAre(2, 1, 2, 2, 2, 2));
  EXPECT_THAT(ActionLed::getPowerOffConfig(ActionLedNumber::actionLed1),
              ElementsAre(2, 0, 2, 2, 2, 2));
  // A number outside the enum gets the entries of LED 1, because this function does no range
  // check. The router refuses such numbers before it sends.
  EXPECT_THAT(ActionLed::getPowerOnConfig(static_cast<ActionLedNumber>(7)),
              ElementsAre(2, 1, 2, 2, 2, 2));
}

// Takes the scanner's place behind the scan seam, so a test can count scan requests without a
// scanner end cap.
class CountingScanStarter : public ActionButtonScanStarter {
 public:
  void startScanForHID() override { ++scans; }
  // Atomic, so the count can be read whichever thread the handler asks for the scan on.
  std::atomic<int> scans{0};
};

// Drives the two handlers through their parse entry and records what observers registered under
// the name "test" receive. Scan requests end up in the counting starter.
class ButtonHandlers : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    setActionButtonScanStarter(scanner_);
    EnterpriseApplianceAPI::registerForActionButtonNotification(
        "test", [this](const std::vector<ActionButtonResult>& results) {
          // Posts are stored on the main thread while test bodies read the same vectors, so both
          // sides take the lock.
          std::lock_guard lock(mutex_);
          EXPECT_TRUE(tessaryn::platform::RunLoop::isMainThread());
          actionPosts_.push_back(results);
        });
    EnterpriseApplianceAPI::registerForEAButtonNotification(
        "test", [this](const std::vector<EActionButtonResult>& results) {
          std::lock_guard lock(mutex_);
          EXPECT_TRUE(tessaryn::platform::RunLoop::isMainThread());
          eaPosts_.push_back(results);
        });
  }
  // The observers capture this fixture and the registration is static, so they must be removed
  // before the fixture is destroyed. Otherwise a later notification would call into a dead object.
  void TearDown() override {
    EnterpriseApplianceAPI::deRegisterForActionButtonNotification("test");
    EnterpriseApplianceAPI::deRegisterForEAButtonNotification("test");
    // Null brings back the default starter, so the counting one does not leak into other tests.
    setActionButtonScanStarter(nullptr);
    MainLoopFixture::TearDown();
  }

  // Each notification a moment after the one before, as the registry delivers only later posts.
  void action(const std::optional<Bytes>& payload) {
    advance(0.01);
    // An empty optional means the notification had no data at all, which the handler treats
    // differently from an empty payload.
    NotificationHandlerAccess::parseData<ActionButtonNotificationHandler>(payload);
    // Draining here means the post has been delivered before the next notification, so a test can
    // index the posts in the order it sent them.
    drainMain();
  }
  void gpio(const std::optional<Bytes>& payload) {
    advance(0.01);
    NotificationHandlerAccess::parseData<EAButtonPressUnpressNotificationHandler>(payload);
    drainMain();
  }

  // The seam is given the same shared object, and the fixture keeps this reference to read the
  // count.
  std::shared_ptr<CountingScanStarter> scanner_ = std::make_shared<CountingScanStarter>();
  std::mutex mutex_;
  std::vector<std::vector<ActionButtonResult>> actionPosts_;
  std::vector<std::vector<EActionButtonResult>> eaPosts_;
};

// The handler looks at each notification alone and does not compare it with the one before, so a
// held button asks for a scan again each time.
TEST_F(ButtonHandlers, EveryNotificationWithAButtonDownStartsAScan) {
  action(Bytes{0x01, 0x00});
  action(Bytes{0x00, 0x00});
  // Held across three notifications: three scans.
  action(Bytes{0x00, 0x01});
  action(Bytes{0x00, 0x01});
  action(Bytes{0x00, 0x01});
  // One scan for the first press, none for the release and three for the held button make 4, while
  // all five notifications reach the observer.
  EXPECT_EQ(scanner_->scans, 4);
  std::lock_guard lock(mutex_);
  ASSERT_THAT(actionPosts_, SizeIs(5));
  EXPECT_EQ(actionPosts_[0],
            (std::vector<ActionButtonResult>{{ActionButtonNumber::actionButton1, true},
                                             {ActionButtonNumber::actionButton0, false}}));
}

TEST_F(ButtonHandlers, EAButtonsReachTheirObserversAndNeverScan) {
  gpio(Bytes{0x88, 0, 0, 0, 0, 0, 0, 0, 0});
  // An empty payload is still posted, as an empty list; only a missing payload stops before the
  // observers.
  gpio(Bytes{});
  EXPECT_EQ(scanner_->scans, 0);
  std::lock_guard lock(mutex_);
  ASSERT_THAT(eaPosts_, SizeIs(2));
  EXPECT_EQ(eaPosts_[0], (std::vector<EActionButtonResult>{{ButtonNumber::right, true},
                                                           {ButtonNumber::left, true}}));
  EXPECT_THAT(eaPosts_[1], IsEmpty());
  EXPECT_THAT(actionPosts_, IsEmpty());
}

TEST_F(ButtonHandlers, NotificationWithoutDataIsLoggedAndReachesNoObserver) {
  // Must exist before the notifications, so that it catches the error line each handler writes.
  CapturedLog log;
  action(std::nullopt);
  gpio(std::nullopt);
  EXPECT_THAT(log.errorLines(),
              ElementsAre(::testing::HasSubstr(
                              "ActionButtonNotificationHandler : Notification without data"),
                          ::testing::HasSubstr("EAButtonPressUnpressNotificationHandler : "
                                               "Notification without data")));
  std::lock_guard lock(mutex_);
  EXPECT_THAT(actionPosts_, IsEmpty());
  EXPECT_THAT(eaPosts_, IsEmpty());
  EXPECT_EQ(scanner_->scans, 0);
}

// Observers are keyed by name, so a second registration under "test" replaces the first, and
// removing an unknown name leaves it in place.
TEST_F(ButtonHandlers, RegisteringTwiceKeepsOneObserver) {
  EnterpriseApplianceAPI::registerForActionButtonNotification(
      "test", [this](const std::vector<ActionButtonResult>& results) {
        std::lock_guard lock(mutex_);
        actionPosts_.push_back(results);
        actionPosts_.push_back(results);  // the replacement, told apart by posting twice
      });
  EnterpriseApplianceAPI::deRegisterForActionButtonNotification("never-registered");
  action(Bytes{0x00, 0x00});
  std::lock_guard lock(mutex_);
  // Two entries prove that only the replacement ran: the old observer alone would leave one, both
  // together three.
  EXPECT_THAT(actionPosts_, SizeIs(2));
}

// By default a press goes to the case's barcode scanner; with no scanner end cap known it
// says so instead of sending anything (on the main queue, where the scanner answers that).
TEST(ActionButtonScan, ThePressGoesToTheBarcodeScanner) {
  // A plain test with its own harness, since the fixture would install the counting starter and
  // hide the default path.
  test_support::MainLoopHarness harness;
  CapturedLog log;
  setActionButtonScanStarter(nullptr);
  // Both buttons are down in this one notification, yet the log below holds a single scan attempt:
  // a scan is asked for per notification, not per button.
  NotificationHandlerAccess::parseData<ActionButtonNotificationHandler>(Bytes{0x01, 0x01});
  harness.drainMain();
  EXPECT_THAT(log.linesWith("Action button scan: Device Not Present"), SizeIs(1));
  EXPECT_THAT(log.linesWith("not available in this build"), SizeIs(0));
}

}  // namespace
}  // namespace tessaryn
