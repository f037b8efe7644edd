// The view layer: hit testing across windows, touch and key delivery, the text inputs' delegate
// check, the soft keyboard's notifications, and the lists' reuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/platform/ui/keyboard.h"
#include "tessaryn/platform/ui/lists.h"

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::NotificationCenter;
using tessaryn::platform::Notification;

namespace {

class ViewLayerTest : public test_support::MainLoopFixture {
 protected:
  void TearDown() override {
    runOnMain([] {
      if (auto responder = ui::View::currentFirstResponder()) responder->resignFirstResponder();
      ui::View::clearRecordedAnimations();
    });
    MainLoopFixture::TearDown();
  }

  static std::shared_ptr<ui::Window> shownWindow(double level) {
    auto window = std::make_shared<ui::Window>();
    window->setWindowLevel(level);
    window->makeKeyAndVisible();
    return window;
  }
  static std::shared_ptr<ui::Button> button(ui::Rect frame, int& taps) {
    auto b = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, frame);
    b->addTarget([&taps](ui::Control&) { ++taps; }, ui::touchUpInside);
    return b;
  }
};

TEST_F(ViewLayerTest, TouchesPassThroughAPassThroughWindowExceptOnItsOwnViews) {
  runOnMain([] {
    int below = 0, floating = 0, covered = 0;
    auto base = shownWindow(ui::Window::kLevelNormal);
    base->addSubview(button({0, 0, 375, 667}, below));
    auto over = shownWindow(ui::Window::kLevelAlert + 1);
    over->setPassesTouchesThrough(true);
    over->addSubview(button({10, 10, 60, 40}, floating));
    // A label lies over part of the floating button: labels take no touches.
    auto label = std::make_shared<ui::Label>(ui::Rect(10, 10, 30, 20));
    over->addSubview(label);
    // A hidden and a see-through view take no touches either.
    auto hidden = button({200, 200, 50, 50}, covered);
    hidden->setHidden(true);
    over->addSubview(hidden);
    auto faded = button({300, 300, 50, 50}, covered);
    faded->setAlpha(0);
    over->addSubview(faded);

    struct Case {
      ui::Point point;
      int below;
      int floating;
    };
    const Case cases[] = {
        {{100, 100}, 1, 0},  // outside the floating button: through to the window below
        {{20, 20}, 1, 1},    // on the label over the button: the button
        {{65, 45}, 1, 2},    // on the button
        {{210, 210}, 2, 2},  // on the hidden button: through
        {{310, 310}, 3, 2},  // on the transparent button: through
    };
    for (const auto& c : cases) {
      EXPECT_TRUE(ui::UIEvents::tap(c.point));
      EXPECT_EQ(below, c.below) << c.point.x << "," << c.point.y;
      EXPECT_EQ(floating, c.floating) << c.point.x << "," << c.point.y;
    }
    EXPECT_EQ(covered, 0);

    // A window that does not pass touches through takes every touch inside it.
    over->setPassesTouchesThrough(false);
    ui::UIEvents::tap({100, 100});
    EXPECT_EQ(below, 3);
    // Hiding it gives the touches back.
    over->setHidden(true);
    ui::UIEvents::tap({100, 100});
    EXPECT_EQ(below, 4);
  });
}

// What a keyboard or a screen reader does to a pager's dots and to a long text: a page chosen
// directly, as taps would reach it, and content moved by a line or a page, never past its ends;
// a control that cannot be used is left as it is.
TEST_F(ViewLayerTest, KeysChooseAPageAndScrollWithinTheContent) {
  runOnMain([] {
    auto window = shownWindow(ui::Window::kLevelNormal);
    auto dots = std::make_shared<ui::PageControl>(ui::Rect(0, 600, 375, 20));
    dots->setNumberOfPages(3);
    dots->setDefersCurrentPageDisplay(true);
    int changes = 0;
    dots->addTarget([&changes](ui::Control&) { ++changes; }, ui::valueChanged);
    window->addSubview(dots);
    EXPECT_TRUE(ui::UIEvents::choosePage(dots, 2));
    EXPECT_EQ(dots->currentPage(), 2);
    EXPECT_EQ(dots->displayedPage(), 0) << "a deferred display follows only when told";
    for (const int page : {2, 3, -1}) EXPECT_FALSE(ui::UIEvents::choosePage(dots, page)) << page;
    dots->setUserInteractionEnabled(false);
    EXPECT_FALSE(ui::UIEvents::choosePage(dots, 0)) << "dots that take no touches";
    dots->setUserInteractionEnabled(true);
    dots->setEnabled(false);
    EXPECT_FALSE(ui::UIEvents::choosePage(dots, 0)) << "disabled dots";
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(ui::UIEvents::choosePage(window, 0)) << "not a page control";

    struct Case {
      bool paging;
      ui::Point start;
      ui::Point by;
      ui::Point end;
    };
    // A box of 100 by 100 over content of 300 by 500.
    const Case cases[] = {
        {false, {0, 0}, {0, 40}, {0, 40}},
        {false, {0, 380}, {0, 60}, {0, 400}},     // stops at the end
        {false, {0, 40}, {0, -500}, {0, 0}},      // and at the start
        {false, {0, 0}, {0, -40}, {0, 0}},        // nothing moves: false
        {true, {0, 0}, {40, 0}, {100, 0}},        // a line on a pager turns a page
        {true, {100, 0}, {-40, 0}, {0, 0}},
        {true, {100, 0}, {300, 0}, {200, 0}},     // to the last page, no further
    };
    for (const auto& c : cases) {
      auto box = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 100, 100));
      box->setContentSize({300, 500});
      box->setPagingEnabled(c.paging);
      box->setContentOffset(c.start, false);
      window->addSubview(box);
      EXPECT_EQ(ui::UIEvents::scroll(box, c.by), c.end != c.start) << c.by.x << "," << c.by.y;
      EXPECT_EQ(box->contentOffset(), c.end) << c.by.x << "," << c.by.y;
      box->setUserInteractionEnabled(false);
      EXPECT_FALSE(ui::UIEvents::scroll(box, {-c.end.x - 1, -c.end.y - 1})) << "a box that takes no touches";
      box->removeFromSuperview();
    }
  });
}

