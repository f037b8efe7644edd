// The debug screens: the diagnostics screen over the health checks, the debug options, the log
// list and the log viewer, against the diagnostics' parts recorded by a fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "screens/debug_fakes.h"
#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/screens/debug_options_screen.h"
#include "tessaryn/screens/debug_scenes.h"
#include "tessaryn/screens/diagnostics_screen.h"
#include "tessaryn/screens/log_screens.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace fs = std::filesystem;
namespace ui = tessaryn::platform::ui;
using debug_test::RecordingServices;
using debug_test::ScopedServices;
using tessaryn::BuildConfiguration;
using tessaryn::DiagnoseResult;
using tessaryn::HealthCheckupStatus;
using tessaryn::KeychainWrapper;
using tessaryn::TSDebugOptionsViewController;
using tessaryn::TSDiagnosticsCell;
using tessaryn::TSDiagnosticsViewController;
using tessaryn::TSSelectLogViewController;
using tessaryn::TSViewLogViewController;

namespace {

// Drives the debug screens by taps, bar items, segues and drags, then checks what they show and
// which calls reached the fake services. The shared fixture gives its tests a temporary home, a
// newly installed fake and a key window with a plain root controller; fixtures derived from it add
// a way to open one screen. Screens are used inside runOnMain, while draining the main loop or
// advancing time happens between such blocks, so a delayed effect is checked in a later block. Log
// files are written to disk, because the viewer and the list read them there.
void writeFile(const fs::path& file, const std::string& text,
               std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(file, std::ios::binary | mode) << text;
}

class DebugScreensTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, since the steps between them use
    // runOnMain.
    MainLoopFixture::SetUp();
    // The keychain outlives a single test, so it is reset here and again in TearDown; otherwise a
    // recordLogs flag left by one test would decide how the next one's switch starts.
    KeychainWrapper::resetForTesting();
    KeychainWrapper::setAccessGroupSource([] { return std::string("group.com.example.debug"); });
    caches_ = home_.path() / "Caches";
    logs_ = caches_ / "Logs";
    // The test and the installed scope share this one object: what a test sets on it is what the
    // screens are told, and what the screens ask shows up in its calls.
    services_ = std::make_shared<RecordingServices>(caches_);
    // ScopedServices has no default constructor and cannot be copied, so the optional builds it in
    // place once the fake exists and lets TearDown choose when the earlier services come back.
    scoped_.emplace(services_);
    runOnMain([this] {
      tessaryn::registerDebugScenes();
      window_ = std::make_shared<ui::Window>();
      root_ = std::make_shared<ui::ViewController>();
      window_->setRootViewController(root_);
      window_->makeKeyAndVisible();
    });
  }
  void TearDown() override {
    // The window and its controllers are released on the main thread before scoped_ is reset, so a
    // screen that goes away here still finds the fake installed.
    runOnMain([this] {
      window_->setHidden(true);
      window_->setRootViewController(nullptr);
      window_.reset();
      root_.reset();
    });
    scoped_.reset();
    KeychainWrapper::resetForTesting();
    MainLoopFixture::TearDown();
  }

  // The navigation controller the root presents, and the screen on top of it.
  ui::NavigationController& presentedNavigation() {
    // The cast gives null both when nothing is presented and when something other than a
    // navigation controller is. Either way the helper throws, so callers can use the reference
    // without a check.
    auto* navigation =
        dynamic_cast<ui::NavigationController*>(root_->presentedViewController().get());
    if (!navigation) throw std::runtime_error("nothing presented");
    return *navigation;
  }
  template <class T>
  std::shared_ptr<T> top() {
    // Null when the top screen is of another type, so a test can ask for a type to learn which
    // screen is showing.
    return std::dynamic_pointer_cast<T>(presentedNavigation().topViewController());
  }
  // Taps the button of the presented alert with this title.
  static bool tapAlertAction(ui::ViewController& presenter, const std::string& title) {
    // The alert is looked for on the presenter handed in, which for the options screen is the
    // navigation controller, not root_. The result is false when there is no alert or no action
    // has this title, so asserting on it also proves that the question was asked.
    auto alert =
        std::dynamic_pointer_cast<ui::AlertController>(presenter.presentedViewController());
    if (!alert) return false;
    for (std::size_t i = 0; i < alert->actions().size(); ++i) {
      if (alert->actions()[i]->title() == title) {
        alert->tapAction(i);
        return true;
      }
    }
    return false;
  }

  test_support::TempHome home_;
  fs::path caches_;
  fs::path logs_;
  std::shared_ptr<RecordingServices> services_;
  std::optional<ScopedServices> scoped_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::ViewController> root_;
};

// --- Diagnostics screen ---

