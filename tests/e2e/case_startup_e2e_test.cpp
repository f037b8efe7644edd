// What happens after a connection, over the whole path to the simulated case: the connection
// manager opens the session, the post-connect manager runs its steps, the start-up report reads
// the case's identity, boards and sensors through the process-wide request queue, and power
// management sends its charge command; battery notifications reach power management only while
// the app is in the background.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/database_fixture.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/notification_center.h"
#include "settings/settings_document.h"
#include "support/host_connection.h"
#include "support/host_guide.h"
#include "simulated_case_link.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/device/power_management.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/model/response_parser.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/information_screen.h"
#include "tessaryn/screens/tessaryn_screens.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/sensors/vevez_irod_settings.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/device/power_management_access.h"
#include "tools/case_sim/case_simulator.h"

namespace {

namespace fs = std::filesystem;
using case_sim::ReplyFault;
using tessaryn::ConnectionManager;
using tessaryn::NotificationName;
using tessaryn::OPCode;
using tessaryn::PostConnectManager;
using tessaryn::PostConnectStep;
using tessaryn::rawValue;
using ::testing::ElementsAreArray;

const std::vector<std::uint16_t> kIdentityQueries = {
    rawValue(OPCode::OPC_READ_CASE_SRL_NUM),
    rawValue(OPCode::OPC_CASE_BATT_STATUS),
    rawValue(OPCode::OPC_CASE_FRMWRE_VRSN),
    rawValue(OPCode::OPC_READ_MNFCTRNG_MODL_NUM),
    rawValue(OPCode::OPC_READ_CASE_SERIAL_NUMBER),
    rawValue(OPCode::OPC_READ_MAIN_PCB_BRD_PRT_NUM_ID),
    rawValue(OPCode::OPC_READ_MAIN_PCB_RVSN_ID)};
const std::vector<std::uint16_t> kBoardQueries = {rawValue(OPCode::OPC_GET_BTLDR_VRSN),
                                                  rawValue(OPCode::OPC_READ_CONNECTOR_PCB_PRT_NUM),
                                                  rawValue(OPCode::OPC_READ_CONNECTOR_PCB_RVSN_ID),
                                                  rawValue(OPCode::OPC_READ_SD_CARD_PRT_NUM),
                                                  rawValue(OPCode::OPC_READ_SD_CARD_BARCODE),
                                                  rawValue(OPCode::OPC_READ_MNFCTRNG_BATT_PRT_NUM),
                                                  rawValue(OPCode::OPC_READ_MNFCTRNG_BATT_RVSN_ID),
                                                  rawValue(OPCode::OPC_READ_MNFCTRNG_BATT_BARCODE)};
const std::vector<std::uint16_t> kSensorQueries = {
    rawValue(OPCode::OPC_ENDCAP_PWR_CND),           rawValue(OPCode::OPC_GET_LIST_OF_SENSORS),
    rawValue(OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID), rawValue(OPCode::OPC_READ_ENDCAP_1_RVSN_ID),
    rawValue(OPCode::OPC_READ_ENDCAP_2_PRT_NUM_ID), rawValue(OPCode::OPC_READ_ENDCAP_2_RVSN_ID)};

// The requests among `all` whose opcode is in `wanted`, in order.
std::vector<std::uint16_t> only(const std::vector<std::uint16_t>& all,
                                const std::vector<std::uint16_t>& wanted) {
  std::vector<std::uint16_t> kept;
  std::copy_if(all.begin(), all.end(), std::back_inserter(kept), [&](std::uint16_t opCode) {
    return std::find(wanted.begin(), wanted.end(), opCode) != wanted.end();
  });
  return kept;
}

class CaseStartupOverCaseLink : public database_test::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    tessaryn::KeychainWrapper::resetForTesting();
    tessaryn::KeychainWrapper::setAccessGroupSource(
        [] { return std::string("group.com.example.startup"); });
    tessaryn::platform::Application::shared().reset();
    tessaryn::platform::Device::current().reset();
    PostConnectManager::shared().resetForTesting();
    tessaryn::PowerManagementAccess::resetForTesting(tessaryn::PowerManagement::shared());

