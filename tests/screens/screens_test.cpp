// The framework's first screen helpers: the busy overlay, keyboard avoidance, the round button
// and the pattern image view, the walk to the visible controller, and the core app's window.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/core/screen_seams.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/platform/ui/keyboard.h"
#include "tessaryn/screens/activity_manager.h"
#include "tessaryn/screens/home_view_controller.h"
#include "tessaryn/screens/keyboard_animation.h"
#include "tessaryn/screens/round_views.h"
#include "tessaryn/screens/tessaryn_screens.h"
#include "tessaryn/core/top_view_controller.h"

namespace ui = tessaryn::platform::ui;
using tessaryn::ActivityManager;
using tessaryn::KeyboardAnimation;
using tessaryn::UIActivityAction;

namespace {

// Exercises the small UI helpers the screens share, on windows and controllers built inside each
// test. Two helpers feed the tests: covers() finds busy overlays by their structure, and
// AvoidingScreen sets up a root view with text fields and binds keyboard avoidance to it. UI work
// is done in runOnMain. First responder, keyboard, avoidance binding and recorded animations are
// shared by the whole process, so a test has to end its binding before making another, and
// TearDown clears up whatever a stopped test left.
class ScreensTest : public test_support::MainLoopFixture {
 protected:
  void TearDown() override {
    runOnMain([] {
      // Editing ends first, while avoidance is still bound, so the keyboard's hiding can move the
      // view back before the binding goes.
      if (auto responder = ui::View::currentFirstResponder()) responder->resignFirstResponder();
      if (KeyboardAnimation::sharedInstance().isBound()) KeyboardAnimation::sharedInstance().endKeyboardObservation();
      ui::View::clearRecordedAnimations();
    });
    MainLoopFixture::TearDown();
  }

  // A key window whose root is a fresh controller.
  static std::shared_ptr<ui::ViewController> shownController(std::shared_ptr<ui::Window>& window) {
    // Handed out through the parameter so that the caller owns the window for as long as it uses
    // the controller.
    window = std::make_shared<ui::Window>();
    auto controller = std::make_shared<ui::ViewController>();
    window->setRootViewController(controller);
    window->makeKeyAndVisible();
    return controller;
  }
};

// Recognises a cover by its shape: a direct subview whose single child is an activity indicator.
// It returns each match rather than the first, so a cover added twice shows up as a size of 2.
std::vector<std::shared_ptr<ui::View>> covers(ui::ViewController& controller) {
  std::vector<std::shared_ptr<ui::View>> found;
  for (const auto& sub : controller.view()->subviews()) {
    // The size is tested first, which keeps the index from reaching into an empty list.
    if (sub->subviews().size() == 1 && std::dynamic_pointer_cast<ui::ActivityIndicatorView>(sub->subviews()[0])) {
      found.push_back(sub);
    }
  }
  return found;
}

TEST_F(ScreensTest, TheBusyOverlayCoversAControllerOnceAndGoesWhole) {
  runOnMain([] {
    std::shared_ptr<ui::Window> window;
    auto screen = shownController(window);
    // The cover takes the screen's size, whatever the controller's view measures.
    screen->view()->setFrame({0, 100, 200, 300});

    ActivityManager::ManageActivityView(screen, UIActivityAction::actionRemove);
    EXPECT_TRUE(covers(*screen).empty()) << "removing from an uncovered controller changes nothing";

    ActivityManager::ManageActivityView(screen, UIActivityAction::actionAdd);
    // The second add must find the first cover and leave it alone; a second one on top would make
    // the count below 2.
    ActivityManager::ManageActivityView(screen, UIActivityAction::actionAdd);
    const auto added = covers(*screen);
    ASSERT_EQ(added.size(), 1u);
    const auto& cover = added[0];
    EXPECT_EQ(screen->view()->subviews().back(), cover) << "the cover is the topmost subview";
    EXPECT_EQ(cover->frame(), ui::mainScreenBounds());
    double r = 0, g = 0, b = 0, a = 0;
    cover->backgroundColor()->getRed(r, g, b, a);
    EXPECT_EQ(a, 0.7);
    auto spinner = std::static_pointer_cast<ui::ActivityIndicatorView>(cover->subviews()[0]);
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_EQ(spinner->style(), ui::ActivityIndicatorView::Style::whiteLarge);
    // The spinner's centre is in the cover's coordinates. It equals the screen's centre because
    // the cover has the screen's size.
    EXPECT_EQ(spinner->center(), ui::mainScreenBounds().center());
    // The cover takes the touches meant for what lies beneath it, and the keys and the screen
    // reader's attention too, as a modal view, said to be busy.
    EXPECT_EQ(ui::UIEvents::viewAt({150, 200}), cover);
    EXPECT_TRUE(cover->accessibilityViewIsModal());
    EXPECT_EQ(cover->accessibilityLabel(), tessaryn::kBusyLabel);

    // Another controller is covered on its own.
    auto other = std::make_shared<ui::ViewController>();
    ActivityManager::ManageActivityView(other, UIActivityAction::actionAdd);
    EXPECT_EQ(covers(*other).size(), 1u);

    // One removal ends both adds: covers are not counted, so callers need not pair each add with a
    // remove.
    ActivityManager::ManageActivityView(screen, UIActivityAction::actionRemove);
    EXPECT_TRUE(covers(*screen).empty());
    // The activity manager kept for the controller has to go with the cover, not just the view.
    EXPECT_FALSE(tessaryn::activityManager(*screen));
    // The local pointer keeps the spinner alive after its cover is gone, which allows this check
    // that it was stopped and not merely dropped.
    EXPECT_FALSE(spinner->isAnimating());
    EXPECT_EQ(covers(*other).size(), 1u);

    // A new add builds a new cover with a new spinner.
    ActivityManager::ManageActivityView(screen, UIActivityAction::actionAdd);
    const auto again = covers(*screen);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], cover);
    EXPECT_TRUE(std::static_pointer_cast<ui::ActivityIndicatorView>(again[0]->subviews()[0])->isAnimating());
  });
}

