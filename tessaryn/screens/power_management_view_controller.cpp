// The power-management screen.
#include "tessaryn/screens/power_management_view_controller.h"

#include <charconv>
#include <utility>

#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/screens/keyboard_animation.h"
#include "tessaryn/screens/detail/screen_style.h"
#include "tessaryn/screens/screen_support.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::UIColor;

// Shown by showAlert for type 0. Nothing parses the text, so its numbers are kept in step by hand
// with the basic row of powerSavingValues: module low 10, device high 5 above device low, period
// 5. The default of 60 it quotes is also the placeholder of the text field.
const char* const kBasicAlgorithmHelp =
    "This algorithm assumes the user has a spare Tessaryn Korvane Module Smart Module to attach.\n"
    "\n"
    "This algorithm allows the user to specify a device minimum state of charge level and then keep the device "
    "above this level - draining the Tessaryn Korvane Module battery as necessary.\n"
    "\n"
    "The DEVICE_BATTERY_LOW value is configurable by the end user in the Tessaryn Core App.\n"
    "\n"
    "MODULE_BATTERY_LOW = 10\n"
    "DEVICE_BATTERY_LOW = VARIABLE (DEFAULT = 60)\n"
    "DEVICE_BATTERY_HIGH = (DEVICE_BATTERY_LOW + 5)\n"
    "CHECK_PERIOD = 5\n"
    "\n"
    "1. If the Tessaryn Korvane Module battery is lower than MODULE_BATTERY_LOW, then do not charge the host "
    "device.\n"
    "\n"
    "2. If the Tessaryn Korvane Module battery is greater than MODULE_BATTERY_LOW and the host device battery is "
    "lower than DEVICE_BATTERY_LOW, start charging the device.\n"
    "\n"
    "3. If the Tessaryn Korvane Module battery is greater than MODULE_BATTERY_LOW and if the device battery is "
    "greater than DEVICE_BATTERY_HIGH, stop charging the smartphone/device.\n"
    "\n"
    "4. If the Tessaryn Korvane Module battery is greater than MODULE_BATTERY_LOW and the device battery is "
    "charging, continue charging the smartphone/device.  Otherwise, stop charging the device.\n"
    "\n"
    "5. Check whether to stop/start charging every CHECK_PERIOD minutes.";

// The counterpart for the advanced algorithm. Its levels 20, 25, 20 and period 5 repeat the fixed
// row that powerSavingValues gives for a type other than 1, so a change to one needs the same
// change to the other.
const char* const kAdvancedAlgorithmHelp =
    "This algorithm assumes the user does not have a spare Tessaryn Korvane Module Smart Module to attach.\n"
    "\n"
    "MODULE_BATTERY_LOW = 20 \n"
    "DEVICE_BATTERY_HIGH = 25 \n"
    "DEVICE_BATTERY_LOW = 20\n"
    "CHECK_PERIOD = 5\n"
    "\n"
    "1. If the module battery is less than MODULE_BATTERY_LOW, then do not charge the device.\n"
    "\n"
    "2. If the module battery is greater than MODULE_BATTERY_LOW and the device battery is less than "
    "DEVICE_BATTERY_LOW, start charging the device.\n"
    "\n"
    "3. If the module battery is greater than MODULE_BATTERY_LOW and if the device battery is greater than "
    "DEVICE_BATTERY_HIGH, stop charging the device.\n"
    "\n"
    "4. If the module battery is greater than MODULE_BATTERY_LOW and the device battery is charging, continue "
    "charging the device.  Otherwise, stop charging the device.\n"
    "\n"
    "5. Check whether to stop/start charging every CHECK_PERIOD minutes.";

