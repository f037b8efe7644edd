// The floating debug button: where it rests, how a drag snaps it, the touches its window lets
// through, and staying above the keyboard.
#include "tessaryn/screens/debug_button.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "debug_fakes.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/platform/ui/keyboard.h"
#include "tessaryn/platform/ui/lists.h"

namespace ui = tessaryn::platform::ui;
using tessaryn::TSDebugButtonViewController;

namespace {

class DebugButtonTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    runOnMain([this] {
      ui::View::clearRecordedAnimations();
      app_ = std::make_shared<ui::Window>();
      app_->setRootViewController(std::make_shared<ui::ViewController>());
      app_->makeKeyAndVisible();
      controller_ = TSDebugButtonViewController::create();
    });
  }
  void TearDown() override {
    runOnMain([this] {
      if (auto responder = ui::View::currentFirstResponder()) responder->resignFirstResponder();
      // The button's window stays for the process; a test's goes when the test does.
      controller_->window()->setHidden(true);
      controller_->window()->setRootViewController(nullptr);
      app_->setHidden(true);
      controller_.reset();
      app_.reset();
    });
    MainLoopFixture::TearDown();
  }

  // The resting point the button's centre is on, by its place in the order, or -1.
  int restingPoint() {
    const auto corners = controller_->corners();
    for (std::size_t i = 0; i < corners.size(); ++i) {
      if (ui::distance(corners[i], controller_->debugButton()->center()) < 1e-9) return int(i);
    }
    return -1;
  }

  std::shared_ptr<ui::Window> app_;
  std::shared_ptr<TSDebugButtonViewController> controller_;
};

TEST_F(DebugButtonTest, ShowsAtTheBottomLeftInAWindowAboveEverything) {
  runOnMain([this] {
    const auto& window = controller_->window();
    EXPECT_EQ(window->windowLevel(), std::numeric_limits<double>::max());
    EXPECT_FALSE(window->isHidden());
    EXPECT_FALSE(window->isKeyWindow()) << "the app's window keeps the keyboard focus";
    EXPECT_EQ(window->frame(), ui::mainScreenBounds());
    EXPECT_EQ(window->rootViewController(), controller_);
    EXPECT_EQ(ui::Window::visibleWindows().front(), window);

    const auto& button = controller_->debugButton();
    EXPECT_EQ(button->title(ui::stateNormal), " Debug ");
    const auto size = button->frame().size;
    const auto screen = ui::mainScreenBounds();
    EXPECT_EQ(button->frame().origin, (ui::Point{10, screen.height() - 10 - size.height}));
    // Its title's size, and at least 44 points each way: a target a finger hits surely.
    const auto fits = button->sizeThatFits({0, 0});
    EXPECT_EQ(size, (ui::Size{std::max(fits.width, 44.0), std::max(fits.height, 44.0)}));
    EXPECT_EQ(window->button, button);
    EXPECT_EQ(restingPoint(), 1) << "the start position is the bottom-left resting point";

    const auto corners = controller_->corners();
    ASSERT_EQ(corners.size(), 5u);
    EXPECT_EQ(corners[0], (ui::Point{10 + size.width / 2, 10 + size.height / 2}));
    // Each corner keeps the button 10 points from the two nearest edges.
    EXPECT_EQ(corners[1], (ui::Point{10 + size.width / 2, screen.height() - 10 - size.height / 2}));
    EXPECT_EQ(corners[2], (ui::Point{screen.width() - 10 - size.width / 2, 10 + size.height / 2}));
    EXPECT_EQ(corners[3], (ui::Point{screen.width() - 10 - size.width / 2,
                                     screen.height() - 10 - size.height / 2}));
    EXPECT_EQ(corners[4], screen.center());
  });
}

