// A firmware update as a host runs it, with the framework's own services throughout: the
// connection manager chooses the case among the simulated ones listed, the post-connect steps
// read who it is, the updater waits for its case after the reset and the store keeps what each
// case last started. Two cases share the accessory's serial number here, as two cases whose
// accessories were given one serial number do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database_fixture.h"
#include "support/firmware_resources.h"
#include "support/host_connection.h"
#include "tessaryn/core/awaited_case.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tools/case_sim/case_simulator.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::FirmwareUpdater;
using tessaryn::OPCode;
using tessaryn::PostConnectManager;
using tessaryn::ProgramLocation;

// The requests an update sends to the case it updates, besides the bootloader's version (which
// the post-connect steps ask every case for).
bool isOfAnUpdate(std::uint16_t opCode) {
  return (opCode >= tessaryn::rawValue(OPCode::OPC_GET_PRGRM_LOCTN) &&
          opCode <= tessaryn::rawValue(OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK)) ||
         opCode == tessaryn::rawValue(OPCode::OPC_RESET_CASE);
}

struct UpdateEnd {
  std::atomic<int> calls{0};
  std::optional<tessaryn::platform::NSError> error;
};

class FirmwareUpdateThroughTheConnectionManager : public database_test::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    tessaryn::KeychainWrapper::resetForTesting();
    tessaryn::KeychainWrapper::setAccessGroupSource(
        [] { return std::string("group.com.example.firmware"); });
    tessaryn::platform::Application::shared().reset();
    PostConnectManager::shared().resetForTesting();
    auto services = tessaryn::builtInOwners();
    services.caseDetails = caseDetails_;
    tessaryn::LifecycleServices::install(std::move(services));
    tessaryn::awaitedCase().set(std::nullopt);
    // The framework's wiring, which a test before may have pointed at a controller of its own.
    tessaryn::TessarynTaskQueue::shared()->setFrameSink(tessaryn::TSEASessionController::shared());
    resources_.emplace();
    accessoryFolder_ = home_.path() / "Accessories";
    groupFolder_ = home_.path() / "AppGroups" / "group.com.example" / "Tessaryn";
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(groupFolder_));
  }

  void TearDown() override {
    runOnMain([&] {
      if (manager_) manager_->sessionController()->closeSession();
      manager_.reset();
    });
    drainMain();
    updater_.reset();
    tessaryn::setConnectedVevezIrodSource({});
    accessoryManager_.reset();
    cases_.clear();
    PostConnectManager::shared().resetForTesting();
    tessaryn::LifecycleServices::install(tessaryn::builtInOwners());
    tessaryn::awaitedCase().set(std::nullopt);
    tessaryn::platform::Application::shared().reset();
    tessaryn::KeychainWrapper::resetForTesting();
    resources_.reset();
    DatabaseFixture::TearDown();
  }

  // A simulated case plugged in under `name`, with the accessory serial number and its own
  // serial number given.
  case_sim::CaseSimulator& plugIn(const std::string& name, const std::string& accessorySerial,
                                  const std::string& serial) {
    case_sim::SimulatorOptions options;
    options.folder = accessoryFolder_;
    options.name = name;
    options.profile.batteryNotificationInterval = 0;
    options.profile.accessorySerialNumber = accessorySerial;
    options.profile.serialNumber = serial;
    auto started = case_sim::CaseSimulator::start(std::move(options));
    EXPECT_TRUE(started) << started.error();
    cases_.push_back(std::move(started).value());
    return *cases_.back();
  }

  // The connection manager a host makes, with the framework's session controller, request
  // queue and notification centre, scanning for the case.
  void startHost() {
    accessoryManager_.emplace(tessaryn::platform::checkAccessoryDirectory(accessoryFolder_),
                              tessaryn::platform::NotificationCenter::defaultCenter());
    tessaryn::installNotificationHandlers();
    config_ = std::make_shared<const tessaryn::TessarynConfig>(false, "group.com.example");
    runOnMain([&] {
      manager_ = test_support::makeHostConnectionManager(
          *accessoryManager_, tessaryn::TSEASessionController::shared(),
          tessaryn::platform::NotificationCenter::defaultCenter(), [this] { return config_; },
          groupFolder_, *caseDetails_);
      manager_->scanForAccessory();
    });
  }

  // Lets the platform clock run, a tenth of a second at a time whenever no request waits for
  // its answer (so that none times out), until `done` holds or `limit` seconds have passed on
  // it.
  bool runUntil(const std::function<bool()>& done, double limit = 25) {
    double passed = 0;
    // A request that never ends (a queue left without its session) holds the clock: that fails.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (waitUntil(done, std::chrono::milliseconds(20))) return true;
      if (std::chrono::steady_clock::now() > giveUp) return false;
      if (!tessaryn::TessarynTaskQueue::shared()->waitingCallers().empty()) continue;
      if (passed >= limit) return false;
      advance(0.1);
      passed += 0.1;
    }
    return true;
  }

  // The connected case's own serial number, once it has said it.
  std::optional<std::string> connectedSerial() const {
    const auto details = manager_ ? manager_->connectedVevezIrod() : nullptr;
    if (!details || details->serialNumber().empty()) return std::nullopt;
    return details->serialNumber();
  }

  std::optional<test_support::FirmwareResources> resources_;
  fs::path accessoryFolder_;
  fs::path groupFolder_;
  std::shared_ptr<test_support::ManagerCaseDetails> caseDetails_ =
      std::make_shared<test_support::ManagerCaseDetails>();
  std::optional<tessaryn::platform::EAAccessoryManager> accessoryManager_;
  std::shared_ptr<const tessaryn::TessarynConfig> config_;
  std::shared_ptr<tessaryn::ConnectionManager> manager_;
  std::vector<std::unique_ptr<case_sim::CaseSimulator>> cases_;
  std::shared_ptr<FirmwareUpdater> updater_;
};

