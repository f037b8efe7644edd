// A host that stops while the case scans and the MQTT connection is up leaves cleanly: the
// barcode path that the case link's threads still run after the host's loop has ended finds the
// framework's services in place while the process exits, and the MQTT connection ends with a
// DISCONNECT before the process goes. Each stop runs in a child process of its own (this
// program again, with one test), against a real mosquitto broker; under the thread sanitizer a
// use of freed memory during the exit shows in the child's report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "endcaps/connected_case.h"
#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/web_service_fixture.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/crr/crr_topics.h"
#include "tessaryn/crr/mqtt_publisher.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tools/test_broker/test_broker.h"

namespace {

namespace fs = std::filesystem;

// Set for the child only: the folder with the broker's CA and the client identity, the broker's
// port, and how long the child scans before its host stops.
constexpr const char* kFilesVariable = "TESSARYN_CLEAN_EXIT_FILES";
constexpr const char* kPortVariable = "TESSARYN_CLEAN_EXIT_PORT";
constexpr const char* kScanMsVariable = "TESSARYN_CLEAN_EXIT_SCAN_MS";

constexpr const char* kPublisher = "tessaryn-CLEAN-EXIT";
constexpr const char* kPassphrase = "clean-exit-pass";
constexpr int kStops = 12;

// The child's way to say that it could not get to the stop; gtest's own verdict never leaves a
// process that ends through exit().
[[noreturn]] void childFails(const std::string& why) {
  std::fprintf(stderr, "clean-exit child: %s\n", why.c_str());
  std::_Exit(3);
}

// The host's side: a case whose scanner reads without pause over the whole case link, scans
// stored and handed to the upload, the MQTT connection up and publishing; then the host's loop
// stops and the process leaves through exit(), with the case link's threads still at work.
TEST(CleanExitChild, ScansAndPublishesUntilTheHostStops) {
  const char* files = std::getenv(kFilesVariable);
  const char* port = std::getenv(kPortVariable);
  const char* scanMs = std::getenv(kScanMsVariable);
  if (!files || !port || !scanMs) GTEST_SKIP() << "started by the clean-exit test only";
  const fs::path home = std::getenv("TESSARYN_HOME");

  // Nothing here is destroyed: the host leaves main with all of it in use.
  auto* harness = new std::optional<test_support::MainLoopHarness>(std::in_place);
  auto container = std::make_shared<tessaryn::platform::store::PersistentContainer>(
      "Tessaryn", tessaryn::TSDatabaseManager::shared().managedObjectModel(), home / "Database");
  tessaryn::TSDatabaseManager::shared().setPersistentContainer(container);
  auto row = tessaryn::MOVevezIrod::saveVevezIrod({"CLEAN-EXIT", "2.5.4", "VX-1", true, false});
  if (!row) childFails("no case row");
  tessaryn::TessarynSettingsAccess::setVevezIrodMO(row);
  tessaryn::setConnectedSerialNumberSource(
      []() -> std::optional<std::string> { return "CLEAN-EXIT"; });
  static const auto* connectedCase = new endcaps_test::ConnectedCase(
      {{tessaryn::PeripheralId::zebraBCS, tessaryn::EndCapNumber::endCapOne}});
  (void)connectedCase;

  tessaryn::KeychainWrapper::setAccessGroupSource([] { return std::string("group.clean.exit"); });
  auto tokens = std::make_shared<test_support::InMemoryAuthTokenStore>();
  tokens->setRow(tessaryn::AuthTokenRow{"client", "secret", "key", "token", "refresh"});
  tessaryn::setAuthTokenStore(tokens);
  tessaryn::TessarynReachability::setBaseUrlSource(
      [] { return std::optional<std::string>("https://127.0.0.1/"); });
  tessaryn::TessarynReachability::shared().reachability()->setStatusOverride(
      tessaryn::platform::NetworkStatus::reachableViaWiFi);
  tessaryn::WebServiceSettings::setCaFile((fs::path(files) / "ca.pem").string());
  const auto p12 = test_support::readText(fs::path(files) / "client.p12");
  const auto identity = tessaryn::MQTTPublisher::saveCertificate(
      std::vector<std::uint8_t>(p12.begin(), p12.end()), home);
  if (!identity ||
      !tessaryn::KeychainWrapper::setValue(identity->string(),
                                           tessaryn::KeychainWrapper::Keys::mqttCerP12) ||
      !tessaryn::KeychainWrapper::setValue(kPassphrase, tessaryn::KeychainWrapper::Keys::password)) {
    childFails("the client identity cannot be stored");
  }

  auto* link = new e2e::SimulatedCaseLink(tessaryn::TessarynTaskQueue::shared());
  link->handlers()->registerHandler<tessaryn::BarcodeScannerNotificationHandler>(
      tessaryn::OPCode::OPC_ENDCAP_A_DATA_OUT);
  auto profile = case_sim::defaultCaseProfile();
  profile.endCap1PartNumber = 0x21;
  if (!link->open(**harness, home / "Accessories", profile)) childFails("the case link did not open");

  auto* scans = new std::atomic<int>(0);
  tessaryn::BarcodeScanReport::registerForBarcodeScanNotification(
      "clean-exit", [scans](const tessaryn::Barcode&) { ++*scans; });
  (*harness)->advance(0.1);  // deliveries come to observers registered before them
  auto* connected = new std::atomic<bool>(false);
  tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      tessaryn::NotificationName::MQTTConnected,
      [connected](const tessaryn::platform::Notification&) { *connected = true; });
  tessaryn::MQTTPublisher::initialiseMQTTPublisher(
      {kPublisher, "ssl://127.0.0.1", static_cast<std::uint16_t>(std::atoi(port))});
  if (!tessaryn::MQTTPublisher::shared()->connectMQTT()) childFails("MQTT did not start");
  if (!(*harness)->waitUntil([connected] { return connected->load(); })) {
    childFails("MQTT did not connect");
  }

