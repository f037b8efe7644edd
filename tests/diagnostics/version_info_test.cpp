// The "Version Info" alert: its exact message, the buttons of each configuration, the latch
// that keeps a second alert away, and the process figures read from /proc and sysfs fixtures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/diagnostics/process_figures.h"
#include "tessaryn/diagnostics/ts_diagnose_hardware.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/lifecycle/tessaryn_manager_access.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/ui/view.h"
#include "tessaryn/platform/ui/view_controller.h"

namespace {

namespace fs = std::filesystem;
namespace ui = tessaryn::platform::ui;
using tessaryn::BuildConfiguration;
using tessaryn::TSDiagnoseHardware;

// Parent folders are made first, so a nested fixture path such as proc/self/task/1/stat needs no
// set-up. The stream is a temporary that closes at the end of its statement, so a reader called
// next finds the whole text. Writing to the same path again replaces what was there.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The bundle, the device and the diagnostics object are shared by the whole process, so SetUp puts
// each into a known state and TearDown puts it back. Everything that touches views or the latch
// goes through runOnMain.
class VersionInfoAlert : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    auto& bundle = tessaryn::platform::Bundle::main();
    // The reset has to come before the two values, which it would otherwise wipe.
    bundle.reset();
    bundle.setInfoValue("CFBundleShortVersionString", "4.0.2");
    bundle.setInfoValue("CFBundleVersion", "402");
    tessaryn::platform::Device::current().setSystemVersion("6.1.0");
    runOnMain([this] {
      TSDiagnoseHardware::shared().setAlertDisplayed(false);
      // Fixed figures stand in for the live ones, so that the tests can compare the alert's
      // message to the character.
      TSDiagnoseHardware::shared().setFiguresSource([](tessaryn::VersionInfo& info) {
        info.memoryUsage = "12.3 MB";
        info.activeProcessors = 6;
        info.cpuUsage = 12.5;
        info.cpuState = "Nominal";
      });
      window_ = std::make_shared<ui::Window>();
      // The fixture keeps its own hold on the root controller, so a test can drop the window and
      // still ask what the root presents.
      root_ = std::make_shared<ui::ViewController>();
      window_->setRootViewController(root_);
      window_->makeKeyAndVisible();
    });
  }
  void TearDown() override {
    runOnMain([this] {
      // An alert or screen that a test left up is dismissed while its window still exists; only
      // then is the window released.
      if (root_->presentedViewController()) root_->dismiss(false);
      window_.reset();
      TSDiagnoseHardware::shared().setFiguresSource(nullptr);
      TSDiagnoseHardware::shared().setAlertDisplayed(false);
    });
    tessaryn::platform::Bundle::main().reset();
    tessaryn::platform::Device::current().reset();
    MainLoopFixture::TearDown();
  }

  // Launches and looks at the result in one visit to the main thread. The result is null when the
  // root presents nothing, and also when it presents something other than an alert. If an alert
  // was already up, that one comes back, so a non-null result alone does not prove that this call
  // opened it.
  std::shared_ptr<ui::AlertController> launch(BuildConfiguration environment) {
    return runOnMain([&] {
      TSDiagnoseHardware::shared().launchDiagnosticOptions(environment);
      return std::dynamic_pointer_cast<ui::AlertController>(root_->presentedViewController());
    });
  }
  // Titles come in the order of the actions, so a position in this list is the index that
  // tapAction takes.
  static std::vector<std::string> titles(const ui::AlertController& alert) {
    std::vector<std::string> out;
    for (const auto& action : alert.actions()) out.push_back(action->title());
    return out;
  }
  bool latched() {
    return runOnMain([] { return TSDiagnoseHardware::shared().alertDisplayed(); });
  }

  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::ViewController> root_;
};

