// The power-management screen: which edits the threshold field takes, what apply stores and
// hands to the power manager (or the error it shows instead of closing), the stored basic
// choice restored on opening, the help alerts, and closing on disconnection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_screens_fixture.h"
#include "support/case_link_fakes.h"
#include "support/case_table_requester.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/screens/keyboard_animation.h"
#include "tessaryn/screens/power_management_view_controller.h"
#include "tessaryn/device/power_management_access.h"

namespace screens_test {
namespace {

namespace ui = tessaryn::platform::ui;
using tessaryn::KeychainWrapper;
using tessaryn::PowerManagement;
using tessaryn::PowerManagementViewController;
using tessaryn::PowerSavingValues;
using Keys = tessaryn::KeychainWrapper::Keys;
using test_support::CaseTableRequester;

// Runs the power-management screen against a PowerManagement object and the keychain, without a
// real case behind them. SetUp builds the power manager on a table-driven requester, open() embeds
// the screen in a host controller, and the tests act on the screen in runOnMain, then read the
// outcome from stored(), power_ and isOpen(). One screen object serves a whole test: closing
// merely takes its view out of the host, so its field text and algorithm choice are still there at
// the next open(). Several tests rely on that to tell a value restored from the keychain from one
// left over in the screen.
class PowerManagementScreenTest : public DeviceScreensTest {
 protected:
  void SetUp() override {
    DeviceScreensTest::SetUp();
    requester_ = std::make_shared<CaseTableRequester>();
    // A battery status request is answered with a timeout, so no level reported by a case can
    // enter the values these tests compare.
    requester_->setAnswer(tessaryn::OPCode::OPC_CASE_BATT_STATUS, CaseTableRequester::timeout());
    power_ = PowerManagement::create(std::make_shared<tessaryn::VevezIrodReport>(
        tessaryn::RequesterAccess::makeShared<tessaryn::VevezIrodRouter>(requester_)));
  }
  void TearDown() override {
    // Taken down from the top: a presented alert first, then the view, then the controller,
    // together on the main thread. A test that stopped at a failed ASSERT may have left an alert
    // up.
    runOnMain([this] {
      if (screen_ && screen_->presentedViewController()) screen_->presentedViewController()->dismiss(false);
      if (screen_) screen_->view()->removeFromSuperview();
      screen_.reset();
    });
    // Released after the screen, which holds its own shared pointer to the power manager.
    power_.reset();
    DeviceScreensTest::TearDown();
  }

  // The screen, embedded in a host screen as the home screen does.
  void open() {
    runOnMain([this] {
      // The controller is made on the first call alone. Later calls attach the same one again,
      // which lets a test change it while it is closed and see what opening does to those changes.
      if (!screen_) {
        host_ = std::make_shared<ui::ViewController>();
        present(host_);
        screen_ = make<PowerManagementViewController>(PowerManagementViewController::kIdentifier);
        // Set before the view is attached below, so the power manager is already in place when the
        // screen appears.
        screen_->powerManagement = power_;
        host_->addChild(screen_);
      }
      host_->view()->addSubview(screen_->view());
    });
  }
  // Closing shows as a view without a superview; the controller itself lives on. Needs an earlier
  // open(), as screen_ is null until then.
  bool isOpen() {
    return runOnMain([this] { return screen_->view()->superview() != nullptr; });
  }
  // An empty optional means the key has no value, which the tests use to show that nothing was
  // written.
  static std::optional<std::string> stored(Keys key) { return KeychainWrapper::getValue(key); }

