// The lower page container and its two pages: the page count and index told to the home
// screen, the neighbours without wrap-around; the button-press page's layout choice and which
// report element lights which label; the battery page's gauges, labels and ring widths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_screens_fixture.h"
#include "support/case_table_requester.h"
#include "support/case_link_fakes.h"
#include "tessaryn/appliance/action_buttons.h"
#include "tessaryn/device/battery_status_notification_handler.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/screens/battery_status_view_controller.h"
#include "tessaryn/screens/button_press_view_controller.h"
#include "tessaryn/screens/lower_page_view_controller.h"
#include "tessaryn/link/notification_posting.h"

namespace screens_test {
namespace {

namespace ui = tessaryn::platform::ui;
using tessaryn::ActionButtonNumber;
using tessaryn::ActionButtonResult;
using tessaryn::BatteryStatusViewController;
using tessaryn::ButtonNumber;
using tessaryn::ButtonPressViewController;
using tessaryn::EActionButtonResult;
using tessaryn::LowerPageViewController;
using tessaryn::PeripheralId;
using tessaryn::UICircularProgressRing;
using tessaryn::platform::BatteryState;
using tessaryn::platform::Device;
using tessaryn::platform::DeviceOrientation;
using tessaryn::platform::NotificationCenter;
using tessaryn::platform::UIColor;
using tessaryn::platform::UserInterfaceIdiom;
using test_support::CaseTableRequester;
using ::testing::ElementsAre;

// Both callbacks write into one list, so a test can check the order of count and index reports
// against each other as well as their values. An unexpected extra report also shows up, because
// the tests match the whole list.
class Pages : public tessaryn::LowerPageViewControllerDelegate {
 public:
  void lowerPageViewControllerDidUpdatePageCount(LowerPageViewController&, int count) override {
    told.push_back("count " + std::to_string(count));
  }
  void lowerPageViewControllerDidUpdatePageIndex(LowerPageViewController&, int index) override {
    told.push_back("index " + std::to_string(index));
  }
  std::vector<std::string> told;
};

using LowerPagesTest = DeviceScreensTest;

TEST_F(LowerPagesTest, TheContainerShowsTheButtonPageFirstAndReportsCountAndIndex) {
  auto pages = std::make_shared<Pages>();
  auto container = runOnMain([&] {
    auto made = make<LowerPageViewController>("LowerPageViewController");
    // The delegate must be in place before the page is presented, because the count is told once
    // while loading. Assigned after present(), it would miss "count 2", as the next test shows.
    made->pageDelegate = pages;
    present(made);
    return made;
  });
  drainMain();
  runOnMain([&] {
    EXPECT_THAT(pages->told, ElementsAre("count 2", "index 0"));
    ASSERT_EQ(container->orderedViewControllers.size(), 2u);
    EXPECT_EQ(container->orderedViewControllers[0], container->buttonPressViewController);
    EXPECT_EQ(container->orderedViewControllers[1], container->batteryStatusViewController);
    EXPECT_EQ(container->viewControllers().front(), container->buttonPressViewController);
    auto& buttons = *container->buttonPressViewController;
    auto& battery = *container->batteryStatusViewController;
    // With two pages the order is buttons, then battery. Each end gives an empty result on its
    // outer side instead of wrapping round, so nothing comes before the buttons and nothing after
    // the battery.
    EXPECT_FALSE(container->viewControllerBefore(*container, buttons));
    EXPECT_EQ(container->viewControllerAfter(*container, buttons).get(), &battery);
    EXPECT_EQ(container->viewControllerBefore(*container, battery).get(), &buttons);
    EXPECT_FALSE(container->viewControllerAfter(*container, battery));
    // Drops "count 2" and "index 0", so that the lists checked below hold nothing but what the
    // swipes report.
    pages->told.clear();
    // A swipe to the left turns to the battery page; past the last page nothing moves.
    const auto frame = container->view()->convert(container->view()->bounds(), nullptr);
    ui::UIEvents::drag({frame.midX() + 100, frame.midY()}, {frame.midX() - 100, frame.midY()});
    EXPECT_EQ(container->viewControllers().front(), container->batteryStatusViewController);
    ui::UIEvents::drag({frame.midX() + 100, frame.midY()}, {frame.midX() - 100, frame.midY()});
    // Two swipes were made but one report is expected. The first turns from page 0 to page 1 and
    // tells "index 1"; the second finds no page after the battery page and tells nothing.
    EXPECT_THAT(pages->told, ElementsAre("index 1"));
    // A swipe too short to turn still reports the page that stays.
    ui::UIEvents::drag({frame.midX(), frame.midY()}, {frame.midX() + 20, frame.midY()});
    EXPECT_THAT(pages->told, ElementsAre("index 1", "index 1"));
    pages->told.clear();
    // The battery page is showing, so index 0 is a real move back. The valid indexes are 0 and 1;
    // 7 and -1 lie on either side of that range and must neither move the container nor report.
    container->scrollToViewController(0);
    container->scrollToViewController(7);
    container->scrollToViewController(-1);
  });
  drainMain();
  runOnMain([&] {
    EXPECT_THAT(pages->told, ElementsAre("index 0")) << "an index outside the pages does nothing";
    EXPECT_EQ(container->viewControllers().front(), container->buttonPressViewController);
    // The button page already shows, yet asking for it again still reports its index. That gives
    // the second "index 0" in the final list; the step to the next page then adds "index 1".
    container->scrollToViewController(0);
  });
  drainMain();
  runOnMain([&] { container->scrollToNextViewController(); });
  drainMain();
  runOnMain([&] {
    EXPECT_THAT(pages->told, ElementsAre("index 0", "index 0", "index 1"));
    EXPECT_EQ(container->viewControllers().front(), container->batteryStatusViewController);
  });
}

// The mirror of the test above: the delegate arrives once the container is presented. The count
// has been told by then and is not repeated, but the first index report comes late enough to reach
// the new delegate.
TEST_F(LowerPagesTest, ADelegateSetAfterLoadingGetsNoCountButEveryIndex) {
  auto pages = std::make_shared<Pages>();
  auto container = runOnMain([&] {
    auto made = make<LowerPageViewController>("LowerPageViewController");
    present(made);
    // Assigned in the same main-thread block as present(), so no later turn of the main queue can
    // run in between. The "index 0" seen after draining was therefore sent after this assignment.
    made->pageDelegate = pages;
    return made;
  });
  drainMain();
  runOnMain([&] { EXPECT_THAT(pages->told, ElementsAre("index 0")); });
}

// --- The button-press page ---

TEST_F(LowerPagesTest, TheReducedLayoutOnlyForABoardOfType1WithScannerAndCardReader) {
  // A row with connected set to false uses no case at all, so its board value has no effect. The
  // reduced layout needs three things together: board 1, the scanner and the card reader. Each
  // remaining row breaks one or more of these.
  struct Case {
    const char* what;
    bool connected;
    std::int64_t board;
    std::vector<PeripheralId> peripherals;
    bool reduced;
  };
  const Case cases[] = {
      {"no case", false, 1, {}, false},
      {"board 1, scanner and card reader", true, 1, {PeripheralId::zebraBCS, PeripheralId::idTech4880}, true},
      {"board 0", true, 0, {PeripheralId::zebraBCS, PeripheralId::idTech4880}, false},
      {"board 2", true, 2, {PeripheralId::zebraBCS, PeripheralId::idTech4880}, false},
      {"board 3", true, 3, {PeripheralId::idTech4880, PeripheralId::zebraBCS}, false},
      {"board 1, scanner only", true, 1, {PeripheralId::zebraBCS}, false},
      {"board 1, card reader only", true, 1, {PeripheralId::idTech4880, PeripheralId::enterpriseAppliance}, false},
      {"board 1, peripherals not read yet", true, 1, {}, false},
  };
  // One page serves every row, so the rows also test the changes between layouts. Row two takes
  // volume up out of the stack, and row three, with board 0, must bring it back at its old place.
  auto page = runOnMain([this] { return show<ButtonPressViewController>(ButtonPressViewController::kIdentifier); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaseSpec spec;
    spec.boardRevision = c.board;
    for (const auto id : c.peripherals) spec.peripherals.push_back(peripheral(id));
    // The case is swapped before the notification is posted, because the page reacts to the
    // notification by looking at the connected case. The other way round it could choose its
    // layout from the previous row's case.
    connect(c.connected ? makeCase(spec) : nullptr);
    // The connection's notifications may come on any thread.
    NotificationCenter::defaultCenter().post(c.connected ? tessaryn::NotificationName::AccessoryConnected
                                                         : tessaryn::NotificationName::AccessoryDisconnected);
    drainMain();
    runOnMain([&] {
      EXPECT_EQ(page->is_BCS_MPOS_Unit, c.reduced);
      EXPECT_EQ(page->volPlus->isHidden(), c.reduced);
      EXPECT_EQ(page->rearLeftLabel->isHidden(), c.reduced);
      const auto& arranged = page->stackView->arrangedSubviews();
      if (c.reduced) {
        // Hiding the button is not enough: it must also have left the stack's arranged views in
        // the reduced layout.
        EXPECT_EQ(std::count(arranged.begin(), arranged.end(), page->volPlus), 0);
      } else {
        // The stack always ends with volume up, then volume down.
        ASSERT_GE(arranged.size(), 2u);
        EXPECT_EQ(arranged[arranged.size() - 2], page->volPlus);
        EXPECT_EQ(arranged.back(), page->volMinus);
      }
    });
  }
  // The peripheral list's update chooses again as well.
  CaseSpec unit;
  // The board revision stays at the CaseSpec default, which has to be 1 for the expected result.
  // The last table row left the flag false, so a true value here shows that the list update made
  // the page choose again.
  unit.peripherals = {peripheral(PeripheralId::zebraBCS), peripheral(PeripheralId::idTech4880)};
  connect(makeCase(unit));
  NotificationCenter::defaultCenter().post(tessaryn::NotificationName::UpdatePeripheralList);
  drainMain();
  runOnMain([&] { EXPECT_TRUE(page->is_BCS_MPOS_Unit); });
}

TEST_F(LowerPagesTest, EachReportElementLightsItsLabel) {
  const UIColor lit = tessaryn::BUTTON_SELECTED_COLOR();
  const UIColor dark = ui::colors::darkGray();
  double r = 0, g = 0, b = 0, a = 0;
  lit.getRed(r, g, b, a);
  // The division is done in float and then widened to double. The result differs slightly from 3.0
  // / 255, so writing this expected value in double would break the exact comparison. Green is
  // compared with a plain double quotient.
  EXPECT_EQ(r, static_cast<double>(3.0F / 255.0F));
  EXPECT_EQ(g, 216.0 / 255);
  EXPECT_EQ(b, 1.0);

  // An empty optional means the label must keep the colour it had before the report. The EA
  // elements map crosswise: element 0 lights front right and element 1 front left. The action
  // elements go straight: 0 to rear left, 1 to rear right. With reduced set, element 0 of an
  // action report changes no label.
  struct Case {
    const char* what;
    bool reduced;
    bool ea;  // an EA-button report, else an action-button report
    bool element0, element1;
    // front left, front right, rear left, rear right: lit, dark or untouched
    std::optional<bool> fl, fr, rl, rr;
  };
  const Case cases[] = {
      {"EA: 0 pressed, 1 released", false, true, true, false, false, true, {}, {}},
      {"EA: both released", false, true, false, false, false, false, {}, {}},
      {"EA: 1 pressed", false, true, false, true, true, false, {}, {}},
      {"action: 0 pressed", false, false, true, false, {}, {}, true, false},
      {"action: both pressed", false, false, true, true, {}, {}, true, true},
      {"action on a BCS/MPOS unit: element 0 ignored", true, false, true, false, {}, {}, {}, false},
      {"action on a BCS/MPOS unit: element 1", true, false, false, true, {}, {}, {}, true},
  };
  auto page = runOnMain([this] { return show<ButtonPressViewController>(ButtonPressViewController::kIdentifier); });
  drainMain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A colour that is neither lit nor dark, so a label the report skipped can be told from one it
    // set to dark. Its components are exact binary fractions and survive the comparison unchanged.
    const auto untouched = UIColor(0.5, 0.25, 0.125, 1);
    runOnMain([&] {
      // The flag is set directly, without a connection or notification, so each row picks the unit
      // kind on its own and the report's handling must read the flag as it stands when the report
      // arrives.
      page->is_BCS_MPOS_Unit = c.reduced;
      for (const auto& label : {page->frontLeftLabel, page->frontRightLabel, page->rearLeftLabel, page->rearRightLabel}) {
        label->setBackgroundColor(untouched);
      }
    });
    // Each row posts to the same observers as the row before. Moving the clock on first keeps this
    // report from falling into the observer's waiting time after the previous one.
    advance(1);
    if (c.ea) {
      tessaryn::NotificationPosting::post(
          tessaryn::EAButtonPressUnpressNotificationHandler::observers(),
          {EActionButtonResult(ButtonNumber::left, c.element0),
           EActionButtonResult(ButtonNumber::right, c.element1)});
    } else {
      tessaryn::NotificationPosting::post(
          tessaryn::ActionButtonNotificationHandler::observers(),
          {ActionButtonResult(ActionButtonNumber::actionButton0, c.element0),
           ActionButtonResult(ActionButtonNumber::actionButton1, c.element1)});
    }
    drainMain();
    drainMain();
    runOnMain([&] {
      // Turns the three-way expectation into a colour: empty gives the untouched colour, true the
      // lit one, false the dark one. For the row "action: 0 pressed", rear left must be lit, rear
      // right dark and both front labels untouched.
      const auto expect = [&](const std::shared_ptr<ui::Label>& label, std::optional<bool> want, const char* name) {
        const UIColor wanted = want ? (*want ? lit : dark) : untouched;
        EXPECT_EQ(rgba(label->backgroundColor()), rgba(wanted)) << name;
      };
      expect(page->frontLeftLabel, c.fl, "front left");
      expect(page->frontRightLabel, c.fr, "front right");
      expect(page->rearLeftLabel, c.rl, "rear left");
      expect(page->rearRightLabel, c.rr, "rear right");
    });
  }
  // A short report does not fail; the buttons' actions change nothing.
  advance(1);
  // The report has no elements at all, while the page expects two. No label is checked afterwards;
  // getting through the drain without a crash is the test.
  tessaryn::NotificationPosting::post(tessaryn::ActionButtonNotificationHandler::observers(), {});
  drainMain();
  runOnMain([&] {
    for (const auto& button : {page->goLeft, page->goRight, page->volPlus, page->volMinus}) {
      button->sendActions(ui::touchUpInside);
      EXPECT_TRUE(button->adjustsFontSizeToFitWidth());
    }
  });
}

// --- The battery page ---

class BatteryPageTest : public DeviceScreensTest {
 protected:
  // The battery query times out unless a test sets another answer, so by default the values on the
  // page come from the stored level and the posted notifications. A test that wants a reply must
  // set it before showPage(), since the page asks as soon as it appears.
  void SetUp() override {
    DeviceScreensTest::SetUp();
    requester_ = std::make_shared<CaseTableRequester>();
    requester_->setAnswer(tessaryn::OPCode::OPC_CASE_BATT_STATUS, CaseTableRequester::timeout());
  }
  // The page, shown, with its battery query going to the table.
  std::shared_ptr<BatteryStatusViewController> showPage() {
    auto page = runOnMain([this] {
      auto made = make<BatteryStatusViewController>(BatteryStatusViewController::kIdentifier);
      // The report object built on the table requester has to be in place before present(),
      // because appearing sends the battery query through it.
      made->vevezIrodReport = std::make_shared<tessaryn::VevezIrodReport>(
          tessaryn::RequesterAccess::makeShared<tessaryn::VevezIrodRouter>(requester_));
      present(made);
      return made;
    });
    settle();
    return page;
  }
  // The order matters: the requester is drained first so that its answers are delivered, and the
  // main queue afterwards so that the page can act on them. The second drain gives a turn to work
  // queued during the first.
  void settle() {
    requester_->drain();
    drainMain();
    drainMain();
  }
  // Past the observer's waiting time, as a later notification would be.
  void postBattery(std::uint8_t percent, std::uint8_t caseCharging) {
    advance(1);
    // Goes through the real response parser, so the page receives a record built as from the
    // case's own answer. The result is dereferenced unchecked, which relies on these seven bytes
    // being accepted.
    tessaryn::NotificationPosting::post(tessaryn::BatteryStatusNotificationHandler::observers(),
                                        *tessaryn::BatteryInfo::fromResponse(
                                            tessaryn::Bytes{percent, 0, 4, caseCharging, 0, 1, 0}));
  }
  std::shared_ptr<CaseTableRequester> requester_;
};

TEST_F(BatteryPageTest, ACaseRecordFillsTheCaseGaugeAndItsLabel) {
  struct Case {
    std::uint8_t percent, charging;
    const char* label;
  };
  // The label reads "CHARGING" for a charging value of 1 and is empty for 0 and 2, even at 100
  // percent. The second row repeats 57, so a new record must set the gauge even when the level has
  // not moved.
  const Case cases[] = {{57, 1, "CHARGING"}, {57, 0, ""}, {100, 2, ""}, {3, 1, "CHARGING"}};
  connect(makeCase({}));
  auto page = showPage();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + " / " + std::to_string(c.charging));
    // Removes the changes left by the page's appearance or by the previous row, so that exactly
    // one change, the one from this record, can be required below.
    runOnMain([&] { page->caseCircularView->clearValueChanges(); });
    // Created for each row after the page is shown, so the count of one log line below covers this
    // row's notification alone.
    test_support::CapturedLog log;
    postBattery(c.percent, c.charging);
    drainMain();
    runOnMain([&] {
      auto& ring = *page->caseCircularView;
      EXPECT_THAT(ring.valueChanges(), ElementsAre(UICircularProgressRing::ValueChange{
                                           double(c.percent), 1.0, UICircularProgressRing::kTimingLinear}));
      EXPECT_TRUE(ring.shouldShowValueText());
      EXPECT_EQ(rgba(ring.outerRingColor()), rgba(ui::colors::black()));
      EXPECT_EQ(page->caseStatus->text(), c.label);
      EXPECT_EQ(page->caseBatteryStatus, c.percent);
    });
    EXPECT_EQ(log.linesWith("Battery info : ").size(), 1u);
  }
}