// Accepts just the plain decimal form of 1 to 100, so a given level has one accepted spelling.
// Both the typing filter shouldChangeCharacters and applyClicked use it, which keeps what can be
// typed and what can be applied under the same rule.
std::optional<std::int64_t> phoneLowThreshold(const std::string& text) {
  // Refusing a leading zero rules out "0" and "060" alike. The cap of three characters still lets
  // "100" through and leaves nothing long enough to overflow the parse.
  if (text.empty() || text.size() > 3 || text.front() == '0') return std::nullopt;
  std::int64_t value = 0;
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // pointer has to be compared too: "6a" parses as 6 but ends one character early and is refused.
  // A leading space or plus sign is an error at once.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // A minus sign does parse into a signed value, so "-5" gets this far and falls to the lower
  // bound; "101" falls to the upper one.
  if (value < 1 || value > 100) return std::nullopt;
  return value;
}

// The levels for an algorithm, in the order module low, device high, device low, check period.
// Type 1 builds on `n`: 60 gives 10, 65, 60, 5. Another type ignores `n`, which is why
// applyClicked may leave it at 0. No range is checked here; applyClicked asks isValid() before it
// stores anything.
PowerSavingValues powerSavingValues(std::int64_t algorithmType, std::int64_t n) {
  if (algorithmType == 1) return {10, n + 5, n, 5};
  return {20, 25, 20, 5};
}

namespace {

std::shared_ptr<ui::Label> textLabel(const std::string& text, ui::Rect frame, ui::Font font) {
  auto label = std::make_shared<ui::Label>(frame);
  label->setText(text);
  label->setFont(font);
  label->setTextColor(ui::colors::white());
  return label;
}

}  // namespace

PowerManagementViewController::~PowerManagementViewController() { removeObservers(observers_); }

