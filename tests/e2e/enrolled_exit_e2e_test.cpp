// A host that leaves as the enrolment example does: the core app enrols the case with the
// organisation simulator, stops its main loop once the server's settings have arrived and
// returns from main, while the broker the server named refuses the MQTT connection that the
// records' set-up starts then. Each stop runs in a child process of its own (this program
// again, with one test), the stop a little later after the settings each time, so that the
// exit meets the refused connection at different points; under the thread sanitizer a network
// thread left unjoined shows as a thread leak in the child's report. A host may also call
// exit() from a thread of its own while its main loop goes on: the records' set-up may then
// start its connection after the exit has begun, and no connection may start from then on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
// the child stops its loop, in milliseconds, or kAtTheRefusal; or how long after the case is
// announced a thread of the child's own calls exit().
constexpr const char* kServerVariable = "TESSARYN_ENROLLED_EXIT_SERVER";
constexpr const char* kCaVariable = "TESSARYN_ENROLLED_EXIT_CA";
constexpr const char* kStopMsVariable = "TESSARYN_ENROLLED_EXIT_STOP_MS";
constexpr const char* kThreadExitMsVariable = "TESSARYN_ENROLLED_EXIT_THREAD_MS";

// What the child writes when the broker's refusal reaches it, before it leaves.
constexpr const char* kRefusedLine = "enrolled-exit child: MQTT refused";

// The child stops its loop as the broker's refusal reaches it: however slow the machine, one
// exit meets an attempt that has ended.
constexpr const char* kAtTheRefusal = "refusal";

constexpr const char* kCaseSerial = "VX25EXIT";
// Stops spread after the settings, and then one at the refusal.
constexpr int kStops = 6;
constexpr int kStopStepMs = 40;
// Exits from a host thread, spread over the quarter second after the case is announced, the
// records' set-up starting its connection some 0.2 s after it (on two cores, in the thread
// sanitizer's build): the earlier ones begin before it, the later ones after.
constexpr int kThreadExits = 50;
constexpr int kThreadExitStepMs = 5;

[[noreturn]] void childFails(const std::string& why) {
  std::fprintf(stderr, "enrolled-exit child: %s\n", why.c_str());
  std::_Exit(3);
}

struct HostDevice : tessaryn::PeripheralDetailDataSource {
  std::string getSerialNumber() override { return "HOST-ENROLLED-EXIT"; }
  std::string getFirmwareVersion() override { return "1.0"; }
};

// The server and CA a child was given; false (the test skipped) when not started as a child.
bool childServer() {
  const char* server = std::getenv(kServerVariable);
  const char* ca = std::getenv(kCaVariable);
  if (!server || !ca) return false;
  tessaryn::WebServiceSettings::setServerUrl(server);
  tessaryn::WebServiceSettings::setCaFile(ca);
  return true;
}

// Builds the core app and hands over the push token, on the main loop once it runs.
void buildOnTheLoop() {
  // Nothing here is destroyed: the process leaves with all of it in use.
  static const auto* hostDevice = new std::shared_ptr<HostDevice>(std::make_shared<HostDevice>());
  tessaryn::platform::RunLoop::main().async([] {
    if (const auto error = tessaryn::TessarynManager::build(
            tessaryn::TessarynConfig(true, "group.enrolled.exit"), *hostDevice)) {
      childFails("cannot start: " + error->localizedDescription);
    }
    tessaryn::TessarynManager::setAPNSToken("enrolled-exit-push-token");
  });
}

// The enrolment example's main: build the core app, hand over the push token, stop the loop
// when the settings arrive, return from main.
TEST(EnrolledExitChild, EnrolsThenLeavesAsTheEnrolmentExampleDoes) {
  const char* stopMs = std::getenv(kStopMsVariable);
  if (!stopMs || !childServer()) GTEST_SKIP() << "started by the enrolled-exit test only";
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
  buildOnTheLoop();
  loop.asyncAfter(90, [atTheRefusal] {
    childFails(atTheRefusal ? "no refusal within 90 s" : "no settings within 90 s");
  });
  loop.run();
  std::exit(0);
}

