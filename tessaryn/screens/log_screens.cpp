// The log list and the log viewer.
#include "tessaryn/screens/log_screens.h"

#include <sys/stat.h>

#include <utility>

#include "tessaryn/platform/run_loop.h"
#include "tessaryn/screens/debug_scenes.h"

namespace tessaryn {

namespace fs = std::filesystem;
namespace ui = tessaryn::platform::ui;
using tessaryn::platform::Timer;

namespace {

// Lets the user pick a recorded log from a table and read it in a web view. The list reads the
// folder once, in viewDidLoad; a tapped row goes through didSelectRow and performSegue to prepare,
// which hands the viewer the list and the row number. The viewer's file has to be chosen, by
// showCurrentLog or showListedLog, before the viewer appears, because viewWillAppear loads
// whatever is chosen by then. Choosing the current log also starts a repeating reload and enables
// Clear.
bool isPlainFile(const fs::path& path) {
  struct stat info {};
  // lstat examines the path itself, so a symbolic link does not count as a regular file even when
  // it points to one. A missing path fails the first test.
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// --- Viewer ---

void TSViewLogViewController::showCurrentLog() {
  isLiveLogs_ = true;
  logFilePath_ = DiagnosticsServices::current()->URLForLogFile();
  // Dropped before the new folder is worked out, so that a missing recording leaves both paths
  // unset and loadLogFile shows the not-found page.
  logFolderPath_.reset();
  if (logFilePath_) logFolderPath_ = logFilePath_->parent_path();
}

void TSViewLogViewController::showListedLog(std::vector<LogFileEntry> logs, std::size_t index) {
  isLiveLogs_ = false;
  // Both paths are cleared before the checks, so a rejected row ends on the not-found page and not
  // on a previously chosen file.
  logFilePath_.reset();
  logFolderPath_.reset();
  const auto folder = logsFolder();
  // Rows count from 0: with 3 logs, index 2 is the last one accepted.
  if (!folder || index >= logs.size()) return;
  const auto& entry = logs[index];
  // Only a file the recorder made, straight inside the logs folder.
  if (!isRecordedLogFileName(entry.fileName) || entry.filePath != *folder / entry.fileName) return;
  logFilePath_ = entry.filePath;
  logFolderPath_ = *folder;
}

void TSViewLogViewController::loadView() {
  webView_ = std::make_shared<ui::WebView>(ui::Rect::zero());
  webView_->setAccessibilityIdentifier("log-text");
  webView_->setAccessibilityLabel("Log");
  setView(webView_);
}

void TSViewLogViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  navigationItem().setTitle("Log");
  addBackItem(*this);
  // The items belong to this controller's navigation item, so a strong capture in their actions
  // would form a cycle and keep the controller alive.
  std::weak_ptr<TSViewLogViewController> weak =
      std::static_pointer_cast<TSViewLogViewController>(shared_from_this());
  auto share = std::make_shared<ui::BarButtonItem>("Share", [weak](ui::BarButtonItem&) {
    if (auto self = weak.lock()) self->shareLogFile();
  });
  share->setAccessibilityIdentifier("log-share");
  auto clear = std::make_shared<ui::BarButtonItem>("Clear", [weak](ui::BarButtonItem&) {
    if (auto self = weak.lock()) self->clearLogFile();
  });
  clear->setAccessibilityIdentifier("log-clear");
  // Clearing acts on the file being recorded: it is offered only while that file is shown.
  clear->setEnabled(false);
  // The order matters: viewWillAppear finds Clear as the second item, at index 1.
  navigationItem().setRightBarButtonItems({share, clear});
}

void TSViewLogViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  // Loading on each appearance also restarts the live reload that viewWillDisappear stopped.
  loadLogFile();
  if (isLiveLogs_) {
    const auto& items = navigationItem().rightBarButtonItems();
    if (items.size() > 1) items[1]->setEnabled(true);
  }
}

void TSViewLogViewController::viewWillDisappear(bool animated) {
  ViewController::viewWillDisappear(animated);
  if (isLiveLogs_ && refreshTimer_) {
    refreshTimer_->invalidate();
    refreshTimer_.reset();
  }
}

void TSViewLogViewController::loadLogFile() {
  if (!webView_) return;
  // This path returns before a timer is made, so the not-found page is not reloaded; the next
  // viewWillAppear tries the file again.
  if (!logFilePath_ || !logFolderPath_ || !isPlainFile(*logFilePath_)) {
    webView_->loadHTMLString(std::string(kNotFoundPage));
    return;
  }
  webView_->loadFileURL(*logFilePath_, *logFolderPath_);
  if (!isLiveLogs_) return;
  // A timer left from an earlier load is stopped first, so that two never reload the page side by
  // side.
  if (refreshTimer_) refreshTimer_->invalidate();
  // The controller holds the timer and the timer holds this closure; the weak pointer keeps the
  // two from owning each other.
  std::weak_ptr<TSViewLogViewController> weak =
      std::static_pointer_cast<TSViewLogViewController>(shared_from_this());
  refreshTimer_ = Timer::scheduledTimer(
      kRefreshInterval, true,
      [weak](Timer&) {
        if (auto self = weak.lock()) self->webView_->reloadFromOrigin();
      },
      tessaryn::platform::RunLoop::main());
}

void TSViewLogViewController::clearLogFile() {
  DiagnosticsServices::current()->clearText();
}

void TSViewLogViewController::shareLogFile() {
  DiagnosticsServices::current()->sendLogs(logFilePath_);
}

// --- List ---

void TSSelectLogViewController::loadView() {
  auto root = std::make_shared<ui::View>(ui::mainScreenBounds());
  root->setBackgroundColor(ui::colors::white());
  tableView_ = std::make_shared<ui::TableView>(root->bounds());
  tableView_->setAutoresizingMask(ui::flexibleWidth | ui::flexibleHeight);
  tableView_->setAccessibilityIdentifier("log-table");
  tableView_->registerCell(kLogCell, [] { return std::make_shared<ui::TableViewCell>(kLogCell); });
  // The text is set here because cellForRow fills in log rows only and returns this cell as it was
  // made.
  tableView_->registerCell(kNoLogCell, [] {
    auto cell = std::make_shared<ui::TableViewCell>(kNoLogCell);
    cell->textLabel()->setText("No log files");
    cell->setAccessibilityIdentifier("no-logs");
    return cell;
  });
  // shared_from_this requires the controller to be owned by a shared_ptr already. The table gets
  // weak pointers because the controller owns the table.
  auto self = std::static_pointer_cast<TSSelectLogViewController>(shared_from_this());
  tableView_->setDataSource(std::weak_ptr<ui::TableViewDataSource>(self));
  tableView_->setDelegate(std::weak_ptr<ui::TableViewDelegate>(self));
  root->addSubview(tableView_);
  setView(root);
}

void TSSelectLogViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  navigationItem().setTitle("Log files");
  addBackItem(*this);
  // Without a folder logs_ stays empty, which the table methods turn into the single placeholder
  // row.
  if (const auto folder = logsFolder()) logs_ = listLogFiles(*folder);
}