// Builds the whole screen in code, with frames worked out from the root view's width. The radios
// must exist before the closing choose(1), which sets their pictures and checked states.
void PowerManagementViewController::loadView() {
  ViewController::loadView();
  auto root = view();
  root->setBackgroundColor(UIColor(0.11, 0.12, 0.14, 1));
  const double width = root->bounds().width();
  const auto self = std::static_pointer_cast<PowerManagementViewController>(shared_from_this());
  std::weak_ptr<PowerManagementViewController> weak = self;
  // Makes a button, adds it to the root and returns it. The inner handler copies `weak` and
  // `action` because it runs long after this function's locals are gone. The reference is weak
  // since the screen keeps its buttons, and a strong one would form a cycle that never frees the
  // screen.
  const auto button = [&](ui::Rect frame, const std::string& id, auto action) {
    auto made = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, frame);
    made->setAccessibilityIdentifier(id);
    made->addTarget(
        [weak, action](ui::Control&) {
          // The locked pointer holds the screen alive until the action returns, even when the
          // action takes the screen's view away.
          if (auto screen = weak.lock()) action(*screen);
        },
        ui::touchUpInside);
    root->addSubview(made);
    return made;
  };
  root->addSubview(textLabel("Power Management", {20, 30, width - 40, 30}, ui::Font::boldSystem(20)));

  // Every radio and help button is a 44-point square, the least a finger hits surely; a tap on
  // a radio's words chooses it as well.
  const auto words = [&](const std::string& text, double y, auto action) {
    // The words start 4 points after the radio (16 + 44 + 4 = 64) and end 4 points before the help
    // button: at a width of 360 they run from 64 to 296, and the button starts at 300.
    auto label = textLabel(text, {64, y, width - 128, 44}, ui::Font::system(16));
    label->setUserInteractionEnabled(true);
    label->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weak, action](ui::GestureRecognizer&) {
      if (auto screen = weak.lock()) action(*screen);
    }));
    root->addSubview(label);
  };
  basicAlgorithmRadio = button({16, 72, 44, 44}, "basic-radio", [](auto& s) { s.basicRadioClicked(); });
  basicAlgorithmRadio->setAccessibilityLabel("Basic Algorithm");
  words("Basic Algorithm", 72, [](auto& s) { s.basicRadioClicked(); });
  basicInfoButton = button({width - 60, 72, 44, 44}, "basic-info", [](auto& s) { s.basicInfoClicked(); });
  basicInfoButton->setTitle("?", ui::stateNormal);
  basicInfoButton->setAccessibilityLabel("About the basic algorithm");

  root->addSubview(textLabel("Phone battery low (%)", {64, 120, width - 168, 44}, ui::Font::system(14)));
  tabletBatteryLowTextField = std::make_shared<ui::TextField>(ui::Rect(width - 100, 120, 84, 44));
  tabletBatteryLowTextField->setBackgroundColor(ui::colors::white());
  tabletBatteryLowTextField->setAccessibilityIdentifier("tablet-battery-low");
  tabletBatteryLowTextField->setPlaceholder("60");
  // The value in force is the field's text, not a grey hint: Apply with nothing typed applies
  // what the field shows. A stored basic choice replaces it when the screen appears.
  tabletBatteryLowTextField->setText(std::to_string(kDefaultPhoneLow));
  tabletBatteryLowTextField->setAccessibilityLabel("Phone battery low (%)");
  // Makes this screen judge each edit through shouldChangeCharacters before the field takes it.
  tabletBatteryLowTextField->setDelegate(std::static_pointer_cast<ui::TextFieldDelegate>(self));
  root->addSubview(tabletBatteryLowTextField);

  advanceAlgorithmRadio = button({16, 172, 44, 44}, "advance-radio", [](auto& s) { s.advanceRadioClicked(); });
  advanceAlgorithmRadio->setAccessibilityLabel("Advanced Algorithm");
  words("Advanced Algorithm", 172, [](auto& s) { s.advanceRadioClicked(); });
  advanceInfoButton = button({width - 60, 172, 44, 44}, "advance-info", [](auto& s) { s.advanceInfoClicked(); });
  advanceInfoButton->setTitle("?", ui::stateNormal);
  advanceInfoButton->setAccessibilityLabel("About the advanced algorithm");

  // Cancel and Apply stand 10 points either side of the middle: at a width of 320 they cover 10 to
  // 150 and 170 to 310.
  cancelButton = button({width / 2 - 150, 236, 140, 44}, "power-cancel", [](auto& s) { s.cancelClicked(); });
  cancelButton->setTitle("Cancel", ui::stateNormal);
  cancelButton->setBackgroundColor(ui::colors::darkGray());
  cancelButton->setCornerRadius(6);

  applyButton = button({width / 2 + 10, 236, 140, 44}, "apply", [](auto& s) { s.applyClicked(); });
  applyButton->setTitle("Apply", ui::stateNormal);
  applyButton->setBackgroundColor(UIColor(3.0 / 255, 216.0 / 255, 1, 1));
  applyButton->setTitleColor(detail::kOnAccent, ui::stateNormal);
  applyButton->setCornerRadius(6);

  // The two radios are announced as radio buttons, the chosen one checked.
  basicAlgorithmRadio->setAccessibilityRole(ui::AccessibilityRole::radioButton);
  advanceAlgorithmRadio->setAccessibilityRole(ui::AccessibilityRole::radioButton);
  // The layout's first state: the basic algorithm chosen.
  choose(1);
}

// The observer is added when the view loads and removed in the destructor, not when the screen
// disappears, so accessoryDidDisconnect can also run while the screen is not showing.
void PowerManagementViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  const auto self = std::static_pointer_cast<PowerManagementViewController>(shared_from_this());
  observers_.push_back(observeOnMain(NotificationName::AccessoryDisconnected, self,
                                     &PowerManagementViewController::accessoryDidDisconnect));
}

void PowerManagementViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  auto& keyboard = KeyboardAnimation::sharedInstance();
  // Paired with endKeyboardObservation in viewWillDisappear; the keyboard helper is a shared
  // instance, so the observation must not outlast this screen's time on display.
  keyboard.beginKeyboardObservation(shared_from_this());
  keyboard.setExtraBottomSpace(kExtraBottomSpace);

  // Has to run before the snapshot below is taken; otherwise Cancel would go back to the state
  // before the stored choice was put in.
  restoreStoredBasicChoice();
  // What Cancel goes back to.
  openedWith_ = {algorithmType, tabletBatteryLowTextField->text()};
}

