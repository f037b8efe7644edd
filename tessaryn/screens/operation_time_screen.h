// The operation-time list: every stored motion period of every case, with the time it started
// and stopped, in the store's order. The rows are read once, when the view loads, on a global
// queue; their two dates are copied out there, on the reading context's own queue, and only
// plain values reach the main thread.
//
// Thread safety: main thread only, but for the load described above.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace tessaryn {

// "dd-MM-yyyy HH:mm:ss" in the device's current time zone.
std::string localDate(tessaryn::platform::Date date);

class OperationTimeCell : public tessaryn::platform::ui::TableViewCell {
 public:
  OperationTimeCell();
  std::shared_ptr<tessaryn::platform::ui::Label> operationTimeStartedLabel;
  std::shared_ptr<tessaryn::platform::ui::Label> operationTimeStoppedLabel;
};

class TSDebugOperationTimeViewController : public tessaryn::platform::ui::ViewController,
                                           public tessaryn::platform::ui::TableViewDataSource,
                                           public tessaryn::platform::ui::TableViewDelegate {
 public:
  static constexpr const char* kCell = "OperationTimeCell";

  // One stored period, as read.
  struct Period {
    tessaryn::platform::Date motionStarted;
    tessaryn::platform::Date motionStopped;
  };

  const std::vector<Period>& operationTimeDetails() const { return operationTimeDetails_; }
  const std::shared_ptr<tessaryn::platform::ui::TableView>& tableView() const { return tableView_; }
  // Shown over the empty list once the store has been read and holds no period.
  const std::shared_ptr<tessaryn::platform::ui::Label>& emptyLabel() const { return emptyLabel_; }
  static constexpr const char* kEmptyText = "No operation time records";

  void loadView() override;
  void viewDidLoad() override;

  std::size_t numberOfRows(tessaryn::platform::ui::TableView& table, std::size_t section) override;
  std::shared_ptr<tessaryn::platform::ui::TableViewCell> cellForRow(
      tessaryn::platform::ui::TableView& table,
      tessaryn::platform::ui::IndexPath indexPath) override;
  double heightForRow(tessaryn::platform::ui::TableView& table,
                      tessaryn::platform::ui::IndexPath indexPath) override;

 private:
  void loadOperationTime();

  std::shared_ptr<tessaryn::platform::ui::TableView> tableView_;
  std::shared_ptr<tessaryn::platform::ui::Label> emptyLabel_;
  std::vector<Period> operationTimeDetails_;
};

}  // namespace tessaryn