TEST_F(BatteryPageTest, AppearanceWithACaseShowsItsStoredLevelAndThenItsAnswer) {
  CaseSpec spec;
  spec.batteryStatus = "64";
  connect(makeCase(spec));
  requester_->setAnswer(tessaryn::OPCode::OPC_CASE_BATT_STATUS, CaseTableRequester::reply({71, 0, 4, 1, 0, 1, 0}));
  auto page = showPage();
  runOnMain([&] {
    const auto& changes = page->caseCircularView->valueChanges();
    // The stored level, emptied for the widths, refilled, then the query's answer.
    ASSERT_GE(changes.size(), 3u);
    EXPECT_EQ(changes.front().value, 64);
    EXPECT_EQ(changes.back().value, 71);
    EXPECT_EQ(page->caseStatus->text(), "CHARGING");
  });
  // A battery text that is no whole number leaves the last level.
  connected_->setBatteryStatus("6x");
  // "6x" starts with a digit, so a parser that stops at the first bad character would show 6. The
  // whole text has to be a number; otherwise the gauge stays at 71.
  runOnMain([&] { page->updateBatteryLevel(); });
  runOnMain([&] { EXPECT_EQ(page->caseCircularView->value(), 71); });
}

TEST_F(BatteryPageTest, WithoutACaseTheGaugeIsGreyEmptyAndWithoutText) {
  auto page = showPage();
  runOnMain([&] {
    auto& ring = *page->caseCircularView;
    EXPECT_EQ(ring.value(), 0);
    EXPECT_FALSE(ring.shouldShowValueText());
    EXPECT_EQ(rgba(ring.outerRingColor()), rgba(ui::colors::lightGray()));
    EXPECT_EQ(page->caseStatus->text(), "");
  });
  // The case goes while the page shows it: the gauges empty and refill, the case one grey at
  // 0, and the phone's state label empties even though the phone charges.
  CaseSpec spec;
  connect(makeCase(spec));
  Device::current().setBatteryState(BatteryState::charging);
  postBattery(80, 1);
  settle();
  // Confirms that the phone label was filled before the case goes. Without this step the empty
  // label expected below could simply mean that it had never been set.
  runOnMain([&] { EXPECT_EQ(page->phoneBatteryStatus->text(), "CHARGING"); });
  connect(nullptr);
  runOnMain([] { NotificationCenter::defaultCenter().post(tessaryn::NotificationName::AccessoryDisconnected); });
  settle();
  runOnMain([&] {
    auto& ring = *page->caseCircularView;
    EXPECT_EQ(ring.value(), 0);
    EXPECT_EQ(rgba(ring.outerRingColor()), rgba(ui::colors::lightGray()));
    EXPECT_EQ(page->caseStatus->text(), "");
    EXPECT_EQ(page->phoneBatteryStatus->text(), "");
    EXPECT_EQ(page->caseBatteryStatus, 80) << "the last level outlives the disconnection";
  });
}