class DiagnosticsScreenTest : public DebugScreensTest {
 protected:
  void SetUp() override {
    DebugScreensTest::SetUp();
    // Handed out of order: the screen sorts by index.
    const auto& titles = tessaryn::healthCheckTitles();
    // Index 9 goes in first, so the check with index i sits at report[9 - i]; the test that pulls
    // to refresh relies on this when it changes report[9] to alter the first row.
    for (int i = 9; i >= 0; --i) {
      // The remainder by 3 spreads the states: 0, 3, 6 and 9 succeed, 1, 4 and 7 fail, and 2, 5
      // and 8 are unknown. Rows 0, 1 and 2 thus cover one of each.
      const auto status =
          i % 3 == 0 ? HealthCheckupStatus::success
                     : (i % 3 == 1 ? HealthCheckupStatus::failed : HealthCheckupStatus::unknown);
      services_->report.push_back(
          {i, titles[std::size_t(i)],
           DiagnoseResult{"result " + std::to_string(i), "details " + std::to_string(i), status}});
    }
  }

  std::shared_ptr<TSDiagnosticsViewController> open(BuildConfiguration environment) {
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a pointer.
    EXPECT_TRUE(tessaryn::presentDiagnosticsScreen(root_, environment));
    auto screen = top<TSDiagnosticsViewController>();
    // Layout is forced here so that callers can ask for cells and tap at their positions within
    // the same block.
    screen->view()->layoutIfNeeded();
    return screen;
  }
  static std::shared_ptr<TSDiagnosticsCell> cell(TSDiagnosticsViewController& screen,
                                                 std::size_t row) {
    // Tests ask for the cell again after a tap instead of keeping the pointer, because an open row
    // has another reuse identifier and may be a different object.
    return std::dynamic_pointer_cast<TSDiagnosticsCell>(screen.tableView()->cellForRow({0, row}));
  }
};

TEST_F(DiagnosticsScreenTest, ListsTheTenChecksInOrderWithTheirStatus) {
  runOnMain([this] {
    auto screen = open(BuildConfiguration::dev);
    ASSERT_EQ(screen->tableView()->numberOfRows(0), 10u);
    // The titles are spelled out, not taken from healthCheckTitles(), which already feeds the
    // report; comparing that list with itself would not notice a changed title or order.
    const std::vector<std::string> expected = {
        "KRV: Vevezirod detected",         "KRV: Vevezirod connection active and responding",
        "API: Authenticated successfully", "Local: Authentication values",
        "API: Received settings",          "Local: Received settings",
        "API: CRR Connection Details",     "API: CRR Connection Status active",
        "Local: CRR Connection Details",   "API: Daily Record Synced"};
    for (std::size_t row = 0; row < 10; ++row) {
      auto c = cell(*screen, row);
      ASSERT_TRUE(c) << row;
      EXPECT_EQ(c->reuseIdentifier(), "TSDiagnosticsCell") << "every row starts closed";
      EXPECT_EQ(c->diagnoseTitleTextLabel->text(), expected[row]);
      EXPECT_EQ(c->diagnoseDetailLabel->text(), "result " + std::to_string(row));
      EXPECT_FALSE(c->diagnoseDescriptionLabel);
      // Failed and unknown look the same by this measure: rows 1 and 2 are both unselected, while
      // rows 0 and 3 are selected.
      EXPECT_EQ(c->statusButton->isSelected(), row % 3 == 0)
          << "selected only for success, row " << row;
    }
    EXPECT_EQ(screen->refreshControl()->attributedTitle(), "Pull to refresh");
    EXPECT_EQ(screen->refreshControl()->superview(), screen->tableView());
  });
}

TEST_F(DiagnosticsScreenTest, ATapOpensAndClosesOneRowOutsideLive) {
  runOnMain([this] {
    auto screen = open(BuildConfiguration::dev);
    auto& table = *screen->tableView();
    // A cell's frame is in the table's coordinates, so the table converts its centre; a null
    // target gives the window coordinates that the tap takes.
    ui::UIEvents::tap(table.convert(cell(*screen, 2)->frame().center(), nullptr));
    auto opened = cell(*screen, 2);
    EXPECT_EQ(opened->reuseIdentifier(), "TSDiagnosticsCellDetails");
    // The optional has three readings: true for an open row, false for a closed row that can open,
    // and empty for a row that cannot open, as in live.
    EXPECT_EQ(opened->accessibilityExpanded(), std::optional<bool>(true)) << "announced open";
    EXPECT_EQ(cell(*screen, 1)->accessibilityExpanded(), std::optional<bool>(false));
    ASSERT_TRUE(opened->diagnoseDescriptionLabel);
    EXPECT_EQ(opened->diagnoseDescriptionLabel->text(), "details 2");
    EXPECT_EQ(cell(*screen, 1)->reuseIdentifier(), "TSDiagnosticsCell")
        << "the others keep their state";
    // Its being open is the answer: no selection is left highlighted on it.
    EXPECT_FALSE(table.indexPathForSelectedRow());
    EXPECT_FALSE(opened->isSelected());

    ui::UIEvents::tap(table.convert(cell(*screen, 2)->frame().center(), nullptr));
    EXPECT_EQ(cell(*screen, 2)->reuseIdentifier(), "TSDiagnosticsCell");
    EXPECT_FALSE(table.indexPathForSelectedRow()) << "closed, it is not left highlighted either";
    EXPECT_FALSE(cell(*screen, 2)->isSelected());
    EXPECT_EQ(cell(*screen, 2)->accessibilityExpanded(), std::optional<bool>(false));
  });
}

