// The enrolment screen: its countdown on a driven clock (the time left always from the code's
// deadline), the re-check points, a new code midway, appearing again, and the enrolment push's
// verdict.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/view.h"
#include "tessaryn/screens/registration_view_controller.h"
#include "tessaryn/screens/screen_services.h"

namespace ui = tessaryn::platform::ui;
using tessaryn::RegistrationViewController;

namespace {

class RegistrationScreenTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    tessaryn::ScreenServices services;
    services.restartRegistrationStep = [this] { rechecks.push_back(elapsed); };
    services.currentCaseSerialNumber = [this] { return serial; };
    tessaryn::ScreenServices::setCurrent(services);
    statusChanges = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
        tessaryn::NotificationName::RegistrationStatusChanged,
        [this](const tessaryn::platform::Notification&) { ++posted; });
  }
  void TearDown() override {
    tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(statusChanges);
    runOnMain([this] {
      screen.reset();
      parent.reset();
      window.reset();
    });
    tessaryn::ScreenServices::setCurrent({});
    MainLoopFixture::TearDown();
  }

  // The home screen's part: the code set before the first attachment, then the view added.
  void show(const std::string& key, std::int64_t seconds) {
    runOnMain([&] {
      window = std::make_shared<ui::Window>();
      parent = std::make_shared<ui::ViewController>();
      window->setRootViewController(parent);
      window->makeKeyAndVisible();
      screen = std::make_shared<RegistrationViewController>();
      screen->setRegistration(key, seconds);
      parent->addChild(screen);
      parent->view()->addSubview(screen->view());
      screen->didMove(parent.get());
    });
  }
  void attachAgain() {
    runOnMain([&] { parent->view()->addSubview(screen->view()); });
  }
  std::string title() {
    return runOnMain(
        [&] { return screen->retryButton->title(ui::stateNormal).value_or("<none>"); });
  }
  bool retryEnabled() {
    return runOnMain([&] { return screen->retryButton->isUserInteractionEnabled(); });
  }
  std::string status() {
    return runOnMain([&] { return screen->statusLabel->text(); });
  }
  bool shown() {
    return runOnMain([&] { return screen->view()->superview() != nullptr; });
  }
  // One second of the driven clock.
  void tick() {
    ++elapsed;
    advance(1);
  }

  std::shared_ptr<ui::Window> window;
  std::shared_ptr<ui::ViewController> parent;
  std::shared_ptr<RegistrationViewController> screen;
  std::optional<std::string> serial = "VZ-0001";
  std::vector<int> rechecks;
  int elapsed = 0;
  int posted = 0;
  tessaryn::platform::NotificationCenter::Token statusChanges = 0;
};

