// The walk to the visible controller.
#include "tessaryn/core/top_view_controller.h"

#include <utility>

#include "tessaryn/core/installed.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;

namespace {
// The holder is allocated once and never deleted, so a late caller during shutdown still finds it
// alive.
Installed<FrameworkWindowSource>& windowSource() {
  static auto* installed = new Installed<FrameworkWindowSource>();
  return *installed;
}

// Works on its own copy of the source and calls that, so no source and a source giving null look
// the same to the caller.
std::shared_ptr<ui::Window> frameworkWindow() {
  const auto source = windowSource().get();
  return source ? source() : nullptr;
}
}  // namespace

void setFrameworkWindowSource(FrameworkWindowSource source) {
  windowSource().set(std::move(source));
}

// Each pass swaps in a controller nearer the screen. A navigation controller without a visible one
// ends the walk there, whereas a tab-bar controller without a selection still has its presented
// controller checked.
std::shared_ptr<ui::ViewController> topViewController(std::shared_ptr<ui::ViewController> controller) {
  ui::requireMainThread("topViewController");
  while (controller) {
    if (auto* navigation = dynamic_cast<ui::NavigationController*>(controller.get())) {
      auto visible = navigation->visibleViewController();
      if (!visible) return controller;
      controller = std::move(visible);
      continue;
    }
    if (auto* tabs = dynamic_cast<ui::TabBarController*>(controller.get())) {
      if (auto selected = tabs->selectedViewController()) {
        controller = std::move(selected);
        continue;
      }
    }
    if (auto presented = controller->presentedViewController()) {
      controller = std::move(presented);
      continue;
    }
    return controller;
  }
  return nullptr;
}

// A framework window that has no root yet does not end the search; the key window is tried next.
std::shared_ptr<ui::ViewController> topViewController() {
  if (const auto own = frameworkWindow()) {
    if (auto root = own->rootViewController()) return topViewController(std::move(root));
  }
  if (auto key = ui::Window::keyWindow()) return topViewController(key->rootViewController());
  return nullptr;
}

}  // namespace tessaryn
