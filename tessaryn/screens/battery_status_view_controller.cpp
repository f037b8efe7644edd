// The battery page.
#include "tessaryn/screens/battery_status_view_controller.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/screens/screen_support.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::BatteryState;
using tessaryn::platform::Device;
using tessaryn::platform::DeviceOrientation;
using tessaryn::platform::RunLoop;
using tessaryn::platform::UIColor;
using tessaryn::platform::UserInterfaceIdiom;

namespace {

// What a ring shows for a level that is not known, and what a screen reader says for it.
constexpr const char* kUnknownLevel = "\u2014";
constexpr const char* kUnknownLevelSpoken = "\u2014 level not known";

// A whole decimal number, nothing else.
std::optional<std::int64_t> wholeNumber(const std::string& text) {
  std::string_view digits = text;
  // from_chars accepts a minus sign but not a plus sign, so a leading plus is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow is reported through error; the end check rejects trailing text, so "85%" gives no
  // value rather than 85.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Gives the titles and the states one common look; loadView recolours the two state labels
// afterwards.
std::shared_ptr<ui::Label> stateLabel(ui::Rect frame, const std::string& id) {
  auto label = std::make_shared<ui::Label>(frame);
  label->setTextAlignment(ui::TextAlignment::center);
  label->setTextColor(ui::colors::white());
  label->setFont(ui::Font::boldSystem(13));
  label->setAccessibilityIdentifier(id);
  return label;
}

}  // namespace

// Maps a negative level to no value and otherwise drops the fraction, so 0.999 gives 99 and the
// ring reads 100 only at a full level.
std::optional<std::int64_t> phoneRingValue(float batteryLevel) {
  if (batteryLevel < 0.0F) return std::nullopt;
  // In single precision, as the platform reports it: 0.57 reads as 57, not 56.
  const float percent = batteryLevel * 100.0F;
  return static_cast<std::int64_t>(std::trunc(percent));
}

BatteryStatusViewController::BatteryStatusViewController()
    : vevezIrodReport(std::make_shared<VevezIrodReport>()) {}

// The observers stay registered for the page's whole life, not just while it is visible, and end
// here.
BatteryStatusViewController::~BatteryStatusViewController() { removeObservers(observers_); }

void BatteryStatusViewController::loadView() {
  ViewController::loadView();
  auto root = view();
  root->setBackgroundColor(UIColor(0.11, 0.12, 0.14, 1));
  const double width = root->bounds().width();
  // Each ring is centred in its half of the page. At a width of 320 the side is min(120, 130) =
  // 120, so left is 80 - 60 = 20 and right is 240 - 60 = 180. These frames are provisional:
  // viewDidLayoutSubviews sets them again from the real height.
  const double side = std::min(120.0, width / 2 - 30);
  const double left = width / 4 - side / 2;
  const double right = 3 * width / 4 - side / 2;
  phone = stateLabel({left - 10, 8, side + 20, 20}, "phone-label");
  phone->setText("PHONE");
  caseTitle_ = stateLabel({right - 10, 8, side + 20, 20}, "case-label");
  caseTitle_->setText("CASE");
  phoneCircularView = std::make_shared<UICircularProgressRing>(ui::Rect(left, 32, side, side + 8));
  phoneCircularView->setAccessibilityIdentifier("phone-ring");
  phoneCircularView->setOuterRingColor(ui::colors::black());
  caseCircularView = std::make_shared<UICircularProgressRing>(ui::Rect(right, 32, side, side + 8));
  caseCircularView->setAccessibilityIdentifier("case-ring");
  phoneBatteryStatus = stateLabel({left - 10, 48 + side, side + 20, 20}, "phone-status");
  phoneBatteryStatus->setTextColor(UIColor(3.0 / 255, 216.0 / 255, 1, 1));
  caseStatus = stateLabel({right - 10, 48 + side, side + 20, 20}, "case-status");
  caseStatus->setTextColor(UIColor(3.0 / 255, 216.0 / 255, 1, 1));
  for (const auto& view : std::vector<std::shared_ptr<ui::View>>{phone, caseTitle_, phoneCircularView,
                                                                  caseCircularView, phoneBatteryStatus, caseStatus}) {
    root->addSubview(view);
  }
}

// Works from the height down to the ring size. With bounds of 320 by 120, ringTop is 28 and room
// is 120 - 28 - 28 = 64, so side is min(120, 130, 56) = 56 and ringHeight is 64. The states then
// start at 96 and end at 116, leaving the last gap of 4.
void BatteryStatusViewController::viewDidLayoutSubviews() {
  ViewController::viewDidLayoutSubviews();
  const auto bounds = view()->bounds();
  const double width = bounds.width();
  constexpr double kLine = 20;
  constexpr double kGap = 4;
  const double ringTop = kGap + kLine + kGap;
  // The titles on top, the states at the foot, the rings as large as the rest allows.
  const double room = std::max(0.0, bounds.height() - ringTop - kGap - kLine - kGap);
  // The ring frame is 8 taller than wide, hence room - 8. The outer max keeps the side from going
  // negative on a very narrow or low page.
  const double side = std::max(0.0, std::min({120.0, width / 2 - 30, room - 8}));
  // Matters when room is below 8: side is then 0 and the extra 8 would overrun the space left.
  const double ringHeight = std::min(side + 8, room);
  const double left = width / 4 - side / 2;
  const double right = 3 * width / 4 - side / 2;
  const double statusTop = ringTop + ringHeight + kGap;
  phone->setFrame({left - 10, kGap, side + 20, kLine});
  caseTitle_->setFrame({right - 10, kGap, side + 20, kLine});
  phoneCircularView->setFrame({left, ringTop, side, ringHeight});
  caseCircularView->setFrame({right, ringTop, side, ringHeight});
  phoneBatteryStatus->setFrame({left - 10, statusTop, side + 20, kLine});
  caseStatus->setFrame({right - 10, statusTop, side + 20, kLine});
}

void BatteryStatusViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  // shared_from_this needs the page to be owned by a shared_ptr already, which is why the
  // observers are added here and not in the constructor.
  const auto self = std::static_pointer_cast<BatteryStatusViewController>(shared_from_this());
  using Self = BatteryStatusViewController;
  observers_.push_back(observeOnMain(tessaryn::platform::DeviceBatteryLevelDidChangeNotification, self,
                                     &Self::batteryLevelDidChange));
  observers_.push_back(observeOnMain(tessaryn::platform::DeviceBatteryStateDidChangeNotification, self,
                                     &Self::batteryStateDidChange));
  observers_.push_back(observeOnMain(NotificationName::AccessoryConnected, self, &Self::accessoryDidConnect));
  observers_.push_back(observeOnMain(NotificationName::AccessoryDisconnected, self, &Self::accessoryDidDisconnect));
  // Switched on last, so the level and state observers are in place before monitoring starts.
  Device::current().setBatteryMonitoringEnabled(true);
}

