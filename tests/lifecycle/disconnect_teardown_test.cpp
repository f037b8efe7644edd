// The whole lifecycle around one connection: the connection manager opens the case's session,
// the post-connect manager runs the steps (owners faked), and when the session ends the real
// teardown stops them all. The public accessory-disconnected notice comes with a disconnection,
// not with the core app closing its session on resigning active.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lifecycle_fakes.h"
#include "lifecycle_fixture.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/files.h"
#include "support/host_connection.h"
#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/core/notification_names.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::platform::EAAccessory;
using tessaryn::ConnectionManager;
using tessaryn::NotificationName;
using tessaryn::PostConnectManager;
using Events = std::vector<std::string>;

// Both tests compare the recorded events with this list as a whole, so order, repeats and gaps all
// count. Twelve entries are calls recorded by the fake owners; RegistrationStatusChanged is a
// notification recorded by the observer added in SetUp. The last entry, resetDailyRecordSynced, is
// also the one the tests wait for.
const Events kStopped = {"leaveSessionControl",
                         "resetCachedAuthToken",
                         "resetCachedDeviceSettings",
                         "stopCRRObservers",
                         "stopLiveOnDisconnect",
                         "stopIssueReporting",
                         "stopCalculatingDistanceTravelled",
                         "stopBatteryStatusObserver",
                         "stopLocationUpdateObserver",
                         "stopOperationTimeCalculation",
                         "invalidateBatteryTimer",
                         "RegistrationStatusChanged",
                         "resetDailyRecordSynced"};

// Calls to the fake owners and the two observed notifications go into the same list in fakes,
// which lets a test check their order against each other.
class ConnectionLifecycleTest : public lifecycle_test::LifecycleFixture {
 protected:
  void SetUp() override {
    // The base goes first: it creates fakes, which the observers below record into, and installs
    // it as every owner before one owner is swapped.
    LifecycleFixture::SetUp();
    tessaryn::platform::Application::shared().reset();
    accessoryFolder_ = home_.path() / "Accessories";
    // The call's result converts to true on failure, hence ASSERT_FALSE. The folder has to exist
    // before it is checked for the accessory manager below.
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(accessoryFolder_));
    groupFolder_ = home_.path() / "AppGroups" / "group.com.example" / "Tessaryn";
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(groupFolder_));
    accessoryManager_.emplace(tessaryn::platform::checkAccessoryDirectory(accessoryFolder_), center_);

    tessaryn::TSEASessionController::Dependencies session;
    session.makeSession = sessions_.factory();
    session.makeResponseObserver = [] {
      return std::make_shared<test_support::DroppingReceiver>();
    };
    session.endSession = [](std::uint64_t) {};
    controller_ = tessaryn::TSEASessionController::create(std::move(session));

    // This token is not kept: center_ is a member, so the observer goes when the fixture does.
    center_.addObserver(
        NotificationName::AccessoryDisconnected,
        [this](const tessaryn::platform::Notification&) { fakes->record("AccessoryDisconnected"); });
    // The default center outlives the fixture and the lambda captures this, so the token is kept
    // and removed in TearDown.
    statusToken_ = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
        NotificationName::RegistrationStatusChanged,
        [this](const tessaryn::platform::Notification&) { fakes->record("RegistrationStatusChanged"); });
    {
      // The report reads its details under the same mutex. With savesRow set, VC-0001 is saved and
      // becomes the current case row in place of the base fixture's SN-LIFECYCLE.
      std::lock_guard lock(report_->mutex);
      report_->details = entry_test::caseDetails("VC-0001");
      report_->savesRow = true;
    }
    // Swaps the case-details owner alone; the other owners stay the recording fake.
    tessaryn::LifecycleServices::update(
        [this](auto& services) { services.caseDetails = caseDetails_; });
  }

  void TearDown() override {
    runOnMain([&] {
      // manager_ is still null when a test stopped before connectCase made it.
      if (manager_) manager_->sessionController()->closeSession();
      manager_.reset();
    });
    tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(statusToken_);
    // Comes after manager_ is dropped, because the manager was given a raw pointer to this object.
    accessoryManager_.reset();
    sessions_.close();
    tessaryn::platform::Application::shared().reset();
    LifecycleFixture::TearDown();
  }

  // Connects the case, makes the manager and waits until the steps after the opening are done.
  void connectCase(bool isCoreApp) {
    // The same flag goes into the process-wide source here and into config_ below, so both give
    // one answer.
    setCoreApp(isCoreApp);
    ASSERT_FALSE(tessaryn::platform::writeAccessoryDescriptor(accessoryFolder_, theCase_.name, theCase_));
    config_ = std::make_shared<const tessaryn::TessarynConfig>(isCoreApp, "group.com.example");
    ConnectionManager::Dependencies dependencies;
    dependencies.accessoryManager = &*accessoryManager_;
    dependencies.sessionController = controller_;
    dependencies.notificationCenter = &center_;
    dependencies.configuration = [this] { return config_; };
    // Takes its own copy of the configuration callback before dependencies is moved into create.
    dependencies.makeSessionSwitcher =
        test_support::hostSessionSwitcher(dependencies.configuration, groupFolder_);
    runOnMain([&] {
      manager_ = ConnectionManager::create(std::move(dependencies));
      // Set before the session is requested, so the details owner already has its manager when the
      // steps start.
      caseDetails_->manager = manager_;
      manager_->requestForExternalAccessorySession();
    });
    // Seeing a recorded step first proves that the queue has run; the finished flag alone would
    // not tell a completed queue from one not yet started.
    ASSERT_TRUE(waitUntil([this] { return fakes->count("historicalDataCleanup") == 1; }));
    waitForQueueToFinish();
    ASSERT_TRUE(manager_->connectedVevezIrod());
    // Drops what the opening recorded, so that the events and log counts checked later belong to
    // the teardown alone.
    fakes->clear();
    clearLog();
  }

  std::shared_ptr<test_support::ManagerCaseDetails> caseDetails_ =
      std::make_shared<test_support::ManagerCaseDetails>();
  std::shared_ptr<entry_test::ScriptedStartupReport> report_ =
      std::make_shared<entry_test::ScriptedStartupReport>();
  // Must stay below report_: members are initialised in declaration order, and this one installs
  // report_. Destruction runs the other way, so the previous report is back before report_ is
  // released.
  entry_test::ScopedSeam<tessaryn::CaseStartupReport> reportSeam_{report_};
  EAAccessory theCase_ = [] {
    EAAccessory a;
    a.connectionID = 1;
    a.name = "case-1";
    a.manufacturer = "Example";
    a.protocolStrings = {std::string(ConnectionManager::TessarynAccessoryProtocolString)};
    a.endpoint.kind = tessaryn::platform::AccessoryEndpoint::Kind::socket;
    a.endpoint.name = "case-1.sock";
    return a;
  }();
  fs::path accessoryFolder_;
  fs::path groupFolder_;
  tessaryn::platform::NotificationCenter center_;
  std::optional<tessaryn::platform::EAAccessoryManager> accessoryManager_;
  std::shared_ptr<tessaryn::TSEASessionController> controller_;
  std::shared_ptr<const tessaryn::TessarynConfig> config_;
  std::shared_ptr<ConnectionManager> manager_;
  tessaryn::platform::NotificationCenter::Token statusToken_ = 0;
  test_support::SocketPairSessions sessions_;
};