TEST_F(ViewLayerTest, ViewsRefuseToBeUsedOffTheMainThread) {
  EXPECT_THROW(ui::View(), std::logic_error);
  // The generation may be read from anywhere (the display's threads do).
  EXPECT_GT(ui::View::treeGeneration(), 0u);
}

TEST_F(ViewLayerTest, TapRecognisersSeeTapsFirstAndMayLetTheViewHaveThemToo) {
  runOnMain([] {
    int buttonTaps = 0, recognised = 0;
    ui::Point where;
    auto window = shownWindow(0);
    auto container = std::make_shared<ui::View>(ui::Rect(0, 0, 375, 667));
    window->addSubview(container);
    container->addSubview(button({0, 0, 100, 100}, buttonTaps));
    auto recogniser = std::make_shared<ui::TapGestureRecognizer>(
        [&](ui::GestureRecognizer& r) {
          ++recognised;
          where = r.location(container.get());
        });
    container->addGestureRecognizer(recogniser);

    ui::UIEvents::tap({50, 50});
    EXPECT_EQ(recognised, 1);
    EXPECT_EQ(where, (ui::Point{50, 50}));
    EXPECT_EQ(buttonTaps, 0) << "a recogniser that cancels touches keeps them from the button";

    recogniser->setCancelsTouchesInView(false);
    ui::UIEvents::tap({50, 50});
    EXPECT_EQ(recognised, 2);
    EXPECT_EQ(buttonTaps, 1);

    // Five taps in quick succession, as a hidden gesture asks for.
    recogniser->setNumberOfTapsRequired(5);
    for (int i = 0; i < 4; ++i) ui::UIEvents::tap({200, 200});
    EXPECT_EQ(recognised, 2);
    ui::UIEvents::tap({200, 200});
    EXPECT_EQ(recognised, 3);
  });
}

TEST_F(ViewLayerTest, APanReportsItsTranslationUntilItIsReset) {
  runOnMain([] {
    auto window = shownWindow(0);
    auto knob = std::make_shared<ui::View>(ui::Rect(10, 10, 40, 40));
    window->addSubview(knob);
    std::vector<ui::GestureState> states;
    auto pan = std::make_shared<ui::PanGestureRecognizer>([&](ui::GestureRecognizer& r) {
      auto& p = static_cast<ui::PanGestureRecognizer&>(r);
      const auto t = p.translation(window.get());
      knob->setCenter({knob->center().x + t.x, knob->center().y + t.y});
      p.setTranslation({0, 0}, window.get());
      states.push_back(r.state());
    });
    knob->addGestureRecognizer(pan);
    EXPECT_TRUE(ui::UIEvents::drag({30, 30}, {130, 230}, 4));
    EXPECT_EQ(knob->center(), (ui::Point{130, 230}));
    ASSERT_EQ(states.size(), 6u);
    EXPECT_EQ(states.front(), ui::GestureState::began);
    EXPECT_EQ(states[1], ui::GestureState::changed);
    EXPECT_EQ(states.back(), ui::GestureState::ended);
  });
}

// A drag as the finger makes it: a list follows each move, and one taken away goes back to where
// the finger found it; a pager flicked turns a page however short the drag, the same drag slow
// or held still before the lift settles on the nearest page.
TEST_F(ViewLayerTest, ADragIsFollowedAtEachMoveAndAFlickTurnsAPage) {
  runOnMain([] {
    auto window = shownWindow(0);
    auto list = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 375, 400));
    list->setContentSize({375, 2000});
    window->addSubview(list);
    ASSERT_TRUE(ui::UIEvents::beginDrag({100, 300}, 0));
    for (int step = 1; step <= 3; ++step) {
      ui::UIEvents::moveDrag({100, 300 - 50.0 * step}, 0.1 * step);
      EXPECT_EQ(list->contentOffset(), (ui::Point{0, 50.0 * step})) << "after move " << step;
    }
    ui::UIEvents::cancelDrag();
    EXPECT_EQ(list->contentOffset(), (ui::Point{0, 0})) << "taken away, it goes back";
    ui::UIEvents::moveDrag({100, 0}, 1);
    EXPECT_EQ(list->contentOffset(), (ui::Point{0, 0})) << "a move after the drag moves nothing";

    auto pager = std::make_shared<ui::ScrollView>(ui::Rect(0, 400, 375, 200));
    pager->setPagingEnabled(true);
    pager->setContentSize({375 * 3, 200});
    window->addSubview(pager);
    struct Case {
      const char* name;
      double startPage;
      // The finger's places across (it starts at x 200) and times, then where and when it lifts.
      std::vector<std::pair<double, double>> moves;
      std::pair<double, double> lift;
      double page;
    };
    const std::vector<Case> cases = {
        {"a quick flick of 120 points to the left", 0, {{160, 0.01}, {120, 0.02}}, {80, 0.03}, 1},
        {"the same drag, slow", 0, {{160, 0.4}, {120, 0.8}}, {80, 1.2}, 0},
        {"the same drag, held still before the lift", 0, {{160, 0.01}, {120, 0.02}, {80, 0.03}}, {80, 0.5}, 0},
        {"a quick flick back to the right", 1, {{240, 0.01}, {280, 0.02}}, {320, 0.03}, 0},
        {"dragged past half a page, then flicked back", 0, {{0, 0.2}, {-100, 0.4}}, {-70, 0.42}, 0},
        {"dragged past half a page, slow", 0, {{0, 0.4}, {-100, 0.8}}, {-100, 1.2}, 1},
        {"a flick past the last page", 2, {{160, 0.01}}, {120, 0.02}, 2},
    };
    for (const auto& c : cases) {
      pager->setContentOffset({375 * c.startPage, 0}, false);
      ASSERT_TRUE(ui::UIEvents::beginDrag({200, 500}, 0)) << c.name;
      for (const auto& [x, t] : c.moves) ui::UIEvents::moveDrag({x, 500}, t);
      ui::UIEvents::endDrag({c.lift.first, 500}, c.lift.second);
      EXPECT_EQ(pager->contentOffset(), (ui::Point{375 * c.page, 0})) << c.name;
    }
  });
}