    auto services = tessaryn::builtInOwners();
    services.caseDetails = caseDetails_;
    tessaryn::LifecycleServices::install(std::move(services));

    accessoryFolder_ = home_.path() / "Accessories";
    groupFolder_ = home_.path() / "AppGroups" / "group.com.example" / "Tessaryn";
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(groupFolder_));

    center_.addObserver(NotificationName::AccessoryConnected,
                        [this](const tessaryn::platform::Notification&) {
                          noteThread(NotificationName::AccessoryConnected);
                          ++accessoryConnected_;
                        });
    peripheralListToken_ = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
        NotificationName::UpdatePeripheralList,
        [this](const tessaryn::platform::Notification&) {
          noteThread(NotificationName::UpdatePeripheralList);
          ++peripheralListUpdates_;
        });
  }

  void TearDown() override {
    runOnMain([&] {
      if (manager_) manager_->sessionController()->closeSession();
      manager_.reset();
    });
    drainMain();
    tessaryn::setConnectedVevezIrodSource({});
    tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(peripheralListToken_);
    accessoryManager_.reset();
    simulator_.reset();
    tessaryn::PowerManagementAccess::resetForTesting(tessaryn::PowerManagement::shared());
    PostConnectManager::shared().resetForTesting();
    tessaryn::LifecycleServices::install(tessaryn::builtInOwners());
    tessaryn::platform::Application::shared().reset();
    tessaryn::platform::Device::current().reset();
    tessaryn::KeychainWrapper::resetForTesting();
    DatabaseFixture::TearDown();
  }

  // Starts the simulated case, makes the connection manager over its folder with the
  // framework's own session controller and request queue, and lets it find the case.
  void connect(const std::function<void(case_sim::SimulatorOptions&)>& adjust = {}) {
    case_sim::SimulatorOptions options;
    options.folder = accessoryFolder_;
    options.profile.batteryNotificationInterval = 0;
    if (adjust) adjust(options);
    auto started = case_sim::CaseSimulator::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    simulator_ = std::move(started).value();
    accessoryManager_.emplace(tessaryn::platform::checkAccessoryDirectory(accessoryFolder_), center_);

    // The session's notifications reach the framework's handlers, as after build().
    tessaryn::installNotificationHandlers();
    controller_ = tessaryn::TSEASessionController::create({});
    tessaryn::TessarynTaskQueue::shared()->setFrameSink(controller_);
    config_ = std::make_shared<const tessaryn::TessarynConfig>(false, "group.com.example");
    runOnMain([&] {
      manager_ = test_support::makeHostConnectionManager(
          *accessoryManager_, controller_, center_, [this] { return config_; }, groupFolder_,
          *caseDetails_);
      manager_->scanForAccessory();
    });
    // The case-details step has started once the connection sound's step is done.
    ASSERT_TRUE(waitUntil([] {
      const auto queue = PostConnectManager::shared().postConnectQueue();
      return queue && !queue->steps().empty() && queue->steps().front().isProcessed;
    }));
    drainMain();
  }

  std::vector<std::uint16_t> requests() const {
    std::vector<std::uint16_t> opCodes;
    for (const auto& request : simulator_->receivedRequests()) opCodes.push_back(request.opCode);
    return opCodes;
  }
  std::size_t requestsWith(OPCode opCode) const {
    const auto all = requests();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), rawValue(opCode)));
  }
  // Over the process-wide request path the connection manager's steps use.
  void waitForEarlierRequests() {
    tessaryn::HardwareCommunicator communicator;
    ASSERT_TRUE(e2e::waitForEarlierRequests(communicator));
  }
  // Waits until every post-connect step is done and the case's answers are in.
  void waitForSteps() {
    ASSERT_TRUE(
        waitUntil([] { return PostConnectManager::shared().isPostConnectionQueueFinished(); }));
    ASSERT_TRUE(waitUntil([this] { return simulator_->state().phoneChargeSeconds != 0; }));
    drainMain();
  }

  std::shared_ptr<test_support::ManagerCaseDetails> caseDetails_ =
      std::make_shared<test_support::ManagerCaseDetails>();
  fs::path accessoryFolder_;
  fs::path groupFolder_;
  tessaryn::platform::NotificationCenter center_;
  std::optional<tessaryn::platform::EAAccessoryManager> accessoryManager_;
  std::unique_ptr<case_sim::CaseSimulator> simulator_;
  std::shared_ptr<tessaryn::TSEASessionController> controller_;
  std::shared_ptr<const tessaryn::TessarynConfig> config_;
  std::shared_ptr<ConnectionManager> manager_;
  std::atomic<int> accessoryConnected_{0};
  std::atomic<int> peripheralListUpdates_{0};
  // The thread each public notification arrived on, in the host guide's words; a host's
  // observer may touch its screens only where the guide says "main".
  void noteThread(std::string_view name) {
    std::lock_guard lock(threadsMutex_);
    threads_[std::string(name)].insert(
        test_support::observedThread(tessaryn::platform::RunLoop::isMainThread()));
  }
  std::map<std::string, std::set<std::string>> observedThreads() {
    std::lock_guard lock(threadsMutex_);
    return threads_;
  }
  std::mutex threadsMutex_;
  std::map<std::string, std::set<std::string>> threads_;
  tessaryn::platform::NotificationCenter::Token peripheralListToken_ = 0;
};