TEST_F(VersionInfoAlert, TheMessageAndButtonsOfEachConfiguration) {
  // Only the configuration label varies. The model name is asked of modelName(), since it is not a
  // value the fixture sets; the other values are those given in SetUp.
  const auto message = [](const char* label) {
    return std::string("    App version: 4.0.2 (") + label +
           ")\n    iPhone: " + tessaryn::modelName() +
           "\n    iOS version: 6.1.0\n    Bundle version: 402\n    Framework version: 1.2"
           "\n    Memory usage:  12.3 MB\n    CPU usage (6) :  12.5%\n    CPU state:  Nominal";
  };
  // The buttons are compared as a whole list, so an extra button or a changed order fails as well
  // as a missing one.
  struct Case {
    BuildConfiguration environment;
    const char* label;
    std::vector<std::string> buttons;
  };
  for (const auto& c : {Case{BuildConfiguration::dev,
                             "DEV",
                             {"OK", "Raise defect", "Diagnose hardware", "Debug options"}},
                        Case{BuildConfiguration::live, "LIVE", {"OK", "Diagnose hardware"}}}) {
    SCOPED_TRACE(c.label);
    const auto alert = launch(c.environment);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), "Version Info");
    EXPECT_EQ(alert->message(), message(c.label));
    EXPECT_EQ(titles(*alert), c.buttons);
    // Tapping OK ends this round. If the latch stayed set, the LIVE round's launch would open no
    // new alert.
    runOnMain([&] { alert->tapAction(0); });
    EXPECT_FALSE(latched());
  }

  // The host's unknown configuration reaches the alert as LIVE: the debug tools stay closed.
  tessaryn::TessarynManagerAccess::setTessarynConfig(
      std::make_shared<const tessaryn::TessarynConfig>(true, "group.com.example.version"));
  runOnMain([] { tessaryn::TessarynManager::launchDiagnosticOptions(std::int64_t{7}); });
  // This launch went through the manager and not through the fixture's launch(), so the presented
  // alert is fetched separately.
  const auto alert = runOnMain([this] {
    return std::dynamic_pointer_cast<ui::AlertController>(root_->presentedViewController());
  });
  // The configuration is cleared before the assertions, because a failing ASSERT_TRUE returns at
  // once and would leave it set for later tests.
  tessaryn::TessarynManagerAccess::setTessarynConfig(nullptr);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), message("LIVE"));
  EXPECT_EQ(titles(*alert), (std::vector<std::string>{"OK", "Diagnose hardware"}));
}

TEST_F(VersionInfoAlert, OneAlertAtATimeAndTheLatchNeverOutlivesWhatWasShown) {
  auto alert = launch(BuildConfiguration::dev);
  ASSERT_TRUE(alert);
  EXPECT_TRUE(latched());
  // The pointers are compared, not the texts: a second alert with the same message would fail
  // here.
  EXPECT_EQ(launch(BuildConfiguration::dev), alert) << "a second call while it is up does nothing";

  // When the debug options cannot open, the latch is let go. Whether the debug scenes are
  // registered is the process's (an earlier test may have opened them), so the window is
  // taken away instead: then nothing can open whatever is registered.
  test_support::CapturedLog log;
  // Index 3 is "Debug options" in the dev list. The local pointer keeps the alert alive after its
  // window has gone, so the action can still be tapped.
  runOnMain([&] {
    window_.reset();
    alert->tapAction(3);
  });
  EXPECT_FALSE(latched());
  EXPECT_EQ(log.linesWith("The debug options screen is not available.").size(), 1u);

  // Nowhere to present: nothing is shown and nothing stays latched.
  EXPECT_FALSE(launch(BuildConfiguration::dev));
  EXPECT_FALSE(latched());

  // Without the host's version texts there is no alert at all.
  runOnMain([this] {
    // A new window around the same root makes presenting possible again, which leaves the missing
    // version texts as the reason for no alert.
    window_ = std::make_shared<ui::Window>();
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
  });
  // This drops both version values set in SetUp; the device's system version stays.
  tessaryn::platform::Bundle::main().reset();
  EXPECT_FALSE(launch(BuildConfiguration::dev));
  EXPECT_FALSE(latched());
}

TEST_F(VersionInfoAlert, TheDiagnosticsSceneGetsTheConfigurationInsideANavigationController) {
  // The scene is both a controller that can be shown and the receiver of the configuration. The
  // optional tells "was never told" from "was told the wrong one".
  struct Scene : ui::ViewController, tessaryn::DiagnosticsScreenEnvironment {
    void setBuildEnvironment(BuildConfiguration environment) override { received = environment; }
    std::optional<BuildConfiguration> received;
  };
  std::shared_ptr<Scene> made;
  runOnMain([&made] {
    ui::Storyboard::registerScene(std::string(tessaryn::kDebugStoryboard),
                                  std::string(tessaryn::kDiagnosticsSceneIdentifier), [&made] {
                                    // The factory leaves its instance in the test's variable, so
                                    // the test can check that the very object made here is the one
                                    // on screen.
                                    made = std::make_shared<Scene>();
                                    return made;
                                  });
  });
  const auto alert = launch(BuildConfiguration::live);
  ASSERT_TRUE(alert);
  // Index 1 is "Diagnose hardware" in the live list; in the dev list the same index is "Raise
  // defect".
  runOnMain([&] { alert->tapAction(1); });
  // The root is asked again because the alert should have given way to the navigation controller
  // that holds the scene.
  const auto shown = runOnMain([this] { return root_->presentedViewController(); });
  const auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(shown);
  ASSERT_TRUE(navigation);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->received, BuildConfiguration::live);
  EXPECT_EQ(runOnMain([&] { return navigation->topViewController(); }), made);
  EXPECT_TRUE(latched()) << "the screen's close lets the latch go";
}