// Puts a stored basic choice back on the radios and the field. On an early return nothing has been
// changed yet, so the screen keeps what it already shows.
void PowerManagementViewController::restoreStoredBasicChoice() {
  // Only a stored basic choice is restored: its case level is 10.
  const auto caseLow = KeychainWrapper::getValue(KeychainWrapper::Keys::caseBatteryLow);
  // The keychain holds text, so the comparison is with "10", exactly what applyClicked writes
  // through std::to_string for the basic algorithm. The advanced one writes "20" and stops here.
  if (!caseLow || *caseLow != "10") return;
  const auto phoneLow = KeychainWrapper::getValue(KeychainWrapper::Keys::tabletBatteryLow);
  if (!phoneLow) return;
  choose(1);
  // The stored text goes into the field unchecked; applyClicked parses it like typed text.
  tabletBatteryLowTextField->setText(*phoneLow);
}

// Undoes the edits before closing. The controller can outlive its removed view, and its radios and
// field would otherwise still hold the abandoned input at the next opening unless a stored basic
// choice replaced it.
void PowerManagementViewController::cancelClicked() {
  if (tabletBatteryLowTextField->isFirstResponder()) tabletBatteryLowTextField->resignFirstResponder();
  choose(openedWith_.algorithmType);
  tabletBatteryLowTextField->setText(openedWith_.fieldText);
  view()->removeFromSuperview();
}

void PowerManagementViewController::viewWillDisappear(bool animated) {
  ViewController::viewWillDisappear(animated);
  KeyboardAnimation::sharedInstance().endKeyboardObservation();
}

// Keeps the pictures, the checked states and `algorithmType` in agreement, so a change of
// algorithm should go through here. 1 is basic, and another value is drawn as advanced. The text
// field is left alone: a typed level survives a switch to advanced and back.
void PowerManagementViewController::choose(std::int64_t type) {
  basicAlgorithmRadio->setImage(ui::Image::named(type == 1 ? "Select" : "Deselect"), ui::stateNormal);
  advanceAlgorithmRadio->setImage(ui::Image::named(type == 1 ? "Deselect" : "Select"), ui::stateNormal);
  basicAlgorithmRadio->setAccessibilityChecked(type == 1);
  advanceAlgorithmRadio->setAccessibilityChecked(type != 1);
  algorithmType = type;
}

void PowerManagementViewController::basicRadioClicked() { choose(1); }

void PowerManagementViewController::advanceRadioClicked() { choose(2); }

// `type` is numbered differently from `algorithmType`: here 0 is the basic algorithm, there 1 is.
void PowerManagementViewController::showAlert(int type) {
  auto alert = std::make_shared<ui::AlertController>(type == 0 ? "Basic Algorithm" : "Advanced Algorithm",
                                                     type == 0 ? kBasicAlgorithmHelp : kAdvancedAlgorithmHelp,
                                                     ui::AlertStyle::alert);
  alert->addAction(std::make_shared<ui::AlertAction>("Ok", ui::AlertActionStyle::cancel));
  alert->setPreferredWidth(view()->frame().width() * 0.75);
  present(alert, false);
}

// Logs the message and shows it over the screen. The screen stays open for another try unless
// `closeAfterwards` is set, in which case it closes once Ok is pressed, so the message can be read
// first.
void PowerManagementViewController::showError(const std::string& message, bool closeAfterwards) {
  print(PrintCategory::Error, "Power management: " + message);
  auto alert = std::make_shared<ui::AlertController>("Power Management", message, ui::AlertStyle::alert);
  // Left empty, the handler gives an Ok that does nothing to the screen.
  std::function<void(ui::AlertAction&)> handler;
  if (closeAfterwards) {
    std::weak_ptr<ViewController> weak = weak_from_this();
    handler = [weak](ui::AlertAction&) {
      if (auto screen = weak.lock(); screen && screen->isViewLoaded()) screen->view()->removeFromSuperview();
    };
  }
  alert->addAction(std::make_shared<ui::AlertAction>("Ok", ui::AlertActionStyle::cancel, std::move(handler)));
  present(alert, false);
}

