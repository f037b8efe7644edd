// The storyboard "DebugStoryboard".
#include "tessaryn/screens/debug_scenes.h"

#include <string>

#include "tessaryn/screens/debug_options_screen.h"
#include "tessaryn/screens/diagnostics_screen.h"
#include "tessaryn/screens/log_screens.h"
#include "tessaryn/screens/operation_time_screen.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;

// Registers the debug storyboard's scenes and segues, and presents the diagnostics and the debug
// options from it. Scenes are stored as factories that make a new screen at each request, and
// segues join them by identifier. Both present functions register first, so either may be the
// first call, then refuse a presenter that is missing or busy. addBackItem serves the screens that
// are pushed on a navigation controller.
void registerDebugScenes() {
  ui::requireMainThread("registerDebugScenes");
  // A plain flag is enough because requireMainThread stands before it.
  static bool registered = false;
  if (registered) return;
  registered = true;
  const std::string board(kDebugStoryboard);
  const std::string options(kDebugOptionsSceneIdentifier);
  // The debug options' scene carries its own bar: a navigation controller around the screen.
  const std::string optionsScreen = "TSDebugOptionsViewController";
  ui::Storyboard::registerScene(board, std::string(kDiagnosticsSceneIdentifier),
                                [] { return std::make_shared<TSDiagnosticsViewController>(); });
  ui::Storyboard::registerScene(board, optionsScreen,
                                [] { return std::make_shared<TSDebugOptionsViewController>(); });
  // The inner screen is looked up when this scene is instantiated, not now. The two strings are
  // captured by value because they are locals that end with this function.
  ui::Storyboard::registerScene(board, options, [board, optionsScreen] {
    return std::make_shared<ui::NavigationController>(
        ui::Storyboard::named(board)->instantiateViewController(optionsScreen));
  });
  ui::Storyboard::registerScene(board, std::string(kLogListSceneIdentifier),
                                [] { return std::make_shared<TSSelectLogViewController>(); });
  ui::Storyboard::registerScene(board, std::string(kLogViewerSceneIdentifier),
                                [] { return std::make_shared<TSViewLogViewController>(); });
  ui::Storyboard::registerScene(board, std::string(kOperationTimeSceneIdentifier), [] {
    return std::make_shared<TSDebugOperationTimeViewController>();
  });
  // The segues start at the inner screen and not at the navigation controller around it, because
  // the options screen calls performSegue on itself.
  ui::Storyboard::registerSegue(board, optionsScreen, std::string(kCurrentLogSegue),
                                std::string(kLogViewerSceneIdentifier), ui::SegueKind::show);
  ui::Storyboard::registerSegue(board, optionsScreen, std::string(kLogListSegue),
                                std::string(kLogListSceneIdentifier), ui::SegueKind::show);
  ui::Storyboard::registerSegue(board, optionsScreen, std::string(kOperationTimeSegue),
                                std::string(kOperationTimeSceneIdentifier), ui::SegueKind::show);
  ui::Storyboard::registerSegue(board, std::string(kLogListSceneIdentifier),
                                std::string(kShowLogSegue), std::string(kLogViewerSceneIdentifier),
                                ui::SegueKind::show);
}

void addBackItem(ui::ViewController& screen) {
  // The screen keeps this item in its navigation item, so a strong reference here would keep the
  // screen alive through its own button.
  std::weak_ptr<ui::ViewController> weak = screen.shared_from_this();
  auto back = std::make_shared<ui::BarButtonItem>("Back", [weak](ui::BarButtonItem&) {
    auto self = weak.lock();
    if (!self) return;
    auto* navigation = self->navigationController();
    // Pops only while this screen is on top and has one below it. A second tap, arriving when the
    // screen is already off the top, would otherwise pop the next screen too.
    if (navigation && navigation->viewControllers().size() > 1 &&
        navigation->topViewController() == self) {
      navigation->popViewController(true);
    }
  });
  back->setAccessibilityIdentifier("debug-back");
  screen.navigationItem().setLeftBarButtonItems({back});
}

bool presentDiagnosticsScreen(const std::shared_ptr<ui::ViewController>& presenter,
                              BuildConfiguration environment) {
  registerDebugScenes();
  // Checked before anything is built, so a refusal leaves no half-made screen behind.
  if (!presenter || presenter->presentedViewController()) return false;
  auto screen = std::dynamic_pointer_cast<TSDiagnosticsViewController>(
      ui::Storyboard::named(std::string(kDebugStoryboard))
          ->instantiateViewController(std::string(kDiagnosticsSceneIdentifier)));
  if (!screen) return false;
  // Set before the screen is wrapped and presented, so it is in place by the time the screen
  // appears.
  screen->buildEnvironment = environment;
  presenter->present(std::make_shared<ui::NavigationController>(screen), true);
  return true;
}

bool presentDebugOptions(const std::shared_ptr<ui::ViewController>& presenter) {
  registerDebugScenes();
  if (!presenter || presenter->presentedViewController()) return false;
  // This scene already comes inside a navigation controller, so unlike the diagnostics screen it
  // is presented as it is.
  auto scene = ui::Storyboard::named(std::string(kDebugStoryboard))
                   ->instantiateViewController(std::string(kDebugOptionsSceneIdentifier));
  if (!scene) return false;
  presenter->present(scene, true);
  return true;
}

}  // namespace tessaryn
