// Scroll, table and collection views.
#include "tessaryn/platform/ui/lists.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

namespace tessaryn::platform::ui {

namespace {
// Scrolls by moving the origin of a view's own bounds, and builds a table and a flowing grid on
// top of that. A reload puts the old cells into pools by identifier, asks the data source for new
// ones and ends in a layout pass, which places the cells, orders them as subviews and sets the
// content size that limits later scrolling. The first load waits until the view is in a window,
// unless reloadData() is called earlier; later layouts only place what is loaded. Delegates and
// data sources are locked at each use, and one that is gone is passed over.
constexpr double kRowAnimationDuration = 0.3;
}

// --- ScrollView ---

void ScrollView::setContentSize(Size size) {
  requireMainThread("ScrollView::setContentSize");
  contentSize_ = size;
  markChanged();
}

namespace {
// One value shared by every scroll view, which is why setting it marks the whole tree as changed
// and not a single view.
double floatingInset = 0;
}  // namespace

void ScrollView::setFloatingBottomInset(double inset) {
  requireMainThread("ScrollView::setFloatingBottomInset");
  // A negative inset counts as none; it would otherwise cut off the end of the content.
  floatingInset = std::max(0.0, inset);
  markTreeChanged();
}

double ScrollView::floatingBottomInset() { return floatingInset; }

// With a view 600 high, content of 1000 and an inset of 80 the result is 1080, so the offset can
// reach 480 instead of 400. Content of 600.3 counts as fitting and gets no room.
double ScrollView::scrollableHeight() const {
  // Only content that scrolls already gets the room: a list that fits, or a page that moves
  // sideways, keeps still.
  return contentSize_.height > bounds().height() + 0.5 ? contentSize_.height + floatingInset : contentSize_.height;
}

// The limits are held at zero or more because std::clamp needs its lower bound not to exceed the
// upper. Content of 300 in a view of 500 would give -200; here it pins the offset to 0.
Point ScrollView::clamped(Point offset) const {
  const double maxX = std::max(0.0, contentSize_.width - bounds().width());
  const double maxY = std::max(0.0, scrollableHeight() - bounds().height());
  return {std::clamp(offset.x, 0.0, maxX), std::clamp(offset.y, 0.0, maxY)};
}

// Hands the offset on without clamped(), and tells the delegate even when the offset is the one
// already set. Callers that need the limits kept go through scrollBy() or scrollRectToVisible().
void ScrollView::setContentOffset(Point offset, bool animated) {
  requireMainThread("ScrollView::setContentOffset");
  if (animated) {
    View::animate(kRowAnimationDuration, [&] { setBoundsOrigin(offset); });
  } else {
    setBoundsOrigin(offset);
  }
  if (auto delegate = scrollDelegate_.lock()) delegate->scrollViewDidScroll(*this);
}

// Works as a finished drag does: the delegate hears of the scroll and then of its end. When the
// limits leave the offset where it was, the result is false and the delegate hears nothing.
bool ScrollView::scrollBy(Point delta) {
  requireMainThread("ScrollView::scrollBy");
  // Keeps the view alive until the method returns, since a delegate called below may drop the last
  // other reference to it.
  const auto keep = shared_from_this();
  const Point from = contentOffset();
  Point to = clamped({from.x + delta.x, from.y + delta.y});
  if (paging_) {
    // From the page shown now to the next one each way, however small the step asked.
    const auto page = [](double at, double by, double size) {
      // With pages of 320 and an offset of 330, the current page starts at 320. A step of 10 still
      // goes one full page on, to 640; a step of 700 rounds to two pages and goes to 960. An axis
      // with no step settles on its nearest page.
      const double current = std::round(at / size) * size;
      return by == 0 ? current : current + (by > 0 ? 1 : -1) * std::max(size, std::round(std::abs(by) / size) * size);
    };
    // At least one point, so that a view not yet given a size does not divide by zero.
    const double w = std::max(bounds().width(), 1.0);
    const double h = std::max(bounds().height(), 1.0);
    to = clamped({page(from.x, delta.x, w), page(from.y, delta.y, h)});
  }
  if (to == from) return false;
  setBoundsOrigin(to);
  if (auto delegate = scrollDelegate_.lock()) {
    delegate->scrollViewDidScroll(*this);
    delegate->scrollViewDidEndDecelerating(*this);
  }
  return true;
}

// `rect` is in the content's coordinates, the same as the bounds origin. Each axis is worked out
// on its own, and the result is clamped afterwards, so a rect near the end of the content may not
// reach the place computed for it.
void ScrollView::scrollRectToVisible(Rect rect) {
  requireMainThread("ScrollView::scrollRectToVisible");
  const auto keep = shared_from_this();
  const Rect shown = bounds();
  Point offset = shown.origin;
  if (paging_) {
    const double w = std::max(shown.width(), 1.0);
    const double h = std::max(shown.height(), 1.0);
    // Shows the page that holds the middle of the rect: with pages of 320, a middle at 700 gives
    // 640.
    offset = {std::floor(rect.midX() / w) * w, std::floor(rect.midY() / h) * h};
  } else {
    // Along each axis: the start when it does not fit or lies before, the end when it lies after.
    const auto along = [](double at, double length, double start, double size) {
      // With 100 to 500 in sight, a rect from 450 to 550 moves the offset to 150, just enough to
      // show its end; one starting at 60 moves it to 60. A rect longer than the sight shows its
      // start, even if part of it was in sight before.
      if (start < at || size > length) return start;
      if (start + size > at + length) return start + size - length;
      return at;
    };
    offset = {along(offset.x, shown.width(), rect.minX(), rect.width()),
              along(offset.y, shown.height(), rect.minY(), rect.height())};
  }
  offset = clamped(offset);
  // A rect already in sight causes no change and no delegate call, so UIEvents::reveal() can ask
  // every scroll view above a view without disturbing those that need not move.
  if (offset.x == shown.origin.x && offset.y == shown.origin.y) return;
  setBoundsOrigin(offset);
  if (auto delegate = scrollDelegate_.lock()) {
    delegate->scrollViewDidScroll(*this);
    delegate->scrollViewDidEndDecelerating(*this);
  }
}

// Looked for among the direct subviews on each call, so a control taken out of the view no longer
// answers a pull.
std::shared_ptr<RefreshControl> ScrollView::refreshControl() const {
  for (const auto& sub : subviews()) {
    if (auto refresh = std::dynamic_pointer_cast<RefreshControl>(sub)) return refresh;
  }
  return nullptr;
}

// The translation counts from the start of the drag, so each move is applied to dragStart_ and not
// to the present offset; a finger that went past the limit and comes back finds the content where
// it expects it. The beginning is always accepted, which ends the search in UIEvents::beginDrag()
// at this view even when its content fits.
bool ScrollView::handleDrag(DragPhase phase, Point, Point translation, Point velocity) {
  const auto keep = shared_from_this();
  if (phase == DragPhase::began) {
    dragStart_ = contentOffset();
    return true;
  }
  auto delegate = scrollDelegate_.lock();
  if (phase == DragPhase::cancelled) {
    // Taken away: the content goes back to where the finger found it.
    setBoundsOrigin(dragStart_);
    // A cancelled drag ends here, without settling on a page, starting a refresh or reporting the
    // end of deceleration.
    if (delegate) delegate->scrollViewDidScroll(*this);
    return true;
  }
  // The content follows the finger, so the offset moves the opposite way: from 100, a finger 50
  // points up (translation -50) gives 150.
  Point offset = clamped({dragStart_.x - translation.x, dragStart_.y - translation.y});
  if (phase == DragPhase::ended && paging_) {
    // The page nearest where the finger left the content, or, flicked, the next one the way the
    // finger went (whatever way it went before).
    const auto page = [](double at, double speed, double size) {
      // At offset 340 with pages of 320, a flick to the left goes on to 640, while a flick to the
      // right or a slow lift gives 320. The 0.001 absorbs rounding: an offset of 320.1 counts as
      // lying on its page, so a flick to the left does not carry it to the next.
      if (speed <= -kFlickSpeed) return std::ceil(at / size - 0.001) * size;
      if (speed >= kFlickSpeed) return std::floor(at / size + 0.001) * size;
      return std::round(at / size) * size;
    };
    offset = clamped({page(offset.x, velocity.x, std::max(bounds().width(), 1.0)),
                      page(offset.y, velocity.y, std::max(bounds().height(), 1.0))});
  }
  setBoundsOrigin(offset);
  if (delegate) delegate->scrollViewDidScroll(*this);
  if (phase != DragPhase::ended) return true;
  // The pull is measured by the finger's translation because clamped() holds the offset at zero
  // meanwhile. It counts only when the drag began at the top, so a long drag that merely arrives
  // there starts no refresh.
  if (auto refresh = refreshControl();
      refresh && dragStart_.y <= 0 && translation.y > kPullToRefreshDistance && !refresh->isRefreshing() &&
      refresh->isEnabled()) {
    // Begun before the actions are sent, so a handler may end the refresh within its own call
    // without it being started again afterwards.
    refresh->beginRefreshing();
    refresh->sendActions(valueChanged);
  }
  if (delegate) delegate->scrollViewDidEndDecelerating(*this);
  return true;
}

// Makes the given views one unbroken run in the given order and leaves the other subviews in their
// own order. For subviews A, X, B and the order A, B, the run starts at 0; A stays, B moves from 2
// to 1, and X ends up last. With no view given twice, those still to be placed lie at or behind
// `at`, so a move never shifts the ones already placed.
void ScrollView::keepSubviewsInOrder(const std::vector<std::shared_ptr<View>>& ordered) {
  // Gives the number of subviews for a view that is not among them, so both uses check the
  // superview first.
  const auto indexOf = [this](const View* view) {
    const auto& subs = subviews();
    return static_cast<std::size_t>(
        std::find_if(subs.begin(), subs.end(), [view](const auto& sub) { return sub.get() == view; }) - subs.begin());
  };
  // Where the first goes: before any of them already here, else at the end.
  std::size_t at = subviews().size();
  for (const auto& view : ordered) {
    if (view && view->superview().get() == this) at = std::min(at, indexOf(view.get()));
  }
  for (const auto& view : ordered) {
    if (!view) continue;
    // Moved only when out of place: a move is a change of the tree, and an idle list changes nothing.
    if (view->superview().get() != this || indexOf(view.get()) != at) insertSubview(view, at);
    at = indexOf(view.get()) + 1;
  }
}

void ScrollView::describe(nlohmann::json& out) const {
  View::describe(out);
  out["clips"] = true;
  // The height includes the floating inset, so a reader of the description arrives at the same
  // scrolling range as clamped().
  out["contentSize"] = {contentSize_.width, scrollableHeight()};
  if (paging_) out["paging"] = true;
}

// --- TableViewCell ---

TableViewCell::TableViewCell(std::string reuseIdentifier)
    : View(Rect(0, 0, 320, TableView::kDefaultRowHeight)), reuseIdentifier_(std::move(reuseIdentifier)) {}

// Made on first use, so a cell with its own content that never asks for it carries no empty label.
// The mask lets it follow the size that layout later gives the cell.
std::shared_ptr<Label> TableViewCell::textLabel() {
  requireMainThread("TableViewCell::textLabel");
  if (!textLabel_) {
    textLabel_ = std::make_shared<Label>(Rect(16, 0, bounds().width() - 32, bounds().height()));
    textLabel_->setAutoresizingMask(flexibleWidth | flexibleHeight);
    addSubview(textLabel_);
  }
  return textLabel_;
}

void TableViewCell::setSelectionStyle(SelectionStyle style) {
  requireMainThread("TableViewCell::setSelectionStyle");
  selectionStyle_ = style;
  markChanged();
}

void TableViewCell::setSelected(bool selected, bool animated) {
  requireMainThread("TableViewCell::setSelected");
  if (animated && selected != selected_) View::animate(kRowAnimationDuration, {});
  selected_ = selected;
  markChanged();
}

void TableViewCell::describe(nlohmann::json& out) const {
  View::describe(out);
  // A cell with selection style none still counts as selected; only the highlight is left out.
  if (selected_ && selectionStyle_ != SelectionStyle::none) out["highlighted"] = true;
}

// --- TableView ---

double TableViewDelegate::heightForRow(TableView&, IndexPath) { return TableView::kDefaultRowHeight; }

TableView::TableView() : TableView(Rect::zero()) {}

TableView::TableView(Rect frame) : ScrollView(frame) { setClipsToBounds(true); }

// The table's delegate also becomes its scroll delegate and replaces one set before. The scroll
// view has to be given it first, since the move leaves the parameter empty.
void TableView::setDelegate(std::weak_ptr<TableViewDelegate> delegate) {
  setScrollDelegate(delegate);
  delegate_ = std::move(delegate);
}

// Registering an identifier again replaces the factory, but cells already pooled under it are
// still handed out first.
void TableView::registerCell(const std::string& identifier,
                             std::function<std::shared_ptr<TableViewCell>()> factory) {
  requireMainThread("TableView::registerCell");
  factories_[identifier] = std::move(factory);
}

// Takes a pooled cell before making one, and calls prepareForReuse() only on the pooled one. Null
// when the pool is empty and no factory is registered for the identifier.
std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& identifier, IndexPath) {
  requireMainThread("TableView::dequeueReusableCell");
  std::shared_ptr<TableViewCell> cell;
  if (auto& pool = pool_[identifier]; !pool.empty()) {
    cell = std::move(pool.back());
    pool.pop_back();
    cell->prepareForReuse();
  } else if (const auto factory = factories_.find(identifier); factory != factories_.end() && factory->second) {
    cell = factory->second();
  }
  // The row's width is set before the data source fills the cell, so content it sizes by the cell
  // comes out right; the height is settled later by rowHeight().
  if (cell) cell->setFrame({0, 0, bounds().width(), cell->frame().height()});
  return cell;
}