TEST_F(BatteryPageTest, ThePhoneGaugeFollowsThePlatform) {
  struct Case {
    // No value stands for a level the platform cannot tell. The gauge then shows 0 without text
    // and with a grey ring, which sets it apart from a phone known to be at 0 percent.
    std::optional<float> level;
    BatteryState state;
    double ring;
    bool text;
    const char* label;
  };
  const Case cases[] = {
      {0.57F, BatteryState::charging, 57, true, "CHARGING"},
      {1.0F, BatteryState::full, 100, true, "CHARGED"},
      {0.2F, BatteryState::unplugged, 20, true, ""},
      // A level the platform does not know shows as unknown, not as -100 %.
      {std::nullopt, BatteryState::unknown, 0, false, ""},
  };
  auto page = showPage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ring);
    Device::current().setBatteryLevel(c.level);
    Device::current().setBatteryState(c.state);
    settle();
    runOnMain([&] {
      auto& ring = *page->phoneCircularView;
      EXPECT_EQ(ring.value(), c.ring);
      EXPECT_EQ(ring.shouldShowValueText(), c.text);
      EXPECT_EQ(rgba(ring.outerRingColor()), rgba(c.text ? ui::colors::black() : ui::colors::lightGray()));
      EXPECT_EQ(ring.animationTimingFunction(), UICircularProgressRing::kTimingLinear);
      EXPECT_EQ(page->phoneBatteryStatus->text(), c.label);
    });
  }
  EXPECT_EQ(tessaryn::phoneRingValue(-1.0F), std::nullopt);
  // The float 0.57F lies slightly below 0.57. Widened to double and then multiplied by 100 it
  // would give about 56.9999993, so the conversion has to end on exactly 57 for this comparison
  // and for the table's first row.
  EXPECT_EQ(tessaryn::phoneRingValue(0.57F), 57);
  EXPECT_TRUE(Device::current().isBatteryMonitoringEnabled());
}

