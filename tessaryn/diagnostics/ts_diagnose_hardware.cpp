// The version-information alert and the way to the debug screens.
#include "tessaryn/diagnostics/ts_diagnose_hardware.h"

#include <memory>
#include <utility>

#include "tessaryn/diagnostics/process_figures.h"
#include "tessaryn/diagnostics/tessaryn_error_reporter.h"
#include "tessaryn/link/decimal_text.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/core/top_view_controller.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;

namespace {

// Only the development configuration opens the debug tools; an unknown one never does.
bool opensDebugTools(BuildConfiguration environment) {
  // versionInfoMessage() and launchDiagnosticOptions() both ask here, so the DEV label and the
  // debug actions cannot disagree for one configuration.
  return environment == BuildConfiguration::dev;
}

// Fills the four process figures only; launchDiagnosticOptions() has set the other fields before
// this runs. A missing memory reading becomes "Unknown" here, because the field is plain text and
// cannot say that it has no value.
void machineFigures(VersionInfo& info) {
  info.memoryUsage = memoryUsage().value_or("Unknown");
  info.activeProcessors = activeProcessorCount();
  info.cpuUsage = cpuUsage();
  info.cpuState = cpuState();
}

// Gives null when the storyboard cannot be found; both callers test for that before they present
// anything.
std::shared_ptr<ui::ViewController> debugScene(std::string_view identifier) {
  const auto storyboard = ui::Storyboard::named(std::string(kDebugStoryboard));
  if (!storyboard) return nullptr;
  return storyboard->instantiateViewController(std::string(identifier));
}

}  // namespace

// The processor count stands in the brackets of the CPU line: with 6 active processors it begins
// "CPU usage (6) :". A cpuUsage of -1.0 goes through decimalText() like any other figure.
std::string versionInfoMessage(const VersionInfo& info) {
  return "    App version: " + info.appVersion + " (" +
         (opensDebugTools(info.environment) ? "DEV" : "LIVE") +
         ")\n    iPhone: " + info.deviceModel + "\n    iOS version: " + info.systemVersion +
         "\n    Bundle version: " + info.bundleVersion +
         "\n    Framework version: " + decimalText(TessarynVersionNumber) +
         "\n    Memory usage:  " + info.memoryUsage + "\n    CPU usage (" +
         std::to_string(info.activeProcessors) + ") :  " + decimalText(info.cpuUsage) +
         "%\n    CPU state:  " + info.cpuState;
}

// Made on the first call and never deleted, so the button handlers, which run later and reach the
// latch through shared(), find it valid however long the alert stays up.
TSDiagnoseHardware& TSDiagnoseHardware::shared() {
  static auto* instance = new TSDiagnoseHardware();
  return *instance;
}

// An empty function brings the machine's own figures back, because figures_ is tested each time an
// alert is built.
void TSDiagnoseHardware::setFiguresSource(FiguresSource source) {
  figures_ = std::move(source);
}