  std::shared_ptr<CaseTableRequester> requester_;
  std::shared_ptr<PowerManagement> power_;
  std::shared_ptr<ui::ViewController> host_;
  std::shared_ptr<PowerManagementViewController> screen_;
};

TEST_F(PowerManagementScreenTest, TheFieldTakesOnlyEditsThatLeaveAWholeNumberFrom1To100) {
  struct Case {
    std::string current;
    // Location and length within the current text: {2, 0} inserts after the second character, {0,
    // 2} replaces the first two.
    ui::TextRange range;
    std::string replacement;
    bool accepted;
  };
  const Case cases[] = {
      {"", {0, 0}, "5", true},
      {"", {0, 0}, "0", false},
      {"50", {2, 0}, "0", false},       // 500
      {"50", {0, 2}, "7", true},        // the whole text replaced: 7
      {"50", {1, 1}, "", true},         // a deletion: 5
      {"5", {0, 1}, "", true},          // emptied on the way to another number
      {"10", {0, 1}, "", false},        // 0
      {"50", {2, 0}, ".5", false},      // 50.5
      {"", {0, 0}, "1e2", false},       // pasted, reads as 100 but is no whole number
      {"10", {2, 0}, "0", true},        // 100
      {"100", {3, 0}, "0", false},      // 1000
      {"10", {0, 0}, "-", false},       // -10
      {"9", {0, 0}, "+", false},
      {"", {0, 0}, "12", true},
      {"12", {1, 0}, "x", false},
      {"5", {0, 0}, "0", false},        // 05: a leading zero
      {"99", {1, 1}, "9", true},        // typed over: 99
      {"50", {5, 3}, "1", false},       // a range past the end is clipped: 501
  };
  open();
  runOnMain([&] {
    auto& field = *screen_->tabletBatteryLowTextField;
    for (const auto& c : cases) {
      // setText places the text without asking the edit check, so each case starts from exactly
      // its own text. The call below returns a verdict and leaves the text as it was, so cases do
      // not build on each other.
      field.setText(c.current);
      EXPECT_EQ(screen_->shouldChangeCharacters(field, c.range, c.replacement), c.accepted)
          << "\"" << c.current << "\" [" << c.range.location << "," << c.range.length << "] \"" << c.replacement
          << "\"";
    }
    // Typing goes through the same check.
    field.setText("");
    // A failed ASSERT inside a lambda leaves that lambda only; the rest of the test body still
    // runs.
    ASSERT_TRUE(field.becomeFirstResponder());
  });
  // Judged one character at a time: the leading 0 is refused, 4 and 5 are taken, and the last 0 is
  // refused because it would make 450. That leaves 45. Judged as one insertion, 0450 would be
  // refused whole and the field would stay empty.
  runOnMain([] { ui::UIEvents::typeText("0450"); });
  runOnMain([&] { EXPECT_EQ(screen_->tabletBatteryLowTextField->text(), "45"); });
}

TEST_F(PowerManagementScreenTest, ApplyStoresTheValuesHandsThemOverAndCloses) {
  struct Case {
    const char* what;
    bool advanced;
    std::string field;
    // In order: case low, tablet high, tablet low, check period. With the basic algorithm the
    // tablet's low level is the field's number and its high level is 5 more: 60 gives 65, 1 gives
    // 6, and 100 gives 105, which is not capped at 100.
    PowerSavingValues values;
  };
  const Case cases[] = {
      {"basic with 60", false, "60", {10, 65, 60, 5}},
      {"basic with 100", false, "100", {10, 105, 100, 5}},
      {"basic with 1", false, "1", {10, 6, 1, 5}},
      {"advanced, whatever the field holds", true, "abc", {20, 25, 20, 5}},
      {"advanced with an empty field", true, "", {20, 25, 20, 5}},
  };
  // The cases share one screen, one power manager and one keychain, so each apply must replace the
  // values left by the case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open();
    const bool applied = runOnMain([&] {
      if (c.advanced) {
        screen_->advanceRadioClicked();
      } else {
        screen_->basicRadioClicked();
      }
      screen_->tabletBatteryLowTextField->setText(c.field);
      return screen_->applyClicked();
    });
    EXPECT_TRUE(applied);
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(stored(Keys::caseBatteryLow), std::to_string(c.values.caseBatteryLow));
    EXPECT_EQ(stored(Keys::tabletBatteryHigh), std::to_string(c.values.tabletBatteryHigh));
    EXPECT_EQ(stored(Keys::tabletBatteryLow), std::to_string(c.values.tabletBatteryLow));
    EXPECT_EQ(stored(Keys::checkPeriod), std::to_string(c.values.checkPeriod));
    EXPECT_EQ(power_->powerManagementValues(), c.values);
    // Checked before the next line dereferences the timer; a missing timer ends the test here
    // instead of crashing it.
    ASSERT_TRUE(tessaryn::PowerManagementAccess::batteryTimer(*power_));
    // The check period of 5 is in minutes and the timer's interval in seconds: 5 * 60 = 300.
    EXPECT_EQ(tessaryn::PowerManagementAccess::batteryTimer(*power_)->timeInterval(), 300);
    // What the next connection reads back is what was applied.
    EXPECT_EQ(PowerManagement::storedValues(), c.values);
  }
}

// A failed apply keeps the screen open to correct the field; values in force that the keychain
// did not keep close it once the message is read, as there is nothing to correct.
TEST_F(PowerManagementScreenTest, AFailedApplyShowsAnErrorAndClosesOnlyWhenNothingIsLeftToDo) {
  struct Case {
    const char* what;
    std::string field;
    bool keychainWorks;
    // Part of the alert's text, matched as a substring, so the wording around it may change
    // freely.
    const char* message;
  };
  const Case cases[] = {
      {"empty field", "", true, "whole number from 1 to 100"},
      {"50.5", "50.5", true, "whole number from 1 to 100"},
      {"1e2", "1e2", true, "whole number from 1 to 100"},
      {"0", "0", true, "whole number from 1 to 100"},
      {"101", "101", true, "whole number from 1 to 100"},
      {"a keychain that keeps nothing", "60", false, "could not be saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the values in force, so whatever the power manager holds further down can only come
    // from this case's apply.
    tessaryn::PowerManagementAccess::resetForTesting(*power_);
    if (!c.keychainWorks) {
      KeychainWrapper::resetForTesting();
      // Without an access group the keychain stores nothing. The loop does not undo this, so the
      // case has to stay last: a case after it that expects a working keychain would meet the
      // broken one.
      KeychainWrapper::setAccessGroupSource([] { return std::nullopt; });
    }
    open();
    // Made anew in each case and after opening, so the log line looked for at the end has to come
    // from this apply.
    test_support::CapturedLog log;
    const bool applied = runOnMain([&] {
      screen_->basicRadioClicked();
      screen_->tabletBatteryLowTextField->setText(c.field);
      return screen_->applyClicked();
    });
    EXPECT_FALSE(applied);
    // Still open in the keychain case too: there the closing waits until the alert has been
    // answered.
    EXPECT_TRUE(isOpen());
    runOnMain([&] {
      // The cast gives null both when nothing is presented and when something other than an alert
      // is; the ASSERT below catches either.
      auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen_->presentedViewController());
      ASSERT_TRUE(alert);
      EXPECT_THAT(alert->message().value_or(""), ::testing::HasSubstr(c.message));
      alert->tapAction(0);
    });
    // Lets the main-loop work that the tap queued finish before the screen is asked whether it
    // closed.
    drainMain();
    EXPECT_EQ(isOpen(), c.keychainWorks);
    if (c.keychainWorks) {
      EXPECT_FALSE(stored(Keys::tabletBatteryLow)) << "nothing is stored";
      EXPECT_FALSE(power_->powerManagementValues()) << "the power manager keeps its values";
    } else {
      // The values are in force for now; the screen says they will not outlive the connection.
      EXPECT_EQ(power_->powerManagementValues(), (PowerSavingValues{10, 65, 60, 5}));
    }
    EXPECT_EQ(log.linesWith("Power management: ").empty(), false);
  }
}

TEST_F(PowerManagementScreenTest, TheFieldShowsTheLevelInForceAndARadiosWordsChooseIt) {
  open();
  runOnMain([&] {
    // Nothing stored: the default is the field's text, not a hint, and Apply takes it as shown.
    EXPECT_EQ(screen_->tabletBatteryLowTextField->text(), "60");
    const auto root = screen_->view();
    // Looks through the root view's direct subviews for a label with exactly this text. A label
    // moved into a container view would not be found, and the ASSERT on the result would then
    // fail.
    const auto words = [&](const std::string& text) -> std::shared_ptr<ui::Label> {
      for (const auto& sub : root->subviews()) {
        if (auto label = std::dynamic_pointer_cast<ui::Label>(sub); label && label->text() == text) return label;
      }
      return nullptr;
    };
    // Advanced comes first because the screen opens on Basic (type 1). In this order both taps
    // have to change the choice; the other way round, the tap on Basic would pass even if it did
    // nothing.
    for (const auto& [text, type] : {std::pair{"Advanced Algorithm", 2}, std::pair{"Basic Algorithm", 1}}) {
      const auto label = words(text);
      ASSERT_TRUE(label) << text;
      // Converting to a null view gives window coordinates, which the tap needs; the label's
      // centre is in its own coordinates.
      ui::UIEvents::tap(label->convert(label->bounds().center(), nullptr));
      EXPECT_EQ(screen_->algorithmType, type) << "a tap on \"" << text << "\"";
    }
    // A finger's worth to hit: the radios and the help buttons.
    for (const auto& target : {screen_->basicAlgorithmRadio, screen_->advanceAlgorithmRadio, screen_->basicInfoButton,
                               screen_->advanceInfoButton}) {
      EXPECT_GE(target->frame().width(), 44);
      EXPECT_GE(target->frame().height(), 44);
    }
    // Basic was tapped last and the field still shows its default, so this applies 60 without the
    // test having entered a number.
    EXPECT_TRUE(screen_->applyClicked());
  });
  EXPECT_FALSE(isOpen());
  EXPECT_EQ(power_->powerManagementValues(), (PowerSavingValues{10, 65, 60, 5}));
  EXPECT_EQ(stored(Keys::tabletBatteryLow), "60");
}

TEST_F(PowerManagementScreenTest, CancelLeavesWithNothingStoredOrApplied) {
  open();
  runOnMain([&] {
    // No radio is touched, so the first apply uses the basic algorithm the screen opens with and
    // stores 45 as the tablet's low level.
    screen_->tabletBatteryLowTextField->setText("45");
    ASSERT_TRUE(screen_->applyClicked());
  });
  // A copy taken before the second opening. Comparing with it at the end shows that Cancel left
  // the values in force alone, whatever they are.
  const auto applied = power_->powerManagementValues();
  // Opened again and changed, the field emptied (apply would refuse it), then Cancel tapped.
  open();
  runOnMain([&] {
    screen_->advanceRadioClicked();
    screen_->tabletBatteryLowTextField->setText("");
    ASSERT_TRUE(screen_->tabletBatteryLowTextField->becomeFirstResponder());
    const auto& cancel = screen_->cancelButton;
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->title(ui::stateNormal), "Cancel");
    // A real tap rather than a direct call, so the button's wiring to its action is tested as
    // well.
    ui::UIEvents::tap(cancel->convert(cancel->bounds().center(), nullptr));
  });
  EXPECT_FALSE(isOpen());
  EXPECT_EQ(stored(Keys::caseBatteryLow), "10");
  EXPECT_EQ(stored(Keys::tabletBatteryLow), "45");
  EXPECT_EQ(power_->powerManagementValues(), applied);
  runOnMain([&] {
    EXPECT_FALSE(screen_->tabletBatteryLowTextField->isFirstResponder());
    EXPECT_EQ(screen_->algorithmType, 1) << "the choice goes back to what the screen opened with";
    EXPECT_EQ(screen_->tabletBatteryLowTextField->text(), "45");
  });
}