TEST_F(DiagnosticsScreenTest, InLiveARowNeverOpens) {
  runOnMain([this] {
    auto screen = open(BuildConfiguration::live);
    auto& table = *screen->tableView();
    ui::UIEvents::tap(table.convert(cell(*screen, 4)->frame().center(), nullptr));
    EXPECT_EQ(cell(*screen, 4)->reuseIdentifier(), "TSDiagnosticsCell");
    EXPECT_FALSE(table.indexPathForSelectedRow()) << "the tap only deselects";
    // This checks that the optional is empty. One holding false would count as true here and fail,
    // so a live row must not be announced as merely closed.
    EXPECT_FALSE(cell(*screen, 4)->accessibilityExpanded()) << "announced as a row that opens nothing";
  });
}

TEST_F(DiagnosticsScreenTest, PullingRunsTheChecksAgainAndClosesEveryRow) {
  std::shared_ptr<TSDiagnosticsViewController> screen;
  runOnMain([&] {
    screen = open(BuildConfiguration::dev);
    ui::UIEvents::tap(screen->tableView()->convert(cell(*screen, 0)->frame().center(), nullptr));
    ASSERT_EQ(cell(*screen, 0)->reuseIdentifier(), "TSDiagnosticsCellDetails");
    // Row 0 started as a success, so changing its verdict to failed lets the later block tell a
    // new report from the old one by both the text and the unselected mark.
    services_->report[9].verdict = {"now failing", "", HealthCheckupStatus::failed};  // index 0
    // Opening the screen has already asked for a report; clearing the record leaves just the calls
    // the pull makes, so exactly one is expected.
    services_->calls.clear();
    auto& table = *screen->tableView();
    // The drag starts 10 points below the top of the table's visible part and runs 150 points
    // down, far enough to count as a pull.
    const auto from = table.convert(ui::Point{table.bounds().midX(), 10}, nullptr);
    ui::UIEvents::drag(from, {from.x, from.y + 150});
    EXPECT_EQ(services_->calls, std::vector<std::string>{"report"});
    EXPECT_TRUE(screen->refreshControl()->isRefreshing()) << "ended after the current event";
    for (const auto& key : screen->sortedKeys()) EXPECT_FALSE(key.showMore);
  });
  // The refresh ends in work queued on the main loop, which cannot run until the block above has
  // returned. Checking without this drain would still find the control refreshing.
  drainMain();
  runOnMain([&] {
    EXPECT_FALSE(screen->refreshControl()->isRefreshing());
    EXPECT_EQ(cell(*screen, 0)->reuseIdentifier(), "TSDiagnosticsCell");
    EXPECT_EQ(cell(*screen, 0)->diagnoseDetailLabel->text(), "now failing");
    EXPECT_FALSE(cell(*screen, 0)->statusButton->isSelected());
  });
}

TEST_F(DiagnosticsScreenTest, DoneEndsTheVisit) {
  runOnMain([this] {
    auto screen = open(BuildConfiguration::dev);
    const auto& items = screen->navigationItem().rightBarButtonItems();
    ASSERT_EQ(items.size(), 1u);
    items[0]->trigger();
    // The fake starts with displayed set to true, so false here means that the button reported the
    // end of the visit, not just that the screen was dismissed.
    EXPECT_FALSE(services_->displayed);
    EXPECT_FALSE(root_->presentedViewController());
  });
}

// --- Debug options ---