void TableView::setAllowsSelection(bool allows) {
  requireMainThread("TableView::setAllowsSelection");
  if (allows == allowsSelection_) return;
  allowsSelection_ = allows;
  markChanged();
}

void TableView::describe(nlohmann::json& out) const {
  ScrollView::describe(out);
  // Its rows are buttons: a tap on one selects it.
  if (allowsSelection_) out["selectable"] = true;
}

void TableView::reloadData() {
  requireMainThread("TableView::reloadData");
  // Set before anything else, so that a layout or a move to a window set off by the loading does
  // not start a second load.
  loaded_ = true;
  const auto keep = shared_from_this();
  for (auto& section : rows_) {
    for (auto& row : section) {
      row.cell->removeFromSuperview();
      // Pooled before the data source is asked, so the new rows can be made from the old cells.
      // The selection is not touched: it belongs to the index path, and layoutRows() puts it on
      // whatever cell is there now.
      pool_[row.cell->reuseIdentifier()].push_back(row.cell);
    }
  }
  for (const auto& header : headers_) {
    if (header) header->removeFromSuperview();
  }
  rows_.clear();
  headers_.clear();
  if (auto source = dataSource_.lock()) {
    const auto delegate = delegate_.lock();
    const std::size_t sections = source->numberOfSections(*this);
    for (std::size_t s = 0; s < sections; ++s) {
      // A section without a header gets a null entry, which keeps headers_ and rows_ in step by
      // section; layoutRows() indexes both with the same number.
      headers_.push_back(delegate ? delegate->viewForHeader(*this, s) : nullptr);
      std::vector<Row> section;
      const std::size_t count = source->numberOfRows(*this, s);
      for (std::size_t r = 0; r < count; ++r) {
        auto cell = source->cellForRow(*this, {s, r});
        // A missing cell becomes a plain one, so the rest of the table can use a row's cell
        // without a null check.
        if (!cell) cell = std::make_shared<TableViewCell>();
        section.push_back({std::move(cell), {}});
      }
      rows_.push_back(std::move(section));
    }
  }
  layoutRows();
}