TEST_F(CaseStartupOverCaseLink, AfterAConnectionTheCaseIsReadStoredAnnouncedAndPowerManaged) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Nothing goes to the case until half a second after the case-details step started.
  advance(0.4);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(accessoryConnected_, 0);
  advance(0.1);
  waitForSteps();

  const auto all = requests();
  ASSERT_GE(all.size(), kIdentityQueries.size());
  EXPECT_EQ(std::vector<std::uint16_t>(all.begin(), all.begin() + 7), kIdentityQueries);
  const std::vector<std::uint16_t> rest(all.begin() + 7, all.end());
  EXPECT_THAT(only(rest, kBoardQueries), ElementsAreArray(kBoardQueries));
  EXPECT_THAT(only(rest, kSensorQueries), ElementsAreArray(kSensorQueries));

  // The case's serial number is the answer to 0x000A, its main board's the answer to 0x023F.
  const auto details = manager_->connectedVevezIrod();
  ASSERT_TRUE(details);
  EXPECT_EQ(details->serialNumber(), "VX25CASE");
  EXPECT_EQ(details->mainBoard().serialNumber(), "MB25CASE");
  EXPECT_EQ(details->mainBoard().partNumber(), 4660);
  EXPECT_EQ(details->mainBoard().revision(), 3);
  EXPECT_EQ(details->firmwareVersion(), "2.5.4");
  EXPECT_EQ(details->batteryStatus(), "87");
  EXPECT_FALSE(details->bootloaderFirmwareVersion().empty());
  ASSERT_TRUE(details->pcbBoard());
  EXPECT_EQ(details->pcbBoard()->partNumber, 12288);
  ASSERT_TRUE(details->sdCard());
  EXPECT_EQ(details->sdCard()->barcodeNumber, "SD-25-0001");
  ASSERT_TRUE(details->battery());
  EXPECT_EQ(details->battery()->barcodeNumber, "BAT-25-0001");
  ASSERT_TRUE(details->vevezirodSensorDetails());
  EXPECT_FALSE(details->connectedSensors().empty());
  // End cap 1 is powered (as the case reports it), end cap 2 is not.
  const auto peripherals = details->connectedPeripherals();
  ASSERT_EQ(peripherals.size(), 3u);
  EXPECT_EQ(peripherals[0].peripheralId(), tessaryn::PeripheralId::intermecBCS);
  EXPECT_EQ(peripherals[0].powerState(), tessaryn::PowerCondition::on);
  EXPECT_EQ(peripherals[1].peripheralId(), tessaryn::PeripheralId::magtekMSR);
  EXPECT_EQ(peripherals[1].powerState(), tessaryn::PowerCondition::off);
  EXPECT_EQ(peripherals[2].peripheralId(), tessaryn::PeripheralId::enterpriseAppliance);

  // The information screen shows each serial number under the label that names it.
  runOnMain([] {
    tessaryn::registerTessarynScenes();
    auto screen = std::dynamic_pointer_cast<tessaryn::IndentifiersViewController>(
        tessaryn::platform::ui::Storyboard::named("Tessaryn")->instantiateViewController(
            "IndentifiersViewController"));
    ASSERT_TRUE(screen);
    auto window = std::make_shared<tessaryn::platform::ui::Window>();
    window->setRootViewController(screen);
    window->makeKeyAndVisible();
    ASSERT_GE(screen->menuItems.size(), 3u);
    ASSERT_EQ(screen->menuItems[2]->menu, "Module");
    screen->menuItems[2]->isExpanded = true;
    screen->tableView->reloadData();
    std::map<std::string, std::string> shown;
    for (std::size_t row = 0; row < screen->tableView->numberOfRows(2); ++row) {
      auto cell = std::static_pointer_cast<tessaryn::IdentifierCell>(screen->tableView->cellForRow({2, row}));
      shown[cell->identifireName->text()] = cell->identifireValue->text();
    }
    EXPECT_EQ(shown["Serial Number "], "VX25CASE");
    EXPECT_EQ(shown["Main Board Serial Number "], "MB25CASE");
    window->setHidden(true);
  });

  EXPECT_EQ(accessoryConnected_, 1);
  // The sensor step posts the peripheral list to the main queue from its worker thread after
  // marking itself finished, so the later steps (and the charge waited for) may come first.
  EXPECT_TRUE(waitUntil([this] { return peripheralListUpdates_ == 1; }));
  EXPECT_EQ(peripheralListUpdates_, 1);
  for (const auto name : {NotificationName::AccessoryConnected, NotificationName::UpdatePeripheralList}) {
    EXPECT_EQ(observedThreads()[std::string(name)],
              std::set<std::string>{test_support::documentedThread(name)})
        << name;
  }

  // The case row is stored and is the current case row.
  const auto row = tessaryn::TessarynSettingsAccess::vevezIrodMO();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->serialNumber(), "VX25CASE");
  EXPECT_EQ(row->firmwareVersion(), "2.5.4");
  EXPECT_TRUE(row->isActive());

  // Power management: the case at 87 % and the phone's level unknown: charge for 5 minutes.
  EXPECT_EQ(simulator_->state().phoneChargeSeconds, 300);
  ASSERT_TRUE(tessaryn::PowerManagementAccess::batteryTimer(tessaryn::PowerManagement::shared()));
}