// A navigation bar's buttons stay reachable with the debug button shown: a tap on Close reaches
// Close.
TEST_F(DebugButtonTest, BarButtonsAtTheTopStayReachable) {
  runOnMain([this] {
    auto screen = std::make_shared<ui::ViewController>();
    int closed = 0, reset = 0;
    screen->navigationItem().setLeftBarButtonItems(
        {std::make_shared<ui::BarButtonItem>("Close", [&](ui::BarButtonItem&) { ++closed; })});
    screen->navigationItem().setRightBarButtonItems(
        {std::make_shared<ui::BarButtonItem>("Reset", [&](ui::BarButtonItem&) { ++reset; })});
    auto navigation = std::make_shared<ui::NavigationController>(screen);
    app_->rootViewController()->present(navigation, false);
    for (const auto& sub : navigation->navigationBar()->subviews()) {
      auto button = std::dynamic_pointer_cast<ui::Button>(sub);
      if (button) ui::UIEvents::tap(button->convert(button->bounds().center(), nullptr));
    }
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(reset, 1);
  });
}

// Where the finger lifts decides the resting point; on a tie the earlier point in the order
// top left, bottom left, top right, bottom right, centre wins.
TEST_F(DebugButtonTest, ADragSnapsToTheNearestRestingPoint) {
  struct Case {
    const char* name;
    // The lift point from the resting points: (a + b) / 2 plus an offset.
    int a, b;
    ui::Point offset;
    int expected;
  };
  const std::vector<Case> cases = {
      {"near the top left", 0, 0, {30, 25}, 0},
      {"near the bottom left", 1, 1, {20, -30}, 1},
      {"near the top right", 2, 2, {-25, 40}, 2},
      {"near the bottom right", 3, 3, {-5, -5}, 3},
      {"near the centre", 4, 4, {12, -20}, 4},
      {"past the bottom right, off the screen's edge", 3, 3, {40, 60}, 3},
      {"halfway between top left and top right", 0, 2, {0, 0}, 0},
      {"halfway between bottom left and bottom right", 1, 3, {0, 0}, 1},
      {"halfway between bottom right and top right, nearer the centre", 2, 3, {0, 0}, 4},
      {"halfway between the centre and the top right", 2, 4, {0, 0}, 2},
  };
  for (const auto& c : cases) {
    runOnMain([&] {
      const auto corners = controller_->corners();
      const ui::Point target{(corners[c.a].x + corners[c.b].x) / 2 + c.offset.x,
                             (corners[c.a].y + corners[c.b].y) / 2 + c.offset.y};
      const auto from = controller_->debugButton()->center();
      ui::View::clearRecordedAnimations();
      ASSERT_TRUE(ui::UIEvents::drag(from, target, 5)) << c.name;
      EXPECT_EQ(restingPoint(), c.expected) << c.name;
      EXPECT_EQ(ui::View::recordedAnimations(), std::vector<double>{0.3}) << c.name;
    });
  }
}

TEST_F(DebugButtonTest, TheButtonFollowsTheFingerWhileDragging) {
  runOnMain([this] {
    std::vector<ui::Point> centres;
    auto& button = *controller_->debugButton();
    ASSERT_EQ(button.gestureRecognizers().size(), 1u);
    button.gestureRecognizers()[0]->addTarget([&](ui::GestureRecognizer& pan) {
      if (pan.state() == ui::GestureState::changed) centres.push_back(button.center());
    });
    const auto from = button.center();
    ui::UIEvents::drag(from, {from.x + 100, from.y - 200}, 4);
    ASSERT_EQ(centres.size(), 4u);
    EXPECT_EQ(centres.back(), (ui::Point{from.x + 100, from.y - 200}));
    EXPECT_EQ(centres.front(), (ui::Point{from.x + 25, from.y - 50}));
  });
}

TEST_F(DebugButtonTest, OnlyTouchesOnTheButtonStayInItsWindow) {
  runOnMain([this] {
    int appTaps = 0;
    auto underneath =
        std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(0, 0, 375, 667));
    underneath->addTarget([&](ui::Control&) { ++appTaps; }, ui::touchUpInside);
    app_->rootViewController()->view()->addSubview(underneath);

    EXPECT_TRUE(ui::UIEvents::tap({200, 300}));
    EXPECT_EQ(appTaps, 1) << "a tap away from the button reaches the app";
    EXPECT_EQ(ui::UIEvents::viewAt({200, 300}), underneath);

    const auto onButton = controller_->debugButton()->center();
    EXPECT_EQ(ui::UIEvents::viewAt(onButton), controller_->debugButton());
    ui::UIEvents::tap(onButton);
    EXPECT_EQ(appTaps, 1) << "a tap on the button does not reach the app, and does nothing";

    const auto frame = controller_->debugButton()->frame();
    EXPECT_EQ(ui::UIEvents::viewAt({frame.maxX() + 1, frame.midY()}), underneath)
        << "just beside it";
  });
}

