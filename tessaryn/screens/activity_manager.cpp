// The busy overlay.
#include "tessaryn/screens/activity_manager.h"

#include <any>
#include <utility>

namespace tessaryn {

namespace ui = tessaryn::platform::ui;

namespace {
// Only its address matters: the key under which a controller keeps its overlay.
const char activityManagerAssociationKey = 0;
}  // namespace

std::shared_ptr<ActivityManager> activityManager(const ui::ViewController& controller) {
  const auto value = controller.associatedObject(&activityManagerAssociationKey);
  const auto* manager = std::any_cast<std::shared_ptr<ActivityManager>>(&value);
  return manager ? *manager : nullptr;
}

void setActivityManager(ui::ViewController& controller, std::shared_ptr<ActivityManager> manager) {
  controller.setAssociatedObject(&activityManagerAssociationKey,
                                 manager ? std::any(std::move(manager)) : std::any());
}

ActivityManager::ActivityManager() {
  transperentView_ = std::make_shared<ui::View>(ui::mainScreenBounds());
  transperentView_->setBackgroundColor(tessaryn::platform::UIColor(0, 0, 0, 0.7));
  // The screen waits for the case: nothing beneath the cover takes a key, a touch or a screen
  // reader's attention until it goes, and the cover says why.
  transperentView_->setAccessibilityViewIsModal(true);
  transperentView_->setAccessibilityLabel(kBusyLabel);
  transperentView_->setAccessibilityIdentifier("busy-overlay");
  activityView_ = std::make_shared<ui::ActivityIndicatorView>();
  activityView_->setCenter(transperentView_->center());
  activityView_->setStyle(ui::ActivityIndicatorView::Style::whiteLarge);
  activityView_->setColor(ui::colors::white());
  activityView_->startAnimating();
  transperentView_->addSubview(activityView_);
}

void ActivityManager::ManageActivityView(const std::shared_ptr<ui::ViewController>& controller,
                                         UIActivityAction action) {
  ui::requireMainThread("ActivityManager::ManageActivityView");
  if (!controller) return;
  if (action == UIActivityAction::actionAdd) {
    if (activityManager(*controller)) return;
    auto manager = std::make_shared<ActivityManager>();
    setActivityManager(*controller, manager);
    controller->view()->addSubview(manager->transperentView_);
    return;
  }
  auto manager = activityManager(*controller);
  if (!manager || !manager->transperentView_) return;
  manager->transperentView_->removeFromSuperview();
  if (manager->activityView_) manager->activityView_->stopAnimating();
  manager->activityView_.reset();
  manager->transperentView_.reset();
  setActivityManager(*controller, nullptr);
}

}  // namespace tessaryn
