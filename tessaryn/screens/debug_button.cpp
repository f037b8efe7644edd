// The floating debug button.
#include "tessaryn/screens/debug_button.h"

#include <utility>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/keyboard.h"
#include "tessaryn/screens/debug_services.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::NotificationCenter;
using tessaryn::platform::UIColor;

TSDebugWindow::TSDebugWindow() : Window(ui::mainScreenBounds()) {
  setBackgroundColor(std::nullopt);
  // Only the button takes touches (pointInside); everything else reaches the app's windows.
  setPassesTouchesThrough(true);
}

bool TSDebugWindow::pointInside(ui::Point point) const {
  if (!button) return false;
  return button->pointInside(button->convertFrom(point, this));
}

std::shared_ptr<TSDebugButtonViewController> TSDebugButtonViewController::create() {
  ui::requireMainThread("TSDebugButtonViewController::create");
  std::shared_ptr<TSDebugButtonViewController> controller(new TSDebugButtonViewController);
  controller->window_ = std::make_shared<TSDebugWindow>();
  controller->window_->setWindowLevel(kWindowLevel);
  // Shown, not made key: the app's key window keeps the keyboard focus.
  controller->window_->setHidden(false);
  controller->window_->setRootViewController(controller);
  std::weak_ptr<TSDebugButtonViewController> weak = controller;
  controller->keyboardObserver_ = NotificationCenter::defaultCenter().addObserver(
      ui::KeyboardDidShowNotification, [weak](const tessaryn::platform::Notification&) {
        if (auto self = weak.lock()) self->keyboardDidShow();
      });
  return controller;
}

TSDebugButtonViewController::~TSDebugButtonViewController() {
  NotificationCenter::defaultCenter().removeObserver(keyboardObserver_);
}

void TSDebugButtonViewController::loadView() {
  ViewController::loadView();
  auto root = view();
  auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::custom);
  button->setTitle(" Debug ", ui::stateNormal);
  button->setTitleColor(ui::colors::black(), ui::stateNormal);
  button->setBackgroundColor(UIColor(36.0 / 255, 209.0 / 255, 253.0 / 255, 0.7));
  ui::Layer layer = button->layer();
  layer.shadowColor = ui::colors::white();
  layer.shadowRadius = 3;
  layer.shadowOpacity = 0.8;
  layer.shadowOffset = {0, 0};
  button->setLayer(layer);
  button->sizeToFit();
  // It starts on the bottom-left resting point: the top corners lie over the navigation bars'
  // buttons (Close, Back, the home menu), where it would take their taps.
  const auto size = button->frame().size;
  button->setFrame({kMargin, root->bounds().height() - kMargin - size.height, size.width, size.height});
  button->setAutoresizingMask(ui::autoresizingNone);
  button->setAccessibilityIdentifier("debug-button");
  root->addSubview(button);
  debugButton_ = button;
  if (window_) window_->button = button;
  std::weak_ptr<TSDebugButtonViewController> weak =
      std::static_pointer_cast<TSDebugButtonViewController>(shared_from_this());
  button->addGestureRecognizer(
      std::make_shared<ui::PanGestureRecognizer>([weak](ui::GestureRecognizer& recognizer) {
        if (auto self = weak.lock())
          self->panDidDetect(static_cast<ui::PanGestureRecognizer&>(recognizer));
      }));
}

void TSDebugButtonViewController::viewDidLayoutSubviews() {
  ViewController::viewDidLayoutSubviews();
  moveButtonToCorner();
}

void TSDebugButtonViewController::panDidDetect(ui::PanGestureRecognizer& panGesture) {
  auto root = view();
  const auto translation = panGesture.translation(root.get());
  panGesture.setTranslation({0, 0}, root.get());
  const auto center = debugButton_->center();
  debugButton_->setCenter({center.x + translation.x, center.y + translation.y});
  const auto state = panGesture.state();
  if (state == ui::GestureState::ended || state == ui::GestureState::cancelled) {
    std::weak_ptr<TSDebugButtonViewController> weak =
        std::static_pointer_cast<TSDebugButtonViewController>(shared_from_this());
    ui::View::animate(kSlideDuration, [weak] {
      if (auto self = weak.lock()) self->moveButtonToCorner();
    });
  }
}

std::vector<ui::Point> TSDebugButtonViewController::corners() const {
  if (!debugButton_ || !isViewLoaded()) return {};
  const auto size = debugButton_->bounds().size;
  const auto area = const_cast<TSDebugButtonViewController*>(this)->view()->bounds().insetBy(
      size.width / 2 + kMargin, size.height / 2 + kMargin);
  return {{area.minX(), area.minY()},
          {area.minX(), area.maxY()},
          {area.maxX(), area.minY()},
          {area.maxX(), area.maxY()},
          {area.midX(), area.midY()}};
}

void TSDebugButtonViewController::moveButtonToCorner() {
  if (!debugButton_) return;
  const auto position = debugButton_->center();
  double best = std::numeric_limits<double>::infinity();
  ui::Point bestPoint{0, 0};
  for (const auto& corner : corners()) {
    const double d = ui::distance(position, corner);
    if (d < best) {
      best = d;
      bestPoint = corner;
    }
  }
  debugButton_->setCenter(bestPoint);
}

void TSDebugButtonViewController::keyboardDidShow() {
  // Setting the level again puts the window back above the keyboard's.
  window_->setWindowLevel(0);
  window_->setWindowLevel(kWindowLevel);
}

void TSDebugButtonViewController::openDiagnosticsOnTap(BuildConfiguration environment) {
  loadViewIfNeeded();
  if (tap_) debugButton_->removeGestureRecognizer(*tap_);
  tap_ = std::make_shared<ui::TapGestureRecognizer>([environment](ui::GestureRecognizer&) {
    diagnosticTools()->launchDiagnosticOptions(environment);
  });
  debugButton_->addGestureRecognizer(tap_);
}

}  // namespace tessaryn