TEST_F(DebugButtonTest, StaysAboveTheKeyboard) {
  runOnMain([this] {
    auto field = std::make_shared<ui::TextField>(ui::Rect(20, 300, 200, 30));
    app_->rootViewController()->view()->addSubview(field);
    ASSERT_TRUE(field->becomeFirstResponder());
    ASSERT_TRUE(ui::Keyboard::shared().isVisible());
    const auto windows = ui::Window::visibleWindows();
    ASSERT_GE(windows.size(), 3u);
    EXPECT_EQ(windows[0], controller_->window());
    EXPECT_EQ(windows[1], ui::Keyboard::shared().window());
    EXPECT_EQ(controller_->window()->windowLevel(), std::numeric_limits<double>::max());

    // The button over the keyboard still takes a drag; it comes to rest off the Hide key at
    // the bottom right, on the bottom left.
    const auto corners = controller_->corners();
    ASSERT_TRUE(ui::UIEvents::drag(controller_->debugButton()->center(),
                                   {corners[3].x - 5, corners[3].y - 5}));
    EXPECT_EQ(restingPoint(), 1);
    EXPECT_TRUE(controller_->coversNothing(controller_->debugButton()->center()));
  });
}

// Dropped on a corner where the screen below has a button, the button rests elsewhere, over
// nothing a person taps; a button that a new screen puts under it later moves it on too.
TEST_F(DebugButtonTest, ItRestsOverNoButtonFieldOrRow) {
  runOnMain([this] {
    const auto root = app_->rootViewController()->view();
    const double width = root->bounds().width();
    const double height = root->bounds().height();
    auto send = std::make_shared<ui::Button>(ui::Button::ButtonType::system, ui::Rect(width - 88, 4, 80, 44));
    root->addSubview(send);
    auto field = std::make_shared<ui::TextField>(ui::Rect(0, height - 60, width, 44));
    root->addSubview(field);
    const auto covers = [&](const std::shared_ptr<ui::View>& view) {
      const auto b = controller_->debugButton()->frame();
      const auto v = view->convert(view->bounds(), nullptr);
      return std::min(b.maxX(), v.maxX()) > std::max(b.minX(), v.minX()) &&
             std::min(b.maxY(), v.maxY()) > std::max(b.minY(), v.minY());
    };
    const auto corners = controller_->corners();
    for (const int corner : {2, 3, 1}) {
      ui::UIEvents::drag(controller_->debugButton()->center(), corners[corner], 5);
      EXPECT_FALSE(covers(send)) << "dropped on resting point " << corner;
      EXPECT_FALSE(covers(field)) << "dropped on resting point " << corner;
      EXPECT_TRUE(controller_->coversNothing(controller_->debugButton()->center()));
    }
    // Dropped at the top right it takes the nearest free resting point, the top left.
    ui::UIEvents::drag(controller_->debugButton()->center(), corners[2], 5);
    EXPECT_EQ(restingPoint(), 0);
    // A new screen puts a button there: the button moves off it.
    auto cancel = std::make_shared<ui::Button>(ui::Button::ButtonType::system, ui::Rect(8, 4, 80, 44));
    root->addSubview(cancel);
    controller_->settleIfCovering();
    EXPECT_FALSE(covers(cancel));
    EXPECT_FALSE(covers(send));
    EXPECT_FALSE(covers(field));
  });
}