TEST_F(CaseStartupOverCaseLink, WithoutASerialNumberTheStepStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(connect());
  simulator_->injectFault(OPCode::OPC_READ_CASE_SRL_NUM, ReplyFault::dropped());
  advance(0.5);
  ASSERT_TRUE(waitUntil([this] { return requestsWith(OPCode::OPC_READ_CASE_SRL_NUM) == 1; }));
  // The request times out; the rest of the run goes on, and a new run follows half a second on.
  advance(2.0);
  ASSERT_TRUE(waitUntil([this] { return requestsWith(OPCode::OPC_READ_MAIN_PCB_RVSN_ID) == 1; }));
  drainMain();
  EXPECT_EQ(accessoryConnected_, 0);
  EXPECT_FALSE(manager_->connectedVevezIrod());
  EXPECT_EQ(logged("Serial number not received from hardware, restarting the queue."), 1u);

  advance(0.5);
  waitForSteps();
  EXPECT_EQ(requestsWith(OPCode::OPC_READ_CASE_SRL_NUM), 2u);
  EXPECT_EQ(accessoryConnected_, 1);
  ASSERT_TRUE(manager_->connectedVevezIrod());
  EXPECT_EQ(manager_->connectedVevezIrod()->serialNumber(), "VX25CASE");
}