class DebugOptionsTest : public DebugScreensTest {
 protected:
  // The scene is a navigation controller with the options screen on top; the result is null if it
  // is anything else. The configure step runs before the scene is presented, so a version source
  // or case reset set there is in place when the screen appears.
  std::shared_ptr<TSDebugOptionsViewController> open(
      std::function<void(TSDebugOptionsViewController&)> configure = {}) {
    auto scene = ui::Storyboard::named("DebugStoryboard")
                     ->instantiateViewController("TSDebuggerViewController");
    auto* navigation = dynamic_cast<ui::NavigationController*>(scene.get());
    if (!navigation) return nullptr;
    auto screen =
        std::dynamic_pointer_cast<TSDebugOptionsViewController>(navigation->topViewController());
    if (configure) configure(*screen);
    root_->present(scene, false);
    return screen;
  }
  std::shared_ptr<ui::BarButtonItem> barItem(TSDebugOptionsViewController& screen,
                                             const std::string& title) {
    // The left items are searched before the right ones and the first match wins; null means that
    // no item has the title.
    for (const auto* items : {&screen.navigationItem().leftBarButtonItems(),
                              &screen.navigationItem().rightBarButtonItems()}) {
      for (const auto& item : *items) {
        if (item->title() == title) return item;
      }
    }
    return nullptr;
  }
  static void tapControl(ui::View& view) {
    // The tap goes to a point in the window, as a finger's would, instead of calling the control
    // directly, so the control has to be where it can be reached.
    ui::UIEvents::tap(view.convert(view.bounds().center(), nullptr));
  }
};

TEST_F(DebugOptionsTest, TheSwitchRecordsFromNowAndAtLaunchAndOffStopsRecording) {
  runOnMain([this] {
    auto screen = open();
    ASSERT_TRUE(screen);
    EXPECT_FALSE(screen->recordLogsSwitch->isOn()) << "no keychain item: off";

    tapControl(*screen->recordLogsSwitch);
    // The fake starts recording at once and makes the file, so the switch has to do two things:
    // call the services for now and store the keychain flag for later launches.
    EXPECT_EQ(services_->calls, std::vector<std::string>{"record"});
    EXPECT_EQ(KeychainWrapper::getBool(KeychainWrapper::Keys::recordLogs), true);
    EXPECT_TRUE(fs::is_regular_file(logs_ / "TessarynLogs_2026-01-02_03-04-05.log"));

    tapControl(*screen->recordLogsSwitch);
    EXPECT_EQ(services_->calls, (std::vector<std::string>{"record", "stop"}))
        << "off starts no new file";
    EXPECT_EQ(KeychainWrapper::getBool(KeychainWrapper::Keys::recordLogs), false);
    EXPECT_FALSE(services_->URLForLogFile());

    // The flag is written past the switch, whose last state was off, so the new screen can show on
    // only by reading the keychain. The old screen is dismissed first because root_ presents the
    // new one.
    KeychainWrapper::setBool(true, KeychainWrapper::Keys::recordLogs);
    root_->dismiss(false);
    EXPECT_TRUE(open()->recordLogsSwitch->isOn()) << "a new screen reads the flag again";
  });
}

TEST_F(DebugOptionsTest, ShowsTheHostVersionWhenItHasBoth) {
  runOnMain([this] {
    auto screen = open([](TSDebugOptionsViewController& s) {
      s.setVersionSource([] {
        return std::optional(std::pair<std::string, std::string>{"3.1.0", "412"});
      });
    });
    EXPECT_EQ(screen->buildNoLabel->text(), "Version: 3.1.0\nBuild no: 412");
    root_->dismiss(false);
    screen = open(
        [](TSDebugOptionsViewController& s) { s.setVersionSource([] { return std::nullopt; }); });
    EXPECT_EQ(screen->buildNoLabel->text(), "Version: -\nBuild no: -")
        << "the scene's own text stays";
  });
}

TEST_F(DebugOptionsTest, ResettingTheCaseAsksFirst) {
  test_support::CapturedLog log;
  runOnMain([this] {
    int resets = 0;
    // The reset callback holds this by reference and passes on its value at the time of the call.
    // Empty means success, so assigning an error later makes the same screen's next reset fail.
    std::optional<tessaryn::platform::NSError> answer;
    auto screen = open([&](TSDebugOptionsViewController& s) {
      s.setCaseReset([&](auto completion) {
        ++resets;
        completion(answer);
      });
    });
    auto& navigation = presentedNavigation();
    barItem(*screen, "Reset")->trigger();
    ASSERT_TRUE(tapAlertAction(navigation, "Cancel"));
    EXPECT_EQ(resets, 0);

    barItem(*screen, "Reset")->trigger();
    ASSERT_TRUE(tapAlertAction(navigation, "Reset"));
    EXPECT_EQ(resets, 1);

    answer = tessaryn::platform::NSError{"VintraError", 3, "The case is not connected."};
    barItem(*screen, "Reset")->trigger();
    ASSERT_TRUE(tapAlertAction(navigation, "Reset"));
    EXPECT_EQ(resets, 2);
  });
  // Three prompts give two resets, as Cancel logs nothing. The shorter text in the next check also
  // matches the line ending in nil, so it counts both results: one success and one failure.
  EXPECT_EQ(log.linesWith("Reset error : nil").size(), 1u);
  EXPECT_EQ(log.linesWith("Reset error : ").size(), 2u);
  EXPECT_EQ(log.linesWith("The case is not connected.").size(), 1u);
}