std::size_t TSSelectLogViewController::numberOfRows(ui::TableView&, std::size_t) {
  // An empty list still reports one row, to make room for the placeholder cell.
  return logs_.empty() ? 1 : logs_.size();
}

std::shared_ptr<ui::TableViewCell> TSSelectLogViewController::cellForRow(ui::TableView& table,
                                                                         ui::IndexPath indexPath) {
  auto cell = table.dequeueReusableCell(logs_.empty() ? kNoLogCell : kLogCell, indexPath);
  if (!cell) return std::make_shared<ui::TableViewCell>();
  if (!logs_.empty() && indexPath.row < logs_.size()) {
    cell->textLabel()->setText(logs_[indexPath.row].fileName);
    cell->setAccessibilityIdentifier("log-row-" + std::to_string(indexPath.row));
  }
  return cell;
}

void TSSelectLogViewController::didSelectRow(ui::TableView& table, ui::IndexPath indexPath) {
  // The placeholder row leads nowhere, so its highlight is removed at once. A log row keeps its
  // selection here, because prepare reads it.
  if (logs_.empty()) {
    table.deselectRow(indexPath, true);
    return;
  }
  // The row's segue: a cell of this list leads to the viewer.
  const std::string identifier(kShowLogSegue);
  if (shouldPerformSegue(identifier, indexPath)) performSegue(identifier, indexPath);
}

bool TSSelectLogViewController::shouldPerformSegue(const std::string&, const std::any&) {
  return !logs_.empty();
}

void TSSelectLogViewController::prepare(const ui::StoryboardSegue& segue, const std::any&) {
  if (logs_.empty() || !tableView_) return;
  // The row comes from the table's selection and not from the sender, so the selection must last
  // until this point.
  const auto selected = tableView_->indexPathForSelectedRow();
  if (!selected) return;
  auto viewer = std::dynamic_pointer_cast<TSViewLogViewController>(segue.destination);
  if (!viewer) return;
  viewer->showListedLog(logs_, selected->row);
  // Deselected after the hand-over; a further prepare without a new tap then finds no row and
  // leaves its viewer alone.
  tableView_->deselectRow(*selected, true);
}

}  // namespace tessaryn
