/// @file
/// The entry to the framework's diagnostics: the "Version Info" alert that the host's
/// TessarynManager::launchDiagnosticOptions() opens in the core app. It shows the host's and the
/// framework's versions with the device, memory, processor and thermal figures, and leads to
/// the defect report, the diagnostics screen and the debug options screen. Only the development
/// configuration opens the debug tools; anything else counts as release ("LIVE").
///
/// The two screens are scenes of the storyboard "DebugStoryboard": "TSDiagnosticsViewController"
/// (which takes the configuration through DiagnosticsScreenEnvironment) and
/// "TSDebuggerViewController". Their close actions call setAlertDisplayed(false).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tessaryn/platform/export.h"
#include "tessaryn/core/tessaryn_config.h"

namespace tessaryn {

/// @{
/// The storyboard and scene names of the debug screens.
inline constexpr std::string_view kDebugStoryboard = "DebugStoryboard";
inline constexpr std::string_view kDiagnosticsSceneIdentifier = "TSDiagnosticsViewController";
inline constexpr std::string_view kDebuggerSceneIdentifier = "TSDebuggerViewController";
/// @}

/// What the diagnostics scene implements so that the alert can hand it the configuration.
class TESSARYN_EXPORT DiagnosticsScreenEnvironment {
 public:
  virtual ~DiagnosticsScreenEnvironment() = default;
  /// Tells the screen which build configuration it runs under.
  virtual void setBuildEnvironment(BuildConfiguration environment) = 0;
};

/// The figures and texts of the alert's message.
struct TESSARYN_EXPORT VersionInfo {
  std::string appVersion;  ///< the host's CFBundleShortVersionString
  BuildConfiguration environment = BuildConfiguration::live;  ///< the build configuration the alert was opened for
  std::string deviceModel;  ///< the marketing name
  std::string systemVersion;  ///< the operating system's version text
  std::string bundleVersion;  ///< the host's CFBundleVersion
  std::string memoryUsage;    ///< formatted, or "Unknown"
  int activeProcessors = 1;  ///< the processors in use
  double cpuUsage = -1.0;  ///< percent, -1.0 when unknown
  std::string cpuState;    ///< the thermal state, or "Unknown"
};

/// The alert's message, line by line as the alert shows it; no line break at the end.
TESSARYN_EXPORT std::string versionInfoMessage(const VersionInfo& info);

/// The diagnostics' "Version Info" alert: the host's and the framework's versions with the
/// machine's figures, leading to the defect report and the debug screens.
///
/// Every member is synchronous and calls nothing back.
/// Thread safety: main thread only; launchDiagnosticOptions() throws std::logic_error on any
/// other thread.
class TESSARYN_EXPORT TSDiagnoseHardware {
 public:
  /// Fills in the process figures of a VersionInfo.
  using FiguresSource = std::function<void(VersionInfo&)>;

  /// The one instance of the process.
  static TSDiagnoseHardware& shared();

  /// True from the moment an alert is built until its "OK" or "Raise defect", or the close of a
  /// screen opened from it; while true, launchDiagnosticOptions() does nothing.
  bool alertDisplayed() const { return alertDisplayed_; }
  /// Sets the alert latch (see alertDisplayed()).
  void setAlertDisplayed(bool displayed) { alertDisplayed_ = displayed; }

  /// Builds and presents the alert on the visible controller, unless one is up. Nothing without
  /// the host's version texts. When nothing can be presented the latch is cleared again.
  void launchDiagnosticOptions(BuildConfiguration environment);
  /// Presents the debug options screen ("TSDebuggerViewController" of "DebugStoryboard") on
  /// the visible controller.
  void debugButtonPressed();
  /// A placeholder alert: "Work in progress, coming real soon."
  void comingSoonAlert();

  /// Fills in the process figures (memory, processors, load, thermal state); by default from
  /// this machine. For tests.
  void setFiguresSource(FiguresSource source);

 private:
  TSDiagnoseHardware() = default;
  void diagnoseHWButtonPressed(BuildConfiguration environment);

  bool alertDisplayed_ = false;
  FiguresSource figures_;
};

}  // namespace tessaryn