// A bound screen with text fields at the given heights (30 points high each).
struct AvoidingScreen {
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<ui::ViewController> controller;
  std::shared_ptr<ui::View> root;
  // Keyed by the field's y position, so a test names a field by the number it passed in. Both
  // sides use the same literal, so the lookup by double is exact.
  std::map<double, std::shared_ptr<ui::TextField>> fields;

  // rootY places the root view within the window; a value above 0 stands for a view that starts
  // below the window's top.
  explicit AvoidingScreen(const std::vector<double>& heights, double rootY = 0) {
    window = std::make_shared<ui::Window>();
    window->makeKeyAndVisible();
    controller = std::make_shared<ui::ViewController>();
    root = controller->view();
    root->setFrame({0, rootY, 375, 667});
    // Added straight to the window instead of as a root controller's view, with the frame given
    // above, so the starting offset is the test's own choice.
    window->addSubview(root);
    for (const double y : heights) {
      auto field = std::make_shared<ui::TextField>(ui::Rect(20, y, 200, 30));
      root->addSubview(field);
      fields[y] = field;
    }
    // As the screens do in their appearance handler.
    KeyboardAnimation::sharedInstance().beginKeyboardObservation(controller);
    // Needed for each new screen, since ending a binding sets the extra space back to 0.
    KeyboardAnimation::sharedInstance().setExtraBottomSpace(100);
  }
  double rootY() const { return root->frame().y(); }
};

