// The storyboard "Tessaryn" and the core app's window.
#include "tessaryn/screens/tessaryn_screens.h"

#include <utility>

#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/screens/detail/screen_style.h"
#include "tessaryn/screens/device_screens.h"
#include "tessaryn/screens/home_view_controller.h"
#include "tessaryn/screens/registration_view_controller.h"
#include "tessaryn/screens/sensor_calibration_screens.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;

namespace {
using detail::kStoryboard;
}

// Runs its registrations on the first call only. The flag is a plain static bool without a lock,
// so the main-thread check has to come first. It is set before the registrations start, so a call
// made from within one of them returns at once instead of registering twice.
void registerTessarynScenes() {
  ui::requireMainThread("registerTessarynScenes");
  static bool registered = false;
  if (registered) return;
  registered = true;
  registerDeviceScreens();
  ui::Storyboard::registerScene(kStoryboard, HomeViewController::kStoryboardIdentifier,
                                [] { return std::make_shared<HomeViewController>(); });
  ui::Storyboard::registerSegue(kStoryboard, HomeViewController::kStoryboardIdentifier,
                                HomeViewController::kLowerPageSegue, "LowerPageViewController",
                                ui::SegueKind::embed, HomeViewController::kLowerPageContainerTag);
  ui::Storyboard::registerScene(kStoryboard, RegistrationViewController::kStoryboardIdentifier,
                                [] { return std::make_shared<RegistrationViewController>(); });
  // This factory runs when the root scene is instantiated, not here, and only then looks up the
  // home scene by name. The home scene therefore has to be registered by the time a window is
  // presented, whatever the order of these calls.
  ui::Storyboard::registerScene(
      kStoryboard, std::string(kFrameworkRootViewControllerIdentifier),
      [] {
        auto home = ui::Storyboard::named(kStoryboard)->instantiateViewController("ViewController");
        return std::make_shared<RootViewController>(std::move(home));
      },
      true);
  registerCalibrationScenes();
}

bool TessarynRootWindowScreens::presentRootWindow(TessarynWindow& window) {
  ui::requireMainThread("presentRootWindow");
  // Must precede the lookups below, which find scenes by name. Repeated calls cost only the flag
  // test.
  registerTessarynScenes();
  const auto storyboard = ui::Storyboard::named(window.storyboardName);
  // An unknown storyboard and an unknown scene both end as a null root, so the single check below
  // covers the two cases.
  auto root = storyboard ? storyboard->instantiateViewController(window.rootViewControllerIdentifier)
                         : nullptr;
  if (!root) {
    print(PrintCategory::Error, "TS: No scene \"" + window.rootViewControllerIdentifier +
                                    "\" in the storyboard \"" + window.storyboardName +
                                    "\"; the framework's window is not shown.");
    // Leaves before window.window is assigned, so on failure the caller's struct is as it was
    // passed in.
    return false;
  }
  auto shown = std::make_shared<ui::Window>(ui::mainScreenBounds());
  shown->setWindowLevel(window.windowLevel);
  shown->setRootViewController(root);
  // A hidden window is still built and handed back with its root, but isKeyWindow is then ignored:
  // it becomes neither key nor visible here.
  if (!window.isHidden) {
    if (window.isKeyWindow) {
      shown->makeKeyAndVisible();
    } else {
      shown->setHidden(false);
    }
  }
  // The local pointer is the only one this function holds, so the caller's struct is what keeps
  // the window owned after the return.
  window.window = std::move(shown);
  return true;
}

}  // namespace tessaryn
