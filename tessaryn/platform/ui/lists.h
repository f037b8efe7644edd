// Lists: a scroll view, the table view and the collection view with a flow layout, their cells
// with reuse identifiers, and the data-source and delegate interfaces the screens adopt. Every
// row or item is made at each reload (the lists the screens show are short); cells of a reload
// go back to the reuse pool of their identifier and come out again through dequeue.
//
// Thread safety: main thread only, as every view (view.h).
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/ui/controls.h"

namespace tessaryn::platform::ui {

struct IndexPath {
  std::size_t section = 0;
  std::size_t row = 0;
  std::size_t item() const { return row; }
  auto operator<=>(const IndexPath&) const = default;
};

class ScrollView;

class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(ScrollView& view) { (void)view; }
  // After a drag has ended and the content came to rest (snapped to a page when paging).
  virtual void scrollViewDidEndDecelerating(ScrollView& view) { (void)view; }
};

// Content larger than the view, moved by drags. The content offset is the bounds origin. A pull
// down by more than 60 points at the top starts the refresh control among its subviews.
class ScrollView : public View {
 public:
  static constexpr double kPullToRefreshDistance = 60;

  using View::View;

  Size contentSize() const { return contentSize_; }
  void setContentSize(Size size);
  Point contentOffset() const { return bounds().origin; }
  void setContentOffset(Point offset, bool animated);
  // Scrolls the least that shows `rect` (in the content's coordinates) whole, or its start when
  // it is larger than the view; a paging view turns to the page that holds the rect's middle.
  // The delegate hears of it as of a drag that came to rest.
  void scrollRectToVisible(Rect rect);
  bool isPagingEnabled() const { return paging_; }
  void setPagingEnabled(bool paging) { paging_ = paging; }
  void setScrollDelegate(std::weak_ptr<ScrollViewDelegate> delegate) { scrollDelegate_ = std::move(delegate); }
  std::shared_ptr<RefreshControl> refreshControl() const;

  // Room at the end of every vertically scrolling view's content, kept free for a view that
  // floats over the screens (the debug button): the last row can be scrolled out from under
  // it. 0 until set; main thread only.
  static void setFloatingBottomInset(double inset);
  static double floatingBottomInset();
  // How far the content scrolls down: its height, plus the floating inset when it scrolls.
  double scrollableHeight() const;

  // What the arrow and page keys do: the content moves by `delta` within its size (by whole
  // pages when paging, at least one page in the direction of `delta`) and the delegate hears of
  // it as of a drag that came to rest. False when the content did not move.
  bool scrollBy(Point delta);

  bool handleDrag(DragPhase phase, Point point, Point translation, Point velocity) override;
  std::string kind() const override { return "scroll"; }
  void describe(nlohmann::json& out) const override;

 protected:
  // Makes `ordered` subviews of this view, one after another in that order from where the first
  // of them already is; the others keep their places. A list keeps its rows in the order they
  // are drawn, so that a keyboard and a screen reader, which walk the subviews, meet them so.
  void keepSubviewsInOrder(const std::vector<std::shared_ptr<View>>& ordered);

 private:
  Point clamped(Point offset) const;
  Size contentSize_;
  bool paging_ = false;
  Point dragStart_;
  std::weak_ptr<ScrollViewDelegate> scrollDelegate_;
};

class TableViewCell : public View {
 public:
  enum class SelectionStyle { none = 0, blue = 1, gray = 2, defaultStyle = 3 };

  explicit TableViewCell(std::string reuseIdentifier = {});

  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  // The built-in label, made on first use and filling the cell's width.
  std::shared_ptr<Label> textLabel();
  SelectionStyle selectionStyle() const { return selectionStyle_; }
  void setSelectionStyle(SelectionStyle style);
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected, bool animated);
  // Runs when the cell comes out of the reuse pool.
  virtual void prepareForReuse() {}

  std::string kind() const override { return "tableCell"; }
  void describe(nlohmann::json& out) const override;

 private:
  std::string reuseIdentifier_;
  std::shared_ptr<Label> textLabel_;
  SelectionStyle selectionStyle_ = SelectionStyle::defaultStyle;
  bool selected_ = false;
};

class TableView;

class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual std::size_t numberOfSections(TableView& table) {
    (void)table;
    return 1;
  }
  virtual std::size_t numberOfRows(TableView& table, std::size_t section) = 0;
  virtual std::shared_ptr<TableViewCell> cellForRow(TableView& table, IndexPath indexPath) = 0;
};

class TableViewDelegate : public ScrollViewDelegate {
 public:
  // The platform's automatic row height: the cell sizes itself.
  static constexpr double kAutomaticDimension = -1;

  virtual double heightForRow(TableView& table, IndexPath indexPath);
  virtual std::shared_ptr<View> viewForHeader(TableView& table, std::size_t section) {
    (void)table;
    (void)section;
    return nullptr;
  }
  virtual double heightForHeader(TableView& table, std::size_t section) {
    (void)table;
    (void)section;
    return 0;
  }
  virtual void didSelectRow(TableView& table, IndexPath indexPath) {
    (void)table;
    (void)indexPath;
  }
};

enum class RowAnimation { fade = 0, right = 1, left = 2, top = 3, bottom = 4, none = 5, middle = 6, automatic = 100 };

class TableView : public ScrollView {
 public:
  static constexpr double kDefaultRowHeight = 44;
  enum class SeparatorStyle { none = 0, singleLine = 1 };

  TableView();
  explicit TableView(Rect frame);

