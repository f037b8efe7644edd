// The debug screens' services: the stand-in, the recorder's file listing and the entry's seam.
#include "tessaryn/screens/debug_services.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <utility>

#include "tessaryn/core/installed.h"
#include "tessaryn/diagnostics/tessaryn_error_reporter.h"
#include "tessaryn/diagnostics/tessaryn_logger.h"
#include "tessaryn/diagnostics/ts_diagnose_hardware.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/debug_scenes.h"
#include "tessaryn/core/top_view_controller.h"

namespace tessaryn {

namespace fs = std::filesystem;
namespace ui = tessaryn::platform::ui;

namespace {

// The framework's diagnostics: the health checks, the version alert, the log recorder, the
// database copy and the defect report.
class FrameworkDiagnostics final : public DiagnosticsServices {
 public:
  // Keeps the order of orderedReport() and flattens each key into its number and its topic's text,
  // so the rows carry no diagnostics types for the key.
  std::vector<HealthCheckRow> diagnosticReport() override {
    std::vector<HealthCheckRow> rows;
    for (const auto& [key, verdict] : TSDiagnoseSDK::orderedReport()) {
      rows.push_back({static_cast<int>(key.index), std::string(rawValue(key.topic)), verdict});
    }
    return rows;
  }
  void launchVersionAlert(BuildConfiguration environment) override {
    // Registered before the alert goes up, because the screens it opens are looked up by
    // identifier in the storyboard.
    registerDebugScenes();
    TSDiagnoseHardware::shared().launchDiagnosticOptions(environment);
  }
  bool alertDisplayed() override { return TSDiagnoseHardware::shared().alertDisplayed(); }
  void setAlertDisplayed(bool displayed) override {
    TSDiagnoseHardware::shared().setAlertDisplayed(displayed);
  }
  void recordLogs() override { TessarynLogger::recordLogs(); }
  void stopRecordingLogs() override { TessarynLogger::stopRecordingLogs(); }
  std::optional<fs::path> URLForLogFile() override { return TessarynLogger::URLForLogFile(); }
  void clearText() override { TessarynLogger::clearText(); }
  std::optional<fs::path> getSQLFilePath() override {
    return TessarynCoreDataHelper::getSQLFilePath();
  }
  DatabaseCopy moveSQLFile() override {
    DatabaseCopy result;
    // One call fills both fields: the returned path becomes copy, and the reason for a failure is
    // written through the pointer into failure.
    result.copy = TessarynCoreDataHelper::moveSQLFile(&result.failure);
    return result;
  }
  void sendDBFile(const fs::path& file) override { TessarynErrorReporter::sendDBFile(file); }
  void sendLogs(const std::optional<fs::path>& file) override {
    TessarynErrorReporter::sendLogs(file);
  }
};

// services is what install() was given; standIn is made on first need and then kept, so taking the
// installed services away leads back to the same object. The mutex guards both pointers.
struct InstalledDiagnostics {
  std::mutex mutex;
  std::shared_ptr<DiagnosticsServices> services;
  std::shared_ptr<DiagnosticsServices> standIn;
};

InstalledDiagnostics& installedDiagnostics() {
  static auto* state = new InstalledDiagnostics;  // reached while the process exits
  return *state;
}

// True for empty text as well; the caller passes pieces of fixed length. The unsigned char matters
// because isdigit is undefined for negative values.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

const std::vector<std::string>& healthCheckTitles() {
  // Never destroyed: a host may exit while the main thread still shows the list.
  static const auto* titles = new std::vector<std::string>{
      "KRV: Vevezirod detected",         "KRV: Vevezirod connection active and responding",
      "API: Authenticated successfully", "Local: Authentication values",
      "API: Received settings",          "Local: Received settings",
      "API: CRR Connection Details",     "API: CRR Connection Status active",
      "Local: CRR Connection Details",   "API: Daily Record Synced",
  };
  return *titles;
}

std::optional<fs::path> DiagnosticsServices::CachesDirectory() {
  return tessaryn::platform::cachesDirectory();
}

std::shared_ptr<DiagnosticsServices> DiagnosticsServices::current() {
  auto& state = installedDiagnostics();
  std::lock_guard lock(state.mutex);
  if (state.services) return state.services;
  if (!state.standIn) state.standIn = std::make_shared<FrameworkDiagnostics>();
  return state.standIn;
}

std::shared_ptr<DiagnosticsServices> DiagnosticsServices::install(
    std::shared_ptr<DiagnosticsServices> services) {
  auto& state = installedDiagnostics();
  std::lock_guard lock(state.mutex);
  return std::exchange(state.services, std::move(services));
}

bool isRecordedLogFileName(std::string_view name) {
  // TessarynLogs_2019-03-05_14-07-09.log
  constexpr std::string_view prefix = "TessarynLogs_";
  constexpr std::string_view suffix = ".log";
  // 13 characters of prefix, 19 of time stamp and 4 of suffix make 36. Checking the length first
  // keeps every substr and index below within range.
  if (name.size() != prefix.size() + 19 + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix)
    return false;
  const auto stamp = name.substr(prefix.size(), 19);
  // Checks the shape only, digits and separators at fixed places: in 2019-03-05_14-07-09 the
  // separators stand at 4, 7, 10, 13 and 16. Whether the month or hour exists is not asked.
  return allDigits(stamp.substr(0, 4)) && stamp[4] == '-' && allDigits(stamp.substr(5, 2)) &&
         stamp[7] == '-' && allDigits(stamp.substr(8, 2)) && stamp[10] == '_' &&
         allDigits(stamp.substr(11, 2)) && stamp[13] == '-' && allDigits(stamp.substr(14, 2)) &&
         stamp[16] == '-' && allDigits(stamp.substr(17, 2));
}

std::vector<LogFileEntry> listLogFiles(const fs::path& folder) {
  std::vector<LogFileEntry> logs;
  std::error_code error;
  // The folder itself may not be a link either: the list shows what lies in the caches folder.
  if (!fs::is_directory(fs::symlink_status(folder, error))) return logs;
  fs::directory_iterator it(folder, error);
  // The error_code overload reports a folder that cannot be opened here instead of throwing, and
  // the caller gets an empty list.
  if (error) return logs;
  for (const auto& entry : it) {
    const auto name = entry.path().filename().string();
    if (!isRecordedLogFileName(name)) continue;
    struct stat info {};
    // lstat looks at the entry itself and does not follow links, so a link is left out even when
    // its name fits, as is a folder; an entry that cannot be examined is skipped.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    logs.push_back({name, entry.path()});
  }
  // The stamp has a fixed width and runs from year to second, so comparing names compares times.
  // Descending order puts the newest first: 2019-03-05 comes before 2019-02-28.
  std::sort(logs.begin(), logs.end(),
            [](const auto& a, const auto& b) { return a.fileName > b.fileName; });
  return logs;
}

// Only composes the path, without creating or checking the folder; listLogFiles answers a folder
// that is not there with an empty list.
std::optional<fs::path> logsFolder() {
  auto caches = DiagnosticsServices::current()->CachesDirectory();
  if (!caches) return std::nullopt;
  return *caches / std::string(kLogsFolderName);
}

void DebugToolsEntry::launchDiagnosticOptions(BuildConfiguration environment) {
  registerDebugScenes();
  DiagnosticsServices::current()->launchVersionAlert(environment);
}

void DebugToolsEntry::recordLogs() {
  DiagnosticsServices::current()->recordLogs();
}

namespace {
Installed<DiagnosticToolsSource>& toolsSource() {
  static auto* installed = new Installed<DiagnosticToolsSource>();
  return *installed;
}
}  // namespace

void setDiagnosticToolsSource(DiagnosticToolsSource source) {
  toolsSource().set(std::move(source));
}

std::shared_ptr<DiagnosticTools> diagnosticTools() {
  const auto source = toolsSource().get();
  // The source may be unset or may return null; both lead to a new DebugToolsEntry, which passes
  // its calls on to DiagnosticsServices::current().
  if (auto tools = source ? source() : nullptr) return tools;
  return std::make_shared<DebugToolsEntry>();
}

}  // namespace tessaryn