// A list longer than its view scrolls on by the button's room, so that its last row can come
// out from under the button; a list that fits stays still.
TEST_F(DebugButtonTest, ScrollingListsKeepRoomAtTheirEndForTheButton) {
  runOnMain([this] {
    const double room = controller_->debugButton()->frame().height() + 2 * TSDebugButtonViewController::kMargin;
    EXPECT_EQ(ui::ScrollView::floatingBottomInset(), room);
    ui::ScrollView list(ui::Rect(0, 0, 375, 600));
    list.setContentSize({375, 1000});
    EXPECT_EQ(list.scrollableHeight(), 1000 + room);
    list.setContentSize({375, 500});
    EXPECT_EQ(list.scrollableHeight(), 500);
  });
}

// A scrolling list of rows, each a label of `text` with `align`: as long as its view is high, and
// then as many rows again drawn with `lowerAlign`, for a scroll to bring under the button.
std::shared_ptr<ui::ScrollView> rowsOf(const ui::Rect& frame, const std::string& text, ui::TextAlignment align,
                                       ui::TextAlignment lowerAlign) {
  auto list = std::make_shared<ui::ScrollView>(frame);
  list->setClipsToBounds(true);
  const int shown = int(frame.height() / 44) + 1;
  for (int row = 0; row < 2 * shown; ++row) {
    auto cell = std::make_shared<ui::TableViewCell>();
    cell->setFrame({0, row * 44.0, frame.width(), 44});
    auto label = std::make_shared<ui::Label>(ui::Rect(16, 0, frame.width() - 32, 44));
    label->setText(text + " " + std::to_string(row));
    label->setTextAlignment(row < shown ? align : lowerAlign);
    cell->addSubview(label);
    list->addSubview(cell);
  }
  list->setContentSize({frame.width(), 2 * shown * 44.0});
  return list;
}

// The text of the labels the button's frame overlaps, as far as they draw it (their text's
// width at the font's estimate, within what the list shows).
std::vector<std::string> textsUnder(const ui::View& root, const ui::Rect& button) {
  std::vector<std::string> under;
  std::function<void(const ui::View&)> walk = [&](const ui::View& view) {
    if (const auto* label = dynamic_cast<const ui::Label*>(&view)) {
      const auto bounds = label->bounds();
      const double width = std::min(bounds.width(), label->sizeThatFits({0, 0}).width);
      const double x = label->textAlignment() == ui::TextAlignment::right ? bounds.maxX() - width : bounds.minX();
      auto drawn = label->convert(ui::Rect{x, bounds.minY(), width, bounds.height()}, nullptr);
      const auto list = root.convert(root.bounds(), nullptr);
      const double w = std::min({drawn.maxX(), button.maxX(), list.maxX()}) - std::max({drawn.minX(), button.minX(), list.minX()});
      const double h = std::min({drawn.maxY(), button.maxY(), list.maxY()}) - std::max({drawn.minY(), button.minY(), list.minY()});
      if (w > 0.5 && h > 0.5) under.push_back(label->text());
    }
    for (const auto& sub : view.subviews()) walk(*sub);
  };
  walk(root);
  return under;
}

// Coming to rest over a scrolling list, dropped or as a new screen opens, the button keeps off
// the text its rows show, at the nearest place that does; a scroll that brings a row's text under
// it does not move it; where every place is over some row's text it rests as over any list.
TEST_F(DebugButtonTest, ItRestsOffTheTextOfAListsRows) {
  runOnMain([this] {
    const auto root = app_->rootViewController()->view();
    auto list = rowsOf(root->bounds(), "Row", ui::TextAlignment::left, ui::TextAlignment::right);
    root->addSubview(list);
    const auto corners = controller_->corners();
    controller_->settleIfCovering();
    // Dropped at the bottom left, over the rows' text: the nearest place clear of it is the
    // bottom right, nearer than the centre.
    ASSERT_TRUE(ui::UIEvents::drag(controller_->debugButton()->center(), corners[1], 5));
    EXPECT_EQ(restingPoint(), 3);
    EXPECT_EQ(textsUnder(*list, controller_->debugButton()->frame()), std::vector<std::string>{});

    // A scroll brings the lower rows' text, drawn on the right, under it: it stays.
    list->setContentOffset({0, 88}, false);
    ASSERT_NE(textsUnder(*list, controller_->debugButton()->frame()), std::vector<std::string>{});
    controller_->settleIfCovering();
    EXPECT_EQ(restingPoint(), 3) << "no move for what a scroll brings under it";

    // A new screen whose rows' text lies on the right, in the first one's place: it moves off, to
    // the bottom left.
    list->removeFromSuperview();
    auto screen = std::make_shared<ui::ViewController>();
    screen->view()->addSubview(rowsOf(screen->view()->bounds(), "Entry", ui::TextAlignment::right,
                                      ui::TextAlignment::right));
    app_->rootViewController()->present(screen, false);
    ui::View::clearRecordedAnimations();
    controller_->settleIfCovering();
    EXPECT_EQ(restingPoint(), 1);
    EXPECT_EQ(textsUnder(*screen->view(), controller_->debugButton()->frame()), std::vector<std::string>{});
    EXPECT_EQ(ui::View::recordedAnimations(), std::vector<double>{0.3}) << "it slides there";
    screen->dismiss(false);
  });
}

