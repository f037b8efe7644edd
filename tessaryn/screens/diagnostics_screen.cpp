// The diagnostics screen.
#include "tessaryn/screens/diagnostics_screen.h"

#include <algorithm>
#include <cmath>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/ui/controls.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::UIColor;

namespace {

std::shared_ptr<ui::Label> makeLabel(ui::Rect frame, ui::Font font, UIColor color,
                                     const char* identifier) {
  auto label = std::make_shared<ui::Label>(frame);
  label->setFont(font);
  label->setTextColor(color);
  label->setNumberOfLines(0);
  label->setAccessibilityIdentifier(identifier);
  label->setAutoresizingMask(ui::flexibleWidth);
  return label;
}

// A title line of bold 15-point text, and the text width beside the status mark.
constexpr double kTitleLineHeight = 20;
double titleWidth() { return ui::mainScreenBounds().width() - 70; }

// Lines a title takes, as the view layer estimates bold 15-point text (9 points a character):
// a long title gets a second line instead of running into the result below it.
int titleLines(const std::string& title) {
  const double width = 9.0 * double(ui::utf16Length(title));
  return std::max(1, static_cast<int>(std::ceil(width / std::max(titleWidth(), 1.0))));
}

}  // namespace

TSDiagnosticsCell::TSDiagnosticsCell(std::string identifier)
    : TableViewCell(std::move(identifier)) {
  const bool open = reuseIdentifier() == TSDiagnosticsViewController::kOpenCell;
  const double width = ui::mainScreenBounds().width();
  setFrame({0, 0, width, open ? kOpenHeight : kClosedHeight});
  diagnoseTitleTextLabel = makeLabel({16, 6, width - 70, 22}, ui::Font::boldSystem(15),
                                     ui::colors::black(), "diagnose-title");
  diagnoseDetailLabel = makeLabel({16, 30, width - 70, 32}, ui::Font::system(13),
                                  UIColor(0.3, 0.3, 0.35, 1), "diagnose-result");
  addSubview(diagnoseTitleTextLabel);
  addSubview(diagnoseDetailLabel);
  if (open) {
    diagnoseDescriptionLabel =
        makeLabel({16, 62, width - 32, kOpenHeight - 66}, ui::Font::system(12),
                  UIColor(0.2, 0.2, 0.2, 1), "diagnose-description");
    addSubview(diagnoseDescriptionLabel);
  }
  // The mark's box is its glyph's, at the row's right edge: it takes no touch, and a 44-point box
  // around a 15-point glyph would leave the floating Debug button no place beside the row's text.
  statusButton = std::make_shared<ui::Button>(ui::Button::ButtonType::custom,
                                              ui::Rect(width - 34, 20, 24, 24));
  statusButton->setTitle("✗", ui::stateNormal);
  statusButton->setTitle("✓", ui::stateSelected);
  statusButton->setTitleColor(UIColor(0.85, 0.2, 0.2, 1), ui::stateNormal);
  statusButton->setTitleColor(UIColor(0.1, 0.6, 0.2, 1), ui::stateSelected);
  statusButton->setUserInteractionEnabled(false);
  // A mark inside the row's button, not a button of its own: the row says its verdict once.
  statusButton->setAccessibilityRole(ui::AccessibilityRole::image);
  statusButton->setAccessibilityIdentifier("diagnose-status");
  statusButton->setAutoresizingMask(ui::flexibleLeftMargin);
  addSubview(statusButton);
}

void TSDiagnosticsViewController::loadView() {
  auto root = std::make_shared<ui::View>(ui::mainScreenBounds());
  root->setBackgroundColor(ui::colors::white());
  tableView_ = std::make_shared<ui::TableView>(root->bounds());
  tableView_->setAutoresizingMask(ui::flexibleWidth | ui::flexibleHeight);
  tableView_->setAccessibilityIdentifier("diagnostics-table");
  tableView_->registerCell(kClosedCell,
                           [] { return std::make_shared<TSDiagnosticsCell>(kClosedCell); });
  tableView_->registerCell(kOpenCell,
                           [] { return std::make_shared<TSDiagnosticsCell>(kOpenCell); });
  auto self = std::static_pointer_cast<TSDiagnosticsViewController>(shared_from_this());
  tableView_->setDataSource(std::weak_ptr<ui::TableViewDataSource>(self));
  tableView_->setDelegate(std::weak_ptr<ui::TableViewDelegate>(self));
  root->addSubview(tableView_);
  setView(root);
}

void TSDiagnosticsViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  navigationItem().setTitle("Diagnostics");
  std::weak_ptr<TSDiagnosticsViewController> weak =
      std::static_pointer_cast<TSDiagnosticsViewController>(shared_from_this());
  auto done = std::make_shared<ui::BarButtonItem>("Done", [weak](ui::BarButtonItem&) {
    if (auto self = weak.lock()) self->doneButtonPressed();
  });
  done->setAccessibilityIdentifier("diagnostics-done");
  navigationItem().setRightBarButtonItems({done});
  refreshControl_->setAttributedTitle("Pull to refresh");
  refreshControl_->addTarget(
      [weak](ui::Control&) {
        if (auto self = weak.lock()) self->refresh();
      },
      ui::valueChanged);
  tableView_->addSubview(refreshControl_);
  getDiagnoseReport();
}