TEST_F(DebugOptionsTest, TheDatabaseLeavesTheAppOnlyWhenConfirmed) {
  runOnMain([this] {
    // The file is never created; the fake only takes names from the path.
    services_->store = home_.path() / "Database" / "Tessaryn_1.2.sqlite";
    auto screen = open();
    auto& navigation = presentedNavigation();
    // An identifier that matches nothing taps nothing. The assertion on the alert that follows
    // then fails, so a missing button does not go unnoticed.
    const auto tapButton = [&](const char* identifier) {
      for (const auto& sub : screen->view()->subviews()) {
        if (sub->accessibilityIdentifier() == identifier) tapControl(*sub);
      }
    };
    tapButton("share-db");
    ASSERT_TRUE(tapAlertAction(navigation, "Cancel"));
    tapButton("copy-db");
    ASSERT_TRUE(tapAlertAction(navigation, "Cancel"));
    // Both buttons have been tapped and cancelled by now. An entry here would mean that a button
    // acted before its question was answered.
    EXPECT_TRUE(services_->calls.empty());

    tapButton("share-db");
    ASSERT_TRUE(tapAlertAction(navigation, "Send"));
    tapButton("copy-db");
    ASSERT_TRUE(tapAlertAction(navigation, "Copy"));
    EXPECT_EQ(services_->calls, (std::vector<std::string>{"send db Tessaryn_1.2.sqlite", "copy"}));

  });
}

TEST_F(DebugOptionsTest, TheDatabaseButtonsSayWhereTheCopyWentOrWhyNothingWasDone) {
  // Taps the button with this identifier and, if a confirmation is named, that action of the alert
  // it brings up. The alert telling the result is then read in a second block, after a drain,
  // since it may come up only once the first alert is gone. With a null confirmation the tap
  // itself must lead to the final alert; the result is null if none is up.
  const auto alertAfter = [this](const char* identifier, const char* confirmation) {
    runOnMain([&] {
      auto screen = top<TSDebugOptionsViewController>();
      for (const auto& sub : screen->view()->subviews()) {
        if (sub->accessibilityIdentifier() == identifier) tapControl(*sub);
      }
      if (confirmation) {
        EXPECT_TRUE(tapAlertAction(presentedNavigation(), confirmation));
      }
    });
    drainMain();
    return runOnMain([this] {
      return std::dynamic_pointer_cast<ui::AlertController>(
          presentedNavigation().presentedViewController());
    });
  };
  runOnMain([this] {
    services_->store = home_.path() / "Database" / "Tessaryn_1.2.sqlite";
    auto screen = open();
    for (const auto& sub : screen->view()->subviews()) {
      if (auto button = std::dynamic_pointer_cast<ui::Button>(sub)) {
        EXPECT_EQ(button->title(ui::stateNormal).value_or("").find("Documents"), std::string::npos)
            << "the copy does not go to Documents";
      }
    }
  });
  auto told = alertAfter("copy-db", "Copy");
  ASSERT_TRUE(told);
  EXPECT_EQ(told->alertTitle(), "Database copied");
  EXPECT_NE(told->message().value_or("").find("DatabaseCopies/Tessaryn_1.2.sqlite"),
            std::string::npos);
  // The alert is closed and the loop drained before the next tap, so that alertAfter cannot pick
  // up this alert and take it for the next answer.
  runOnMain([&] { told->tapAction(0); });
  drainMain();

  // No app group, no database: each button says so, and nothing is asked or done.
  services_->store.reset();
  services_->calls.clear();
  for (const char* button : {"copy-db", "share-db"}) {
    SCOPED_TRACE(button);
    told = alertAfter(button, nullptr);
    ASSERT_TRUE(told);
    EXPECT_NE(told->message().value_or("").find("no database"), std::string::npos);
    // One action means the alert only informs; a question would offer Cancel as well.
    ASSERT_EQ(told->actions().size(), 1u);
    runOnMain([&] { told->tapAction(0); });
    drainMain();
  }
  // The fake notes a copy before it looks for the store, so an empty list proves that the screen
  // checked for a database itself and never asked for the copy.
  EXPECT_TRUE(services_->calls.empty());
}

TEST_F(DebugOptionsTest, CloseEndsTheVisit) {
  runOnMain([this] {
    auto screen = open();
    barItem(*screen, "Close")->trigger();
    EXPECT_FALSE(services_->displayed);
    EXPECT_FALSE(root_->presentedViewController());
  });
}