TEST_F(ConnectionLifecycleTest, TheCaseGoingAwayStopsEverythingAndIsAnnounced) {
  connectCase(false);
  // Deleting case-1.json, the descriptor connectCase wrote, is what makes the case go away.
  fs::remove(accessoryFolder_ / (theCase_.name + ".json"));
  ASSERT_TRUE(waitUntil([this] { return fakes->count("resetDailyRecordSynced") == 1; }));
  drainMain();

  // The announcement comes before the teardown, giving 1 + 13 = 14 events in all.
  Events expected = {"AccessoryDisconnected"};
  expected.insert(expected.end(), kStopped.begin(), kStopped.end());
  EXPECT_EQ(fakes->events(), expected);
  EXPECT_TRUE(fakes->callsOffMain().empty());
  EXPECT_TRUE(PostConnectManager::shared().isPostConnectionQueueFinished());
  EXPECT_EQ(logged("Stopped all next steps."), 1u);
  EXPECT_FALSE(manager_->connectedVevezIrod());
}

TEST_F(ConnectionLifecycleTest, TheCoreAppResigningActiveStopsEverythingWithoutAnnouncing) {
  connectCase(true);
  runOnMain([&] { center_.post(tessaryn::platform::ApplicationWillResignActiveNotification); });
  ASSERT_TRUE(waitUntil([this] { return fakes->count("resetDailyRecordSynced") == 1; }));
  drainMain();

  // Equality with kStopped also proves that AccessoryDisconnected was not posted, as its observer
  // would have added an entry.
  EXPECT_EQ(fakes->events(), kStopped);
  EXPECT_TRUE(PostConnectManager::shared().isPostConnectionQueueFinished());
  EXPECT_FALSE(controller_->session());
  // The case's details stay until it really goes away.
  EXPECT_TRUE(manager_->connectedVevezIrod());
}

}  // namespace