// A view that adds its subviews while it is being made, as a table's cell does.
struct MadeWithALabel : ui::View {
  std::shared_ptr<ui::Label> label = std::make_shared<ui::Label>(ui::Rect(16, 6, 200, 22));
  MadeWithALabel() : ui::View(ui::Rect(0, 100, 375, 44)) { addSubview(label); }
};

// A subview added in its superview's constructor knows its superview and window once that view is
// shown: it converts to the screen and is used by the keys as any other.
TEST_F(ViewLayerTest, ASubviewAddedWhileItsSuperviewWasMadeKnowsIt) {
  runOnMain([] {
    auto window = shownWindow(0);
    auto list = std::make_shared<ui::ScrollView>(ui::Rect(0, 50, 375, 400));
    window->addSubview(list);
    auto row = std::make_shared<MadeWithALabel>();
    list->addSubview(row);
    EXPECT_EQ(row->label->superview(), row);
    EXPECT_EQ(row->label->window(), window.get());
    EXPECT_EQ(row->label->convert(row->label->bounds(), nullptr), ui::Rect(16, 156, 200, 22));
  });
}

// Where the display drew a view's text holds while the view shows that text at that size.
TEST_F(ViewLayerTest, TheDrawnTextBoxHoldsForTheTextAndSizeItWasDrawnFor) {
  runOnMain([] {
    auto label = std::make_shared<ui::Label>(ui::Rect(0, 0, 300, 30));
    label->setText("The host app");
    EXPECT_FALSE(label->drawnTextBox()) << "until the display says";
    label->setDrawnTextBox({94, 5, 112, 20});
    EXPECT_EQ(label->drawnTextBox(), ui::Rect(94, 5, 112, 20));
    label->setTextColor(ui::colors::white());
    EXPECT_EQ(label->drawnTextBox(), ui::Rect(94, 5, 112, 20)) << "a colour moves no letter";
    label->setText("Another app");
    EXPECT_FALSE(label->drawnTextBox()) << "another text";
    label->setDrawnTextBox({97, 5, 106, 20});
    label->setFrame({0, 0, 200, 30});
    EXPECT_FALSE(label->drawnTextBox()) << "another size";
  });
}

struct RecordingFieldDelegate : ui::TextFieldDelegate {
  std::vector<std::pair<ui::TextRange, std::string>> asked;
  bool allow = true;
  bool shouldChangeCharacters(ui::TextField&, ui::TextRange range, const std::string& text) override {
    asked.emplace_back(range, text);
    return allow;
  }
};

TEST_F(ViewLayerTest, TypingAsksTheDelegateWithUtf16Ranges) {
  runOnMain([] {
    auto window = shownWindow(0);
    auto field = std::make_shared<ui::TextField>(ui::Rect(10, 100, 200, 30));
    window->addSubview(field);
    auto delegate = std::make_shared<RecordingFieldDelegate>();
    field->setDelegate(delegate);
    int changes = 0;
    field->addTarget([&](ui::Control&) { ++changes; }, ui::editingChanged);

    EXPECT_FALSE(ui::UIEvents::typeText("x")) << "nobody is editing yet";
    ui::UIEvents::tap({20, 110});
    ASSERT_TRUE(field->isFirstResponder());
    // "é" is one UTF-16 unit, the emoji two.
    EXPECT_TRUE(ui::UIEvents::typeText("\xC3\xA9\xF0\x9F\x98\x80" "a"));
    EXPECT_EQ(field->text(), "\xC3\xA9\xF0\x9F\x98\x80" "a");
    ui::UIEvents::backspace();
    ui::UIEvents::backspace();
    EXPECT_EQ(field->text(), "\xC3\xA9");
    const std::vector<std::pair<ui::TextRange, std::string>> expected{
        {{0, 0}, "\xC3\xA9"}, {{1, 0}, "\xF0\x9F\x98\x80"}, {{3, 0}, "a"}, {{3, 1}, ""}, {{1, 2}, ""}};
    EXPECT_EQ(delegate->asked, expected);
    EXPECT_EQ(changes, 5);

    delegate->allow = false;
    ui::UIEvents::typeText("b");
    ui::UIEvents::backspace();
    EXPECT_EQ(field->text(), "\xC3\xA9");
    EXPECT_EQ(changes, 5);
  });
}