TEST_F(DebugOptionsTest, TheCurrentLogOpensLiveOnlyWhileRecording) {
  runOnMain([this] {
    auto screen = open();
    // Nothing is being recorded yet, so the viewer gets no file: it shows its own HTML page and
    // needs no timer, as there is nothing to reload.
    screen->performSegue("TSCurrentLogSegue");
    auto viewer = top<TSViewLogViewController>();
    ASSERT_TRUE(viewer);
    EXPECT_FALSE(viewer->isLiveLogs());
    EXPECT_FALSE(viewer->logFilePath());
    EXPECT_EQ(viewer->webView()->content(), TSViewLogViewController::kNotFoundPage);
    EXPECT_TRUE(viewer->webView()->isHTML());
    EXPECT_FALSE(viewer->refreshTimer());
    // The first viewer is popped so that top() finds the next one, and so that the options screen
    // is the one showing when it performs its segue again.
    presentedNavigation().popViewController(false);

    // Called on the fake directly, this makes the file and its path available without using the
    // switch; the same segue now has to open a live viewer.
    services_->recordLogs();
    screen->performSegue("TSCurrentLogSegue");
    viewer = top<TSViewLogViewController>();
    EXPECT_TRUE(viewer->isLiveLogs());
    EXPECT_EQ(viewer->logFilePath(), services_->recording);
    EXPECT_TRUE(viewer->refreshTimer());

    // The other ways lead to the list and the operation time and hand them nothing.
    presentedNavigation().popViewController(false);
    screen->performSegue("TSLogListSegue");
    EXPECT_TRUE(top<TSSelectLogViewController>());
  });
}

// --- Log viewer ---

class LogViewerTest : public DebugScreensTest {
 protected:
  // The viewer on the file being recorded, pushed onto a presented navigation controller.
  std::shared_ptr<TSViewLogViewController> openLive() {
    // Recording starts before the viewer is told to show the current log, so there is a file to
    // follow and the viewer comes up live.
    services_->recordLogs();
    auto viewer = std::dynamic_pointer_cast<TSViewLogViewController>(
        ui::Storyboard::named("DebugStoryboard")
            ->instantiateViewController("TSViewLogViewController"));
    viewer->showCurrentLog();
    // A plain controller lies at the bottom of the stack, so the viewer can be popped and pushed
    // again, making it disappear and appear without closing the navigation controller.
    navigation_ =
        std::make_shared<ui::NavigationController>(std::make_shared<ui::ViewController>());
    root_->present(navigation_, false);
    navigation_->pushViewController(viewer, false);
    return viewer;
  }
  std::shared_ptr<ui::NavigationController> navigation_;
};

TEST_F(LogViewerTest, LiveReloadsEveryHalfSecondWhileVisible) {
  std::shared_ptr<TSViewLogViewController> viewer;
  runOnMain([&] {
    viewer = openLive();
    // The viewer loaded the file when it was pushed, while it was still empty. This line is
    // written afterwards, so it can show up only through a timed reload.
    writeFile(*services_->recording, "first line\n", std::ios::app);
  });
  runOnMain([&] {
    EXPECT_EQ(viewer->webView()->content(), "") << "loaded as it was on appearing";
    EXPECT_FALSE(viewer->webView()->isHTML());
  });
  // The two steps close in on the interval: at 0.49 seconds the page is still empty, and 0.01 more
  // makes 0.50, when the first reload must have happened.
  advance(0.49);
  runOnMain([&] { EXPECT_EQ(viewer->webView()->content(), ""); });
  advance(0.01);
  runOnMain([&] {
    EXPECT_EQ(viewer->webView()->content(), "first line\n");
    // Markup in the log has to come back character for character in the content, with isHTML still
    // false; treated as a page, it would be run or styled.
    writeFile(*services_->recording, "<script>alert('x')</script><b>bold</b>\n", std::ios::app);
  });
  advance(0.5);
  runOnMain([&] {
    EXPECT_EQ(viewer->webView()->content(), "first line\n<script>alert('x')</script><b>bold</b>\n");
    EXPECT_FALSE(viewer->webView()->isHTML()) << "a log is shown as text, whatever it holds";
    const auto described = viewer->webView()->describeTree();
    EXPECT_EQ(described["kind"], "web");
    EXPECT_EQ(described["html"], false);
  });

  // Leaving stops the timer; coming back loads again and starts exactly one.
  runOnMain([&] {
    navigation_->popViewController(false);
    EXPECT_FALSE(viewer->refreshTimer());
    writeFile(*services_->recording, "later\n", std::ios::app);
  });
  // The count is taken once the viewer is hidden. Two seconds would hold four ticks, so a timer
  // left running would show clearly.
  const int loads = runOnMain([&] { return viewer->webView()->loadCount(); });
  advance(2);
  runOnMain([&] {
    EXPECT_EQ(viewer->webView()->loadCount(), loads) << "no reloads while hidden";
    navigation_->pushViewController(viewer, false);
    EXPECT_EQ(viewer->webView()->loadCount(), loads + 1);
  });
  advance(0.5);
  runOnMain([&] {
    // The push gave one load and half a second gives one more, hence loads + 2; a second timer
    // left over from before would make it loads + 3.
    EXPECT_EQ(viewer->webView()->loadCount(), loads + 2) << "one timer, one reload a tick";
  });
}