// The row order matters. The tablet landscape row expects 7 because the faceUp row before it left
// 7; placed after a phone landscape row, where the width is 3, it would have to expect 3.
TEST_F(BatteryPageTest, RingWidthsFollowOrientationAndIdiom) {
  struct Case {
    DeviceOrientation orientation;
    UserInterfaceIdiom idiom;
    double width;
  };
  const Case cases[] = {
      {DeviceOrientation::landscapeLeft, UserInterfaceIdiom::phone, 3},
      {DeviceOrientation::portrait, UserInterfaceIdiom::phone, 7},
      {DeviceOrientation::landscapeRight, UserInterfaceIdiom::phone, 3},
      {DeviceOrientation::faceUp, UserInterfaceIdiom::pad, 7},
      // On a tablet in landscape the widths stay as they were.
      {DeviceOrientation::landscapeLeft, UserInterfaceIdiom::pad, 7},
      {DeviceOrientation::portraitUpsideDown, UserInterfaceIdiom::phone, 7},
      {DeviceOrientation::unknown, UserInterfaceIdiom::phone, 7},
  };
  // Gives the phone gauge a known level before the page loads: 0.4 is the 40 that the refill must
  // reach after every transition.
  Device::current().setBatteryLevel(0.4F);
  auto page = showPage();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.orientation));
    Device::current().setOrientation(c.orientation);
    Device::current().setUserInterfaceIdiom(c.idiom);
    runOnMain([&] {
      page->phoneCircularView->clearValueChanges();
      // The widths and the zero values are checked in the same main-thread block as this call. The
      // refill waits in the main queue and cannot run before the block ends, so the emptied state
      // can be seen reliably.
      page->viewWillTransition();
      for (const auto& ring : {page->phoneCircularView, page->caseCircularView}) {
        EXPECT_EQ(ring->innerRingWidth(), c.width);
        EXPECT_EQ(ring->outerRingWidth(), c.width);
      }
      // Both gauges empty at once ...
      EXPECT_EQ(page->phoneCircularView->value(), 0);
      EXPECT_EQ(page->caseCircularView->value(), 0);
    });
    drainMain();
    // ... and refill, animated, on the next turn of the main queue.
    runOnMain([&] {
      EXPECT_THAT(page->phoneCircularView->valueChanges(),
                  ElementsAre(UICircularProgressRing::ValueChange{0, 0, UICircularProgressRing::kTimingLinear},
                              UICircularProgressRing::ValueChange{40, 1, UICircularProgressRing::kTimingLinear}));
    });
  }
}

// Presenting the page and the two extra calls make three appearances. If each one added an
// observer, a single notification would change the gauge three times instead of once.
TEST_F(BatteryPageTest, RepeatedAppearancesKeepOneCaseObserver) {
  connect(makeCase({}));
  auto page = showPage();
  runOnMain([&] {
    page->viewWillAppear(false);
    page->viewWillAppear(false);
  });
  settle();
  // Cleared after settle(), because the appearances and their queries change the gauge themselves.
  // What is counted afterwards comes from the one posted record.
  runOnMain([&] { page->caseCircularView->clearValueChanges(); });
  postBattery(42, 0);
  drainMain();
  runOnMain([&] { EXPECT_EQ(page->caseCircularView->valueChanges().size(), 1u); });
}

}  // namespace
}  // namespace screens_test
