// A host that leaves as the enrolment example does: the core app enrols the case with the
// organisation simulator, stops its main loop once the server's settings have arrived and
// returns from main, while the broker the server named refuses the MQTT connection that the
// records' set-up starts then. Each stop runs in a child process of its own (this program
// again, with one test), the stop a little later after the settings each time, so that the
// exit meets the refused connection at different points; under the thread sanitizer a network
// thread left unjoined shows as a thread leak in the child's report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "case_sim_process.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/webservice/web_service_url.h"
#include "tools/org_sim/org_simulator.h"
#include "tools/test_broker/test_broker.h"

#ifdef VINTRA_CASE_SIM_EXECUTABLE

namespace {

namespace fs = std::filesystem;

// Set for the child only: the server's address and CA file, and how long after the settings
// the child stops its loop, in milliseconds, or kAtTheRefusal.
constexpr const char* kServerVariable = "TESSARYN_ENROLLED_EXIT_SERVER";
constexpr const char* kCaVariable = "TESSARYN_ENROLLED_EXIT_CA";
constexpr const char* kStopMsVariable = "TESSARYN_ENROLLED_EXIT_STOP_MS";

// What the child writes when the broker's refusal reaches it, before it leaves.
constexpr const char* kRefusedLine = "enrolled-exit child: MQTT refused";

// The child stops its loop as the broker's refusal reaches it: however slow the machine, one
// exit meets an attempt that has ended.
constexpr const char* kAtTheRefusal = "refusal";

constexpr const char* kCaseSerial = "VX25EXIT";
// Stops spread after the settings, and then one at the refusal.
constexpr int kStops = 6;
constexpr int kStopStepMs = 40;

[[noreturn]] void childFails(const std::string& why) {
  std::fprintf(stderr, "enrolled-exit child: %s\n", why.c_str());
  std::_Exit(3);
}

struct HostDevice : tessaryn::PeripheralDetailDataSource {
  std::string getSerialNumber() override { return "HOST-ENROLLED-EXIT"; }
  std::string getFirmwareVersion() override { return "1.0"; }
};

// The enrolment example's main: build the core app, hand over the push token, stop the loop
// when the settings arrive, return from main.
TEST(EnrolledExitChild, EnrolsThenLeavesAsTheEnrolmentExampleDoes) {
  const char* server = std::getenv(kServerVariable);
  const char* ca = std::getenv(kCaVariable);
  const char* stopMs = std::getenv(kStopMsVariable);
  if (!server || !ca || !stopMs) GTEST_SKIP() << "started by the enrolled-exit test only";
  tessaryn::WebServiceSettings::setServerUrl(server);
  tessaryn::WebServiceSettings::setCaFile(ca);
  // Nothing here is destroyed: the process leaves with all of it in use.
  static const auto* hostDevice = new std::shared_ptr<HostDevice>(std::make_shared<HostDevice>());
  auto& loop = tessaryn::platform::RunLoop::main();
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  const bool atTheRefusal = std::string_view(stopMs) == kAtTheRefusal;
  center.addObserver(tessaryn::NotificationName::MQTTDisconnected,
                     [&loop, atTheRefusal](const tessaryn::platform::Notification&) {
                       std::fprintf(stderr, "%s\n", kRefusedLine);
                       if (atTheRefusal) loop.stop();
                     });
  if (!atTheRefusal) {
    center.addObserver(tessaryn::NotificationName::DeviceSettingsUpdated,
                       [&loop, delay = std::atoi(stopMs) / 1000.0](const tessaryn::platform::Notification&) {
                         loop.asyncAfter(delay, [&loop] { loop.stop(); });
                       });
  }
  loop.async([] {
    if (const auto error = tessaryn::TessarynManager::build(
            tessaryn::TessarynConfig(true, "group.enrolled.exit"), *hostDevice)) {
      childFails("cannot start: " + error->localizedDescription);
    }
    tessaryn::TessarynManager::setAPNSToken("enrolled-exit-push-token");
  });
  loop.asyncAfter(90, [atTheRefusal] {
    childFails(atTheRefusal ? "no refusal within 90 s" : "no settings within 90 s");
  });
  loop.run();
  std::exit(0);
}

TEST(EnrolledExit, AHostLeavingAfterItsEnrolmentWhileTheBrokerRefusesLeavesCleanly) {
  test_support::TempHome home;
  // The broker the server names: a loopback port nothing listens on, which refuses at once.
  org_sim::OrgSimulator::Options options;
  options.mqttBrokerUrl = "ssl://127.0.0.1:" + std::to_string(test_broker::freePort());
  org_sim::OrgSimulator server(options);
  server.enrol(kCaseSerial, "client-exit", "secret-exit", "key-exit");
  server.setDeviceSettings(org_sim::defaultDeviceSettings());
  server.start();
  const auto caFile = home.path() / "ca.pem";
  std::ofstream(caFile) << server.ca().certificatePem();
  const auto accessories = home.path() / "Accessories";
  fs::create_directory(accessories);
  fs::permissions(accessories, fs::perms::owner_all, fs::perm_options::replace);
  const auto profile = home.path() / "case.json";
  std::ofstream(profile) << R"({"serialNumber": ")" << kCaseSerial << R"("})";
  const e2e::CaseSimProcess enrolledCase(accessories, {"--profile", profile.string()});

  test_support::ChildStops stops(home.path());
  int refusedBeforeTheExit = 0;
  for (int stop = 0; stop <= kStops; ++stop) {
    const std::string when = stop < kStops ? std::to_string(stop * kStopStepMs) : kAtTheRefusal;
    const auto text = stops.run(
        stop, "EnrolledExitChild.*",
        {"TESSARYN_ACCESSORY_DIR=" + accessories.string(),
         std::string(kServerVariable) + "=" + server.baseUrl(),
         std::string(kCaVariable) + "=" + caFile.string(),
         std::string(kStopMsVariable) + "=" + when},
        "stop " + std::to_string(stop) + (stop < kStops ? " at " + when + " ms" : " at the refusal"));
    if (text.find(kRefusedLine) != std::string::npos) ++refusedBeforeTheExit;
  }
  EXPECT_TRUE(stops.passed()) << stops.report();
  // At least the last exit meets its ended attempt, not only one still connecting.
  EXPECT_GT(refusedBeforeTheExit, 0) << "the broker's refusal reached no child before it left";
}

}  // namespace

#endif  // VINTRA_CASE_SIM_EXECUTABLE