// The case updated and another behind an accessory of the same serial number, listed all along:
// once the updated case goes for its reset the other is connected, says who it is, and gives
// its place up to the updated case as soon as that is listed again. The update succeeds on its
// case, which runs the image written, and the other receives nothing of it.
TEST_F(FirmwareUpdateThroughTheConnectionManager, TheOtherCaseOfTheSameAccessorySerialGetsNothing) {
  resources_->writeImages(test_support::firmwareImage(20 * 32));
  auto& updated = plugIn("updated-case", "VX25CASE", "VX25CASE");
  startHost();
  ASSERT_TRUE(runUntil([&] {
    return connectedSerial() == "VX25CASE" &&
           PostConnectManager::shared().isPostConnectionQueueFinished();
  })) << "the case was not connected";
  auto& other = plugIn("other-case", "VX25CASE", "VX25OTHR");

  updater_ = FirmwareUpdater::create();
  const auto outcome = std::make_shared<UpdateEnd>();
  updater_->updateTheFirmware([outcome](std::optional<tessaryn::platform::NSError> error) {
    outcome->error = std::move(error);
    outcome->calls.fetch_add(1);
  });
  // Longer than the wait for the case after its reset: an update that lost its case ends.
  ASSERT_TRUE(
      runUntil([&] { return outcome->calls.load() > 0; }, 2 * FirmwareUpdater::kRestartTimeout))
      << "the update never ended";
  drainMain();
  EXPECT_EQ(outcome->calls.load(), 1);
  EXPECT_EQ(outcome->error, std::nullopt) << outcome->error->localizedDescription;
  EXPECT_EQ(updated.state().bootloader.running, ProgramLocation::location2);
  // One connection before the reset and one after: the host never connected to the case as it
  // was before its restart once its link had dropped.
  EXPECT_EQ(updated.acceptedConnections(), 2u);
  EXPECT_EQ(connectedSerial(), "VX25CASE");

  std::vector<std::uint16_t> reached;
  for (const auto& request : other.receivedRequests()) {
    if (isOfAnUpdate(request.opCode)) reached.push_back(request.opCode);
  }
  EXPECT_TRUE(reached.empty()) << reached.size()
                               << " requests of the update reached the other case";
  EXPECT_FALSE(other.receivedRequests().empty()) << "the other case was never connected";
  EXPECT_EQ(tessaryn::awaitedCase().get(), std::nullopt) << "still awaited";
}