void TSDiagnosticsViewController::getDiagnoseReport() {
  diagnosticReport_ = DiagnosticsServices::current()->diagnosticReport();
  std::stable_sort(diagnosticReport_.begin(), diagnosticReport_.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  sortedKeys_.clear();
  for (const auto& row : diagnosticReport_) sortedKeys_.push_back({false, row.index});
}

void TSDiagnosticsViewController::refresh() {
  getDiagnoseReport();
  std::weak_ptr<TSDiagnosticsViewController> weak =
      std::static_pointer_cast<TSDiagnosticsViewController>(shared_from_this());
  tessaryn::platform::DispatchQueue::main().async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->refreshControl_->endRefreshing();
    self->tableView_->reloadData();
  });
}

void TSDiagnosticsViewController::doneButtonPressed() {
  DiagnosticsServices::current()->setAlertDisplayed(false);
  dismiss(true);
}

const HealthCheckRow* TSDiagnosticsViewController::verdictAt(std::size_t row) const {
  if (row >= sortedKeys_.size()) return nullptr;
  const int index = sortedKeys_[row].index;
  const auto found = std::find_if(diagnosticReport_.begin(), diagnosticReport_.end(),
                                  [index](const auto& entry) { return entry.index == index; });
  return found == diagnosticReport_.end() ? nullptr : &*found;
}

std::size_t TSDiagnosticsViewController::numberOfRows(ui::TableView&, std::size_t) {
  return diagnosticReport_.size();
}

std::shared_ptr<ui::TableViewCell> TSDiagnosticsViewController::cellForRow(
    ui::TableView& table, ui::IndexPath indexPath) {
  if (indexPath.row >= sortedKeys_.size()) return std::make_shared<ui::TableViewCell>();
  const auto& key = sortedKeys_[indexPath.row];
  auto cell = std::dynamic_pointer_cast<TSDiagnosticsCell>(
      table.dequeueReusableCell(key.showMore ? kOpenCell : kClosedCell, indexPath));
  if (!cell) return std::make_shared<ui::TableViewCell>();
  const auto* entry = verdictAt(indexPath.row);
  const double extra = (titleLines(entry ? entry->title : "") - 1) * kTitleLineHeight;
  const auto place = [](const std::shared_ptr<ui::Label>& label, double y, double height) {
    if (label) label->setFrame({label->frame().x(), y, label->frame().width(), height});
  };
  place(cell->diagnoseTitleTextLabel, 6, 22 + extra);
  place(cell->diagnoseDetailLabel, 30 + extra, 32);
  place(cell->diagnoseDescriptionLabel, 62 + extra, TSDiagnosticsCell::kOpenHeight - 66);
  if (cell->diagnoseTitleTextLabel)
    cell->diagnoseTitleTextLabel->setText(entry ? entry->title : "");
  if (cell->diagnoseDetailLabel)
    cell->diagnoseDetailLabel->setText(entry ? entry->verdict.result : "");
  if (cell->diagnoseDescriptionLabel) {
    cell->diagnoseDescriptionLabel->setText(entry ? entry->verdict.detailedDescription : "");
  }
  const bool passed = entry && entry->verdict.status == HealthCheckupStatus::success;
  cell->statusButton->setSelected(passed);
  // The mark alone ("✗") says nothing to a screen reader; the row it lies in says the check's
  // title already, so the mark says only how it went.
  cell->statusButton->setAccessibilityLabel(passed ? "passed" : "failed");
  // A row opens on its description where rows can be opened.
  cell->setAccessibilityExpanded(buildEnvironment == BuildConfiguration::live
                                     ? std::nullopt
                                     : std::optional<bool>(key.showMore));
  return cell;
}

double TSDiagnosticsViewController::heightForRow(ui::TableView&, ui::IndexPath indexPath) {
  const bool open = indexPath.row < sortedKeys_.size() && sortedKeys_[indexPath.row].showMore;
  const auto* entry = verdictAt(indexPath.row);
  const double extra = (titleLines(entry ? entry->title : "") - 1) * kTitleLineHeight;
  return (open ? TSDiagnosticsCell::kOpenHeight : TSDiagnosticsCell::kClosedHeight) + extra;
}

void TSDiagnosticsViewController::didSelectRow(ui::TableView& table, ui::IndexPath indexPath) {
  if (buildEnvironment == BuildConfiguration::live) {
    table.deselectRow(indexPath, true);
    return;
  }
  if (indexPath.row >= sortedKeys_.size()) return;
  sortedKeys_[indexPath.row].showMore = !sortedKeys_[indexPath.row].showMore;
  table.reloadRows({indexPath}, ui::RowAnimation::fade);
  // The row opening or closing is the answer to the tap: a selection left on it would stay
  // highlighted after it closed and after the keyboard left it, saying nothing true.
  table.deselectRow(indexPath, true);
}

}  // namespace tessaryn