// Drops at each moment of the identity read, and a reset: the host is told of each connection
// once the case's identity is read on it, with that identity whole, and of each connection it
// was told of ending, once. A read that a dropped session began never ends in the next one.
TEST_F(CaseStartupOverCaseLink, EachConnectionIsAnnouncedOnceWithItsOwnDetailsAndItsEndOnce) {
  std::mutex mutex;
  std::vector<std::string> events;
  const auto connectedToken = center_.addObserver(
      NotificationName::AccessoryConnected, [&](const tessaryn::platform::Notification&) {
        const auto details = manager_->connectedVevezIrod();
        std::lock_guard lock(mutex);
        events.push_back(details ? "connected " + details->serialNumber() + " " +
                                       details->firmwareVersion() + " " +
                                       std::string(details->modelNumber()) + " " +
                                       details->batteryStatus()
                                 : "connected without details");
      });
  const auto disconnectedToken = center_.addObserver(
      NotificationName::AccessoryDisconnected, [&](const tessaryn::platform::Notification&) {
        std::lock_guard lock(mutex);
        events.push_back("disconnected");
      });
  const auto count = [&](std::string_view prefix) {
    std::lock_guard lock(mutex);
    return std::count_if(events.begin(), events.end(),
                         [&](const std::string& event) { return event.starts_with(prefix); });
  };
  // Lets time pass in tenths until `done`, with a pause for the case's answers after each.
  const auto advanceUntil = [&](const std::function<bool()>& done) {
    for (int tenth = 0; tenth < 60; ++tenth) {
      if (done()) return true;
      advance(0.1);
      waitUntil(done, std::chrono::milliseconds(100));
    }
    return done();
  };
  // Waits until the case has seen `connections` and the new session's case-details step has
  // started (its half-second pause is running).
  const auto reopened = [&](std::size_t connections) {
    if (!waitUntil([&] {
          return simulator_->acceptedConnections() >= connections &&
                 controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open;
        })) {
      return false;
    }
    drainMain();
    const bool started = waitUntil([] {
      const auto queue = PostConnectManager::shared().postConnectQueue();
      return queue && !queue->steps().empty() && queue->steps().front().isProcessed;
    });
    drainMain();
    return started;
  };

  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(advanceUntil([&] { return count("connected") == 1; }));

  // A drop during the pause before the identity read: that session's read never starts.
  simulator_->disconnect();
  ASSERT_TRUE(reopened(2));
  advance(0.3);
  simulator_->disconnect();
  ASSERT_TRUE(reopened(3));
  advance(0.2);
  drainMain();
  ASSERT_TRUE(advanceUntil([&] { return count("connected") == 2; }));

  // A drop in the middle of the identity read: the case ends the session instead of telling
  // its firmware, after its serial number and battery went out.
  simulator_->injectFault(OPCode::OPC_CASE_FRMWRE_VRSN, ReplyFault::disconnecting());
  simulator_->disconnect();
  ASSERT_TRUE(reopened(4));
  advance(0.5);
  ASSERT_TRUE(reopened(5));
  ASSERT_TRUE(advanceUntil([&] { return count("connected") == 3; }));

  // A reset: the case restarts under a new connection ID.
  tessaryn::HardwareCommunicator communicator;
  communicator.send(std::make_shared<tessaryn::VintraMessage>(OPCode::OPC_RESET_CASE, std::nullopt),
                    [](std::shared_ptr<tessaryn::VintraMessage>,
                       std::optional<tessaryn::platform::NSError>) {});
  ASSERT_TRUE(advanceUntil([&] { return count("connected") == 4; }));

  // Whatever was still under way has had its time.
  for (int tenth = 0; tenth < 30; ++tenth) {
    advance(0.1);
    drainMain();
  }
  center_.removeObserver(connectedToken);
  center_.removeObserver(disconnectedToken);
  const std::string announced = "connected VX25CASE 2.5.4 KRV-TB2000XA 87";
  EXPECT_THAT(events, ElementsAreArray({announced, std::string("disconnected"), announced,
                                        std::string("disconnected"), announced,
                                        std::string("disconnected"), announced}));
  const auto row = tessaryn::TessarynSettingsAccess::vevezIrodMO();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->firmwareVersion(), "2.5.4") << "a half-read identity was stored";
}