TEST_F(RegistrationScreenTest, CountdownTimelinesOnADrivenClock) {
  struct Case {
    std::int64_t seconds;
    std::map<int, std::string> titles;  // tick -> title after it
    std::vector<int> rechecks;
    int retryAt;
  };
  const std::vector<Case> cases = {
      {900,
       {{1, "00:14:59"},
        {121, "00:12:59"},
        {371, "00:08:49"},
        {851, "00:00:49"},
        {899, "00:00:01"}},
       {121, 241, 371, 491, 611, 731, 851},
       900},
      {40, {{1, "00:00:39"}, {39, "00:00:01"}}, {}, 40},
      {3700, {{1, "01:01:39"}, {2, "01:01:38"}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    rechecks.clear();
    elapsed = 0;
    show("KEY-" + std::to_string(c.seconds), c.seconds);
    EXPECT_EQ(runOnMain([&] { return screen->registrationNumber->text(); }),
              "KEY-" + std::to_string(c.seconds));
    EXPECT_EQ(runOnMain([&] { return screen->serialNumber->text(); }), "VZ-0001");
    EXPECT_FALSE(retryEnabled());
    const int last = c.retryAt ? c.retryAt : 2;
    for (int n = 1; n <= last; ++n) {
      tick();
      if (auto found = c.titles.find(n); found != c.titles.end()) {
        EXPECT_EQ(title(), found->second) << "tick " << n;
      }
      if (n < c.retryAt) {
        EXPECT_NE(title(), "00:00:00");
      }
    }
    EXPECT_EQ(rechecks, c.rechecks);
    if (c.retryAt) {
      EXPECT_EQ(title(), "Retry");
      EXPECT_TRUE(retryEnabled());
      EXPECT_FALSE(runOnMain([&] { return screen->isCountingDown(); }));
    }
    runOnMain([&] { screen->stopTimer(); });
  }
}

TEST_F(RegistrationScreenTest, TheTimeLeftComesFromTheDeadlineNotFromCountingTicks) {
  show("KEY", 900);
  tick();
  EXPECT_EQ(title(), "00:14:59");
  // A tick that runs twice at one moment (a late loop catching up) shows the same time left.
  runOnMain([&] { screen->updateTimer(); });
  EXPECT_EQ(title(), "00:14:59");

  // A new code midway: shown at once, counted from its own validity, still one countdown.
  for (int n = 0; n < 99; ++n) tick();
  EXPECT_EQ(title(), "00:13:20");
  runOnMain([&] { screen->updateRegKey("NEW-KEY", 300); });
  EXPECT_EQ(runOnMain([&] { return screen->registrationNumber->text(); }), "NEW-KEY");
  EXPECT_EQ(status(), "Status: Waiting for authentication...");
  rechecks.clear();
  tick();
  EXPECT_EQ(title(), "00:04:59");
  for (int n = 0; n < 10; ++n) tick();
  EXPECT_EQ(title(), "00:04:49");
  EXPECT_EQ(rechecks, std::vector<int>{111}) << "the check point at 290 s, once";

  // Appearing again without disappearing keeps one countdown: stopping it stops every tick.
  runOnMain([&] {
    screen->viewWillAppear(false);
    screen->stopTimer();
  });
  EXPECT_EQ(title(), "");
  tick();
  EXPECT_EQ(title(), "") << "no second timer kept counting";

  // The view goes away (a suspended app) for two minutes: the next appearance shows the true
  // time left at its first tick, and one check for the points passed meanwhile.
  attachAgain();
  runOnMain([&] { screen->view()->removeFromSuperview(); });
  EXPECT_FALSE(runOnMain([&] { return screen->isCountingDown(); }));
  elapsed += 120;
  advance(120);
  rechecks.clear();
  attachAgain();
  tick();
  EXPECT_EQ(title(), "00:02:47");
  EXPECT_EQ(rechecks.size(), 1u);

  // A code already past its validity offers "Retry" at the first tick.
  runOnMain([&] { screen->updateRegKey("OLD", -5); });
  tick();
  EXPECT_EQ(title(), "Retry");
  EXPECT_TRUE(retryEnabled());
}

TEST_F(RegistrationScreenTest, EachEnrolmentPushIsJudgedOnItsOwnVerdict) {
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  const auto push = [&](std::any verdict) {
    runOnMain([&] { center.post(tessaryn::NotificationName::EnrollDeviceNotification, verdict); });
    drainMain();
  };
  show("KEY", 900);
  tick();

  // No verdict (an older poster) or a refusal: failed, "Retry", the status change posted.
  push({});
  EXPECT_EQ(status(), "Status: Authentication Failed");
  EXPECT_EQ(title(), "Retry");
  EXPECT_TRUE(retryEnabled());
  EXPECT_EQ(posted, 1);
  push(false);
  EXPECT_EQ(status(), "Status: Authentication Failed");
  EXPECT_TRUE(rechecks.empty());

  // Confirmed: the text at once, the view gone one second later. After a run-out countdown the
  // title stays "Retry". The steps are restarted by the enrolment service's watcher alone: a
  // restart from the screen as well would run the registration step twice.
  push(true);
  EXPECT_EQ(status(), "Status: Authentication Successful");
  EXPECT_EQ(title(), "Retry");
  EXPECT_TRUE(rechecks.empty());
  EXPECT_EQ(posted, 3);
  EXPECT_TRUE(shown());
  advance(1);
  EXPECT_FALSE(shown());

  // A confirming push during a countdown empties the button's title.
  attachAgain();
  runOnMain([&] { screen->updateRegKey("KEY-2", 600); });
  tick();
  EXPECT_EQ(title(), "00:09:59");
  push(true);
  EXPECT_EQ(title(), "");
  // A push while the screen is closed is still handled.
  advance(1);
  EXPECT_FALSE(shown());
  push(false);
  EXPECT_EQ(status(), "Status: Authentication Failed");
  EXPECT_EQ(posted, 5);
}

TEST_F(RegistrationScreenTest, RetrySkipAndDisconnectionClose) {
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  show("KEY", 900);
  tick();
  // Retry: the view goes first, then the queue restarts.
  bool shownAtRestart = true;
  tessaryn::ScreenServices services;
  services.restartRegistrationStep = [&] {
    shownAtRestart = screen->view()->superview() != nullptr;
    rechecks.push_back(0);
  };
  services.currentCaseSerialNumber = [this] { return serial; };
  tessaryn::ScreenServices::setCurrent(services);
  runOnMain([&] { screen->retryClicked(); });
  EXPECT_FALSE(shown());
  EXPECT_EQ(rechecks.size(), 1u);
  EXPECT_FALSE(shownAtRestart);

  for (const auto& close : std::vector<std::function<void()>>{
           [&] { screen->skipClicked(); },
           [&] { center.post(tessaryn::NotificationName::AccessoryDisconnected); }}) {
    rechecks.clear();
    attachAgain();
    tick();
    EXPECT_TRUE(runOnMain([&] { return screen->isCountingDown(); }));
    runOnMain(close);
    drainMain();
    EXPECT_FALSE(shown());
    EXPECT_FALSE(runOnMain([&] { return screen->isCountingDown(); }));
    EXPECT_TRUE(rechecks.empty());
  }
  EXPECT_EQ(posted, 0);

  // Without a current case row the fields stay and no countdown starts.
  serial.reset();
  attachAgain();
  tick();
  EXPECT_FALSE(runOnMain([&] { return screen->isCountingDown(); }));
}

}  // namespace

namespace {

// The contrast ratio of two opaque colours, as accessibility guidelines define it.
double contrast(const tessaryn::platform::UIColor& a, const tessaryn::platform::UIColor& b) {
  const auto luminance = [](const tessaryn::platform::UIColor& c) {
    double rgb[4] = {};
    c.getRed(rgb[0], rgb[1], rgb[2], rgb[3]);
    for (int i = 0; i < 3; ++i) {
      rgb[i] = rgb[i] <= 0.03928 ? rgb[i] / 12.92 : std::pow((rgb[i] + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The user types the serial number and the code into the server's portal: both must be readable
// against what is drawn behind them (a rounded field draws a white box; another shows the
// colour of the nearest view that has one).
TEST_F(RegistrationScreenTest, TheSerialNumberAndTheCodeStandOutFromWhatIsBehindThem) {
  show("ABC123", 900);
  runOnMain([&] {
    for (const auto& field : {screen->serialNumber, screen->registrationNumber}) {
      SCOPED_TRACE(field->accessibilityIdentifier());
      EXPECT_FALSE(field->accessibilityLabel().empty()) << "a screen reader names the field";
      std::optional<tessaryn::platform::UIColor> behind;
      if (field->borderStyle() == ui::TextField::BorderStyle::roundedRect) behind = ui::colors::white();
      for (auto view = std::static_pointer_cast<ui::View>(field); !behind && view; view = view->superview()) {
        if (view->backgroundColor()) behind = view->backgroundColor();
      }
      ASSERT_TRUE(behind);
      EXPECT_GE(contrast(field->textColor(), *behind), 4.5);
    }
  });
}

}  // namespace