TEST(TextRanges, ReplaceByUtf16Units) {
  EXPECT_EQ(ui::utf16Length(""), 0u);
  EXPECT_EQ(ui::utf16Length("a\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(ui::replacingUtf16Range("50", {0, 2}, "7"), "7");
  EXPECT_EQ(ui::replacingUtf16Range("a\xF0\x9F\x98\x80" "b", {1, 2}, "-"), "a-b");
  EXPECT_EQ(ui::replacingUtf16Range("ab", {5, 3}, "c"), "abc") << "a range past the end is clipped";
}

TEST_F(ViewLayerTest, TheKeyboardFollowsTheTextInputsAndSaysSo) {
  std::vector<std::string> seen;
  std::vector<ui::Rect> frames;
  auto& center = NotificationCenter::defaultCenter();
  const auto token = center.addObserver("", [&](const Notification& n) {
    if (n.name.rfind("UIKeyboard", 0) != 0 && n.name.find("BeginEditing") == std::string::npos) return;
    seen.push_back(n.name);
    if (n.userInfo) {
      const auto& end = n.userInfo->at(std::string(ui::KeyboardFrameEndUserInfoKey));
      frames.push_back(std::any_cast<ui::Rect>(end));
    }
  });
  runOnMain([&] {
    auto window = shownWindow(0);
    auto first = std::make_shared<ui::TextField>(ui::Rect(10, 100, 200, 30));
    auto second = std::make_shared<ui::TextView>(ui::Rect(10, 200, 200, 100));
    window->addSubview(first);
    window->addSubview(second);

    ui::UIEvents::tap({20, 110});
    ASSERT_TRUE(ui::Keyboard::shared().isVisible());
    auto keys = ui::Keyboard::shared().window();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->windowLevel(), ui::Keyboard::kWindowLevel);
    EXPECT_EQ(ui::Window::visibleWindows().front(), keys);
    // Moving to another input keeps the keyboard up.
    ui::UIEvents::tap({20, 210});
    EXPECT_TRUE(second->isFirstResponder());
    // A tap outside the keys passes through the keyboard's window; its Hide key ends editing.
    ui::UIEvents::tap({ui::mainScreenBounds().width() - 50, ui::mainScreenBounds().height() - 30});
    EXPECT_FALSE(ui::Keyboard::shared().isVisible());
    EXPECT_FALSE(ui::View::currentFirstResponder());
  });
  center.removeObserver(token);
  const std::vector<std::string> expected{
      "UITextFieldTextDidBeginEditingNotification", std::string(ui::KeyboardWillShowNotification),
      std::string(ui::KeyboardDidShowNotification), "UITextViewTextDidBeginEditingNotification",
      std::string(ui::KeyboardWillHideNotification), std::string(ui::KeyboardDidHideNotification)};
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], ui::Rect(0, 667 - ui::Keyboard::kHeight, 375, ui::Keyboard::kHeight));
  EXPECT_EQ(frames[2].y(), 667) << "hiding ends below the screen";
}

// Typing goes where the selection is: selected text is replaced, then the caret follows what was
// typed; a deletion takes the character before the caret. Without a selection, the end.
TEST_F(ViewLayerTest, ATextViewTypesAtItsSelectionAndDeletesBeforeTheCaret) {
  runOnMain([] {
    auto view = std::make_shared<ui::TextView>(ui::Rect(10, 200, 200, 100));
    view->setText("Hi <comment> \u00e9nd");
    view->setSelectedRange({3, 9});
    view->insertText("ok");
    view->insertText("!");
    EXPECT_EQ(view->text(), "Hi ok! \u00e9nd");
    EXPECT_EQ(view->selectedRange(), (ui::TextRange{6, 0}));
    view->deleteBackward();
    EXPECT_EQ(view->text(), "Hi ok \u00e9nd");
    view->setSelectedRange({0, 0});
    view->deleteBackward();
    EXPECT_EQ(view->text(), "Hi ok \u00e9nd") << "nothing before the caret";
    view->setSelectedRange({50, 4});
    EXPECT_EQ(view->selectedRange(), (ui::TextRange{9, 0})) << "clipped to the text";
    view->setText("abc");
    view->insertText("d");
    view->deleteBackward();
    view->deleteBackward();
    EXPECT_EQ(view->text(), "ab") << "setText puts typing back at the end";
  });
}

// A table whose rows are numbers; counts the cells it had to make.
struct NumberRows : ui::TableViewDataSource, ui::TableViewDelegate {
  std::size_t rows = 3;
  int made = 0;
  std::vector<ui::IndexPath> selected;
  std::size_t numberOfRows(ui::TableView&, std::size_t) override { return rows; }
  std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath path) override {
    auto cell = table.dequeueReusableCell("Number", path);
    cell->textLabel()->setText(std::to_string(path.row));
    return cell;
  }
  void didSelectRow(ui::TableView&, ui::IndexPath path) override { selected.push_back(path); }
};

TEST_F(ViewLayerTest, TablesReuseTheirCellsAndSelectTappedRows) {
  runOnMain([] {
    auto window = shownWindow(0);
    auto rows = std::make_shared<NumberRows>();
    auto table = std::make_shared<ui::TableView>(ui::Rect(0, 0, 375, 600));
    table->registerCell("Number", [&rows] {
      ++rows->made;
      return std::make_shared<ui::TableViewCell>("Number");
    });
    table->setDataSource(rows);
    table->setDelegate(rows);
    window->addSubview(table);
    EXPECT_EQ(table->numberOfRows(0), 3u) << "a table loads when it enters a window";
    const auto firstCell = table->cellForRow({0, 0});
    table->reloadData();
    EXPECT_EQ(rows->made, 3) << "a reload takes the cells from the reuse pool";
    rows->rows = 5;
    table->reloadData();
    EXPECT_EQ(rows->made, 5);
    EXPECT_EQ(table->cellForRow({0, 4})->textLabel()->text(), "4");
    EXPECT_EQ(table->cellForRow({0, 4})->frame(), ui::Rect(0, 176, 375, 44));

    ui::UIEvents::tap({100, 100});
    EXPECT_EQ(table->indexPathForSelectedRow(), (ui::IndexPath{0, 2}));
    EXPECT_EQ(rows->selected, (std::vector<ui::IndexPath>{{0, 2}}));
    table->setAllowsSelection(false);
    ui::UIEvents::tap({100, 10});
    EXPECT_EQ(rows->selected.size(), 1u);

    // A pull down at the top starts the refresh control.
    auto refresh = std::make_shared<ui::RefreshControl>();
    int pulls = 0;
    refresh->addTarget([&](ui::Control&) { ++pulls; }, ui::valueChanged);
    table->addSubview(refresh);
    ui::UIEvents::drag({100, 50}, {100, 150});
    EXPECT_TRUE(refresh->isRefreshing());
    EXPECT_EQ(pulls, 1);
    EXPECT_EQ(table->contentOffset(), (ui::Point{0, 0}));
  });
}