// Draws the level already held for the connected case first, then asks the case for a fresh one
// and registers for later reports, so the gauge need not wait for an answer.
void BatteryStatusViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  updateBatteryLevel();
  // The query holds the page weakly: an answer that comes after the page is gone is dropped, and
  // one without info leaves the gauge as it was.
  std::weak_ptr<BatteryStatusViewController> weak =
      std::static_pointer_cast<BatteryStatusViewController>(shared_from_this());
  vevezIrodReport->getVevezIrodBatteryDetails(
      [weak](std::optional<BatteryInfo> info, std::optional<tessaryn::platform::NSError>) {
        auto self = weak.lock();
        if (self && info) self->updateBatteryStatus(*info);
      });
  // The registry keeps the page until a later registration under the same identifier.
  const auto self = std::static_pointer_cast<BatteryStatusViewController>(shared_from_this());
  VevezIrodReport::registerForBatteryStatusNotification(
      kIdentifier, [self](const BatteryInfo& info) { self->updateBatteryStatus(info); });
  // Also what fills the phone's ring at an appearance, since it ends in orientationChanged, which
  // queues the phone updates.
  changeRingWidth();
}

void BatteryStatusViewController::viewWillTransition() {
  changeRingWidth();
}

void BatteryStatusViewController::updateBatteryLevel() {
  if (const auto details = connectedVevezIrod()) {
    // Text that is not a whole number leaves caseBatteryStatus at its last value instead of
    // setting it to zero.
    if (const auto level = wholeNumber(details->batteryStatus())) caseBatteryStatus = static_cast<double>(*level);
  }
  updateVevezirodBatteryLevel();
}

// Picks the ring width from the device orientation, then restarts both gauges through
// orientationChanged. Any orientation other than the two landscape ones counts as portrait here
// and gives 7; landscape on a phone gives 3; landscape on another idiom keeps the width already
// set.
void BatteryStatusViewController::changeRingWidth() {
  auto& device = Device::current();
  const auto orientation = device.orientation();
  const bool landscape =
      orientation == DeviceOrientation::landscapeLeft || orientation == DeviceOrientation::landscapeRight;
  const auto setWidths = [this](double width) {
    for (const auto& ring : {phoneCircularView, caseCircularView}) {
      ring->setInnerRingWidth(width);
      ring->setOuterRingWidth(width);
    }
  };
  if (!landscape) {
    setWidths(kPortraitRingWidth);
  } else if (device.userInterfaceIdiom() == UserInterfaceIdiom::phone) {
    setWidths(kPhoneLandscapeRingWidth);
  }
  phoneCircularView->setNeedsDisplay();
  caseCircularView->setNeedsDisplay();
  orientationChanged();
}

