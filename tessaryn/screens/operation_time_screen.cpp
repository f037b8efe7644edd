// The operation-time list.
#include "tessaryn/screens/operation_time_screen.h"

#include <sstream>
#include <utility>

#include "tessaryn/database/motion_details_records.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/screens/debug_scenes.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::DispatchQueue;

// Lists stored motion periods in a table, one row with two date lines for each. viewDidLoad sends
// loadOperationTime to a global queue; it fetches on the database context's own queue, copies the
// dates into plain Period values and posts them to the main queue. There they replace
// operationTimeDetails_, the table reloads and the empty label is shown or hidden. The table
// methods read nothing but that vector, which is written on the main queue alone, so they need no
// lock.
std::string localDate(tessaryn::platform::Date date) {
  return tessaryn::platform::formatDate(date, "dd-MM-yyyy HH:mm:ss",
                                        tessaryn::platform::TimeZone::local());
}

OperationTimeCell::OperationTimeCell() : TableViewCell(TSDebugOperationTimeViewController::kCell) {
  const double width = ui::mainScreenBounds().width();
  // The height must match heightForRow. The labels span 6 to 26 and 30 to 50, which leaves 6
  // points free at the top and at the bottom of the 56.
  setFrame({0, 0, width, 56});
  // A margin of 16 on each side: on a screen 375 wide the labels are 343 wide.
  operationTimeStartedLabel = std::make_shared<ui::Label>(ui::Rect(16, 6, width - 32, 20));
  operationTimeStoppedLabel = std::make_shared<ui::Label>(ui::Rect(16, 30, width - 32, 20));
  for (const auto& label : {operationTimeStartedLabel, operationTimeStoppedLabel}) {
    label->setFont(ui::Font::system(14));
    label->setAutoresizingMask(ui::flexibleWidth);
    addSubview(label);
  }
  operationTimeStartedLabel->setAccessibilityIdentifier("operation-started");
  operationTimeStoppedLabel->setAccessibilityIdentifier("operation-stopped");
}

void TSDebugOperationTimeViewController::loadView() {
  auto root = std::make_shared<ui::View>(ui::mainScreenBounds());
  root->setBackgroundColor(ui::colors::white());
  tableView_ = std::make_shared<ui::TableView>(root->bounds());
  tableView_->setAutoresizingMask(ui::flexibleWidth | ui::flexibleHeight);
  tableView_->setAccessibilityIdentifier("operation-time-table");
  tableView_->setAllowsSelection(false);
  // cellForRow casts the dequeued cell to OperationTimeCell, so the factory has to make that
  // class.
  tableView_->registerCell(kCell, [] { return std::make_shared<OperationTimeCell>(); });
  auto self = std::static_pointer_cast<TSDebugOperationTimeViewController>(shared_from_this());
  // Passed weakly because the controller owns the table.
  tableView_->setDataSource(std::weak_ptr<ui::TableViewDataSource>(self));
  tableView_->setDelegate(std::weak_ptr<ui::TableViewDelegate>(self));
  root->addSubview(tableView_);
  // A blank white page reads as a screen still loading or broken: say there is nothing.
  emptyLabel_ = std::make_shared<ui::Label>(ui::Rect(16, 100, root->bounds().width() - 32, 44));
  emptyLabel_->setText(kEmptyText);
  emptyLabel_->setTextAlignment(ui::TextAlignment::center);
  emptyLabel_->setTextColor(tessaryn::platform::UIColor(0.3, 0.3, 0.35, 1));
  emptyLabel_->setAutoresizingMask(ui::flexibleWidth);
  emptyLabel_->setAccessibilityIdentifier("operation-time-empty");
  // Hidden at first, because an empty vector before the load has finished does not yet mean an
  // empty store.
  emptyLabel_->setHidden(true);
  // Added after the table so that it lies on top of it.
  root->addSubview(emptyLabel_);
  setView(root);
}

void TSDebugOperationTimeViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  navigationItem().setTitle("Operation time");
  addBackItem(*this);
  // The screen stays alive until its load has run.
  auto self = std::static_pointer_cast<TSDebugOperationTimeViewController>(shared_from_this());
  DispatchQueue::global().async([self] { self->loadOperationTime(); });
}

void TSDebugOperationTimeViewController::loadOperationTime() {
  auto context = TSDatabaseManager::shared().memorySaveContext();
  // Tells two outcomes apart: no value means the fetch failed, an empty vector means the store
  // holds no period.
  std::optional<std::vector<Period>> periods;
  // The rows belong to the context's queue: their dates are copied out there.
  context->performAndWait([&] {
    auto rows = context->fetch(fetchRequest<MOMotionDetails>());
    if (!rows) {
      std::ostringstream text;
      text << "Error: " << rows.error();
      print(PrintCategory::CoreData, text.str());
      return;
    }
    // Set before the loop, so that a successful fetch without rows still counts as a result.
    periods.emplace();
    for (const auto& row : rows.value()) {
      // A row of another class is skipped.
      if (auto motion = std::dynamic_pointer_cast<MOMotionDetails>(row)) {
        periods->push_back({motion->motionStarted(), motion->motionStopped()});
      }
    }
  });
  // After a failed fetch the table and the label stay as they were; the screen does not claim that
  // there are no records.
  if (!periods) return;
  auto self = std::static_pointer_cast<TSDebugOperationTimeViewController>(shared_from_this());
  // mutable lets the captured vector be moved out in the next statement; in a const closure the
  // same line would copy it. The strong self keeps the screen alive until the update has run.
  DispatchQueue::main().async([self, periods = std::move(*periods)]() mutable {
    self->operationTimeDetails_ = std::move(periods);
    // The vector is replaced before the reload, since numberOfRows and cellForRow read it.
    if (self->tableView_) self->tableView_->reloadData();
    if (self->emptyLabel_) self->emptyLabel_->setHidden(!self->operationTimeDetails_.empty());
  });
}

std::size_t TSDebugOperationTimeViewController::numberOfRows(ui::TableView&, std::size_t) {
  return operationTimeDetails_.size();
}

std::shared_ptr<ui::TableViewCell> TSDebugOperationTimeViewController::cellForRow(
    ui::TableView& table, ui::IndexPath indexPath) {
  auto cell =
      std::dynamic_pointer_cast<OperationTimeCell>(table.dequeueReusableCell(kCell, indexPath));
  // A row beyond the vector, or a cell of another class, gets a blank plain cell, so the index
  // below stays in range.
  if (!cell || indexPath.row >= operationTimeDetails_.size())
    return std::make_shared<ui::TableViewCell>();
  const auto& period = operationTimeDetails_[indexPath.row];
  cell->operationTimeStartedLabel->setText("Start time: " + localDate(period.motionStarted));
  cell->operationTimeStoppedLabel->setText("Stop time: " + localDate(period.motionStopped));
  return cell;
}

double TSDebugOperationTimeViewController::heightForRow(ui::TableView&, ui::IndexPath) {
  // The same 56 that OperationTimeCell lays its labels out for; change both together.
  return 56;
}

}  // namespace tessaryn