// A list's rows count where its end brings them: the room kept at the end frees the bottom of the
// screen, but a row lies at the top however far the list scrolls, and the button rests off it.
TEST_F(DebugButtonTest, ItRestsOffTheRowsAtAListsTop) {
  runOnMain([this] {
    const auto root = app_->rootViewController()->view();
    root->addSubview(rowsOf(root->bounds(), "Row", ui::TextAlignment::left, ui::TextAlignment::left));
    const auto corners = controller_->corners();
    ASSERT_TRUE(ui::UIEvents::drag(controller_->debugButton()->center(), corners[2], 5));
    EXPECT_EQ(restingPoint(), 3) << "not over the rows at the top right, clear of the rows' text";
    EXPECT_TRUE(controller_->coversNothing(controller_->debugButton()->center()));
    EXPECT_FALSE(controller_->coversNothing(corners[2]));
  });
}

// Rows whose text runs across the whole screen leave no place clear of it: the button rests
// where it is dropped, as over any list.
TEST_F(DebugButtonTest, OverRowsThatLeaveNoPlaceItRestsAsBefore) {
  runOnMain([this] {
    const auto root = app_->rootViewController()->view();
    root->addSubview(rowsOf(root->bounds(), std::string(60, 'W'), ui::TextAlignment::left, ui::TextAlignment::left));
    const auto corners = controller_->corners();
    for (const int corner : {3, 1}) {
      ASSERT_TRUE(ui::UIEvents::drag(controller_->debugButton()->center(), corners[corner], 5));
      EXPECT_EQ(restingPoint(), corner);
      controller_->settleIfCovering();
      EXPECT_EQ(restingPoint(), corner) << "no place is better";
    }
  });
}

// A scrolling list of rows, each a label of `text` `labelWidth` wide and a status mark at its right
// edge, as the diagnostics' rows have: a picture named by what it says, which takes no touch.
std::shared_ptr<ui::ScrollView> markedRowsOf(const ui::Rect& frame, const std::string& text, double labelWidth) {
  auto list = std::make_shared<ui::ScrollView>(frame);
  list->setClipsToBounds(true);
  const int rows = 2 * (int(frame.height() / 44) + 1);
  for (int row = 0; row < rows; ++row) {
    auto cell = std::make_shared<ui::TableViewCell>();
    cell->setFrame({0, row * 44.0, frame.width(), 44});
    auto label = std::make_shared<ui::Label>(ui::Rect(16, 0, labelWidth, 44));
    label->setText(text + " " + std::to_string(row));
    cell->addSubview(label);
    auto mark = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(frame.width() - 34, 10, 24, 24));
    mark->setTitle("\u2717", ui::stateNormal);
    mark->setUserInteractionEnabled(false);
    mark->setAccessibilityRole(ui::AccessibilityRole::image);
    mark->setAccessibilityLabel("failed");
    cell->addSubview(mark);
    list->addSubview(cell);
  }
  list->setContentSize({frame.width(), rows * 44.0});
  return list;
}

