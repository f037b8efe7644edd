// The log list and the log viewer. The list shows the recorder's own files in the "Logs" folder,
// newest first; a row opens the viewer on that file, once. The viewer is never handed a path:
// it gets the list and a row of it, or is told to show the file being recorded, which it then
// reloads every 0.5 s while visible. A log file is shown as plain text; without a file it shows
// a fixed "Log Not Found" page.
//
// Thread safety: main thread only (the reload timer runs on the main run loop).
#pragma once

#include <any>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tessaryn/platform/timer.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/debug_services.h"

namespace tessaryn {

class TSViewLogViewController : public tessaryn::platform::ui::ViewController {
 public:
  static constexpr double kRefreshInterval = 0.5;
  static constexpr std::string_view kNotFoundPage =
      "<html><body><br><br><h1 align=\"center\">Log Not Found</h1><h3 align=\"center\">Please "
      "check if logger is "
      "enabled.</h3></body></html>";

  // Live mode on the file being recorded (when recording has started in this process).
  void showCurrentLog();
  // Row `index` of a list the log list made; shown once.
  void showListedLog(std::vector<LogFileEntry> logs, std::size_t index);

  bool isLiveLogs() const { return isLiveLogs_; }
  // The file shown, once one is chosen.
  const std::optional<std::filesystem::path>& logFilePath() const { return logFilePath_; }
  const std::shared_ptr<tessaryn::platform::ui::WebView>& webView() const { return webView_; }
  const std::shared_ptr<tessaryn::platform::Timer>& refreshTimer() const { return refreshTimer_; }

  void clearLogFile();
  void shareLogFile();

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

 private:
  void loadLogFile();

  std::shared_ptr<tessaryn::platform::ui::WebView> webView_;
  std::optional<std::filesystem::path> logFilePath_;
  std::optional<std::filesystem::path> logFolderPath_;
  bool isLiveLogs_ = false;
  std::shared_ptr<tessaryn::platform::Timer> refreshTimer_;
};

class TSSelectLogViewController : public tessaryn::platform::ui::ViewController,
                                  public tessaryn::platform::ui::TableViewDataSource,
                                  public tessaryn::platform::ui::TableViewDelegate {
 public:
  static constexpr const char* kLogCell = "TSLogCell";
  static constexpr const char* kNoLogCell = "TSNoLogCell";

  const std::vector<LogFileEntry>& logs() const { return logs_; }
  const std::shared_ptr<tessaryn::platform::ui::TableView>& tableView() const { return tableView_; }

  void loadView() override;
  void viewDidLoad() override;
  bool shouldPerformSegue(const std::string& identifier, const std::any& sender) override;
  void prepare(const tessaryn::platform::ui::StoryboardSegue& segue,
               const std::any& sender) override;

  std::size_t numberOfRows(tessaryn::platform::ui::TableView& table, std::size_t section) override;
  std::shared_ptr<tessaryn::platform::ui::TableViewCell> cellForRow(
      tessaryn::platform::ui::TableView& table,
      tessaryn::platform::ui::IndexPath indexPath) override;
  void didSelectRow(tessaryn::platform::ui::TableView& table,
                    tessaryn::platform::ui::IndexPath indexPath) override;

 private:
  std::shared_ptr<tessaryn::platform::ui::TableView> tableView_;
  std::vector<LogFileEntry> logs_;
};

}  // namespace tessaryn
