// The framework's own screens in the core app: the scenes of the storyboard "Tessaryn" and the
// window set-up the entry asks for. The window's root, "RootViewController", is a navigation
// controller whose first screen is the home screen "ViewController"; until the home screen's own
// build that is a placeholder showing the framework's name and the case's connection.
//
// Thread safety: main thread only.
#pragma once

#include <memory>

#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

// Registers the scenes of "Tessaryn" once; later calls do nothing.
void registerTessarynScenes();

// The window's root: a navigation controller that starts with the home screen.
class RootViewController : public tessaryn::platform::ui::NavigationController {
 public:
  using NavigationController::NavigationController;
};

// Stands in for the home screen until its own build: the framework's name and the connection.
class HomeScreenPlaceholder : public tessaryn::platform::ui::ViewController {
 public:
  ~HomeScreenPlaceholder() override;
  void viewDidLoad() override;
  bool prefersStatusBarHidden() const override { return true; }
  // "Connected" or "Disconnected".
  std::string connectionText() const;

 private:
  void showConnection(bool connected);
  std::shared_ptr<tessaryn::platform::ui::Label> connectionStatus_;
  std::vector<std::uint64_t> observers_;
};

// The screens seam filled: makes the window the entry describes, with the named scene as its
// root, and hands it back in `window.window`.
class TessarynRootWindowScreens final : public FrameworkScreens {
 public:
  bool presentRootWindow(TessarynWindow& window) override;
};

}  // namespace tessaryn