// Numbered items for a collection.
struct NumberItems : ui::CollectionViewDataSource {
  std::size_t numberOfItems(ui::CollectionView&, std::size_t) override { return 4; }
  std::shared_ptr<ui::CollectionViewCell> cellForItem(ui::CollectionView& view, ui::IndexPath path) override {
    auto cell = view.dequeueReusableCell("Number", path);
    cell->setAccessibilityIdentifier(std::to_string(path.item()));
    return cell;
  }
};

// A keyboard and a screen reader walk a list's subviews: a row or an item reloaded alone (opened,
// redrawn for a new state) keeps its place among them, the order in which they are drawn.
TEST_F(ViewLayerTest, AReloadedRowOrItemKeepsItsPlaceAmongTheSubviews) {
  runOnMain([] {
    auto window = shownWindow(0);
    auto rows = std::make_shared<NumberRows>();
    rows->rows = 5;
    auto table = std::make_shared<ui::TableView>(ui::Rect(0, 0, 375, 600));
    table->registerCell("Number", [] { return std::make_shared<ui::TableViewCell>("Number"); });
    table->setDataSource(rows);
    table->setDelegate(rows);
    window->addSubview(table);
    table->reloadRows({{0, 2}}, ui::RowAnimation::none);
    table->reloadRows({{0, 4}, {0, 0}}, ui::RowAnimation::fade);
    std::vector<std::string> shown;
    for (const auto& sub : table->subviews()) {
      if (auto cell = std::dynamic_pointer_cast<ui::TableViewCell>(sub)) shown.push_back(cell->textLabel()->text());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"0", "1", "2", "3", "4"}));

    auto items = std::make_shared<NumberItems>();
    ui::FlowLayout layout;
    layout.scrollDirection = ui::FlowLayout::ScrollDirection::horizontal;
    layout.itemSize = {375, 200};
    auto cards = std::make_shared<ui::CollectionView>(ui::Rect(0, 0, 375, 200), layout);
    cards->registerCell("Number", [] { return std::make_shared<ui::CollectionViewCell>("Number"); });
    cards->setDataSource(items);
    window->addSubview(cards);
    cards->reloadItems({{0, 0}});
    cards->reloadItems({{0, 1}});
    shown.clear();
    for (const auto& sub : cards->subviews()) shown.push_back(sub->accessibilityIdentifier());
    EXPECT_EQ(shown, (std::vector<std::string>{"0", "1", "2", "3"}));
  });
}

TEST_F(ViewLayerTest, ADropDownOpensBelowItsAnchorAndReportsThePick) {
  runOnMain([] {
    auto window = shownWindow(0);
    auto anchor = std::make_shared<ui::Label>(ui::Rect(20, 100, 150, 40));
    window->addSubview(anchor);
    ui::DropDown list;
    list.setAnchorView(anchor);
    list.setBottomOffset({0, anchor->bounds().height() - 20});
    list.setCellHeight(35);
    list.setDataSource({"On", "Off On Sleep", "Off"});
    list.selectRow(0);
    std::vector<std::pair<std::size_t, std::string>> picks;
    list.setSelectionAction([&](std::size_t i, const std::string& text) { picks.emplace_back(i, text); });

    ASSERT_TRUE(list.show());
    // Asked for 35, each row is still a 44-point tap target: the second sits at 100 + 20 + 44.
    for (const double y : {121.0, 165.0, 209.0}) {
      const auto row = window->hitTest({30, y});
      ASSERT_TRUE(row) << y;
      EXPECT_EQ(row->kind(), "dropDownRow") << y;
      EXPECT_EQ(row->frame().minY(), y - 1);
      EXPECT_EQ(row->frame().height(), 44) << y;
    }
    ui::UIEvents::tap({30, 166});
    EXPECT_EQ(picks, (std::vector<std::pair<std::size_t, std::string>>{{1, "Off On Sleep"}}));
    EXPECT_FALSE(list.isVisible());
    EXPECT_EQ(list.indexForSelectedRow(), 1u);

    // A tap beside the open list closes it without a pick.
    ASSERT_TRUE(list.show());
    ui::UIEvents::tap({300, 600});
    EXPECT_FALSE(list.isVisible());
    EXPECT_EQ(picks.size(), 1u);

    list.setUserInteractionEnabled(false);
    EXPECT_FALSE(list.show());
  });
}