TEST_F(PowerManagementScreenTest, OpeningRestoresAStoredBasicChoiceOnly) {
  // First opening: the basic algorithm, nothing stored.
  open();
  runOnMain([&] {
    EXPECT_EQ(screen_->algorithmType, 1);
    EXPECT_EQ(screen_->basicAlgorithmRadio->image(ui::stateNormal)->name(), "Select");
    EXPECT_EQ(screen_->advanceAlgorithmRadio->image(ui::stateNormal)->name(), "Deselect");
    // The keyboard helper is one shared object. The screen binds it on opening and has to let go
    // on closing, or it would stay bound to a screen no longer shown.
    auto& keyboard = tessaryn::KeyboardAnimation::sharedInstance();
    EXPECT_TRUE(keyboard.isBound());
    EXPECT_EQ(keyboard.extraBottomSpace(), 100);
    screen_->tabletBatteryLowTextField->setText("45");
    EXPECT_TRUE(screen_->applyClicked());
    EXPECT_FALSE(tessaryn::KeyboardAnimation::sharedInstance().isBound()) << "closing ends the binding";
  });
  // After a basic apply with 45 the screen opens on it, whatever it showed meanwhile.
  runOnMain([&] {
    screen_->advanceRadioClicked();
    screen_->tabletBatteryLowTextField->setText("80");
  });
  open();
  runOnMain([&] {
    // Type 1 and the text 45 can only come from the keychain here, as the closed screen was left
    // on type 2 with 80.
    EXPECT_EQ(screen_->algorithmType, 1);
    EXPECT_EQ(screen_->tabletBatteryLowTextField->text(), "45");
    EXPECT_EQ(screen_->basicAlgorithmRadio->image(ui::stateNormal)->name(), "Select");
    EXPECT_EQ(screen_->advanceAlgorithmRadio->image(ui::stateNormal)->name(), "Deselect");
    screen_->advanceRadioClicked();
    EXPECT_EQ(screen_->advanceAlgorithmRadio->image(ui::stateNormal)->name(), "Select");
    EXPECT_TRUE(screen_->applyClicked());
    // Set after closing, to tell a restored value from a kept one: the advanced apply stored 20 as
    // the low level, so a restore would show 20, while the 33 expected below shows that the text
    // was left alone.
    screen_->tabletBatteryLowTextField->setText("33");
  });
  // After an advanced apply the screen shows what it had when it closed.
  open();
  runOnMain([&] {
    EXPECT_EQ(screen_->algorithmType, 2);
    EXPECT_EQ(screen_->tabletBatteryLowTextField->text(), "33");
  });
}