void TSDiagnoseHardware::launchDiagnosticOptions(BuildConfiguration environment) {
  // The thread check comes before the latch is read, since alertDisplayed_ is a plain bool without
  // a lock.
  ui::requireMainThread("TSDiagnoseHardware::launchDiagnosticOptions");
  if (alertDisplayed_) return;
  const auto& bundle = tessaryn::platform::Bundle::main();
  const auto appVersion = bundle.infoValue(tessaryn::platform::kBundleShortVersionStringKey);
  // Both version texts are checked before the latch is set, so these early returns leave it clear
  // and a later call can try again.
  if (!appVersion) return;
  const auto bundleVersion = bundle.infoValue(tessaryn::platform::kBundleVersionKey);
  if (!bundleVersion) return;

  VersionInfo info;
  info.appVersion = *appVersion;
  info.environment = environment;
  info.deviceModel = modelName();
  info.systemVersion = tessaryn::platform::Device::current().systemVersion();
  info.bundleVersion = *bundleVersion;
  if (figures_) {
    // Fields the source leaves alone keep their defaults, such as 1 processor and a CPU usage of
    // -1.0.
    figures_(info);
  } else {
    machineFigures(info);
  }

  alertDisplayed_ = true;
  auto alert = std::make_shared<ui::AlertController>("Version Info", versionInfoMessage(info),
                                                     ui::AlertStyle::alert);
  alert->addAction(std::make_shared<ui::AlertAction>(
      "OK", ui::AlertActionStyle::cancel,
      [](ui::AlertAction&) { shared().alertDisplayed_ = false; }));
  if (opensDebugTools(environment)) {
    alert->addAction(std::make_shared<ui::AlertAction>(
        "Raise defect", ui::AlertActionStyle::defaultStyle, [](ui::AlertAction&) {
          TessarynErrorReporter::sendConsoleLogs("Report Defect!!!");
          shared().alertDisplayed_ = false;
        }));
  }
  // This handler leaves the latch set, because the diagnostics screen takes the alert's place and
  // clears it on closing. The configuration is captured by value, as the handler runs after this
  // method has returned.
  alert->addAction(std::make_shared<ui::AlertAction>(
      "Diagnose hardware", ui::AlertActionStyle::defaultStyle,
      [environment](ui::AlertAction&) { shared().diagnoseHWButtonPressed(environment); }));
  // A live alert therefore has two buttons, "OK" and "Diagnose hardware"; a dev alert has four.
  if (opensDebugTools(environment)) {
    alert->addAction(
        std::make_shared<ui::AlertAction>("Debug options", ui::AlertActionStyle::defaultStyle,
                                          [](ui::AlertAction&) { shared().debugButtonPressed(); }));
  }
  const auto presenter = topViewController();
  if (!presenter) {
    // Nothing the user could close is up, so nothing may keep later alerts away.
    alertDisplayed_ = false;
    return;
  }
  presenter->present(alert, true);
}

void TSDiagnoseHardware::diagnoseHWButtonPressed(BuildConfiguration environment) {
  const auto scene = debugScene(kDiagnosticsSceneIdentifier);
  // The cast also gives null for a null scene, so the one test of receiver covers both a missing
  // scene and one that cannot take the configuration.
  auto* receiver = dynamic_cast<DiagnosticsScreenEnvironment*>(scene.get());
  const auto presenter = topViewController();
  if (!receiver || !presenter) {
    print(PrintCategory::Error, "The diagnostics screen is not available.");
    // No screen came up whose closing would clear the latch, so it is cleared here; otherwise no
    // further alert could open.
    alertDisplayed_ = false;
    return;
  }
  // The configuration is handed over before the screen is presented, so it is known by the time
  // the screen shows.
  receiver->setBuildEnvironment(environment);
  auto navigation = std::make_shared<ui::NavigationController>(scene);
  presenter->present(navigation, true);
}

// Does not set the latch itself: coming from the alert, it is already set and stays so until the
// screen closes.
void TSDiagnoseHardware::debugButtonPressed() {
  const auto scene = debugScene(kDebuggerSceneIdentifier);
  const auto presenter = topViewController();
  if (!scene || !presenter) {
    print(PrintCategory::Error, "The debug options screen is not available.");
    alertDisplayed_ = false;
    return;
  }
  presenter->present(scene, true);
}

// Stands apart from the latch: it neither tests nor sets it, and its "OK" has no handler. Without
// a visible controller the alert is dropped.
void TSDiagnoseHardware::comingSoonAlert() {
  auto alert = std::make_shared<ui::AlertController>(
      "Tessaryn", "Work in progress, coming real soon.", ui::AlertStyle::alert);
  alert->addAction(std::make_shared<ui::AlertAction>("OK", ui::AlertActionStyle::cancel));
  if (const auto presenter = topViewController()) presenter->present(alert, true);
}

}  // namespace tessaryn