// Replaces cells in place and cannot add or remove rows; after a change in their number the table
// needs reloadData(). Paths outside the loaded rows are skipped.
void TableView::reloadRows(const std::vector<IndexPath>& indexPaths, RowAnimation animation) {
  requireMainThread("TableView::reloadRows");
  auto source = dataSource_.lock();
  if (!source) return;
  const auto replace = [&] {
    for (const auto& path : indexPaths) {
      if (path.section >= rows_.size() || path.row >= rows_[path.section].size()) continue;
      // This refers into rows_, so cellForRow() must not reload the table while it is being asked.
      auto& row = rows_[path.section][path.row];
      row.cell->removeFromSuperview();
      pool_[row.cell->reuseIdentifier()].push_back(row.cell);
      row.cell = source->cellForRow(*this, path);
      if (!row.cell) row.cell = std::make_shared<TableViewCell>();
    }
    // The whole table is laid out, as a new height in one row shifts all those beneath it.
    layoutRows();
  };
  if (animation == RowAnimation::none) {
    replace();
  } else {
    View::animate(kRowAnimationDuration, replace);
  }
}

// Answers from the last load and does not ask the data source, so a change in the data shows only
// after a reload.
std::size_t TableView::numberOfRows(std::size_t section) const {
  return section < rows_.size() ? rows_[section].size() : 0;
}