TEST_F(PowerManagementScreenTest, HelpAlertsAndClosingOnDisconnection) {
  open();
  runOnMain([&] {
    screen_->basicInfoClicked();
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen_->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), "Basic Algorithm");
    EXPECT_EQ(alert->message(), tessaryn::kBasicAlgorithmHelp);
    EXPECT_EQ(alert->preferredStyle(), ui::AlertStyle::alert);
    // ASSERT rather than EXPECT, because the lines below index the first action.
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0]->title(), "Ok");
    EXPECT_EQ(alert->actions()[0]->style(), ui::AlertActionStyle::cancel);
    EXPECT_EQ(alert->preferredWidth(), screen_->view()->frame().width() * 0.75);
    alert->tapAction(0);
  });
  // Lets the first alert go completely before the second help button presents its own.
  drainMain();
  runOnMain([&] {
    screen_->advanceInfoClicked();
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen_->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), "Advanced Algorithm");
    EXPECT_EQ(alert->message(), tessaryn::kAdvancedAlgorithmHelp);
    alert->tapAction(0);
  });
  drainMain();
  // The help texts: twenty and sixteen lines, two blanks before "Otherwise".
  const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n') + 1; };
  EXPECT_EQ(lines(tessaryn::kBasicAlgorithmHelp), 20);
  EXPECT_EQ(lines(tessaryn::kAdvancedAlgorithmHelp), 16);
  // The blank before each line break belongs to the text, so trimming trailing spaces in the help
  // string fails this check.
  EXPECT_THAT(tessaryn::kAdvancedAlgorithmHelp, ::testing::HasSubstr("MODULE_BATTERY_LOW = 20 \nDEVICE_BATTERY_HIGH = 25 \n"));
  EXPECT_THAT(tessaryn::kBasicAlgorithmHelp, ::testing::HasSubstr("device.  Otherwise"));

  runOnMain([] {
    tessaryn::platform::NotificationCenter::defaultCenter().post(tessaryn::NotificationName::AccessoryDisconnected);
  });
  EXPECT_FALSE(isOpen());
  // Disconnection closes the screen as Cancel does, not as Apply does: nothing is stored and
  // nothing reaches the power manager.
  EXPECT_FALSE(stored(Keys::caseBatteryLow));
  EXPECT_FALSE(power_->powerManagementValues());
}

}  // namespace
}  // namespace screens_test