TEST(ProcessFigures, MemoryFromTheStatusFile) {
  test_support::TempHome home;
  const auto status = home.path() / "status";
  // 12596 kB / 1024 is 12.30, hence "12.3 MB". The larger VmPeak line comes first, so taking the
  // wrong line would give a different figure.
  write(status, "Name:\thost\nVmPeak:\t  99999 kB\nVmRSS:\t   12596 kB\nThreads:\t4\n");
  test_support::CapturedLog log;
  EXPECT_EQ(tessaryn::memoryUsage(status), "12.3 MB");
  EXPECT_EQ(log.linesWith("Memory used by application (in MB) : 12.3 MB").size(), 1u);
  EXPECT_FALSE(tessaryn::memoryUsage(home.path() / "missing"));
  // The single error line belongs to the missing file; the successful read before it logged none.
  EXPECT_EQ(log.errorLines().size(), 1u);
  EXPECT_TRUE(tessaryn::memoryUsage());  // this process

  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // Units step by 1024: 512 stays in bytes, 300 * 1024 is 300 KB, and 1342177280 / 1024^3 is 1.25
  // GB. Whole numbers are written without decimals.
  for (const auto& c : {Case{512, "512 bytes"}, Case{300 * 1024, "300 KB"},
                        Case{12 * 1024 * 1024, "12 MB"}, Case{1342177280LL, "1.25 GB"}}) {
    EXPECT_EQ(tessaryn::formatMemoryCount(c.bytes), c.text);
  }
}

TEST(ProcessFigures, ProcessorUseSumsTheThreads) {
  // Field 14 and 15 (user and system ticks) and 22 (start in ticks) after "(name) state".
  const auto stat = [](int utime, int stime, int start) {
    // The name holds spaces and a bracket of its own, so fields can be counted only from the last
    // closing bracket. Splitting at spaces or at the first ")" would shift every later field.
    return "42 (a (odd) name) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(utime) + " " +
           std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) + " 0 0\n";
  };
  // Started at 10 s, 20 s of uptime, 2.5 s busy: 25 %.
  EXPECT_DOUBLE_EQ(*tessaryn::threadUsagePercent(stat(200, 50, 1000), 20.0, 100), 25.0);
  EXPECT_FALSE(tessaryn::threadUsagePercent("garbage", 20.0, 100));

  test_support::TempHome home;
  write(home.path() / "proc" / "uptime", "20.00 80.00\n");
  write(home.path() / "proc" / "self" / "task" / "1" / "stat", stat(200, 50, 1000));
  // This thread was busy for 1000 ticks, or 10 s, of the 10 s since it started: 100 %. With the
  // first thread's 25 % the sum is 125, so the figure is not capped at 100.
  write(home.path() / "proc" / "self" / "task" / "2" / "stat", stat(1000, 0, 1000));
  EXPECT_DOUBLE_EQ(tessaryn::cpuUsage(home.path() / "proc"), 125.0);
  // One thread that cannot be parsed turns the whole answer into -1; the 125 of the other two is
  // not returned as a partial sum.
  write(home.path() / "proc" / "self" / "task" / "3" / "stat", "3 (broken)\n");
  EXPECT_DOUBLE_EQ(tessaryn::cpuUsage(home.path() / "proc"), -1.0);
  EXPECT_DOUBLE_EQ(tessaryn::cpuUsage(home.path() / "nothing"), -1.0);
  EXPECT_GE(tessaryn::cpuUsage(), 0.0);  // this process
  EXPECT_GE(tessaryn::activeProcessorCount(), 1);
}

TEST(ProcessFigures, ThermalStateFromTheHottestZone) {
  test_support::TempHome home;
  const auto root = home.path() / "thermal";
  // The folder does not exist yet, which gives "Unknown" and not an error.
  EXPECT_EQ(tessaryn::cpuState(root), "Unknown");
  // Every zone gets the same three trip points, in thousandths of a degree: active at 60, passive
  // at 85 and critical at 100 degrees. Only the temperature differs between calls.
  const auto zone = [&](int index, int temperature) {
    const auto folder = root / ("thermal_zone" + std::to_string(index));
    write(folder / "temp", std::to_string(temperature) + "\n");
    write(folder / "trip_point_0_type", "active\n");
    write(folder / "trip_point_0_temp", "60000\n");
    write(folder / "trip_point_1_type", "passive\n");
    write(folder / "trip_point_1_temp", "85000\n");
    write(folder / "trip_point_2_type", "critical\n");
    write(folder / "trip_point_2_temp", "100000\n");
  };
  // A neighbour that is not a thermal zone and has no temperature must not disturb the reading.
  write(root / "cooling_device0" / "type", "Fan\n");
  zone(0, 45000);
  EXPECT_EQ(tessaryn::cpuState(root), "Nominal");
  // Zones pile up, and each new one is hotter than those before. The cool zone 0 is still there,
  // so "Fair" shows that 61000, past the active point, outweighs it.
  zone(1, 61000);
  EXPECT_EQ(tessaryn::cpuState(root), "Fair");
  zone(2, 90000);
  EXPECT_EQ(tessaryn::cpuState(root), "Serious");
  // The temperature equals the critical trip point exactly: reaching a point is enough, it need
  // not be passed.
  zone(3, 100000);
  EXPECT_EQ(tessaryn::cpuState(root), "Critical");
}

}  // namespace