std::shared_ptr<TableViewCell> TableView::cellForRow(IndexPath indexPath) const {
  if (indexPath.section >= rows_.size() || indexPath.row >= rows_[indexPath.section].size()) return nullptr;
  return rows_[indexPath.section][indexPath.row].cell;
}

double TableView::rowHeight(IndexPath indexPath, TableViewCell& cell) {
  const auto delegate = delegate_.lock();
  const double height = delegate ? delegate->heightForRow(*this, indexPath) : kDefaultRowHeight;
  if (height != TableViewDelegate::kAutomaticDimension) return height;
  // A self-sizing row is as tall as its content, and at least a plain row.
  double content = 0;
  // Measured to the lowest edge of the visible subviews, with no margin added: labels ending at 70
  // and 91.2 make a row of 92 if that exceeds the default. Hidden subviews take no room.
  for (const auto& sub : cell.subviews()) {
    if (!sub->isHidden()) content = std::max(content, sub->frame().maxY());
  }
  return std::max(kDefaultRowHeight, std::ceil(content));
}

// Stacks headers and rows from the top: a header of 30 and two rows of 44 put the rows at 30 and
// 74 and make the content 118 high. A header needs both a view and a positive height to get a
// place.
void TableView::layoutRows() {
  const double width = bounds().width();
  const auto delegate = delegate_.lock();
  double y = 0;
  std::vector<std::shared_ptr<View>> order;
  for (std::size_t s = 0; s < rows_.size(); ++s) {
    const auto& header = headers_[s];
    const double headerHeight = delegate ? delegate->heightForHeader(*this, s) : 0;
    if (header && headerHeight > 0) {
      header->setFrame({0, y, width, headerHeight});
      order.push_back(header);
      y += headerHeight;
    }
    for (std::size_t r = 0; r < rows_[s].size(); ++r) {
      auto& row = rows_[s][r];
      // The width goes in before the height is asked for, because a self-sizing cell's content may
      // depend on it.
      row.cell->setFrame({0, 0, width, row.cell->frame().height()});
      const double height = rowHeight({s, r}, *row.cell);
      row.frame = {0, y, width, height};
      row.cell->setFrame(row.frame);
      // Set on every row from selected_, so a reused cell does not keep the selection of the row
      // it served before.
      row.cell->setSelected(selected_ == IndexPath{s, r}, false);
      order.push_back(row.cell);
      y += height;
    }
  }
  keepSubviewsInOrder(order);
  if (auto refresh = refreshControl()) {
    // Sits directly above the first row, outside the content, and is brought to the front after
    // the rows have been ordered.
    refresh->setFrame({0, -ScrollView::kPullToRefreshDistance, width, ScrollView::kPullToRefreshDistance});
    bringSubviewToFront(*refresh);
  }
  setContentSize({width, y});
}