// An anchor narrower than the longest row, near the window's right edge and its foot: the list
// is as wide as its longest row, stays inside the window, opens above the anchor where there is
// no room below, never over it, and marks the row in force.
TEST_F(ViewLayerTest, ADropDownIsAsWideAsItsLongestRowAndClearOfItsAnchor) {
  runOnMain([] {
    auto window = shownWindow(0);
    const auto area = window->bounds();
    for (const double top : {100.0, area.height() - 60}) {
      auto anchor = std::make_shared<ui::Label>(ui::Rect(area.width() - 120, top, 110, 30));
      window->addSubview(anchor);
      ui::DropDown list;
      list.setAnchorView(anchor);
      list.setBottomOffset({0, anchor->bounds().height() + 2});
      list.setCellHeight(35);
      list.setTextFont(ui::Font::system(14));
      list.setDataSource({"On", "Off On Sleep", "Off On Sleep On Batt", "Off On Sleep On AC", "Off"});
      list.selectRow(2);
      ASSERT_TRUE(list.show());
      std::vector<std::shared_ptr<ui::View>> rows;
      for (const auto& shown : ui::Window::visibleWindows()) {
        for (const auto& sub : shown->subviews()) {
          if (sub->kind() != "dropDownCover") continue;
          for (const auto& row : sub->subviews()) rows.push_back(row);
        }
      }
      ASSERT_EQ(rows.size(), 5u) << top;
      const auto a = anchor->convert(anchor->bounds(), window.get());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto r = rows[i]->frame();
        // 20 characters of 14-point text need well over the anchor's 110 points.
        EXPECT_GE(r.width(), 20 * 14 * 0.55) << top;
        EXPECT_GE(r.minX(), area.minX()) << top;
        EXPECT_LE(r.maxX(), area.maxX()) << top;
        EXPECT_GE(r.minY(), area.minY()) << top;
        EXPECT_LE(r.maxY(), area.maxY()) << top;
        EXPECT_TRUE(r.maxY() <= a.minY() || r.minY() >= a.maxY()) << "row " << i << " over its anchor at " << top;
        EXPECT_EQ(rows[i]->describeTree().value("selected", false), i == 2) << top;
      }
      list.hide();
      anchor->removeFromSuperview();
    }
  });
}

TEST_F(ViewLayerTest, AWebViewReadsOnlyInsideTheFolderItMayRead) {
  test_support::TempHome home;
  const auto folder = home.path() / "Logs";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "one.log") << "line <b>one</b>\n";
  std::ofstream(home.path() / "secret.txt") << "secret";
  runOnMain([&] {
    ui::WebView web;
    EXPECT_TRUE(web.loadFileURL(folder / "one.log", folder));
    EXPECT_EQ(web.content(), "line <b>one</b>\n");
    EXPECT_FALSE(web.isHTML());
    EXPECT_FALSE(web.loadFileURL(folder / ".." / "secret.txt", folder));
    EXPECT_EQ(web.content(), "");
    web.loadHTMLString("<h1>Log Not Found</h1>");
    EXPECT_TRUE(web.isHTML());
  });
}

TEST_F(ViewLayerTest, ImagesByNameComeFromTheResourceFolder) {
  test_support::TempHome home;
  std::filesystem::create_directories(home.path() / "Images");
  // A PNG's signature and header chunk are all the size needs.
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                               0,    0,   0,   10,  0,    0,    0,    4};
  std::ofstream(home.path() / "Images" / "dots.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png), sizeof png);
  std::ofstream(home.path() / "Images" / "broken.png") << "not a picture";
  test_support::ScopedEnvironment resources("TESSARYN_RESOURCES", home.path().string());
  runOnMain([] {
    const auto image = ui::Image::named("dots");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (ui::Size{10, 4}));
    EXPECT_FALSE(ui::Image::named("broken"));
    EXPECT_FALSE(ui::Image::named("missing"));
    EXPECT_FALSE(ui::Image::named("../Images/dots"));
    const auto tiled = image->resizableImage({}, ui::Image::ResizingMode::tile);
    EXPECT_EQ(tiled->resizingMode(), ui::Image::ResizingMode::tile);
    EXPECT_FALSE(image->resizingMode()) << "the original is unchanged";
  });
}

struct RestingDelegate : ui::ScrollViewDelegate {
  int rested = 0;
  void scrollViewDidEndDecelerating(ui::ScrollView&) override { ++rested; }
};

TEST_F(ViewLayerTest, RevealScrollsTheLeastThatShowsAViewAndAPagerToItsPage) {
  runOnMain([] {
    auto window = shownWindow(0);
    // A list 100 points tall holding 1000, and a pager of 200-point pages.
    auto list = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 100, 100));
    list->setContentSize({100, 1000});
    auto pager = std::make_shared<ui::ScrollView>(ui::Rect(0, 200, 200, 50));
    pager->setContentSize({600, 50});
    pager->setPagingEnabled(true);
    auto resting = std::make_shared<RestingDelegate>();
    pager->setScrollDelegate(resting);
    window->addSubview(list);
    window->addSubview(pager);
    struct Case {
      const char* what;
      std::shared_ptr<ui::ScrollView> box;
      ui::Point from;
      ui::Rect frame;
      ui::Point to;
    };
    const std::vector<Case> cases = {
        {"below: its end at the list's end", list, {0, 0}, {0, 500, 100, 40}, {0, 440}},
        {"above: its start at the list's start", list, {0, 300}, {0, 20, 100, 40}, {0, 20}},
        {"in sight: nothing moves", list, {0, 300}, {0, 330, 100, 40}, {0, 300}},
        {"taller than the list: its start", list, {0, 0}, {0, 600, 100, 300}, {0, 600}},
        {"past the content: as far as it goes", list, {0, 0}, {0, 980, 100, 40}, {0, 900}},
        {"on the third page: that page", pager, {0, 0}, {430, 0, 100, 50}, {400, 0}},
        {"straddling two pages: the page of its middle", pager, {400, 0}, {150, 0, 100, 50}, {200, 0}},
    };
    for (const auto& c : cases) {
      c.box->setContentOffset(c.from, false);
      auto view = std::make_shared<ui::View>(c.frame);
      c.box->addSubview(view);
      EXPECT_TRUE(ui::UIEvents::reveal(view)) << c.what;
      EXPECT_EQ(c.box->contentOffset(), c.to) << c.what;
      view->removeFromSuperview();
    }
    // The pager's owner hears of each turn as of a swipe that came to rest (its page dots follow).
    EXPECT_EQ(resting->rested, 2);
    EXPECT_FALSE(ui::UIEvents::reveal(std::make_shared<ui::View>(ui::Rect(0, 0, 10, 10))));
  });
}

