// The diagnostics screen: the ten health checks as a table, one row per check in the report's
// order. A row shows the topic, the one-line result and the status; outside the "LIVE"
// configuration a tap opens the row to show the detailed description, and a second tap closes
// it. Pulling the table down runs the checks again and closes every row; Done ends the visit.
//
// Thread safety: main thread only; the report is taken synchronously on it.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "tessaryn/core/tessaryn_config.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/diagnostics/ts_diagnose_hardware.h"
#include "tessaryn/screens/debug_services.h"

namespace tessaryn {

class TSDiagnosticsCell : public tessaryn::platform::ui::TableViewCell {
 public:
  // "TSDiagnosticsCell" (closed: title, result, status) or "TSDiagnosticsCellDetails" (open:
  // the description as well).
  explicit TSDiagnosticsCell(std::string reuseIdentifier);

  std::shared_ptr<tessaryn::platform::ui::Label> diagnoseTitleTextLabel;
  std::shared_ptr<tessaryn::platform::ui::Label> diagnoseDetailLabel;
  std::shared_ptr<tessaryn::platform::ui::Label> diagnoseDescriptionLabel;
  std::shared_ptr<tessaryn::platform::ui::Button> statusButton;

  static constexpr double kClosedHeight = 64;
  static constexpr double kOpenHeight = 150;
};

class TSDiagnosticsViewController : public tessaryn::platform::ui::ViewController,
                                    public tessaryn::platform::ui::TableViewDataSource,
                                    public tessaryn::platform::ui::TableViewDelegate,
                                    public DiagnosticsScreenEnvironment {
 public:
  static constexpr const char* kClosedCell = "TSDiagnosticsCell";
  static constexpr const char* kOpenCell = "TSDiagnosticsCellDetails";

  struct RowState {
    bool showMore = false;
    int index = 0;
  };

  // Set by the presenter before the screen loads; "LIVE" forbids opening rows.
  BuildConfiguration buildEnvironment = BuildConfiguration::live;
  void setBuildEnvironment(BuildConfiguration environment) override {
    buildEnvironment = environment;
  }

  void loadView() override;
  void viewDidLoad() override;

  void doneButtonPressed();
  void refresh();

  std::size_t numberOfRows(tessaryn::platform::ui::TableView& table, std::size_t section) override;
  std::shared_ptr<tessaryn::platform::ui::TableViewCell> cellForRow(
      tessaryn::platform::ui::TableView& table,
      tessaryn::platform::ui::IndexPath indexPath) override;
  double heightForRow(tessaryn::platform::ui::TableView& table,
                      tessaryn::platform::ui::IndexPath indexPath) override;
  void didSelectRow(tessaryn::platform::ui::TableView& table,
                    tessaryn::platform::ui::IndexPath indexPath) override;

  const std::shared_ptr<tessaryn::platform::ui::TableView>& tableView() const { return tableView_; }
  const std::shared_ptr<tessaryn::platform::ui::RefreshControl>& refreshControl() const {
    return refreshControl_;
  }
  const std::vector<RowState>& sortedKeys() const { return sortedKeys_; }

 private:
  void getDiagnoseReport();
  const HealthCheckRow* verdictAt(std::size_t row) const;

  std::shared_ptr<tessaryn::platform::ui::TableView> tableView_;
  std::shared_ptr<tessaryn::platform::ui::RefreshControl> refreshControl_ =
      std::make_shared<tessaryn::platform::ui::RefreshControl>();
  std::vector<HealthCheckRow> diagnosticReport_;
  std::vector<RowState> sortedKeys_;
};

}  // namespace tessaryn