// How many of the status marks under `root` the button's frame overlaps.
int marksUnder(const ui::View& root, const ui::Rect& button) {
  int under = 0;
  std::function<void(const ui::View&)> walk = [&](const ui::View& view) {
    if (view.accessibilityRole() == ui::AccessibilityRole::image) {
      const auto drawn = view.convert(view.bounds(), nullptr);
      const double w = std::min(drawn.maxX(), button.maxX()) - std::max(drawn.minX(), button.minX());
      const double h = std::min(drawn.maxY(), button.maxY()) - std::max(drawn.minY(), button.minY());
      if (w > 0.5 && h > 0.5) ++under;
    }
    for (const auto& sub : view.subviews()) walk(*sub);
  };
  walk(root);
  return under;
}

// A list's rows carry status marks at their right edge, where the button rests by default: it
// comes to rest off them as off the rows' text, wherever a place is clear of both; where none is,
// it rests over a mark rather than over the rows' words.
TEST_F(DebugButtonTest, ItRestsOffTheStatusMarksOfAListsRowsAndOverOneBeforeAText) {
  runOnMain([this] {
    const auto root = app_->rootViewController()->view();
    const double width = root->bounds().width();
    const struct {
      const char* what;
      std::string text;
      double labelWidth;
      bool overAMark;
    } cases[] = {
        {"short texts: a place clear of both", "Row", width - 70, false},
        {"long texts up to the marks' column: over a mark, off the texts", std::string(60, 'W'), width - 90, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto screen = std::make_shared<ui::ViewController>();
      auto list = markedRowsOf(screen->view()->bounds(), c.text, c.labelWidth);
      screen->view()->addSubview(list);
      app_->rootViewController()->present(screen, false);
      ASSERT_TRUE(ui::UIEvents::drag(controller_->debugButton()->center(), controller_->corners()[3], 5));
      controller_->settleIfCovering();
      const auto frame = controller_->debugButton()->frame();
      EXPECT_EQ(textsUnder(*list, frame), std::vector<std::string>{});
      EXPECT_EQ(marksUnder(*list, frame) > 0, c.overAMark) << "at " << frame.x() << "," << frame.y();
      screen->dismiss(false);
    }
  });
}

// Coming to rest, the button keeps off every text drawn, a plain screen's labels too, as the
// display drew it: a line whose letters the display says end a third of the way along leaves the
// rest of its place free, which the view layer's estimate of them does not.
TEST_F(DebugButtonTest, ItRestsOffTheTextsAsTheDisplayDrewThem) {
  runOnMain([this] {
    const auto root = app_->rootViewController()->view();
    const double width = root->bounds().width();
    const double height = root->bounds().height();
    auto caption = std::make_shared<ui::Label>(ui::Rect(20, height / 2 - 15, width - 40, 30));
    caption->setText("The host app");
    caption->setTextAlignment(ui::TextAlignment::center);
    root->addSubview(caption);
    const auto corners = controller_->corners();
    ASSERT_TRUE(ui::UIEvents::drag(controller_->debugButton()->center(), corners[4], 5));
    EXPECT_NE(restingPoint(), 4) << "not over the caption in the middle";

    auto line = std::make_shared<ui::Label>(ui::Rect(16, height - 54, width - 32, 44));
    line->setText(std::string(40, 'm'));
    root->addSubview(line);
    ASSERT_TRUE(ui::UIEvents::drag(controller_->debugButton()->center(), corners[3], 5));
    EXPECT_NE(restingPoint(), 3) << "by the estimate the line runs across the foot";
    line->setDrawnTextBox({0, 12, 120, 20});
    ASSERT_TRUE(ui::UIEvents::drag(controller_->debugButton()->center(), corners[3], 5));
    EXPECT_EQ(restingPoint(), 3) << "as drawn, the line leaves the bottom right free";
  });
}

// A new screen's long text (a log) drawn down its left side: the button at the bottom left moves
// off it, to the free side; until the display says where the lines are, all of the text's view
// counts as text, and no place being clear of it, the button stays.
TEST_F(DebugButtonTest, ItMovesOffTheLinesOfANewScreensLongText) {
  test_support::TempHome home;
  const auto file = home.path() / "long.log";
  std::ofstream(file) << "GE| 2025-12-31 08:00:00: line 1\nGE| 2025-12-31 08:00:00: line 2\n";
  runOnMain([&] {
    auto screen = std::make_shared<ui::ViewController>();
    auto log = std::make_shared<ui::WebView>(screen->view()->bounds());
    ASSERT_TRUE(log->loadFileURL(file, home.path()));
    screen->view()->addSubview(log);
    app_->rootViewController()->present(screen, false);
    ASSERT_EQ(restingPoint(), 1);
    controller_->settleIfCovering();
    EXPECT_EQ(restingPoint(), 1) << "no place is clear of the whole view";
    log->setDrawnTextBox({4, 4, 240, 660});
    controller_->settleIfCovering();
    EXPECT_EQ(restingPoint(), 3) << "off the lines, to the bottom right";
    screen->dismiss(false);
  });
}

TEST_F(DebugButtonTest, ARelayoutSnapsWithoutAnimation) {
  runOnMain([this] {
    const auto corners = controller_->corners();
    ui::UIEvents::drag(controller_->debugButton()->center(), corners[3]);
    ASSERT_EQ(restingPoint(), 3);
    ui::View::clearRecordedAnimations();
    // A rotation: the window turns landscape and lays out again.
    controller_->window()->setFrame({0, 0, 667, 375});
    controller_->window()->layoutIfNeeded();
    EXPECT_EQ(restingPoint(), 3) << "the bottom right of the new layout";
    EXPECT_EQ(controller_->corners()[3].x,
              667 - 10 - controller_->debugButton()->frame().width() / 2);
    EXPECT_TRUE(ui::View::recordedAnimations().empty());
  });
}

// The button with a tap opens the diagnostics wherever a tap would: drawn and announced as
// unavailable while a diagnostics visit is under way (over its own screens) or an alert holds
// the user, and a tap then does nothing; it still drags.
TEST_F(DebugButtonTest, ItShowsUnavailableWhereverATapWouldDoNothing) {
  test_support::TempHome home;
  auto services = std::make_shared<debug_test::RecordingServices>(home.path());
  debug_test::ScopedServices installed(services);
  struct Tools : tessaryn::DiagnosticTools {
    int launches = 0;
    void launchDiagnosticOptions(tessaryn::BuildConfiguration) override { ++launches; }
    void recordLogs() override {}
  };
  auto tools = std::make_shared<Tools>();
  tessaryn::setDiagnosticToolsSource([tools] { return tools; });
  runOnMain([&] {
    const auto& button = controller_->debugButton();
    const auto drawnUnavailable = [&] { return button->describeTree().value("disabled", false); };
    services->displayed = true;
    EXPECT_FALSE(drawnUnavailable()) << "without a tap it has nothing to say";
    controller_->openDiagnosticsOnTap(tessaryn::BuildConfiguration::dev);
    EXPECT_FALSE(controller_->tapOpens());
    EXPECT_TRUE(drawnUnavailable()) << "a visit is under way";
    ui::UIEvents::tap(button->center());
    EXPECT_EQ(tools->launches, 0);
    const auto corners = controller_->corners();
    ASSERT_TRUE(ui::UIEvents::drag(button->center(), corners[3]));
    EXPECT_EQ(restingPoint(), 3) << "it still drags";

    services->displayed = false;
    EXPECT_FALSE(drawnUnavailable()) << "drawn as it is the moment it is drawn";
    ui::UIEvents::tap(button->center());
    EXPECT_EQ(tools->launches, 1);

    auto alert = std::make_shared<ui::AlertController>("Other", "", ui::AlertStyle::alert);
    alert->addAction(std::make_shared<ui::AlertAction>("OK", ui::AlertActionStyle::cancel));
    app_->rootViewController()->present(alert, false);
    EXPECT_TRUE(drawnUnavailable()) << "an alert holds the user";
    ui::UIEvents::tap(button->center());
    EXPECT_EQ(tools->launches, 1);
    alert->dismiss(false);
  });
  tessaryn::setDiagnosticToolsSource({});
}

}  // namespace