// A host whose own thread calls exit() a moment after the case is announced, while the main loop
// goes on with the post-connect steps.
TEST(EnrolledExitChild, LeavesFromAThreadOfItsOwn) {
  const char* exitMs = std::getenv(kThreadExitMsVariable);
  if (!exitMs || !childServer()) GTEST_SKIP() << "started by the enrolled-exit test only";
  auto& loop = tessaryn::platform::RunLoop::main();
  tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      tessaryn::NotificationName::AccessoryConnected,
      [delay = std::chrono::milliseconds(std::atoi(exitMs))](const tessaryn::platform::Notification&) {
        static std::once_flag leaving;
        std::call_once(leaving, [delay] {
          std::thread([delay] {
            std::this_thread::sleep_for(delay);
            std::exit(0);
          }).detach();
        });
      });
  buildOnTheLoop();
  loop.asyncAfter(90, [] { childFails("no case within 90 s"); });
  loop.run();
  childFails("the main loop ended before the host's thread left");
}

// The organisation simulator with the case enrolled and a broker that refuses, the simulated
// case, and the children's variables.
class EnrolledExit : public ::testing::Test {
 protected:
  EnrolledExit() {
    // The broker the server names: a loopback port nothing listens on, which refuses at once.
    org_sim::OrgSimulator::Options options;
    options.mqttBrokerUrl = "ssl://127.0.0.1:" + std::to_string(test_broker::freePort());
    server_ = std::make_unique<org_sim::OrgSimulator>(options);
    server_->enrol(kCaseSerial, "client-exit", "secret-exit", "key-exit");
    server_->setDeviceSettings(org_sim::defaultDeviceSettings());
    server_->start();
    caFile_ = home_.path() / "ca.pem";
    std::ofstream(caFile_) << server_->ca().certificatePem();
    accessories_ = home_.path() / "Accessories";
    fs::create_directory(accessories_);
    fs::permissions(accessories_, fs::perms::owner_all, fs::perm_options::replace);
    const auto profile = home_.path() / "case.json";
    std::ofstream(profile) << R"({"serialNumber": ")" << kCaseSerial << R"("})";
    enrolledCase_ = std::make_unique<e2e::CaseSimProcess>(
        accessories_, std::vector<std::string>{"--profile", profile.string()});
  }

  // The variables of a child, with `extra`.
  std::vector<std::string> childVariables(const std::string& extra) const {
    return {"TESSARYN_ACCESSORY_DIR=" + accessories_.string(),
            std::string(kServerVariable) + "=" + server_->baseUrl(),
            std::string(kCaVariable) + "=" + caFile_.string(), extra};
  }

  test_support::TempHome home_;
  std::unique_ptr<org_sim::OrgSimulator> server_;
  fs::path caFile_;
  fs::path accessories_;
  std::unique_ptr<e2e::CaseSimProcess> enrolledCase_;
};

TEST_F(EnrolledExit, AHostLeavingAfterItsEnrolmentWhileTheBrokerRefusesLeavesCleanly) {
  test_support::ChildStops stops(home_.path());
  int refusedBeforeTheExit = 0;
  for (int stop = 0; stop <= kStops; ++stop) {
    const std::string when = stop < kStops ? std::to_string(stop * kStopStepMs) : kAtTheRefusal;
    const auto text = stops.run(
        stop, "EnrolledExitChild.EnrolsThenLeavesAsTheEnrolmentExampleDoes",
        childVariables(std::string(kStopMsVariable) + "=" + when),
        "stop " + std::to_string(stop) + (stop < kStops ? " at " + when + " ms" : " at the refusal"));
    if (text.find(kRefusedLine) != std::string::npos) ++refusedBeforeTheExit;
  }
  EXPECT_TRUE(stops.passed()) << stops.report();
  // At least the last exit meets its ended attempt, not only one still connecting.
  EXPECT_GT(refusedBeforeTheExit, 0) << "the broker's refusal reached no child before it left";
}

// The exit begins before the records' set-up has made its first connection, which then came
// during the exit (while the thread sanitizer's own exit handler waited): its network thread
// ended at the broker's refusal and was never joined.
TEST_F(EnrolledExit, AHostLeavingFromAThreadOfItsOwnWhileTheBrokerRefusesLeavesCleanly) {
  test_support::ChildStops stops(home_.path());
  for (int round = 0; round < kThreadExits; ++round) {
    const auto when = std::to_string(round * kThreadExitStepMs);
    stops.run(round, "EnrolledExitChild.LeavesFromAThreadOfItsOwn",
              childVariables(std::string(kThreadExitMsVariable) + "=" + when),
              "round " + std::to_string(round) + ", exit() " + when + " ms after the case came");
  }
  EXPECT_TRUE(stops.passed()) << stops.report();
}

}  // namespace

#endif  // VINTRA_CASE_SIM_EXECUTABLE
