// A host that leaves while it starts: the core app builds its window and screens, served to a
// browser display, while the case simulator scans and the organisation simulator answers, and
// another thread of the host calls exit() at a random moment from launch on. Whatever the
// framework's threads still read while the exit handlers run must outlive them. Each stop runs
// in a child process of its own (this program again, with one test); under the thread
// sanitizer a use of freed memory or a race with a destructor shows in the child's report, and
// under the address sanitizer the use of freed memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "case_sim_process.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/webservice/web_service_url.h"
#include "tools/org_sim/org_simulator.h"
#include "tools/ui_display/ui_display.h"

#ifdef VINTRA_CASE_SIM_EXECUTABLE

namespace {

namespace fs = std::filesystem;

// Set for the child only: the server's address and CA file, and when the child's other thread
// calls exit(), in milliseconds from the child's start.
constexpr const char* kServerVariable = "TESSARYN_STARTUP_EXIT_SERVER";
constexpr const char* kCaVariable = "TESSARYN_STARTUP_EXIT_CA";
constexpr const char* kExitMsVariable = "TESSARYN_STARTUP_EXIT_MS";

// What the child writes once build() has made the window and its first screens.
constexpr const char* kBuiltLine = "startup-exit child: built";

constexpr int kStops = 10;
// The stops spread over this span from launch: up to past the moment the window and its
// screens are built in a sanitized build on a loaded machine.
constexpr int kSpanMs = 3000;

struct HostDevice : tessaryn::PeripheralDetailDataSource {
  std::string getSerialNumber() override { return "HOST-STARTUP-EXIT"; }
  std::string getFirmwareVersion() override { return "1.0"; }
};

// The host's side, as tessaryn-host --core-app --ui 0 --server URL does it: the exit comes from
// a thread of the host's own, whatever the main thread is doing then.
TEST(StartupExitChild, BuildsTheCoreAppUntilAnotherThreadExits) {
  const char* server = std::getenv(kServerVariable);
  const char* ca = std::getenv(kCaVariable);
  const char* exitMs = std::getenv(kExitMsVariable);
  if (!server || !ca || !exitMs) GTEST_SKIP() << "started by the start-up exit test only";
  std::thread([ms = std::atoi(exitMs)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::exit(0);
  }).detach();

  tessaryn::WebServiceSettings::setServerUrl(server);
  tessaryn::WebServiceSettings::setCaFile(ca);
  // Nothing here is destroyed: the process leaves with all of it in use.
  static const auto* hostDevice = new std::shared_ptr<HostDevice>(std::make_shared<HostDevice>());
  auto& loop = tessaryn::platform::RunLoop::main();
  loop.async([] {
    if (const auto error = tessaryn::TessarynManager::build(
            tessaryn::TessarynConfig(true, "group.startup.exit"), *hostDevice)) {
      std::fprintf(stderr, "startup-exit child: cannot start: %s\n",
                   error->localizedDescription.c_str());
      std::_Exit(3);
    }
    std::fprintf(stderr, "%s\n", kBuiltLine);
  });
  auto* display = new tessaryn::tools::UIDisplay();
  display->start(0);
  loop.run();
  std::fprintf(stderr, "startup-exit child: the main loop ended before the exit\n");
  std::_Exit(3);
}

TEST(StartupExit, AHostThatExitsWhileItBuildsItsScreensLeavesCleanly) {
  test_support::TempHome home;
  org_sim::OrgSimulator server;
  server.start();
  const auto caFile = home.path() / "ca.pem";
  std::ofstream(caFile) << server.ca().certificatePem();
  const auto accessories = home.path() / "Accessories";
  fs::create_directory(accessories);
  fs::permissions(accessories, fs::perms::owner_all, fs::perm_options::replace);
  // One case scanning for the whole test; every child finds it in the same accessory folder.
  const e2e::CaseSimProcess scanningCase(accessories, {"--scan", "STARTUP-EXIT"});

  // Each stop at a random moment of its own share of the span, so that the stops cover it
  // whatever the draw; the seed is in the message when one fails.
  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  constexpr int kShareMs = kSpanMs / kStops;
  std::uniform_int_distribution<int> withinShare(0, kShareMs - 1);

  test_support::ChildStops stops(home.path());
  int stopsAfterTheBuild = 0;
  for (int stop = 0; stop < kStops; ++stop) {
    const int exitMs = stop * kShareMs + withinShare(random);
    const auto text = stops.run(
        stop, "StartupExitChild.*",
        {"TESSARYN_ACCESSORY_DIR=" + accessories.string(),
         std::string(kServerVariable) + "=" + server.baseUrl(),
         std::string(kCaVariable) + "=" + caFile.string(),
         std::string(kExitMsVariable) + "=" + std::to_string(exitMs)},
        "stop " + std::to_string(stop) + " at " + std::to_string(exitMs) + " ms");
    if (text.find(kBuiltLine) != std::string::npos) ++stopsAfterTheBuild;
  }
  EXPECT_TRUE(stops.passed()) << "(seed " << seed << ") " << stops.report();
  // Not only stops before the screens were there: the later ones meet them shown and in use.
  EXPECT_GT(stopsAfterTheBuild, 0) << "no stop came after build() had made the window";
}

}  // namespace

#endif  // VINTRA_CASE_SIM_EXECUTABLE