// An empty path clears the selection. The delegate is not told; only a tap reports to it. A path
// with no row yet is remembered, and layoutRows() applies it once such a row is loaded.
void TableView::selectRow(std::optional<IndexPath> indexPath, bool animated) {
  requireMainThread("TableView::selectRow");
  if (selected_) {
    if (auto cell = cellForRow(*selected_)) cell->setSelected(false, animated);
  }
  selected_ = indexPath;
  if (selected_) {
    if (auto cell = cellForRow(*selected_)) cell->setSelected(true, animated);
  }
}

void TableView::deselectRow(IndexPath indexPath, bool animated) {
  requireMainThread("TableView::deselectRow");
  if (selected_ != indexPath) return;
  selected_.reset();
  if (auto cell = cellForRow(indexPath)) cell->setSelected(false, animated);
}

// Row frames share the table's coordinates with the point, so no offset is added. Frames are
// half-open: with rows 0 to 44 and 44 to 88, a tap at 44 takes the second.
bool TableView::handleTap(Point point) {
  for (std::size_t s = 0; s < rows_.size(); ++s) {
    for (std::size_t r = 0; r < rows_[s].size(); ++r) {
      if (!rows_[s][r].frame.contains(point)) continue;
      // The tap still counts as handled, so it does not pass on to the views above the table; one
      // on a header or below the last row does.
      if (!allowsSelection_) return true;
      const auto keep = shared_from_this();
      // Selected before the delegate hears of it, so the delegate can deselect the row from within
      // its call.
      selectRow(IndexPath{s, r}, false);
      if (auto delegate = delegate_.lock()) delegate->didSelectRow(*this, {s, r});
      return true;
    }
  }
  return false;
}

