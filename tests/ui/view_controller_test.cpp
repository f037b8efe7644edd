// View controllers: appearance as views enter and leave windows, presentation, alerts, the
// navigation and page containers, and the scene registry with its segues.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace ui = tessaryn::platform::ui;

namespace {

// Writes each lifecycle call as "<name>.<call>".
class Traced : public ui::ViewController {
 public:
  // The log is held by reference and written to until the controller's last disappearance, so the
  // vector has to outlive the controller. The tests declare it outside the runOnMain block for
  // that reason.
  Traced(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void viewDidLoad() override { log_.push_back(name_ + ".didLoad"); }
  void viewWillAppear(bool) override { log_.push_back(name_ + ".willAppear"); }
  void viewDidAppear(bool) override { log_.push_back(name_ + ".didAppear"); }
  void viewWillDisappear(bool) override { log_.push_back(name_ + ".willDisappear"); }
  void viewDidDisappear(bool) override { log_.push_back(name_ + ".didDisappear"); }
  // Reads the destination's storyboard identifier, so a segue must have made and named its
  // destination before it calls prepare. The sender is ignored.
  void prepare(const ui::StoryboardSegue& segue, const std::any&) override {
    log_.push_back(name_ + ".prepare " + segue.identifier + " -> " + segue.destination->storyboardIdentifier());
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

using ViewControllerTest = test_support::MainLoopFixture;

// The caller must keep the returned pointer for as long as it needs the window on screen: the log
// tests below count on everything in it disappearing when that pointer goes.
std::shared_ptr<ui::Window> shownWindow() {
  auto window = std::make_shared<ui::Window>();
  window->makeKeyAndVisible();
  return window;
}

// Appearance calls come from a view entering or leaving the window, not from the parent and child
// calls. That is why the log has two appearances of the child but a single didLoad.
TEST_F(ViewControllerTest, ControllersAppearAndDisappearWithTheirViews) {
  std::vector<std::string> log;
  runOnMain([&] {
    auto window = shownWindow();
    auto root = std::make_shared<Traced>("root", log);
    auto child = std::make_shared<Traced>("child", log);
    window->setRootViewController(root);
    EXPECT_EQ(root->view()->frame(), window->bounds());

    // A child is added as the home screen adds its child screens.
    root->addChild(child);
    child->view()->setFrame(root->view()->bounds());
    // This call, not didMove below, makes the child appear: adding the view again later, with no
    // second didMove, logs the same pair.
    root->view()->addSubview(child->view());
    child->didMove(root.get());
    EXPECT_EQ(child->parent(), root);
    // Closing by removing its own view; the controller stays a child.
    child->view()->removeFromSuperview();
    // Removing the view leaves the parent link alone, which is what lets the same child be shown
    // again without another addChild.
    EXPECT_EQ(root->children().size(), 1u);
    root->view()->addSubview(child->view());
  });
  // Checked after the block because the last four entries are written as the window is destroyed.
  // The container completes both of its calls before its child gets the first of its own, on the
  // way in and on the way out.
  const std::vector<std::string> expected{
      "root.didLoad",        "root.willAppear",     "root.didAppear",  "child.didLoad",
      "child.willAppear",    "child.didAppear",     "child.willDisappear",
      "child.didDisappear",  "child.willAppear",    "child.didAppear",
      // The window goes at the end of the block: everything in it disappears.
      "root.willDisappear",  "root.didDisappear",   "child.willDisappear", "child.didDisappear"};
  EXPECT_EQ(log, expected);
}

TEST_F(ViewControllerTest, AChildPresentsThroughItsOutermostContainerOneAtATime) {
  runOnMain([] {
    auto window = shownWindow();
    auto root = std::make_shared<ui::ViewController>();
    window->setRootViewController(root);
    auto home = std::make_shared<ui::ViewController>();
    root->addChild(home);
    root->view()->addSubview(home->view());

    auto sheet = std::make_shared<ui::ViewController>();
    bool presented = false;
    home->present(sheet, true, [&] { presented = true; });
    // home was asked to present, but root is recorded as the presenter: the request climbs from
    // child to parent until it meets a controller without one.
    EXPECT_EQ(root->presentedViewController(), sheet);
    EXPECT_EQ(sheet->presentingViewController(), root);
    EXPECT_EQ(sheet->view()->window(), window.get());
    // Read straight after the animated presentation, since it looks at the last entry of a list
    // shared by all views. The later calls here pass false for animation.
    EXPECT_EQ(ui::View::recordedAnimations().back(), 0.3);

    // A second presentation while one is up is refused.
    auto other = std::make_shared<ui::ViewController>();
    home->present(other, false);
    // A refusal shows as a missing presenter: nothing is thrown or queued, and sheet stays the one
    // presented.
    EXPECT_FALSE(other->presentingViewController());

    // What the presented controller presents goes with it when the first one is dismissed.
    auto above = std::make_shared<ui::ViewController>();
    // sheet has no parent, so it presents by itself. The limit of one presentation holds for each
    // presenter, so this is accepted although root is still busy.
    sheet->present(above, false);
    EXPECT_EQ(sheet->presentedViewController(), above);
    // Sent to home, which presents nothing itself, the dismissal reaches root as the presentation
    // did and takes down the whole chain: sheet, then above with it.
    home->dismiss(false);
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_FALSE(sheet->view()->window());
    EXPECT_FALSE(above->view()->window());
    EXPECT_FALSE(presented) << "the completion runs on a later turn";
    // The recorded animations are static state, so they are emptied here lest a later test read
    // this one's 0.3 as its own.
    ui::View::clearRecordedAnimations();
  });
  drainMain();
}

TEST_F(ViewControllerTest, AnAlertDismissesBeforeItsActionRuns) {
  runOnMain([] {
    auto window = shownWindow();
    auto root = std::make_shared<ui::ViewController>();
    window->setRootViewController(root);
    auto alert = std::make_shared<ui::AlertController>("Version Info", "two\nlines", ui::AlertStyle::alert);
    std::vector<std::string> ran;
    // The cancel action is added first on purpose: if the card merely kept the order of adding,
    // the title check below would find OK in front.
    alert->addAction(std::make_shared<ui::AlertAction>("OK", ui::AlertActionStyle::cancel,
                                                       [&](ui::AlertAction& a) {
                                                         ran.push_back(a.title());
                                                         // The order is tested from inside the handler, since
                                                         // after the tap both the dismissal and the action
                                                         // are done and either order would look the same.
                                                         EXPECT_FALSE(root->presentedViewController());
                                                       }));
    alert->addAction(std::make_shared<ui::AlertAction>("Raise defect", ui::AlertActionStyle::defaultStyle,
                                                       [&](ui::AlertAction& a) { ran.push_back(a.title()); }));
    root->present(alert, false);
    // The cancel action is laid out last: the second button of the card.
    const auto card = alert->view()->subviews().front();
    std::vector<std::string> titles;
    std::shared_ptr<ui::Button> cancel;
    // Each button overwrites cancel, so it ends as the last button of the card. The title list
    // checked next confirms that this is OK before it is tapped.
    for (const auto& sub : card->subviews()) {
      if (auto b = std::dynamic_pointer_cast<ui::Button>(sub)) {
        titles.push_back(b->currentTitle().value_or(""));
        cancel = b;
      }
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Raise defect", "OK"}));
    // Converting to nullptr gives screen coordinates, which is what UIEvents::tap takes. The
    // button's own frame is relative to the card and would send the tap elsewhere.
    const auto center = cancel->convert(cancel->bounds().center(), nullptr);
    ui::UIEvents::tap(center);
    EXPECT_EQ(ran, (std::vector<std::string>{"OK"}));
    EXPECT_FALSE(alert->view()->window());
  });
  drainMain();
}

// A help text far taller than a 667-point screen, in the shape of the power-management help.
std::string longMessage() {
  std::string text;
  // Every line is followed by an empty one, so the text has 40 + 40 + 1 = 81 lines before any
  // wrapping. To fit in 667 points each would have to be about 8 points high. The text is the same
  // on each call, which lets the test below find the label by comparing with a fresh copy.
  for (int i = 1; i <= 40; ++i) text += "Line " + std::to_string(i) + " of a long help text that wraps.\n\n";
  return text + "The last line.";
}

TEST_F(ViewControllerTest, AnAlertTallerThanTheScreenKeepsItsTitleAndButtonsOnScreen) {
  struct Case {
    const char* name;
    double width;
    int extraActions;
  };
  // One button under a scrolling message; a card wider than the screen; more buttons than fit.
  for (const auto& c : {Case{"long message", 281.25, 0}, Case{"too wide", 500, 0}, Case{"many buttons", 270, 20}}) {
    SCOPED_TRACE(c.name);
    runOnMain([&] {
      auto window = shownWindow();
      auto root = std::make_shared<ui::ViewController>();
      window->setRootViewController(root);
      auto alert = std::make_shared<ui::AlertController>("Basic Algorithm", longMessage(), ui::AlertStyle::alert);
      alert->setPreferredWidth(c.width);
      for (int i = 0; i < c.extraActions; ++i) {
        alert->addAction(std::make_shared<ui::AlertAction>("Action " + std::to_string(i),
                                                           ui::AlertActionStyle::defaultStyle));
      }
      int pressed = 0;
      alert->addAction(std::make_shared<ui::AlertAction>("Ok", ui::AlertActionStyle::cancel,
                                                         [&](ui::AlertAction&) { ++pressed; }));
      root->present(alert, false);
      const ui::Rect screen = ui::mainScreenBounds();
      const auto card = alert->view()->subviews().front();
      const ui::Rect cardFrame = card->convert(card->bounds(), nullptr);
      EXPECT_GE(cardFrame.x(), 0);
      EXPECT_GE(cardFrame.y(), 0);
      // The 500-point case is decided here: the preferred width is a wish, and the card has to be
      // cut down to the 375-point screen.
      EXPECT_LE(cardFrame.maxX(), screen.width());
      EXPECT_LE(cardFrame.maxY(), screen.height());

      // Finds a view by its text, wherever it lies in the card.
      std::function<std::shared_ptr<ui::View>(const std::shared_ptr<ui::View>&, const std::string&)> find =
          [&](const std::shared_ptr<ui::View>& in, const std::string& text) -> std::shared_ptr<ui::View> {
        if (auto label = std::dynamic_pointer_cast<ui::Label>(in); label && label->text() == text) return in;
        if (auto button = std::dynamic_pointer_cast<ui::Button>(in); button && button->currentTitle() == text) {
          return in;
        }
        for (const auto& sub : in->subviews()) {
          if (auto found = find(sub, text)) return found;
        }
        return nullptr;
      };
      const auto title = find(card, "Basic Algorithm");
      // A failed ASSERT returns from this lambda alone: the rest of the case is skipped, but the
      // loop still goes on to the next case.
      ASSERT_TRUE(title);
      EXPECT_GE(title->convert(title->bounds(), nullptr).y(), cardFrame.y()) << "the title starts on the card";

      // The Ok button is reached on screen, by dragging the card's content when it is not in view.
      const auto ok = find(card, "Ok");
      ASSERT_TRUE(ok);
      // Each drag moves the finger 200 points up around the card's middle, so 50 of them can cover
      // 10,000 points. The limit keeps a button that cannot be reached from looping for ever; the
      // check against cardFrame.maxY() below then fails instead.
      for (int drags = 0; drags < 50 && ok->convert(ok->bounds(), nullptr).maxY() > cardFrame.maxY(); ++drags) {
        const auto middle = cardFrame.center();
        ui::UIEvents::drag({middle.x, middle.y + 100}, {middle.x, middle.y - 100});
      }
      // Measured after the dragging, as the button may have moved with the content. This frame is
      // the reference for the message's end, for the button staying put and for the tap.
      const ui::Rect okFrame = ok->convert(ok->bounds(), nullptr);
      EXPECT_GE(okFrame.y(), cardFrame.y());
      // With 20 extra actions Ok may itself scroll, so there is no fixed button to measure the
      // message against.
      if (c.extraActions == 0) {
        // The message's end scrolls into view above the fixed button.
        const auto message = find(card, longMessage());
        ASSERT_TRUE(message);
        for (int drags = 0; drags < 50 && message->convert(message->bounds(), nullptr).maxY() > okFrame.y(); ++drags) {
          const auto middle = cardFrame.center();
          ui::UIEvents::drag({middle.x, middle.y + 100}, {middle.x, middle.y - 100});
        }
        // The loop stops once the message's end is at or above the button, so the half point
        // matters only when scrolling comes to rest a fraction short and the drags run out.
        EXPECT_LE(message->convert(message->bounds(), nullptr).maxY(), okFrame.y() + 0.5);
        EXPECT_EQ(ok->convert(ok->bounds(), nullptr), okFrame) << "the button stays where it is";
      }
      EXPECT_LE(okFrame.maxY(), cardFrame.maxY());
      ui::UIEvents::tap(okFrame.center());
      EXPECT_EQ(pressed, 1);
      EXPECT_FALSE(alert->view()->window());
    });
    drainMain();
  }
}

TEST_F(ViewControllerTest, AnAlertsMessageScrollsOnlyWhenALineLiesBeyondItsCardAndTheBoxIsNamed) {
  // Messages one line longer each time, across the length where the card fills the screen: a
  // box that scrolls only the margin below the last line would take the keyboard's focus for
  // nothing.
  int scrolled = 0;
  int whole = 0;
  runOnMain([&] {
    auto window = shownWindow();
    auto root = std::make_shared<ui::ViewController>();
    window->setRootViewController(root);
    std::string message = "Line 1";
    // Starts at 2 because the message already holds its first line, so the loop variable is the
    // true line count and SCOPED_TRACE names the exact length that failed.
    for (int lines = 2; lines <= 45; ++lines) {
      message += "\nLine " + std::to_string(lines);
      SCOPED_TRACE(lines);
      auto alert = std::make_shared<ui::AlertController>("Help", message, ui::AlertStyle::alert);
      alert->addAction(std::make_shared<ui::AlertAction>("Ok", ui::AlertActionStyle::defaultStyle));
      root->present(alert, false);
      const auto card = alert->view()->subviews().front();
      // Looks at direct subviews only, so where the label is found also proves where it lies: in
      // the scrolling box in one branch, on the card itself in the other.
      const auto text = [&](const std::shared_ptr<ui::View>& in) -> std::shared_ptr<ui::Label> {
        for (const auto& sub : in->subviews()) {
          if (auto label = std::dynamic_pointer_cast<ui::Label>(sub); label && label->text() == message) return label;
        }
        return nullptr;
      };
      // The iterator is compared with an end() from a separate subviews() call and dereferenced
      // later, which needs subviews() to return a reference to one list, unchanged in between.
      const auto ok = std::find_if(card->subviews().begin(), card->subviews().end(), [](const auto& v) {
        return std::dynamic_pointer_cast<ui::Button>(v) != nullptr;
      });
      ASSERT_NE(ok, card->subviews().end());
      // The type of the card's first subview tells the two layouts apart. A change in the order of
      // the card's parts would send every alert into the other branch.
      if (auto scroll = std::dynamic_pointer_cast<ui::ScrollView>(card->subviews().front())) {
        ++scrolled;
        const auto label = text(scroll);
        ASSERT_TRUE(label);
        // Compares the label's bottom, not the content size, with the box's height: the content
        // size could exceed it through the margin alone, the very case this test rules out.
        EXPECT_GT(label->frame().maxY(), scroll->bounds().height()) << "a line lies beyond the box";
        EXPECT_EQ(scroll->accessibilityLabel(), "Help: message");
      } else {
        ++whole;
        const auto label = text(card);
        ASSERT_TRUE(label);
        // Label and button are both direct subviews of the card here, so their frames share its
        // coordinates and need no conversion.
        EXPECT_LE(label->frame().maxY(), (*ok)->frame().y()) << "every line above the button";
        EXPECT_LE(card->frame().maxY(), ui::mainScreenBounds().height());
      }
      // The next alert depends on this: root refuses a second presentation while one is up.
      alert->dismiss(false);
    }
  });
  drainMain();
  // Both layouts must have occurred. Otherwise a card that always scrolled, or never did, would
  // pass with half of the checks unused.
  EXPECT_GT(scrolled, 0);
  EXPECT_GT(whole, 0);
}

TEST_F(ViewControllerTest, ANavigationStackShowsItsTopAndItsBarButtons) {
  std::vector<std::string> log;
  runOnMain([&] {
    auto window = shownWindow();
    auto first = std::make_shared<Traced>("first", log);
    auto navigation = std::make_shared<ui::NavigationController>(first);
    window->setRootViewController(navigation);
    EXPECT_EQ(first->navigationController(), navigation.get());
    // The page starts at 0 inside a holder, and the holder is what lies below the bar, so a page
    // lays itself out without allowing for the bar's height.
    EXPECT_EQ(first->view()->frame().y(), 0);
    EXPECT_EQ(first->view()->superview()->frame().y(), ui::NavigationController::kBarHeight);

    int done = 0;
    auto item = std::make_shared<ui::BarButtonItem>("Done", [&](ui::BarButtonItem&) { ++done; });
    item->setAccessibilityIdentifier("done");
    // Set when the bar is already on screen, so the bar has to pick up buttons that change after
    // the controller is shown. The tap at x 360 lands 15 points from the right edge of a 375-point
    // screen.
    first->navigationItem().setRightBarButtonItems({item});
    ui::UIEvents::tap({360, 22});
    EXPECT_EQ(done, 1);
    item->setEnabled(false);
    ui::UIEvents::tap({360, 22});
    EXPECT_EQ(done, 1);

    auto second = std::make_shared<Traced>("second", log);
    navigation->pushViewController(second, false);
    EXPECT_EQ(navigation->topViewController(), second);
    EXPECT_EQ(navigation->popViewController(false), second);
    EXPECT_FALSE(second->parent());
    // Separates the entries made by the push and the pop from those made when the window goes at
    // the end of the block.
    log.push_back("end");
  });
  // The outgoing controller finishes disappearing before the incoming one loads or appears. After
  // the pop, first appears again with no second didLoad, as its view was kept.
  const std::vector<std::string> expected{"first.didLoad",        "first.willAppear",  "first.didAppear",
                                          "first.willDisappear",  "first.didDisappear", "second.didLoad",
                                          "second.willAppear",    "second.didAppear",  "second.willDisappear",
                                          "second.didDisappear",  "first.willAppear",  "first.didAppear",
                                          "end",                  "first.willDisappear", "first.didDisappear"};
  EXPECT_EQ(log, expected);
}

// The container serves as its own data source and delegate, so the test can reach its pages and
// reports through one object.
class Pages : public ui::PageViewController,
              public ui::PageViewControllerDataSource,
              public ui::PageViewControllerDelegate {
 public:
  std::vector<std::shared_ptr<ui::ViewController>> ordered{std::make_shared<ui::ViewController>(),
                                                           std::make_shared<ui::ViewController>()};
  std::vector<bool> reports;

  // Neighbours are found by comparing addresses with the two fixed entries. Null means that there
  // is no page on that side, and this is what stops a swipe at either end.
  std::shared_ptr<ui::ViewController> viewControllerBefore(ui::PageViewController&, ui::ViewController& page) override {
    return &page == ordered[1].get() ? ordered[0] : nullptr;
  }
  std::shared_ptr<ui::ViewController> viewControllerAfter(ui::PageViewController&, ui::ViewController& page) override {
    return &page == ordered[0].get() ? ordered[1] : nullptr;
  }
  // Keeps the completed flag alone, so reports tells turned pages (true) from cancelled swipes
  // (false).
  void didFinishAnimating(ui::PageViewController&, bool, const std::vector<std::shared_ptr<ui::ViewController>>&,
                          bool completed) override {
    reports.push_back(completed);
  }
};

TEST_F(ViewControllerTest, APageContainerSwipesToItsNeighboursOnly) {
  runOnMain([] {
    auto window = shownWindow();
    auto pages = std::make_shared<Pages>();
    pages->setDataSource(pages);
    pages->setDelegate(pages);
    pages->setViewControllers({pages->ordered[0]}, ui::PageViewController::NavigationDirection::forward, false);
    window->setRootViewController(pages);

    // 200 of 375 points, where a quarter is about 94. The 50-point drag further down falls short
    // of that and is cancelled.
    ui::UIEvents::drag({300, 300}, {100, 300});  // left, past a quarter: the next page
    EXPECT_EQ(pages->viewControllers().front(), pages->ordered[1]);
    ui::UIEvents::drag({300, 300}, {100, 300});  // past the last page: nothing
    ui::UIEvents::drag({100, 300}, {150, 300});  // back, too short: cancelled
    EXPECT_EQ(pages->viewControllers().front(), pages->ordered[1]);
    // A short drag back, flicked on the way it went, turns the page; held still before the
    // lift, it does not.
    ui::UIEvents::beginDrag({100, 300}, 0);
    ui::UIEvents::moveDrag({140, 300}, 0.02);
    // Both short drags cover the same 60 points, under a quarter, and differ only in the time of
    // the lift. The last 20 points take 0.48 seconds here, about 42 points a second, but 0.01 in
    // the next drag, about 2000, so speed alone turns the page.
    ui::UIEvents::endDrag({160, 300}, 0.5);
    EXPECT_EQ(pages->viewControllers().front(), pages->ordered[1]);
    ui::UIEvents::beginDrag({100, 300}, 0);
    ui::UIEvents::moveDrag({140, 300}, 0.02);
    ui::UIEvents::endDrag({160, 300}, 0.03);
    EXPECT_EQ(pages->viewControllers().front(), pages->ordered[0]);
    ui::UIEvents::drag({100, 300}, {300, 300});  // before the first page: nothing
    EXPECT_EQ(pages->viewControllers().front(), pages->ordered[0]);
    // Six drags give four reports: the turn, the short drag, the one held still and the flick. The
    // two towards a missing page report nothing, not even a cancelled swipe.
    EXPECT_EQ(pages->reports, (std::vector<bool>{true, false, false, true}));
    EXPECT_TRUE(pages->ordered[0]->view()->window());
    EXPECT_FALSE(pages->ordered[1]->view()->window());
  });
}

TEST_F(ViewControllerTest, ScenesComeFromTheirStoryboardWithTheirSegues) {
  std::vector<std::string> log;
  runOnMain([&] {
    ui::Storyboard::registerScene("Test", "Home", [&] {
      auto home = std::make_shared<Traced>("home", log);
      auto container = std::make_shared<ui::View>(ui::Rect(0, 400, 375, 267));
      // The tag ties this view to the embed segue registered below with the same 7. If the two
      // differ, the segue has no container to fill.
      container->setTag(7);
      auto root = std::make_shared<ui::View>(ui::mainScreenBounds());
      root->addSubview(container);
      home->setView(root);
      return home;
    }, true);
    ui::Storyboard::registerScene("Test", "Lower", [&] { return std::make_shared<Traced>("lower", log); });
    ui::Storyboard::registerScene("Test", "Detail", [&] { return std::make_shared<Traced>("detail", log); });
    ui::Storyboard::registerSegue("Test", "Home", "embedLower", "Lower", ui::SegueKind::embed, 7);
    ui::Storyboard::registerSegue("Test", "Home", "showDetail", "Detail", ui::SegueKind::show);

    // Unknown names give null, for a storyboard as for a scene, so callers have to test the
    // result.
    EXPECT_FALSE(ui::Storyboard::named("Nothing"));
    const auto board = ui::Storyboard::named("Test");
    ASSERT_TRUE(board);
    EXPECT_FALSE(board->instantiateViewController("Missing"));
    auto home = board->instantiateInitialViewController();
    ASSERT_TRUE(home);
    EXPECT_EQ(home->storyboardIdentifier(), "Home");
    auto window = shownWindow();
    window->setRootViewController(home);
    ASSERT_EQ(home->children().size(), 1u);
    // The child fills the container's bounds, so it starts at 0, 0 although the container itself
    // lies at y 400 in the home view.
    EXPECT_EQ(home->children()[0]->view()->frame(), ui::Rect(0, 0, 375, 267));
    home->performSegue("showDetail");
    // An unknown segue is ignored: it adds no prepare entry to the log and leaves Detail
    // presented.
    home->performSegue("noSuchSegue");
    ASSERT_TRUE(home->presentedViewController());
    EXPECT_EQ(home->presentedViewController()->storyboardIdentifier(), "Detail");
    home->dismiss(false);
  });
  drainMain();
  // The embedded scene is prepared and loaded before home.didLoad, so a controller can already use
  // its embedded children there. Home logs no disappearance while Detail is up, since its view
  // stays in the window beneath.
  const std::vector<std::string> expected{
      "home.prepare embedLower -> Lower", "lower.didLoad", "home.didLoad", "home.willAppear",
      "home.didAppear", "lower.willAppear", "lower.didAppear", "home.prepare showDetail -> Detail",
      "detail.didLoad", "detail.willAppear", "detail.didAppear", "detail.willDisappear",
      "detail.didDisappear", "home.willDisappear", "home.didDisappear", "lower.willDisappear",
      "lower.didDisappear"};
  EXPECT_EQ(log, expected);
}

}  // namespace