// A view the keyboard reaches is brought clear of what floats over the list from a pass-through
// window in front (the debug button resting at the bottom right, 10 points in, over the room
// kept at the list's end), not only into the list's sight.
TEST_F(ViewLayerTest, RevealBringsAViewClearOfWhatFloatsOverItsList) {
  runOnMain([] {
    auto window = shownWindow(0);
    auto list = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 375, 600));
    list->setContentSize({375, 1000});
    window->addSubview(list);
    ui::ScrollView::setFloatingBottomInset(64);
    auto floating = shownWindow(ui::Window::kLevelAlert + 1);
    floating->setPassesTouchesThrough(true);
    auto holder = std::make_shared<ui::View>(floating->bounds());
    floating->addSubview(holder);
    int taps = 0;
    auto over = button({305, 546, 60, 44}, taps);
    holder->addSubview(over);
    struct Case {
      const char* what;
      ui::Point from;
      ui::Rect frame;
      bool shown;
      ui::Point to;
    };
    const std::vector<Case> cases = {
        {"the last row: above the button, in the room kept at the end", {0, 0}, {0, 950, 375, 50}, true, {0, 454}},
        {"a row in sight under the button: the least up", {0, 0}, {0, 520, 375, 50}, true, {0, 24}},
        {"a row clear of it: nothing moves", {0, 0}, {0, 400, 375, 50}, true, {0, 0}},
        {"beside the button: nothing moves", {0, 0}, {0, 550, 200, 50}, true, {0, 0}},
        {"the button's window hidden: in sight is enough", {0, 0}, {0, 950, 375, 50}, false, {0, 400}},
    };
    for (const auto& c : cases) {
      floating->setHidden(!c.shown);
      list->setContentOffset(c.from, false);
      auto view = std::make_shared<ui::View>(c.frame);
      list->addSubview(view);
      EXPECT_TRUE(ui::UIEvents::reveal(view)) << c.what;
      EXPECT_EQ(list->contentOffset(), c.to) << c.what;
      view->removeFromSuperview();
    }
    ui::ScrollView::setFloatingBottomInset(0);
  });
}

// A modal view covers whatever is drawn before it: no tap, drag or key reaches a view beneath it,
// not even one it does not lie over (a bar above an overlay of the screen below it), and a field
// being edited beneath it stops as it comes. A view that only lies over others takes their touches
// and nothing more; a window in front covers those behind it as its own views would.
TEST_F(ViewLayerTest, AModalViewTakesTouchesKeysAndEditingFromWhatItCovers) {
  runOnMain([] {
    auto window = shownWindow(ui::Window::kLevelNormal);
    int barTaps = 0, belowTaps = 0, insideTaps = 0;
    window->addSubview(button({0, 0, 375, 44}, barTaps));
    auto content = std::make_shared<ui::View>(ui::Rect(0, 44, 375, 623));
    window->addSubview(content);
    auto below = button({10, 10, 100, 44}, belowTaps);
    content->addSubview(below);
    auto field = std::make_shared<ui::TextField>(ui::Rect(10, 80, 200, 30));
    content->addSubview(field);
    auto dots = std::make_shared<ui::PageControl>(ui::Rect(0, 200, 375, 20));
    dots->setNumberOfPages(3);
    content->addSubview(dots);
    auto box = std::make_shared<ui::ScrollView>(ui::Rect(0, 300, 100, 100));
    box->setContentSize({100, 1000});
    content->addSubview(box);
    auto overlay = std::make_shared<ui::View>(content->bounds());
    auto inside = button({200, 500, 100, 44}, insideTaps);
    overlay->addSubview(inside);

    // Each way a person reaches the views beneath, and whether it took.
    const auto reached = [&] {
      const auto tapped = [&](ui::Point at, const int& taps) {
        const int before = taps;
        return ui::UIEvents::tap(at) && taps > before;
      };
      std::vector<bool> took;
      took.push_back(tapped({60, 76}, belowTaps));
      took.push_back(tapped({200, 20}, barTaps));
      took.push_back(ui::UIEvents::activate(below));
      took.push_back(ui::UIEvents::choosePage(dots, dots->currentPage() == 1 ? 2 : 1));
      took.push_back(ui::UIEvents::scroll(box, {0, box->contentOffset().y > 0 ? -40.0 : 40.0}));
      took.push_back(ui::UIEvents::reveal(below));
      took.push_back(field->becomeFirstResponder() && ui::UIEvents::typeText("a"));
      field->resignFirstResponder();
      return took;
    };
    const std::vector<bool> all(7, true);
    const std::vector<bool> none(7, false);

    struct Case {
      const char* what;
      bool modal;
      bool shown;
      bool frontModal;
      std::vector<bool> took;
    };
    const std::vector<Case> cases = {
        {"a modal overlay", true, true, false, none},
        {"the overlay hidden", true, false, false, all},
        // Only where it lies: the button under it takes no tap, the bar does; the keys reach all.
        {"an overlay that is not modal", false, true, false, {false, true, true, true, true, true, true}},
        {"a modal view in a window in front", false, false, true, none},
        {"a window in front without one", false, false, false, all},
    };
    auto front = shownWindow(ui::Window::kLevelAlert);
    front->setPassesTouchesThrough(true);
    auto alertCover = std::make_shared<ui::View>(ui::Rect(300, 600, 10, 10));
    alertCover->setAccessibilityViewIsModal(true);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      overlay->setAccessibilityViewIsModal(c.modal);
      overlay->setHidden(!c.shown);
      content->addSubview(overlay);
      if (c.frontModal) front->addSubview(alertCover);
      // A field being edited stops when a modal view comes over it.
      alertCover->removeFromSuperview();
      overlay->removeFromSuperview();
      ASSERT_TRUE(field->becomeFirstResponder());
      content->addSubview(overlay);
      if (c.frontModal) front->addSubview(alertCover);
      EXPECT_EQ(field->isFirstResponder(), c.took.back());
      EXPECT_EQ(ui::Keyboard::shared().isVisible(), c.took.back());
      field->resignFirstResponder();

      EXPECT_EQ(reached(), c.took);
      // What the overlay holds is used as ever.
      if (c.shown) {
        const int before = insideTaps;
        EXPECT_TRUE(ui::UIEvents::activate(inside));
        EXPECT_TRUE(ui::UIEvents::tap({250, 566}));
        EXPECT_EQ(insideTaps, before + 2);
      }
      alertCover->removeFromSuperview();
      overlay->removeFromSuperview();
    }
    front->setHidden(true);
  });
}