TEST_F(LogViewerTest, ClearIsOfferedLiveAndEmptiesTheRecordedFile) {
  std::shared_ptr<TSViewLogViewController> viewer;
  runOnMain([&] {
    viewer = openLive();
    writeFile(*services_->recording, "something\n", std::ios::app);
    // Item 0 sends the log and item 1 clears it. They are triggered in the order 1, 0, and the
    // record of calls shows the same order.
    const auto& items = viewer->navigationItem().rightBarButtonItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[1]->isEnabled());
    items[1]->trigger();
    items[0]->trigger();
    // The leading record entry comes from openLive, not from the viewer, which makes only the
    // other two calls.
    EXPECT_EQ(services_->calls,
              (std::vector<std::string>{"record", "clear",
                                        "send logs TessarynLogs_2026-01-02_03-04-05.log"}));
  });
  advance(0.5);
  // The text written above never shows: the reload at half a second reads the file after it was
  // emptied.
  runOnMain([&] { EXPECT_EQ(viewer->webView()->content(), ""); });
}

// --- Log list ---

class LogListTest : public DebugScreensTest {
 protected:
  std::shared_ptr<TSSelectLogViewController> openList() {
    auto list = std::dynamic_pointer_cast<TSSelectLogViewController>(
        ui::Storyboard::named("DebugStoryboard")
            ->instantiateViewController("TSSelectLogViewController"));
    navigation_ = std::make_shared<ui::NavigationController>(list);
    root_->present(navigation_, false);
    list->view()->layoutIfNeeded();
    return list;
  }
  std::shared_ptr<ui::NavigationController> navigation_;
};

TEST_F(LogListTest, WithoutFilesOneRowThatOpensNothing) {
  runOnMain([this] {
    // SetUp only forms the path of the logs folder and nothing creates it here, so this also
    // covers a list opened before anything was recorded.
    auto list = openList();
    ASSERT_EQ(list->tableView()->numberOfRows(0), 1u);
    auto row = list->tableView()->cellForRow({0, 0});
    EXPECT_EQ(row->reuseIdentifier(), "TSNoLogCell");
    ui::UIEvents::tap(row->convert(row->bounds().center(), nullptr));
    EXPECT_FALSE(list->tableView()->indexPathForSelectedRow());
    EXPECT_EQ(navigation_->viewControllers().size(), 1u);
    // The segue is refused when asked for directly too, so the placeholder row does not depend on
    // its tap handling alone to open nothing.
    EXPECT_FALSE(list->shouldPerformSegue("TSShowLogSegue", {}));
  });
}

TEST_F(LogListTest, ListsOnlyTheRecordersOwnFilesNewestFirst) {
  fs::create_directories(logs_);
  // The files are written in neither the expected order nor its reverse, so the order of creation
  // cannot pass for the order by date. The dates have fixed widths with the year first, so sorting
  // the names from high to low puts the newest on top.
  const std::vector<std::string> recorded = {"TessarynLogs_2025-12-31_23-59-59.log",
                                             "TessarynLogs_2026-01-02_08-00-00.log",
                                             "TessarynLogs_2026-01-01_10-30-00.log"};
  // Each file's text holds its own name, so the content shown later proves which file was opened.
  for (const auto& name : recorded) writeFile(logs_ / name, name + " text\n");
  const auto outside = home_.path() / "secret.txt";
  writeFile(outside, "not a log\n");
  // A link named like a log, a folder named like one, and files the recorder never makes.
  fs::create_symlink(outside, logs_ / "TessarynLogs_2026-02-01_00-00-00.log");
  // This folder and the link above bear later dates than the real logs. If either were accepted it
  // would take the top of the list, changing both the count and the order.
  fs::create_directory(logs_ / "TessarynLogs_2026-03-01_00-00-00.log");
  writeFile(logs_ / "notes.txt", "x");
  writeFile(logs_ / "TessarynLogs_latest.log", "x");
  writeFile(logs_ / "TessarynLogs_2026-01-02_08-00-00.log.bak", "x");

  runOnMain([&] {
    auto list = openList();
    ASSERT_EQ(list->tableView()->numberOfRows(0), 3u);
    const std::vector<std::string> expected = {"TessarynLogs_2026-01-02_08-00-00.log",
                                               "TessarynLogs_2026-01-01_10-30-00.log",
                                               "TessarynLogs_2025-12-31_23-59-59.log"};
    for (std::size_t row = 0; row < 3; ++row) {
      auto cell = list->tableView()->cellForRow({0, row});
      EXPECT_EQ(cell->reuseIdentifier(), "TSLogCell");
      EXPECT_EQ(cell->textLabel()->text(), expected[row]);
    }

    // The third row opens the viewer on the third file, once, and is deselected.
    auto third = list->tableView()->cellForRow({0, 2});
    ui::UIEvents::tap(third->convert(third->bounds().center(), nullptr));
    auto viewer =
        std::dynamic_pointer_cast<TSViewLogViewController>(navigation_->topViewController());
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->logFilePath(), logs_ / expected[2]);
    EXPECT_FALSE(viewer->isLiveLogs());
    EXPECT_FALSE(viewer->refreshTimer());
    EXPECT_EQ(viewer->webView()->content(), expected[2] + " text\n");
    // Clear empties the file being recorded, not the one on view, so it must be disabled for an
    // older log.
    EXPECT_FALSE(viewer->navigationItem().rightBarButtonItems()[1]->isEnabled());
    EXPECT_FALSE(list->tableView()->indexPathForSelectedRow());

    // A file recorded now shows only in a list opened anew.
    writeFile(logs_ / "TessarynLogs_2026-05-05_05-05-05.log", "new\n");
    EXPECT_EQ(list->tableView()->numberOfRows(0), 3u);
  });
}

