// The button-press page.
#include "tessaryn/screens/button_press_view_controller.h"

#include "tessaryn/appliance/enterprise_appliance_api.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/screens/screen_support.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::RunLoop;
using tessaryn::platform::UIColor;

// Built on the first call and returned by reference, so callers share one object. Red is divided
// in single precision and then widened, so it is not bit-equal to 3.0 / 255; the other channels
// are doubles throughout.
const UIColor& BUTTON_SELECTED_COLOR() {
  static const UIColor color(static_cast<double>(3.0F / 255.0F), 216.0 / 255, 1.0, 1.0);
  return color;
}

// No details or board type 0 answers false before the peripherals are walked. After that, the
// order of the peripherals does not matter, but both must be present: board type 1 with only
// zebraBCS is false, and so is board type 2 with both.
bool isBCSMPOSUnit(const VevezIrodDetails* details) {
  if (!details || static_cast<std::int64_t>(details->boardType()) == 0) return false;
  bool scanner = false;
  bool cardReader = false;
  for (const auto& peripheral : details->connectedPeripherals()) {
    if (peripheral.peripheralId() == PeripheralId::zebraBCS) {
      scanner = true;
    } else if (peripheral.peripheralId() == PeripheralId::idTech4880) {
      cardReader = true;
    }
  }
  return static_cast<std::int64_t>(details->boardType()) == 1 && scanner && cardReader;
}

namespace {

// The released colour is the one buttonLabel starts with, so a label that was let go looks the
// same as one never pressed.
void light(ui::Label& label, bool pressed) {
  label.setBackgroundColor(pressed ? BUTTON_SELECTED_COLOR() : ui::colors::darkGray());
}

std::shared_ptr<ui::Label> buttonLabel(const std::string& text, const std::string& id, ui::Rect frame) {
  auto label = std::make_shared<ui::Label>(frame);
  label->setText(text);
  label->setTextAlignment(ui::TextAlignment::center);
  label->setTextColor(ui::colors::white());
  label->setBackgroundColor(ui::colors::darkGray());
  label->setCornerRadius(4);
  label->setClipsToBounds(true);
  label->setAccessibilityIdentifier(id);
  return label;
}

}  // namespace

// The tokens collected in initialSetup are handed back here. The observer callbacks hold the page
// weakly, so they do not delay this destructor.
ButtonPressViewController::~ButtonPressViewController() { removeObservers(observers_); }

void ButtonPressViewController::loadView() {
  ViewController::loadView();
  auto root = view();
  root->setBackgroundColor(UIColor(0.11, 0.12, 0.14, 1));
  const double width = root->bounds().width();
  // The 30 points are two outer margins and the gap between the columns, 10 each. At a width of
  // 320, half is 145, the right column starts at 165 and it ends at 310.
  const double half = (width - 30) / 2;
  frontLeftLabel = buttonLabel("FRONT LEFT", "front-left", {10, 20, half, 36});
  frontRightLabel = buttonLabel("FRONT RIGHT", "front-right", {20 + half, 20, half, 36});
  rearLeftLabel = buttonLabel("REAR LEFT", "rear-left", {10, 66, half, 36});
  rearRightLabel = buttonLabel("REAR RIGHT", "rear-right", {20 + half, 66, half, 36});
  for (const auto& label : {frontLeftLabel, frontRightLabel, rearLeftLabel, rearRightLabel}) root->addSubview(label);

  stackView = std::make_shared<ui::StackView>(ui::Rect(10, 108, width - 20, 44));
  stackView->setSpacing(8);
  stackView->setAccessibilityIdentifier("button-stack");
  root->addSubview(stackView);
  const auto self = std::static_pointer_cast<ButtonPressViewController>(shared_from_this());
  // The page owns the buttons and each button keeps its callback, so a strong pointer in the
  // callback would form a cycle.
  std::weak_ptr<ButtonPressViewController> weak = self;
  // The helper captures locals by reference and is used only inside loadView. The callback it
  // installs outlives this call, so it takes the weak pointer and the member pointer by value.
  const auto makeButton = [&](const std::string& title, const std::string& id,
                              void (ButtonPressViewController::*action)()) {
    auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::system);
    button->setTitle(title, ui::stateNormal);
    button->setBackgroundColor(UIColor(0.25, 0.26, 0.28, 1));
    // The system blue cannot be read on the dark grey.
    button->setTitleColor(BUTTON_SELECTED_COLOR(), ui::stateNormal);
    button->setCornerRadius(4);
    button->setAccessibilityIdentifier(id);
    // Its action does nothing: it is read as the text it shows, not offered as a button.
    button->setAccessibilityRole(ui::AccessibilityRole::staticText);
    button->addTarget(
        [weak, action](ui::Control&) {
          if (auto page = weak.lock()) ((*page).*action)();
        },
        ui::touchUpInside);
    stackView->addArrangedSubview(button);
    return button;
  };
  // The order of these calls is the order of the buttons in the stack.
  goLeft = makeButton("<", "go-left", &ButtonPressViewController::GoLeft_Clicked);
  goRight = makeButton(">", "go-right", &ButtonPressViewController::GoRight_Clicked);
  volPlus = makeButton("VOL +", "vol-plus", &ButtonPressViewController::VolPlus_Clicked);
  volMinus = makeButton("VOL -", "vol-minus", &ButtonPressViewController::VolMinus_Clicked);
}

void ButtonPressViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  initialSetup();
}

// Needs the buttons from loadView, which it dereferences at once. Each call adds three more
// observers, so it belongs to viewDidLoad alone.
void ButtonPressViewController::initialSetup() {
  for (const auto& button : {goLeft, goRight, volPlus, volMinus}) button->setAdjustsFontSizeToFitWidth(true);

  const auto self = std::static_pointer_cast<ButtonPressViewController>(shared_from_this());
  // The layout choice only reads the connected case; it applies on the main queue whatever
  // thread the notification came on.
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  std::weak_ptr<ButtonPressViewController> weak = self;
  // One callback serves all three notifications, because setupButtonPresses reads the current case
  // afresh and needs nothing from the notification.
  const auto follow = [weak](const tessaryn::platform::Notification&) {
    if (auto page = weak.lock()) page->setupButtonPresses();
  };
  observers_.push_back(center.addObserver(NotificationName::AccessoryConnected, follow));
  observers_.push_back(center.addObserver(NotificationName::AccessoryDisconnected, follow));
  observers_.push_back(center.addObserver(NotificationName::UpdatePeripheralList, follow));

  // The registrations hold the page until another one under the same identifier replaces them.
  EnterpriseApplianceAPI::registerForEAButtonNotification(
      kIdentifier, [self](const std::vector<EActionButtonResult>& report) { self->eaButtonsDidPressOrUnpress(report); });
  EnterpriseApplianceAPI::registerForActionButtonNotification(
      kIdentifier,
      [self](const std::vector<ActionButtonResult>& report) { self->eaRearButtonDidPressOrUnpress(report); });
  // Notifications only tell of later changes; this call picks the layout for whatever is connected
  // already.
  setupButtonPresses();
}

// The case is read on the calling thread and only the resulting flag crosses to the main queue.
// Without a connected case the flag is false, which gives the default layout.
void ButtonPressViewController::setupButtonPresses() {
  const auto details = connectedVevezIrod();
  const bool reduced = isBCSMPOSUnit(details.get());
  std::weak_ptr<ButtonPressViewController> weak =
      std::static_pointer_cast<ButtonPressViewController>(shared_from_this());
  RunLoop::main().async([weak, reduced] {
    auto page = weak.lock();
    if (!page) return;
    if (reduced) {
      page->applyBCSMPOSLayout();
    } else {
      page->applyDefaultLayout();
    }
  });
}

// The button is hidden as well as taken out of the arranged views; the volPlus member keeps it
// alive for applyDefaultLayout to put back. The flag then keeps element 0 of a rear report from
// reaching the hidden label.
void ButtonPressViewController::applyBCSMPOSLayout() {
  stackView->removeArrangedSubview(*volPlus);
  volPlus->setHidden(true);
  rearLeftLabel->setHidden(true);
  is_BCS_MPOS_Unit = true;
}

void ButtonPressViewController::applyDefaultLayout() {
  stackView->addArrangedSubview(volPlus);
  volPlus->setHidden(false);
  rearLeftLabel->setHidden(false);
  is_BCS_MPOS_Unit = false;
  // The reduced layout leaves VOL - in the stack, so VOL + was just appended behind it. Adding VOL
  // - once more asks for it to come last again.
  stackView->addArrangedSubview(volMinus);
}

void ButtonPressViewController::eaRearButtonDidPressOrUnpress(const std::vector<ActionButtonResult>& report) {
  // A short report lights what it has.
  if (!is_BCS_MPOS_Unit && !report.empty()) light(*rearLeftLabel, report[0].isButtonPressed());
  // Element 1 belongs to the rear-right label in both layouts. A report with one element therefore
  // changes nothing on a reduced unit.
  if (report.size() > 1) light(*rearRightLabel, report[1].isButtonPressed());
}

void ButtonPressViewController::eaButtonsDidPressOrUnpress(const std::vector<EActionButtonResult>& report) {
  std::weak_ptr<ButtonPressViewController> weak =
      std::static_pointer_cast<ButtonPressViewController>(shared_from_this());
  // The report is copied into the task, since the caller's vector need not live until the main
  // queue runs it.
  RunLoop::main().async([weak, report] {
    auto page = weak.lock();
    if (!page) return;
    // The front report runs right to left: element 1 is the left button and element 0 the right,
    // the reverse of the rear report.
    if (report.size() > 1) light(*page->frontLeftLabel, report[1].isButtonPressed());
    if (!report.empty()) light(*page->frontRightLabel, report[0].isButtonPressed());
  });
}

}  // namespace tessaryn