// What the host sees of an update whose restarts go one of the ways a case comes back.
struct WayBack {
  const char* what;
  // The case restarts under the connection ID it had, its descriptor left in place: only the
  // end of its session, which the connection manager sees as its link lost, shows the restart.
  bool keepsItsConnectionID;
  // The link drops on the first location query after the switch's reset: the case, already
  // running the image written, is back at once under a new connection ID.
  bool dropsOnTheFirstQuery;
};

class AnUpdateWhoseCaseComesBack : public FirmwareUpdateThroughTheConnectionManager,
                                   public ::testing::WithParamInterface<WayBack> {};

// However the case comes back from the switch's reset, the update says what it runs: the image
// written, in well under the wait for a case that does not come back, and the case is pointed
// at nothing else.
TEST_P(AnUpdateWhoseCaseComesBack, EndsSayingTheCaseRunsTheImageWritten) {
  const auto way = GetParam();
  resources_->writeImages(test_support::firmwareImage(20 * 32));
  auto& updated = plugIn("updated-case", "VX25CASE", "VX25CASE");
  updated.setKeepConnectionID(way.keepsItsConnectionID);
  startHost();
  ASSERT_TRUE(runUntil([&] {
    return connectedSerial() == "VX25CASE" &&
           PostConnectManager::shared().isPostConnectionQueueFinished();
  })) << "the case was not connected";
  if (way.dropsOnTheFirstQuery) {
    updated.injectFault(OPCode::OPC_GET_PRGRM_LOCTN, case_sim::ReplyFault::disconnecting().after(1));
  }
  const auto connectionBefore = updated.accessory().connectionID;

  updater_ = FirmwareUpdater::create();
  const auto outcome = std::make_shared<UpdateEnd>();
  updater_->updateTheFirmware([outcome](std::optional<tessaryn::platform::NSError> error) {
    outcome->error = std::move(error);
    outcome->calls.fetch_add(1);
  });
  // Seconds on the platform clock: a case whose return went unseen is waited for 30.
  ASSERT_TRUE(runUntil([&] { return outcome->calls.load() > 0; }, 10))
      << "the update did not end within 10 s";
  drainMain();
  EXPECT_EQ(outcome->calls.load(), 1);
  EXPECT_EQ(outcome->error, std::nullopt) << outcome->error->localizedDescription;
  const auto state = updated.state();
  EXPECT_EQ(state.bootloader.running, ProgramLocation::location2);
  EXPECT_EQ(state.bootloader.selected, ProgramLocation::location2);
  EXPECT_EQ(state.resets, 1);
  if (way.keepsItsConnectionID && !way.dropsOnTheFirstQuery) {
    EXPECT_EQ(updated.accessory().connectionID, connectionBefore);
  }
  std::size_t queries = 0;
  for (const auto& request : updated.receivedRequests()) {
    if (request.opCode == tessaryn::rawValue(OPCode::OPC_GET_PRGRM_LOCTN)) ++queries;
  }
  EXPECT_EQ(queries, way.dropsOnTheFirstQuery ? 3u : 2u);
  EXPECT_EQ(tessaryn::awaitedCase().get(), std::nullopt) << "still awaited";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AnUpdateWhoseCaseComesBack,
    ::testing::Values(WayBack{"SameConnectionID", true, false},
                      WayBack{"DropOnTheFirstQuery", false, true},
                      WayBack{"SameConnectionIDThenDropOnTheFirstQuery", true, true}),
    [](const ::testing::TestParamInfo<WayBack>& info) { return std::string(info.param.what); });

}  // namespace