TEST_F(LogListTest, TheViewerReadsNothingButAListedLog) {
  fs::create_directories(logs_);
  writeFile(logs_ / "TessarynLogs_2026-01-02_08-00-00.log", "log\n");
  // The outside file has a name the recorder could have made, so its place alone rules it out; a
  // check of the name would let it through.
  const auto outside = home_.path() / "TessarynLogs_2026-01-02_08-00-00.log";
  writeFile(outside, "outside\n");
  runOnMain([&] {
    struct Case {
      const char* name;
      std::vector<tessaryn::LogFileEntry> logs;
      std::size_t index;
    };
    // With one log in the folder the only valid index is 0, so 1 is just past the end. In the last
    // case, logs_ is Caches/Logs under the home, so two steps up lead to the existing outside file
    // although the path begins with the logs folder: comparing beginnings is not enough.
    const std::vector<Case> cases = {
        {"an index past the list", tessaryn::listLogFiles(logs_), 1},
        {"an entry outside the logs folder",
         {{"TessarynLogs_2026-01-02_08-00-00.log", outside}},
         0},
        {"an entry whose name the recorder never makes", {{"passwd", logs_ / "passwd"}}, 0},
        {"an entry that climbs out",
         {{"TessarynLogs_2026-01-02_08-00-00.log",
           logs_ / ".." / ".." / "TessarynLogs_2026-01-02_08-00-00.log"}},
         0},
    };
    for (const auto& c : cases) {
      auto viewer = std::make_shared<TSViewLogViewController>();
      viewer->showListedLog(c.logs, c.index);
      viewer->loadViewIfNeeded();
      viewer->viewWillAppear(false);  // not in a window: load as the appearance would
      EXPECT_FALSE(viewer->logFilePath()) << c.name;
      EXPECT_EQ(viewer->webView()->content(), TSViewLogViewController::kNotFoundPage) << c.name;
    }
    // The file is replaced by a link after the list was made: it is not followed.
    auto logs = tessaryn::listLogFiles(logs_);
    fs::remove(logs_ / "TessarynLogs_2026-01-02_08-00-00.log");
    fs::create_symlink(outside, logs_ / "TessarynLogs_2026-01-02_08-00-00.log");
    auto viewer = std::make_shared<TSViewLogViewController>();
    viewer->showListedLog(logs, 0);
    viewer->loadViewIfNeeded();
    viewer->viewWillAppear(false);
    EXPECT_EQ(viewer->webView()->content(), TSViewLogViewController::kNotFoundPage);
  });
}

TEST(LogFileNames, OnlyTheRecordersPattern) {
  struct Case {
    const char* name;
    bool recorded;
  };
  // The rejected names stray from the pattern in small ways: a trailing space, a single-digit
  // second, a letter among the digits, a space for the underscore, a lower-case start, another
  // extension. The one with a leading ../ contains a valid name, so the whole string has to match,
  // not just its end. An empty name is refused as well.
  for (const auto& c : std::vector<Case>{{"TessarynLogs_2019-03-05_14-07-09.log", true},
                                         {"TessarynLogs_2019-03-05_14-07-09.log ", false},
                                         {"TessarynLogs_2019-03-05_14-07-9.log", false},
                                         {"TessarynLogs_2019-03-05_14-07-0x.log", false},
                                         {"TessarynLogs_2019-03-05 14-07-09.log", false},
                                         {"tessarynLogs_2019-03-05_14-07-09.log", false},
                                         {"TessarynLogs_2019-03-05_14-07-09.html", false},
                                         {"../TessarynLogs_2019-03-05_14-07-09.log", false},
                                         {"", false}}) {
    EXPECT_EQ(tessaryn::isRecordedLogFileName(c.name), c.recorded) << c.name;
  }
}

}  // namespace