TEST_F(CaseStartupOverCaseLink, BatteryNotificationsCheckPowerOnlyInTheBackground) {
  ASSERT_NO_FATAL_FAILURE(connect());
  advance(0.5);
  waitForSteps();
  const auto checksBefore = requestsWith(OPCode::OPC_CASE_BATT_STATUS);

  std::atomic<int> delivered{0};
  tessaryn::VevezIrodReport::registerForBatteryStatusNotification(
      "test", [&](const tessaryn::BatteryInfo&) { ++delivered; });
  // The case reports its battery; each time the observer has it, the check (queued first on
  // the main queue) has been decided too.
  const auto notify = [&](std::uint8_t percent) {
    const int before = delivered;
    advance(1);
    simulator_->sendNotification(OPCode::OPC_CASE_BATT_STATUS, {percent, 0, 4, 1, 1, 1, 0});
    ASSERT_TRUE(waitUntil([&] { return delivered == before + 1; }));
    drainMain();
  };

  notify(85);
  EXPECT_EQ(manager_->connectedVevezIrod()->batteryStatus(), "85");
  // A check would have queued its battery read by now, but the read reaches the case later.
  waitForEarlierRequests();
  EXPECT_EQ(requestsWith(OPCode::OPC_CASE_BATT_STATUS), checksBefore);

  runOnMain([] { tessaryn::platform::Application::shared().enterBackground(); });
  drainMain();
  notify(84);
  ASSERT_TRUE(waitUntil([&] { return requestsWith(OPCode::OPC_CHARGE_TABLET) == 2; }));
  EXPECT_EQ(requestsWith(OPCode::OPC_CASE_BATT_STATUS), checksBefore + 1);
  EXPECT_EQ(manager_->connectedVevezIrod()->batteryStatus(), "84");

  runOnMain([] { tessaryn::platform::Application::shared().becomeActive(); });
  drainMain();
  notify(83);
  waitForEarlierRequests();
  EXPECT_EQ(requestsWith(OPCode::OPC_CASE_BATT_STATUS), checksBefore + 1);
  tessaryn::VevezIrodReport::deRegisterForBatteryStatusNotification("test");
}

