// The device screens' scenes.
#include "tessaryn/screens/device_screens.h"

#include <memory>

#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/detail/screen_style.h"
#include "tessaryn/screens/battery_status_view_controller.h"
#include "tessaryn/screens/button_press_view_controller.h"
#include "tessaryn/screens/information_screen.h"
#include "tessaryn/screens/lower_page_view_controller.h"
#include "tessaryn/screens/power_management_view_controller.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using detail::kStoryboard;

// Ties each scene name of the storyboard to a factory, so that code such as the home screen can
// ask the storyboard for a screen by name and get it without naming its class. A factory makes a
// new controller whenever it is called; none is made here. The names must match the strings the
// callers ask for, such as "PowerManagementViewController" in the home screen's menu.
void registerDeviceScreens() {
  ui::requireMainThread("registerDeviceScreens");
  // A plain flag with no lock: the main-thread rule above is what keeps two callers from both
  // finding it false and registering twice.
  static bool registered = false;
  if (registered) return;
  registered = true;
  ui::Storyboard::registerScene(kStoryboard, "IndentifiersViewController",
                                [] { return std::make_shared<IndentifiersViewController>(); });
  ui::Storyboard::registerScene(kStoryboard, "InformationViewController",
                                [] { return std::make_shared<InformationViewController>(); });
  ui::Storyboard::registerScene(kStoryboard, "LowerPageViewController",
                                [] { return std::make_shared<LowerPageViewController>(); });
  ui::Storyboard::registerScene(kStoryboard, ButtonPressViewController::kIdentifier,
                                [] { return std::make_shared<ButtonPressViewController>(); });
  ui::Storyboard::registerScene(kStoryboard, BatteryStatusViewController::kIdentifier,
                                [] { return std::make_shared<BatteryStatusViewController>(); });
  ui::Storyboard::registerScene(kStoryboard, PowerManagementViewController::kIdentifier,
                                [] { return std::make_shared<PowerManagementViewController>(); });
}

}  // namespace tessaryn
