/// @file
/// What the connection lifecycle asks of the framework's screens and debug tools: the core app's
/// window and how it is shown, and the diagnostics the entry opens. The screens answer these
/// interfaces; the lifecycle's seams (lifecycle/lifecycle_seams.h) hold the installed answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tessaryn/core/tessaryn_config.h"

namespace tessaryn::platform::ui {
class Window;
}

namespace tessaryn {

/// @{
/// The storyboard of the framework's screens and the scene its window shows first.
inline constexpr std::string_view kFrameworkStoryboardName = "Tessaryn";
inline constexpr std::string_view kFrameworkRootViewControllerIdentifier = "RootViewController";
/// @}

/// The framework's own window in the core app, above the host's alerts.
struct TessarynWindow {
  std::string storyboardName;  ///< the storyboard its screens come from
  std::string rootViewControllerIdentifier;  ///< the scene it shows first
  double windowLevel = 0;  ///< its level among the windows
  bool isHidden = true;  ///< whether it is hidden
  bool isKeyWindow = false;  ///< whether it is the key window
  /// The window itself, once the screens have made it.
  std::shared_ptr<tessaryn::platform::ui::Window> window;
};

/// The framework's own screens.
class FrameworkScreens {
 public:
  virtual ~FrameworkScreens() = default;
  /// Loads the root view controller the window names (storyboard and identifier), makes it the
  /// window's root, shows the window and sets `window.window`. False when the screens cannot: no
  /// window is kept then. Called on the main thread.
  virtual bool presentRootWindow(TessarynWindow& window) = 0;
};

/// The diagnostics and debug tools.
class DiagnosticTools {
 public:
  virtual ~DiagnosticTools() = default;
  /// Presents the diagnostics alert (see TSDiagnoseHardware::launchDiagnosticOptions()).
  virtual void launchDiagnosticOptions(BuildConfiguration environment) = 0;
  /// Sends standard output into a new log file.
  virtual void recordLogs() = 0;
};

}  // namespace tessaryn