// The sensor-settings step after a connection: its five requests go out in order and byte for
// byte (the shipped defaults equal the built-in ones), the next step runs once the last is
// answered, and the case then holds and reports those settings. A settings update sends the two
// shock conditions again, now with the server's magnitudes, unscaled.
TEST_F(CaseStartupOverCaseLink, SensorSettingsArePushedAfterTheConnection) {
  connect([](case_sim::SimulatorOptions& options) {
    options.profile.accelerometerPollingRate = 50;
    options.profile.environmentPollingRate = 70;
    options.profile.imuPollingRate = 90;
  });
  advance(0.5);
  waitForSteps();

  const std::vector<std::uint16_t> pushOpCodes = {
      rawValue(OPCode::OPC_SET_ACCELEROMETER_POLING_RATE),
      rawValue(OPCode::OPC_SET_ENVIRONMENTAL_POLLING_RATE),
      rawValue(OPCode::OPC_SET_IMU_POLLING_RATE), rawValue(OPCode::OPC_SET_SHOCK_ALERT_CONDITION),
      rawValue(OPCode::OPC_SET_TESSARYN_SHOCK_ALERT_CONDITION)};
  using Frame = std::pair<std::uint16_t, case_sim::Bytes>;
  const auto pushed = [&] {
    std::vector<Frame> frames;
    for (const auto& request : simulator_->receivedRequests()) {
      if (std::find(pushOpCodes.begin(), pushOpCodes.end(), request.opCode) != pushOpCodes.end()) {
        frames.emplace_back(request.opCode, request.payload);
      }
    }
    return frames;
  };
  const std::vector<Frame> expected = {
      {0x0303, {0x01, 0x00}},
      {0x0313, {0x0A, 0x00}},
      {0x0410, {0x01, 0x00}},
      {0x0331, {0x01, 0x9A, 0x99, 0x99, 0x3F, 0x00, 0x00}},
      {0x0333, {0x01, 0x00, 0x00, 0xA0, 0x41, 0x00, 0x00}},
  };
  EXPECT_EQ(pushed(), expected);

  // Power management, the next step, asked for its charge only after the last shock condition.
  const auto all = requests();
  const auto lastPush =
      std::find(all.begin(), all.end(), rawValue(OPCode::OPC_SET_TESSARYN_SHOCK_ALERT_CONDITION));
  const auto charge = std::find(all.begin(), all.end(), rawValue(OPCode::OPC_CHARGE_TABLET));
  ASSERT_NE(lastPush, all.end());
  ASSERT_NE(charge, all.end());
  EXPECT_LT(lastPush, charge);
  EXPECT_EQ(logged("turnOnSensorNotifications: VevezIrodSettings is not available"), 0u);

  // The case reports the rates and conditions it now holds, through the framework's path.
  tessaryn::HardwareCommunicator communicator;
  struct Answer {
    std::mutex mutex;
    std::optional<tessaryn::Bytes> payload;
    std::atomic<bool> arrived{false};
  };
  const auto ask = [&](OPCode opCode) {
    // Shared with the completion, which may outlive a wait that gave up.
    auto answer = std::make_shared<Answer>();
    communicator.send(std::make_shared<tessaryn::VintraMessage>(opCode, std::nullopt),
                      [answer](std::shared_ptr<tessaryn::VintraMessage> reply,
                               std::optional<tessaryn::platform::NSError> error) {
                        std::lock_guard lock(answer->mutex);
                        if (!error && reply)
                          answer->payload = reply->data().value_or(tessaryn::Bytes{});
                        answer->arrived = true;
                      });
    EXPECT_TRUE(waitUntil([&] { return answer->arrived.load(); }));
    std::lock_guard lock(answer->mutex);
    return answer->payload.value_or(tessaryn::Bytes{});
  };
  EXPECT_EQ(tessaryn::ResponseParser::accelerationPollingRate(
                ask(OPCode::OPC_GET_ACCELEROMETER_POLING_RATE)),
            0.1f);
  EXPECT_EQ(tessaryn::ResponseParser::environmentPollingRate(
                ask(OPCode::OPC_GET_ENVIRONMENTAL_POLLING_RATE)),
            1.0f);
  EXPECT_EQ(tessaryn::ResponseParser::imuPollingRate(ask(OPCode::OPC_GET_IMU_POLLING_RATE)), 0.1f);
  const auto user =
      tessaryn::ResponseParser::alertCondition(ask(OPCode::OPC_GET_SHOCK_ALERT_CONDITION));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->magnitude, 1.2f);
  const auto product =
      tessaryn::ResponseParser::alertCondition(ask(OPCode::OPC_GET_TESSARYN_SHOCK_ALERT_CONDITION));
  ASSERT_TRUE(product);
  EXPECT_TRUE(product->isEnabled);
  EXPECT_EQ(product->magnitude, 20.0f);

  // A settings update: only the two shock conditions, user-defined first, from the server.
  auto document = settings_test::fullDocument();
  document["settingMapping"]["operationalLimits"]["adminShockLimits"] = 3.5;
  document["settingMapping"]["operationalLimits"]["tessarynShockLimits"] = 15.0;
  runOnMain([&] {
    tessaryn::TessarynSettingsAccess::updateDeviceSettings(
        settings_test::decodedDocument(document));
  });
  ASSERT_TRUE(waitUntil([&] { return pushed().size() == expected.size() + 2; }));
  const auto frames = pushed();
  EXPECT_EQ(frames[5], Frame(0x0331, {0x01, 0x00, 0x00, 0x60, 0x40, 0x00, 0x00}));
  EXPECT_EQ(frames[6], Frame(0x0333, {0x01, 0x00, 0x00, 0x70, 0x41, 0x00, 0x00}));
  ASSERT_TRUE(
      waitUntil([&] { return simulator_->state().tessarynShockAlertCondition[4] == 0x41; }));
  const auto state = simulator_->state();
  EXPECT_EQ(state.profile.accelerometerPollingRate, 1);
  EXPECT_EQ(state.profile.environmentPollingRate, 10);
  EXPECT_EQ(state.profile.imuPollingRate, 1);
  EXPECT_EQ(state.userShockAlertCondition,
            (std::array<std::uint8_t, 7>{0x01, 0x00, 0x00, 0x60, 0x40, 0x00, 0x00}));
  drainMain();
  tessaryn::TessarynSettingsAccess::resetForTesting();
}

}  // namespace