// A layout may come before the data has been loaded. In a window it then loads, which includes the
// placing; otherwise the loaded rows are placed again for the present width.
void TableView::layoutSubviews() {
  ScrollView::layoutSubviews();
  if (!loaded_ && window()) {
    reloadData();
  } else {
    layoutRows();
  }
}

void TableView::didMoveToWindow() {
  if (!loaded_ && window()) reloadData();
}

// --- CollectionView ---

CollectionViewCell::CollectionViewCell(std::string reuseIdentifier)
    : View(Rect(0, 0, 50, 50)), reuseIdentifier_(std::move(reuseIdentifier)) {}

CollectionView::CollectionView(Rect frame, FlowLayout layout) : ScrollView(frame), layout_(layout) {
  setClipsToBounds(true);
}

void CollectionView::setDelegate(std::weak_ptr<CollectionViewDelegate> delegate) {
  setScrollDelegate(delegate);
  delegate_ = std::move(delegate);
}

void CollectionView::registerCell(const std::string& identifier,
                                  std::function<std::shared_ptr<CollectionViewCell>()> factory) {
  requireMainThread("CollectionView::registerCell");
  factories_[identifier] = std::move(factory);
}

// Null when neither pool nor factory has a cell. The cell's size is left alone here, since
// layoutItems() sets it from the delegate or the layout.
std::shared_ptr<CollectionViewCell> CollectionView::dequeueReusableCell(const std::string& identifier,
                                                                        IndexPath) {
  requireMainThread("CollectionView::dequeueReusableCell");
  if (auto& pool = pool_[identifier]; !pool.empty()) {
    auto cell = std::move(pool.back());
    pool.pop_back();
    cell->prepareForReuse();
    return cell;
  }
  const auto factory = factories_.find(identifier);
  return factory != factories_.end() && factory->second ? factory->second() : nullptr;
}

void CollectionView::reloadData() {
  requireMainThread("CollectionView::reloadData");
  loaded_ = true;
  const auto keep = shared_from_this();
  for (auto& section : items_) {
    for (auto& cell : section) {
      cell->removeFromSuperview();
      pool_[cell->reuseIdentifier()].push_back(cell);
    }
  }
  // The old cells are in their pools by now, and without a data source the view stays empty.
  items_.clear();
  if (auto source = dataSource_.lock()) {
    const std::size_t sections = source->numberOfSections(*this);
    for (std::size_t s = 0; s < sections; ++s) {
      std::vector<std::shared_ptr<CollectionViewCell>> section;
      const std::size_t count = source->numberOfItems(*this, s);
      for (std::size_t i = 0; i < count; ++i) {
        auto cell = source->cellForItem(*this, {s, i});
        if (!cell) cell = std::make_shared<CollectionViewCell>();
        section.push_back(std::move(cell));
      }
      items_.push_back(std::move(section));
    }
  }
  layoutItems();
}

// Swaps the cells at known paths and skips the others. The old cell is pooled first, so the data
// source may get the very same one back.
void CollectionView::reloadItems(const std::vector<IndexPath>& indexPaths) {
  requireMainThread("CollectionView::reloadItems");
  auto source = dataSource_.lock();
  if (!source) return;
  for (const auto& path : indexPaths) {
    if (path.section >= items_.size() || path.row >= items_[path.section].size()) continue;
    auto& cell = items_[path.section][path.row];
    cell->removeFromSuperview();
    pool_[cell->reuseIdentifier()].push_back(cell);
    cell = source->cellForItem(*this, path);
    if (!cell) cell = std::make_shared<CollectionViewCell>();
  }
  layoutItems();
}