  void setDataSource(std::weak_ptr<TableViewDataSource> source) { dataSource_ = std::move(source); }
  void setDelegate(std::weak_ptr<TableViewDelegate> delegate);
  // How cells of an identifier are made (a prototype cell of the storyboard).
  void registerCell(const std::string& identifier, std::function<std::shared_ptr<TableViewCell>()> factory);
  // A cell of the identifier from the reuse pool, or a new one; null for an unknown identifier.
  std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& identifier, IndexPath indexPath);

  void reloadData();
  // Asks the data source again for these rows (the others stay).
  void reloadRows(const std::vector<IndexPath>& indexPaths, RowAnimation animation);
  std::size_t numberOfSections() const { return rows_.size(); }
  std::size_t numberOfRows(std::size_t section) const;
  // The cell shown for a row, or null.
  std::shared_ptr<TableViewCell> cellForRow(IndexPath indexPath) const;

  bool allowsSelection() const { return allowsSelection_; }
  void setAllowsSelection(bool allows);
  SeparatorStyle separatorStyle() const { return separatorStyle_; }
  void setSeparatorStyle(SeparatorStyle style) { separatorStyle_ = style; }
  std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
  void selectRow(std::optional<IndexPath> indexPath, bool animated);
  void deselectRow(IndexPath indexPath, bool animated);

  // A tap on a row selects it (when selection is allowed) and tells the delegate.
  bool handleTap(Point point) override;
  void layoutSubviews() override;
  std::string kind() const override { return "table"; }
  void describe(nlohmann::json& out) const override;

 protected:
  void didMoveToWindow() override;

 private:
  struct Row {
    std::shared_ptr<TableViewCell> cell;
    Rect frame;
  };
  double rowHeight(IndexPath indexPath, TableViewCell& cell);
  void layoutRows();

  std::weak_ptr<TableViewDataSource> dataSource_;
  std::weak_ptr<TableViewDelegate> delegate_;
  std::map<std::string, std::function<std::shared_ptr<TableViewCell>()>> factories_;
  std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> pool_;
  std::vector<std::vector<Row>> rows_;
  std::vector<std::shared_ptr<View>> headers_;
  bool loaded_ = false;
  bool allowsSelection_ = true;
  SeparatorStyle separatorStyle_ = SeparatorStyle::singleLine;
  std::optional<IndexPath> selected_;
};

class CollectionViewCell : public View {
 public:
  explicit CollectionViewCell(std::string reuseIdentifier = {});
  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  virtual void prepareForReuse() {}
  std::string kind() const override { return "collectionCell"; }

 private:
  std::string reuseIdentifier_;
};

struct FlowLayout {
  enum class ScrollDirection { vertical = 0, horizontal = 1 };
  ScrollDirection scrollDirection = ScrollDirection::vertical;
  Size itemSize{50, 50};
  double minimumLineSpacing = 10;
  double minimumInteritemSpacing = 10;
  EdgeInsets sectionInset;
};

class CollectionView;

class CollectionViewDataSource {
 public:
  virtual ~CollectionViewDataSource() = default;
  virtual std::size_t numberOfSections(CollectionView& view) {
    (void)view;
    return 1;
  }
  virtual std::size_t numberOfItems(CollectionView& view, std::size_t section) = 0;
  virtual std::shared_ptr<CollectionViewCell> cellForItem(CollectionView& view, IndexPath indexPath) = 0;
};

// The delegate with the flow layout's questions; no answer keeps the layout's own value.
class CollectionViewDelegate : public ScrollViewDelegate {
 public:
  virtual std::optional<Size> sizeForItem(CollectionView& view, const FlowLayout& layout, IndexPath indexPath) {
    (void)view;
    (void)layout;
    (void)indexPath;
    return std::nullopt;
  }
  virtual std::optional<EdgeInsets> insetForSection(CollectionView& view, const FlowLayout& layout,
                                                    std::size_t section) {
    (void)view;
    (void)layout;
    (void)section;
    return std::nullopt;
  }
  virtual void didSelectItem(CollectionView& view, IndexPath indexPath) {
    (void)view;
    (void)indexPath;
  }
};

// Items laid out by a flow layout: in rows that wrap downwards (vertical scrolling) or in
// columns that wrap to the right (horizontal scrolling).
class CollectionView : public ScrollView {
 public:
  explicit CollectionView(Rect frame = Rect::zero(), FlowLayout layout = {});

  FlowLayout& layout() { return layout_; }
  void setDataSource(std::weak_ptr<CollectionViewDataSource> source) { dataSource_ = std::move(source); }
  void setDelegate(std::weak_ptr<CollectionViewDelegate> delegate);
  void registerCell(const std::string& identifier,
                    std::function<std::shared_ptr<CollectionViewCell>()> factory);
  std::shared_ptr<CollectionViewCell> dequeueReusableCell(const std::string& identifier, IndexPath indexPath);

  void reloadData();
  void reloadItems(const std::vector<IndexPath>& indexPaths);
  std::size_t numberOfItems(std::size_t section) const;
  std::shared_ptr<CollectionViewCell> cellForItem(IndexPath indexPath) const;

  bool handleTap(Point point) override;
  void layoutSubviews() override;
  std::string kind() const override { return "collection"; }

 protected:
  void didMoveToWindow() override;

 private:
  void layoutItems();
  FlowLayout layout_;
  std::weak_ptr<CollectionViewDataSource> dataSource_;
  std::weak_ptr<CollectionViewDelegate> delegate_;
  std::map<std::string, std::function<std::shared_ptr<CollectionViewCell>()>> factories_;
  std::map<std::string, std::vector<std::shared_ptr<CollectionViewCell>>> pool_;
  std::vector<std::vector<std::shared_ptr<CollectionViewCell>>> items_;
  bool loaded_ = false;
};

}  // namespace tessaryn::platform::ui