// Empties both rings at once and refills them in a later turn of the main loop, so they are seen
// to fill from zero. The queued block holds the page weakly and does nothing if the page has gone
// by then.
void BatteryStatusViewController::orientationChanged() {
  phoneCircularView->setProgress(0, 0);
  caseCircularView->setProgress(0, 0);
  std::weak_ptr<BatteryStatusViewController> weak =
      std::static_pointer_cast<BatteryStatusViewController>(shared_from_this());
  RunLoop::main().async([weak] {
    if (auto self = weak.lock()) {
      self->updatePhoneBatteryLevel();
      self->updatePhoneBatteryState();
      self->updateVevezirodBatteryLevel();
    }
  });
}

void BatteryStatusViewController::updatePhoneBatteryLevel() {
  phoneCircularView->setAnimationTimingFunction(UICircularProgressRing::kTimingLinear);
  const auto level = phoneRingValue(batteryLevel());
  // A level the platform does not know reads as unknown, not as -100 %.
  phoneCircularView->setShouldShowValueText(level.has_value());
  // An empty grey circle says nothing: the dash says the level is not known.
  phoneCircularView->setPlaceholderText(level ? std::string() : std::string(kUnknownLevel),
                                        level ? std::string() : std::string(kUnknownLevelSpoken));
  phoneCircularView->setOuterRingColor(level ? ui::colors::black() : ui::colors::lightGray());
  // A known level is animated, while an unknown one drops to empty without animation.
  phoneCircularView->setProgress(level ? static_cast<double>(*level) : 0, level ? 1.0 : 0.0);
}

void BatteryStatusViewController::updatePhoneBatteryState() {
  switch (batteryState()) {
    case BatteryState::charging:
      phoneBatteryStatus->setText("CHARGING");
      break;
    case BatteryState::full:
      phoneBatteryStatus->setText("CHARGED");
      break;
    case BatteryState::unplugged:
    case BatteryState::unknown:
      phoneBatteryStatus->setText("");
      phone->setFont(phoneBatteryStatus->font());
      break;
  }
}

// Draws the case gauge from caseBatteryStatus and whether a case is connected at this moment. It
// does not change the stored level, so callers with a new one must store it first.
void BatteryStatusViewController::updateVevezirodBatteryLevel() {
  if (connectedVevezIrod()) {
    caseCircularView->setShouldShowValueText(true);
    caseCircularView->setOuterRingColor(ui::colors::black());
    caseCircularView->setAnimationTimingFunction(UICircularProgressRing::kTimingLinear);
    caseCircularView->setProgress(caseBatteryStatus, 1.0);
  } else {
    caseStatus->setText("");
    // No case, no level: the dash, as the phone's ring shows an unknown level.
    caseCircularView->setPlaceholderText(kUnknownLevel, kUnknownLevelSpoken);
    caseCircularView->setShouldShowValueText(false);
    caseCircularView->setOuterRingColor(ui::colors::lightGray());
    caseCircularView->setProgress(0, 0);
    caseCircularView->setNeedsDisplay();
  }
}

void BatteryStatusViewController::updateBatteryStatus(const BatteryInfo& info) {
  print(PrintCategory::General, "Battery info : " + info.description());
  // Stored before the redraw, because updateVevezirodBatteryLevel reads the level from this field.
  caseBatteryStatus = static_cast<double>(info.percentage());
  updateVevezirodBatteryLevel();
  caseStatus->setText(info.caseChargingStatus() == CaseChargingStatus::charging ? "CHARGING" : "");
}

// Sends no query of its own: the case gauge is redrawn from the stored level when the block queued
// by orientationChanged runs.
void BatteryStatusViewController::accessoryDidConnect() {
  changeRingWidth();
}

void BatteryStatusViewController::accessoryDidDisconnect() {
  // Leads to updateVevezirodBatteryLevel in a later turn, which greys and empties the case gauge
  // if no case is connected by then.
  changeRingWidth();
  std::weak_ptr<BatteryStatusViewController> weak =
      std::static_pointer_cast<BatteryStatusViewController>(shared_from_this());
  RunLoop::main().async([weak] {
    if (auto self = weak.lock()) self->phoneBatteryStatus->setText("");
  });
}

}  // namespace tessaryn
