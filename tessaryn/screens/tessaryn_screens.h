// The framework's own screens in the core app: the scenes of the storyboard "Tessaryn" and the
// window set-up the entry asks for. The window's root, "RootViewController", is a navigation
// controller whose first screen is the home screen `HomeViewController` (scene "ViewController", home_view_controller.h),
// with the enrolment screen "RegistrationViewController".
//
// Thread safety: main thread only.
#pragma once

#include <memory>

#include "tessaryn/core/screen_seams.h"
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

// The screens seam filled: makes the window the entry describes, with the named scene as its
// root, and hands it back in `window.window`.
class TessarynRootWindowScreens final : public FrameworkScreens {
 public:
  bool presentRootWindow(TessarynWindow& window) override;
};

}  // namespace tessaryn