  std::thread([&simulator = link->simulator()] {
    for (int i = 0;; ++i) {
      simulator.scanBarcode("CLEAN-EXIT-" + std::to_string(i));
      tessaryn::TessarynMQTTQueue::publishData(
          tessaryn::MQTTPublish(nlohmann::json{{"scan", i}}, tessaryn::CRRTopics::acceleration));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(scanMs)));
  if (!(*harness)->waitUntil([scans] { return scans->load() > 0; })) childFails("no scan arrived");
  // The host's loop ends (its run() returns), then the host returns from main.
  harness->reset();
  std::exit(0);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(CleanExit, AHostStoppedWhileTheCaseScansAndMQTTIsUpExitsCleanly) {
  test_support::TempHome home;
  const auto ca = test_broker::CertificateAuthority::generate();
  std::vector<std::string> topics;
  for (const auto& topic : tessaryn::TextEnumCases<tessaryn::CRRTopics>::all) {
    topics.emplace_back(topic.rawValue);
  }
  test_broker::TestBroker::Options options;
  options.clientCa = ca;
  options.acl = {{kPublisher, topics, {}}};
  test_broker::TestBroker broker(options);
  std::ofstream(home.path() / "ca.pem") << ca->certificatePem();
  const auto p12 = ca->issueClientPkcs12(kPublisher, kPassphrase);
  std::ofstream(home.path() / "client.p12", std::ios::binary)
      .write(reinterpret_cast<const char*>(p12.data()), static_cast<std::streamsize>(p12.size()));

  std::vector<std::string> failures;
  std::string summary;
  for (int stop = 0; stop < kStops; ++stop) {
    const auto childHome = home.path() / ("stop-" + std::to_string(stop));
    fs::create_directory(childHome);
    fs::permissions(childHome, fs::perms::owner_all, fs::perm_options::replace);
    const auto log = home.path() / ("stop-" + std::to_string(stop) + ".log");
    // Later stops come later in the scanning, so that the exit meets it at different points.
    const pid_t child = test_support::startThisProgramAgain(
        "CleanExitChild.*",
        {"TESSARYN_HOME=" + childHome.string(),
         std::string(kFilesVariable) + "=" + home.path().string(),
         std::string(kPortVariable) + "=" + std::to_string(broker.port()),
         std::string(kScanMsVariable) + "=" + std::to_string(100 + stop * 50)},
        log);
    ASSERT_GT(child, 0);
    const int status = test_support::waitForChild(child, std::chrono::seconds(120));
    if (const auto fault = test_support::childFault(status, test_support::readText(log), 1)) {
      failures.push_back("stop " + std::to_string(stop) + ": " + fault->detail);
      summary += "stop " + std::to_string(stop) + ": " + fault->summary + "\n";
    }
  }
  EXPECT_EQ(failures.size(), 0u) << "of " << kStops << " stops:\n"
                                 << summary << "the first in full:\n"
                                 << (failures.empty() ? std::string() : failures.front());
  // Every stop ended its MQTT connection with a DISCONNECT, not by the socket's end. The broker
  // logs a DISCONNECT when it has read it, which may be after the child has gone.
  const auto disconnects = [&broker] {
    return occurrences(broker.log(), "Client " + std::string(kPublisher) + " disconnected.");
  };
  test_support::waitUntil([&] { return disconnects() == static_cast<std::size_t>(kStops); });
  EXPECT_EQ(disconnects(), static_cast<std::size_t>(kStops)) << broker.log();
}

}  // namespace