// A change no one can see wakes no display: a view beneath what hides it (as the browser display
// leaves it undrawn) draws its change only with whatever shows it again; one that can be seen,
// even through or beside a cover, draws it at once.
TEST_F(ViewLayerTest, AChangeNoOneCanSeeIsDrawnWhenTheViewShows) {
  runOnMain([] {
    const auto screen = ui::mainScreenBounds();
    const auto opaque = tessaryn::platform::UIColor(1, 1, 1, 1);
    struct Case {
      const char* what;
      // Covers the label on the window, in its content below a bar or in the bar; gives what
      // uncovers it.
      std::function<std::function<void()>(ui::Window&, ui::View& content, ui::View& home)> cover;
      bool inBar;
      bool unseen;
    };
    const auto added = [](ui::View& into, const std::shared_ptr<ui::View>& view) {
      into.addSubview(view);
      return std::function<void()>([view] { view->removeFromSuperview(); });
    };
    const auto modal = [](bool ground, ui::Rect frame) {
      auto view = std::make_shared<ui::View>(frame);
      if (ground) view->setBackgroundColor(tessaryn::platform::UIColor(0, 0, 0, 0.4));
      view->setAccessibilityViewIsModal(true);
      return view;
    };
    const auto screenOver = [](ui::Rect frame, double alpha, double z = 0) {
      auto view = std::make_shared<ui::View>(frame);
      view->setBackgroundColor(tessaryn::platform::UIColor(1, 1, 1, alpha));
      ui::Layer layer;
      layer.zPosition = z;
      view->setLayer(layer);
      return view;
    };
    const std::vector<Case> cases = {
        {"a screen presented over the window",
         [&](ui::Window& w, ui::View&, ui::View&) { return added(w, modal(false, screen)); }, false, true},
        {"an alert's dimming over the window",
         [&](ui::Window& w, ui::View&, ui::View&) { return added(w, modal(true, screen)); }, false, true},
        {"an opaque screen over all of the content, below the bar",
         [&](ui::Window&, ui::View& c, ui::View&) { return added(c, screenOver(c.bounds(), 1)); }, false, true},
        {"a see-through screen over the content",
         [&](ui::Window&, ui::View& c, ui::View&) { return added(c, screenOver(c.bounds(), 0.5)); }, false, false},
        {"an opaque view over part of the content",
         [&](ui::Window&, ui::View& c, ui::View&) { return added(c, screenOver({0, 0, 100, 100}, 1)); }, false, false},
        {"an opaque screen drawn beneath the home screen by its depth",
         [&](ui::Window&, ui::View& c, ui::View&) { return added(c, screenOver(c.bounds(), 1, -1)); }, false, false},
        {"a modal overlay of the content, seen from the bar",
         [&](ui::Window&, ui::View& c, ui::View&) { return added(c, modal(false, c.bounds())); }, true, false},
        {"the home screen hidden",
         [](ui::Window&, ui::View&, ui::View& h) {
           h.setHidden(true);
           return std::function<void()>([&h] { h.setHidden(false); });
         },
         false, true},
        {"an opaque window in front",
         [&](ui::Window&, ui::View&, ui::View&) {
           auto front = shownWindow(ui::Window::kLevelAlert);
           front->setBackgroundColor(opaque);
           return std::function<void()>([front] { front->setHidden(true); });
         },
         false, true},
        {"a pass-through window in front with a button",
         [&](ui::Window&, ui::View&, ui::View&) {
           auto front = shownWindow(ui::Window::kLevelAlert);
           front->setPassesTouchesThrough(true);
           front->addSubview(std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(10, 10, 44, 44)));
           return std::function<void()>([front] { front->setHidden(true); });
         },
         false, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto window = shownWindow(ui::Window::kLevelNormal);
      auto bar = std::make_shared<ui::View>(ui::Rect(0, 0, 375, 64));
      window->addSubview(bar);
      auto content = std::make_shared<ui::View>(ui::Rect(0, 64, 375, 603));
      window->addSubview(content);
      auto home = std::make_shared<ui::View>(content->bounds());
      content->addSubview(home);
      auto label = std::make_shared<ui::Label>(ui::Rect(10, 10, 200, 20));
      (c.inBar ? *bar : *home).addSubview(label);
      label->setText("before");
      const auto uncover = c.cover(*window, *content, *home);
      EXPECT_EQ(label->isHiddenFromSight(), c.unseen);
      const auto before = ui::View::treeGeneration();
      label->setText("after");
      EXPECT_EQ(ui::View::treeGeneration() > before, !c.unseen);
      // Shown again, it is drawn as it is now.
      const auto covered = ui::View::treeGeneration();
      uncover();
      EXPECT_GT(ui::View::treeGeneration(), covered);
      EXPECT_FALSE(label->isHiddenFromSight());
      EXPECT_EQ(label->describeTree().value("text", ""), "after");
      window->setHidden(true);
    }
  });
}

}  // namespace