// Checks, stores, applies and closes, in that order. True means the values were both saved and
// taken by the manager. False therefore does not prove that nothing changed: it is also the answer
// when the values are in force but a keychain write failed.
bool PowerManagementViewController::applyClicked() {
  // Everything is checked before the screen closes: a failed apply must not look like a
  // successful one.
  std::int64_t n = 0;
  // The field counts for the basic algorithm alone, so an empty field does not stop the advanced
  // one from being applied.
  if (algorithmType == 1) {
    const auto threshold = phoneLowThreshold(tabletBatteryLowTextField->text());
    if (!threshold) {
      showError("Enter the phone's low battery level as a whole number from 1 to 100.");
      return false;
    }
    n = *threshold;
  }
  const auto values = powerSavingValues(algorithmType, n);
  // Comes before the first write, so a refused set of values leaves the keychain as it was.
  if (!values.isValid()) {
    showError("The power manager does not take " + values.description() + ".");
    return false;
  }
  // Every key is written even when one fails, and the manager still gets the values: what is in
  // force now should match as much of the keychain as could be kept.
  bool stored = true;
  // `&=` evaluates its right side whatever `stored` already is. Rewritten with `&&`, the first
  // failed write would skip the ones after it.
  stored &= KeychainWrapper::setValue(std::to_string(values.caseBatteryLow), KeychainWrapper::Keys::caseBatteryLow);
  stored &= KeychainWrapper::setValue(std::to_string(values.tabletBatteryHigh),
                                      KeychainWrapper::Keys::tabletBatteryHigh);
  stored &= KeychainWrapper::setValue(std::to_string(values.tabletBatteryLow), KeychainWrapper::Keys::tabletBatteryLow);
  stored &= KeychainWrapper::setValue(std::to_string(values.checkPeriod), KeychainWrapper::Keys::checkPeriod);
  // A manager set on the screen takes precedence; the shared one is the fallback.
  auto manager = powerManagement ? powerManagement : PowerManagement::shared().shared_from_this();
  // Tested before `stored`, so if both saving and applying fail, this is the one message shown.
  if (!manager->applyAlgorithm(values)) {
    showError("The power manager did not take " + values.description() + ".");
    return false;
  }
  if (!stored) {
    // The values are in force: another apply would meet the same keychain, so the screen has
    // nothing left to do once the person has read why the next connection may differ.
    showError("The values apply now but could not be saved for the next connection.", true);
    return false;
  }
  view()->removeFromSuperview();
  return true;
}

// Judges the text as it would stand after the edit, not the typed piece, so pasting, inserting and
// deleting fall under one rule. With "10" in the field, adding "0" gives "100" and passes, adding
// "5" gives "105" and is refused, and deleting the "1" would leave "0" and is refused too.
bool PowerManagementViewController::shouldChangeCharacters(ui::TextField& field, ui::TextRange range,
                                                           const std::string& replacement) {
  // The range counts UTF-16 units while the field's text is a std::string, so its offsets must not
  // be used as byte positions directly.
  const auto candidate = ui::replacingUtf16Range(field.text(), range, replacement);
  // An empty field is a step on the way to another number; apply refuses it.
  return candidate.empty() || phoneLowThreshold(candidate).has_value();
}

// Closes the screen when the accessory goes. Unlike cancelClicked, it does not put the opening
// choice back.
void PowerManagementViewController::accessoryDidDisconnect() {
  if (isViewLoaded()) view()->removeFromSuperview();
}

}  // namespace tessaryn