TEST_F(ScreensTest, KeyboardAvoidanceKeepsTheEditedFieldAboveTheKeyboard) {
  // 667 points high, a 216-point keyboard: its top at 451. With 100 points of extra space a
  // 30-point field must end 105 points above it, at 346.
  struct Step {
    double field;
    // Where the root view must be after this step, not the distance it moves in it.
    double rootY;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A field at 400 ends at 430, and 346 - 430 = -84. At 500 it ends at 530, giving -184. At 600 it
  // would need -284, but the shift stops at the keyboard's 216 points. The offsets do not add up
  // over steps: from 400 to 500 the view ends at -184, the same as when 500 comes first.
  const std::vector<Case> cases{
      {"a field clear of the keyboard stays", {{100, 0}}},
      {"a low field lifts the view", {{400, -84}}},
      {"the shift is capped at the keyboard's height", {{600, -216}}},
      {"from a low field to a clear one", {{400, -84}, {100, 0}}},
      {"from a clear field to a low one", {{100, 0}, {400, -84}}},
      {"from a low field to a lower one", {{400, -84}, {500, -184}}},
      {"from a lower field to a low one", {{500, -184}, {400, -84}}},
  };
  for (const auto& c : cases) {
    runOnMain([&] {
      AvoidingScreen screen({100, 400, 500, 600});
      // Animations are recorded in one shared list; emptying it here leaves the durations checked
      // below to this case's steps.
      ui::View::clearRecordedAnimations();
      for (const auto& step : c.steps) {
        // The next field takes over without the last one resigning, so the step tests a move
        // between fields and not a fresh start.
        screen.fields.at(step.field)->becomeFirstResponder();
        EXPECT_EQ(screen.rootY(), step.rootY) << c.name << ", field at " << step.field;
      }
      // Every move is a 0.3 s animation.
      for (const double d : ui::View::recordedAnimations()) {
        // Durations equal to the keyboard's own constant are passed over; whatever else was
        // recorded has to last 0.3 s.
        if (d != ui::Keyboard::kAnimationDuration) {
          EXPECT_EQ(d, 0.3) << c.name;
        }
      }
      // The keyboard hides: the view comes back.
      ui::View::currentFirstResponder()->resignFirstResponder();
      EXPECT_EQ(screen.rootY(), 0) << c.name << ", after the keyboard hid";
      // The shared binding must be free before the next case binds its own screen.
      KeyboardAnimation::sharedInstance().endKeyboardObservation();
    });
  }
}

TEST_F(ScreensTest, KeyboardAvoidanceTakesNestedFieldsAndLeavesLoweredViewsAlone) {
  runOnMain([] {
    {
      AvoidingScreen screen({});
      auto container = std::make_shared<ui::View>(ui::Rect(0, 300, 375, 200));
      // At 100 inside a container at 300, the field stands at 400 in the root view and needs the
      // same -84 as a plain field there. Taking its own y of 100 unconverted would put its end at
      // 130, clear of the keyboard, and nothing would move.
      auto nested = std::make_shared<ui::TextField>(ui::Rect(20, 100, 200, 30));
      container->addSubview(nested);
      screen.root->addSubview(container);
      nested->becomeFirstResponder();
      EXPECT_EQ(screen.rootY(), -84) << "the nested field's frame comes from its begin-editing";
      nested->resignFirstResponder();
      KeyboardAnimation::sharedInstance().endKeyboardObservation();
    }
    {
      // The field lies at 664 in the window, far below the keyboard's top at 451, so it would be
      // lifted if the root view did not start at 64.
      AvoidingScreen screen({600}, 64);
      screen.fields.at(600)->becomeFirstResponder();
      EXPECT_EQ(screen.rootY(), 64) << "a view below its superview's top never moves";
      screen.fields.at(600)->resignFirstResponder();
      KeyboardAnimation::sharedInstance().endKeyboardObservation();
    }
  });
}

TEST_F(ScreensTest, ATapOutsideButtonsEndsEditingAndTheTappedControlStillGetsIt) {
  runOnMain([] {
    AvoidingScreen screen({100});
    int taps = 0;
    auto button = std::make_shared<ui::Button>(ui::Button::ButtonType::custom, ui::Rect(20, 200, 100, 40));
    // Counts through a reference to the local above, so the button must not be tapped after this
    // lambda has ended.
    button->addTarget([&](ui::Control&) { ++taps; }, ui::touchUpInside);
    screen.root->addSubview(button);
    auto toggle = std::make_shared<ui::Switch>(ui::Rect(20, 300, 51, 31));
    screen.root->addSubview(toggle);

    ui::UIEvents::tap({30, 110});
    // The later checks mean something only if editing has really begun, hence the ASSERT.
    ASSERT_TRUE(screen.fields.at(100)->isFirstResponder());
    ui::UIEvents::tap({30, 210});
    EXPECT_EQ(taps, 1);
    EXPECT_TRUE(screen.fields.at(100)->isFirstResponder()) << "a button keeps editing going";
    ui::UIEvents::tap({30, 310});
    EXPECT_FALSE(ui::View::currentFirstResponder());
    EXPECT_FALSE(ui::Keyboard::shared().isVisible());
    EXPECT_TRUE(toggle->isOn()) << "the tapped switch still got the tap";
  });
}

// The mend: ending the binding puts the view back and takes its recogniser away.
TEST_F(ScreensTest, EndingKeyboardAvoidanceRestoresTheViewAndRemovesItsRecogniser) {
  runOnMain([] {
    AvoidingScreen screen({400});
    auto& avoidance = KeyboardAnimation::sharedInstance();
    // Binding itself adds the recogniser that ends editing on an outside tap; the test adds none.
    EXPECT_EQ(screen.root->gestureRecognizers().size(), 1u);
    screen.fields.at(400)->becomeFirstResponder();
    ASSERT_EQ(screen.rootY(), -84);

    // Ended while the field is still being edited and the keyboard is up, so the view must come
    // back without waiting for the keyboard to hide.
    avoidance.endKeyboardObservation();
    EXPECT_EQ(screen.rootY(), 0);
    EXPECT_TRUE(screen.root->gestureRecognizers().empty());
    EXPECT_EQ(avoidance.extraBottomSpace(), 0);
    // Unbound, the keyboard moves nothing.
    screen.fields.at(400)->resignFirstResponder();
    // The same field that lifted the view by 84 points while bound; now the view has to stay at 0.
    screen.fields.at(400)->becomeFirstResponder();
    EXPECT_EQ(screen.rootY(), 0);
    screen.fields.at(400)->resignFirstResponder();

    // Appearing again and again leaves one recogniser at most.
    for (int i = 0; i < 3; ++i) {
      avoidance.beginKeyboardObservation(screen.controller);
      // A second begin without an end between, as when a screen appears twice in a row. It must
      // not add another recogniser, and the single end below must be enough to remove the one
      // there is.
      avoidance.beginKeyboardObservation(screen.controller);
      EXPECT_EQ(screen.root->gestureRecognizers().size(), 1u);
      avoidance.endKeyboardObservation();
    }
    EXPECT_TRUE(screen.root->gestureRecognizers().empty());
  });
}

TEST_F(ScreensTest, TheRoundButtonStaysRoundAndThePatternViewTiles) {
  runOnMain([] {
    tessaryn::RoundRectButton button(ui::Button::ButtonType::custom, ui::Rect(0, 0, 120, 44));
    button.layoutIfNeeded();
    // Half the height: 44 / 2 = 22. After the frame shrinks to 30 points it has to become 15, with
    // no layout call from the test.
    EXPECT_EQ(button.layer().cornerRadius, 22);
    EXPECT_TRUE(button.clipsToBounds());
    button.setFrame({0, 0, 120, 30});
    EXPECT_EQ(button.layer().cornerRadius, 15);

    tessaryn::PatternImageView pattern(ui::Image::make("dots", {10, 10}));
    pattern.setFrame({0, 0, 100, 40});
    // Set to something else on purpose, to show that waking from the nib replaces the content
    // mode.
    pattern.setContentMode(ui::ContentMode::center);
    // This is the step that turns the image into a tiled one, so the image has to be set before
    // it.
    pattern.awakeTreeFromNib();
    EXPECT_EQ(pattern.contentMode(), ui::ContentMode::scaleToFill);
    ASSERT_TRUE(pattern.image());
    EXPECT_EQ(pattern.image()->resizingMode(), ui::Image::ResizingMode::tile);
    EXPECT_EQ(pattern.image()->size(), (ui::Size{10, 10})) << "tiles keep the image's own size";
    // An image set later is shown as it is.
    pattern.setImage(ui::Image::make("later", {5, 5}));
    EXPECT_FALSE(pattern.image()->resizingMode());

    tessaryn::PatternImageView empty;
    // Waking without an image must neither fail nor make one up.
    empty.awakeTreeFromNib();
    EXPECT_FALSE(empty.image());
  });
}

TEST_F(ScreensTest, TheTopControllerWalkFollowsNavigationTabsAndPresentations) {
  runOnMain([] {
    // A null start gives a null result, so callers may pass a root controller that does not exist.
    EXPECT_FALSE(tessaryn::topViewController(nullptr));
    auto window = std::make_shared<ui::Window>();
    auto first = std::make_shared<ui::ViewController>();
    auto navigation = std::make_shared<ui::NavigationController>(first);
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
    EXPECT_EQ(tessaryn::topViewController(navigation), first);

    auto tabs = std::make_shared<ui::TabBarController>();
    auto left = std::make_shared<ui::ViewController>();
    auto right = std::make_shared<ui::ViewController>();
    tabs->setViewControllers({left, right});
    // The second tab is chosen so that a walk which took the first tab instead of the selected one
    // would fail.
    tabs->setSelectedIndex(1);
    first->present(tabs, false);
    // The walk passes from the navigation controller to its top controller, on to the tab bar
    // presented there, and then to the selected tab.
    EXPECT_EQ(tessaryn::topViewController(navigation), right);

    auto alert = std::make_shared<ui::AlertController>("Tessaryn", "", ui::AlertStyle::alert);
    right->present(alert, false);
    // The alert hangs on a tab's controller, so the walk has to look for presentations again after
    // going into the tab bar.
    EXPECT_EQ(tessaryn::topViewController(navigation), alert);
    // Without the framework's own window the walk starts at the key window's root.
    EXPECT_FALSE(tessaryn::TessarynManager::shared().tessarynWindow());
    EXPECT_EQ(tessaryn::topViewController(), alert);

    auto empty = std::make_shared<ui::TabBarController>();
    EXPECT_EQ(tessaryn::topViewController(empty), empty) << "a tab bar without tabs is the top";
    // Once hidden, the window no longer offers a starting point, and the walk without an argument
    // finds nothing.
    window->setHidden(true);
    EXPECT_FALSE(tessaryn::topViewController());
  });
}

TEST_F(ScreensTest, TheCoreAppsWindowShowsTheRootSceneAboveAlertsWithTheHomeScreenInIt) {
  // Declared outside the lambda because the window request is local to it; this pointer keeps the
  // home screen for the notification check after the lambda has ended.
  std::shared_ptr<tessaryn::HomeViewController> kept;
  runOnMain([&] {
    tessaryn::TessarynRootWindowScreens screens;
    tessaryn::TessarynWindow wrong;
    wrong.storyboardName = "Tessaryn";
    wrong.rootViewControllerIdentifier = "NoSuchScene";
    // An unknown scene name is reported by the return value, and the request's window stays null.
    EXPECT_FALSE(screens.presentRootWindow(wrong));
    EXPECT_FALSE(wrong.window);

    tessaryn::TessarynWindow asked;
    asked.storyboardName = "Tessaryn";
    asked.rootViewControllerIdentifier = "RootViewController";
    asked.windowLevel = ui::Window::kLevelAlert + 1;
    asked.isHidden = false;
    asked.isKeyWindow = true;
    // Takes the request and fills in its window member, which the checks below read.
    ASSERT_TRUE(screens.presentRootWindow(asked));
    ASSERT_TRUE(asked.window);
    EXPECT_EQ(asked.window->windowLevel(), ui::Window::kLevelAlert + 1);
    EXPECT_TRUE(asked.window->isKeyWindow());
    EXPECT_EQ(asked.window->frame(), ui::mainScreenBounds());
    auto root = asked.window->rootViewController();
    auto navigation = std::dynamic_pointer_cast<tessaryn::RootViewController>(root);
    ASSERT_TRUE(navigation);
    EXPECT_FALSE(navigation->isNavigationBarHidden());
    // The home screen sits inside the navigation controller, so it is reached through the top of
    // the stack and not as the window's root.
    auto home = std::dynamic_pointer_cast<tessaryn::HomeViewController>(navigation->topViewController());
    ASSERT_TRUE(home);
    EXPECT_EQ(home->storyboardIdentifier(), "ViewController");
    EXPECT_TRUE(home->isAppeared());
    EXPECT_EQ(home->connectionStatus->text(), "Disconnected");
    EXPECT_EQ(tessaryn::topViewController(root), home);
    kept = home;
  });
  // The connection's notifications may come from another thread.
  tessaryn::platform::NotificationCenter::defaultCenter().post(tessaryn::NotificationName::AccessoryConnected);
  // The post above runs on the test's own thread, while the label is changed on the main one.
  // Without this wait the text could still be the old one.
  drainMain();
  EXPECT_EQ(runOnMain([&] { return kept->connectionStatus->text(); }), "Connected");
  // Dropped on the main thread, as this may be the last reference and the controller's views would
  // go with it.
  runOnMain([&] { kept.reset(); });
}

}  // namespace
