// What the debug screens use of the diagnostics: the health-check report, the version alert and
// its one-visit flag, log recording, the database copy and the defect report. One interface,
// answered by default by the framework's diagnostics (tessaryn/diagnostics/); tests install
// their own. The folder of the log files and
// the listing of the recorder's own files are here too, since the list and the viewer must
// agree on which files they may show.
//
// Thread safety: current() and install() from any thread; the operations on the main thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/link/diagnose_result.h"
#include "tessaryn/core/screen_seams.h"
#include "tessaryn/core/tessaryn_config.h"

namespace tessaryn {

// One row of the health-check report: its place in the report, its topic's title, its verdict.
struct HealthCheckRow {
  int index = 0;
  std::string title;
  DiagnoseResult verdict;
};

// The ten topics' titles, in the report's order.
const std::vector<std::string>& healthCheckTitles();

class DiagnosticsServices {
 public:
  virtual ~DiagnosticsServices() = default;

  // The ten checks, run now, in any order (the screen sorts them by index).
  virtual std::vector<HealthCheckRow> diagnosticReport() = 0;
  // The version-information alert, from which the diagnostics screen and the debug options open.
  virtual void launchVersionAlert(BuildConfiguration environment) = 0;
  // One diagnostics visit at a time: the close actions clear it.
  virtual bool alertDisplayed() = 0;
  virtual void setAlertDisplayed(bool displayed) = 0;

  // Starts a new log file and sends standard output into it.
  virtual void recordLogs() = 0;
  // Ends the recording and puts standard output back where it was.
  virtual void stopRecordingLogs() = 0;
  // The file being recorded; nothing while not recording.
  virtual std::optional<std::filesystem::path> URLForLogFile() = 0;
  // Empties the file being recorded.
  virtual void clearText() = 0;
  // The caches folder, the parent of "Logs".
  virtual std::optional<std::filesystem::path> CachesDirectory();

  // The store file, or nothing without a database folder.
  virtual std::optional<std::filesystem::path> getSQLFilePath() = 0;
  // Copies the store file into the caches' "DatabaseCopies" folder: where the copy went, or
  // why there is none.
  struct DatabaseCopy {
    std::optional<std::filesystem::path> copy;
    std::string failure;
  };
  virtual DatabaseCopy moveSQLFile() = 0;
  // The defect e-mail with the store file, or with a log file (none: without an attachment).
  virtual void sendDBFile(const std::filesystem::path& file) = 0;
  virtual void sendLogs(const std::optional<std::filesystem::path>& file) = 0;

  // The installed implementation or the framework's own.
  static std::shared_ptr<DiagnosticsServices> current();
  // Null puts the framework's own back; gives the one installed before.
  static std::shared_ptr<DiagnosticsServices> install(
      std::shared_ptr<DiagnosticsServices> services);
};

// --- Log files ---------------------------------------------------------------------------

inline constexpr std::string_view kLogsFolderName = "Logs";

// "TessarynLogs_" + yyyy-MM-dd_HH-mm-ss + ".log", digits where the pattern has letters.
bool isRecordedLogFileName(std::string_view name);

struct LogFileEntry {
  std::string fileName;
  std::filesystem::path filePath;
  bool operator==(const LogFileEntry&) const = default;
};

// The recorder's files in `logsFolder`, newest first: regular files only (no links, folders or
// devices) whose names the recorder makes. Empty when the folder is missing or unreadable.
std::vector<LogFileEntry> listLogFiles(const std::filesystem::path& logsFolder);

// The "Logs" folder under the caches folder, or nothing without one.
std::optional<std::filesystem::path> logsFolder();

// --- The entry's diagnostics seam -----------------------------------------------------

// The diagnostics tool of the entry: the public diagnostics call opens the version alert, and
// the start-up's log recording starts the recorder.
class DebugToolsEntry final : public DiagnosticTools {
 public:
  void launchDiagnosticOptions(BuildConfiguration environment) override;
  void recordLogs() override;
};

// The diagnostics tool a tap on the debug button opens: the one the lifecycle's diagnostics seam
// holds, once the lifecycle has pointed here (it does when its seams are first used), else the
// framework's own, which is also that seam's default.
using DiagnosticToolsSource = std::function<std::shared_ptr<DiagnosticTools>()>;
void setDiagnosticToolsSource(DiagnosticToolsSource source);
std::shared_ptr<DiagnosticTools> diagnosticTools();

}  // namespace tessaryn