std::size_t CollectionView::numberOfItems(std::size_t section) const {
  return section < items_.size() ? items_[section].size() : 0;
}

std::shared_ptr<CollectionViewCell> CollectionView::cellForItem(IndexPath indexPath) const {
  if (indexPath.section >= items_.size() || indexPath.row >= items_[indexPath.section].size()) return nullptr;
  return items_[indexPath.section][indexPath.row];
}

// Fills lines across the view and stacks them in the scrolling direction. Each section starts a
// new line within its own insets, and an empty section still takes up its two insets along that
// direction.
void CollectionView::layoutItems() {
  const auto delegate = delegate_.lock();
  const bool horizontal = layout_.scrollDirection == FlowLayout::ScrollDirection::horizontal;
  const Size area = bounds().size;
  // `along` runs in the scrolling direction, `across` wraps within the view.
  double along = 0;
  double extent = 0;
  std::vector<std::shared_ptr<View>> order;
  for (std::size_t s = 0; s < items_.size(); ++s) {
    // The delegate may answer for some sections and leave others to the layout's inset; item sizes
    // below work the same way.
    const EdgeInsets inset =
        (delegate ? delegate->insetForSection(*this, layout_, s) : std::nullopt).value_or(layout_.sectionInset);
    const double acrossStart = horizontal ? inset.top : inset.left;
    const double acrossLimit = horizontal ? area.height - inset.bottom : area.width - inset.right;
    along += horizontal ? inset.left : inset.top;
    double across = acrossStart;
    double lineDepth = 0;
    bool lineEmpty = true;
    for (std::size_t i = 0; i < items_[s].size(); ++i) {
      const Size size =
          (delegate ? delegate->sizeForItem(*this, layout_, {s, i}) : std::nullopt).value_or(layout_.itemSize);
      const double itemAcross = horizontal ? size.height : size.width;
      const double itemAlong = horizontal ? size.width : size.height;
      // In a width of 320 with insets of 10, items of 95 and spacing of 10 start at 10 and 115;
      // the third would end at 315, past the limit of 310, and wraps. The first item of a line is
      // placed even if it is too wide, as wrapping it would only leave an empty line. The 0.001
      // forgives rounding in sizes worked out to fill the line exactly.
      if (!lineEmpty && across + itemAcross > acrossLimit + 0.001) {
        along += lineDepth + layout_.minimumLineSpacing;
        across = acrossStart;
        lineDepth = 0;
      }
      const Rect frame = horizontal ? Rect(along, across, size.width, size.height)
                                    : Rect(across, along, size.width, size.height);
      auto& cell = items_[s][i];
      cell->setFrame(frame);
      order.push_back(cell);
      across += itemAcross + layout_.minimumInteritemSpacing;
      // The deepest item decides where the next line begins; shallower ones stay at the line's
      // near edge.
      lineDepth = std::max(lineDepth, itemAlong);
      lineEmpty = false;
    }
    along += lineDepth + (horizontal ? inset.right : inset.bottom);
    extent = along;
  }
  keepSubviewsInOrder(order);
  // Across the scrolling direction the content is as large as the view, so it scrolls one way
  // only.
  setContentSize(horizontal ? Size{extent, area.height} : Size{area.width, extent});
}

// A tap in the space between items is not handled and goes on to the views above. No selection is
// kept; the delegate alone learns of the tap.
bool CollectionView::handleTap(Point point) {
  for (std::size_t s = 0; s < items_.size(); ++s) {
    for (std::size_t i = 0; i < items_[s].size(); ++i) {
      if (!items_[s][i]->frame().contains(point)) continue;
      const auto keep = shared_from_this();
      if (auto delegate = delegate_.lock()) delegate->didSelectItem(*this, {s, i});
      return true;
    }
  }
  return false;
}

void CollectionView::layoutSubviews() {
  ScrollView::layoutSubviews();
  if (!loaded_ && window()) {
    reloadData();
  } else {
    layoutItems();
  }
}

// Loads on entering a window, unless an earlier reloadData() has already done so; leaving the
// window changes nothing.
void CollectionView::didMoveToWindow() {
  if (!loaded_ && window()) reloadData();
}

}  // namespace tessaryn::platform::ui
