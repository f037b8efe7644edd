// The ten health checks over a real connection to the simulated case: before the case is
// there, once it is connected, and after it has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "database/database_fixture.h"
#include "support/host_connection.h"
#include "tessaryn/dailysync/daily_sync_operations.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk_access.h"
#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/post_connect_manager.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tools/case_sim/case_simulator.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::ConnectionManager;
using tessaryn::DiagnoseSDKKey;
using tessaryn::HealthCheckTopic;
using tessaryn::HealthCheckupStatus;
using tessaryn::PostConnectManager;
using tessaryn::TSDiagnoseSDK;
using tessaryn::TSDiagnoseSDKAccess;
using Status = HealthCheckupStatus;

// Takes the diagnostic report at three points in the life of one link and compares its rows. The
// fixture supplies the two live checks with producers that ask the connection manager and the
// session controller, while other rows hold results recorded through TSDiagnoseSDKAccess.
// connect() starts the simulator, wires the managers to it and waits for the post-connect queue;
// stopping the simulator later brings the disconnection. Much of this state is process-wide, so
// SetUp and TearDown both reset it.
const tessaryn::DiagnoseResult kNoManager{"no manager yet", "", HealthCheckupStatus::failed};

class HealthChecksOverCaseLink : public database_test::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    tessaryn::KeychainWrapper::resetForTesting();
    tessaryn::KeychainWrapper::setAccessGroupSource(
        [] { return std::string("group.com.example.health"); });
    // The manager is shared by the whole process. A finished queue left in it would satisfy the
    // wait in connect() before this connection had done anything.
    PostConnectManager::shared().resetForTesting();
    auto services = tessaryn::builtInOwners();
    // Only the case details are swapped; the other services stay the built-in ones. The same
    // object goes to the connection manager in connect(), so both sides work on one set of
    // details.
    services.caseDetails = caseDetails_;
    tessaryn::LifecycleServices::install(std::move(services));
    accessoryFolder_ = home_.path() / "Accessories";
    groupFolder_ = home_.path() / "AppGroups" / "group.com.example" / "Tessaryn";
    // The call reports an error through its result, so a false result means the folder was
    // created.
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(groupFolder_));
    center_.addObserver(tessaryn::NotificationName::AccessoryDisconnected,
                        [this](const tessaryn::platform::Notification&) { ++disconnected_; });
    // The producers look at the members when they are called, not when they are installed. One
    // pair therefore serves the whole test: kNoManager's failed result before connect(), the real
    // objects' answers after it.
    TSDiagnoseSDKAccess::setLinkProducers(
        [this] { return manager_ ? manager_->isVevezIrodDetected() : kNoManager; },
        [this] { return controller_ ? controller_->isVevezIrodResponding() : kNoManager; });
  }

  void TearDown() override {
    runOnMain([&] {
      // The session is closed while its manager still exists, and the drain that follows runs what
      // this left queued before the simulator and the accessory manager go.
      if (manager_) manager_->sessionController()->closeSession();
      manager_.reset();
    });
    drainMain();
    // The producers capture this fixture, so they must be gone before it is destroyed.
    TSDiagnoseSDKAccess::setLinkProducers(nullptr, nullptr);
    tessaryn::setConnectedVevezIrodSource({});
    accessoryManager_.reset();
    simulator_.reset();
    PostConnectManager::shared().resetForTesting();
    tessaryn::LifecycleServices::install(tessaryn::builtInOwners());
    tessaryn::KeychainWrapper::resetForTesting();
    DatabaseFixture::TearDown();
  }

  void connect() {
    case_sim::SimulatorOptions options;
    options.folder = accessoryFolder_;
    options.profile.batteryNotificationInterval = 0;
    auto started = case_sim::CaseSimulator::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    simulator_ = std::move(started).value();
    // Uses the fixture's own center_, the one the disconnection observer in SetUp listens on.
    accessoryManager_.emplace(tessaryn::platform::checkAccessoryDirectory(accessoryFolder_),
                              center_);
    // The session's notifications reach the framework's handlers, as after build().
    tessaryn::installNotificationHandlers();
    controller_ = tessaryn::TSEASessionController::create({});
    // The shared queue needs somewhere to send its frames before the scan starts, because the
    // post-connect steps ask the case for data as soon as it is found.
    tessaryn::TessarynTaskQueue::shared()->setFrameSink(controller_);
    config_ = std::make_shared<const tessaryn::TessarynConfig>(false, "group.com.example");
    runOnMain([&] {
      // manager_ is set and cleared on the main loop, where statuses() also reads it through the
      // producers, so these accesses cannot overlap.
      manager_ = test_support::makeHostConnectionManager(
          *accessoryManager_, controller_, center_, [this] { return config_; }, groupFolder_,
          *caseDetails_);
      manager_->scanForAccessory();
    });
    // Through the whole post-connect queue, once it has started: the case-details step pauses
    // half a second on the platform clock before it asks the case, so time moves in tenths
    // meanwhile.
    const auto queueDone = [] {
      // There may be no queue until the connection has started one; that counts as not done.
      const auto queue = PostConnectManager::shared().postConnectQueue();
      return queue && queue->finishedSteps();
    };
    bool done = false;
    // Each turn waits up to 200 ms of real time, then moves the platform clock by 0.1 s. The
    // half-second pause is thus over after five turns, and 50 turns give up after about 10 s of
    // real time and 5 s on the platform clock.
    for (int tenth = 0; tenth < 50 && !done; ++tenth) {
      done = waitUntil(queueDone, std::chrono::milliseconds(200));
      if (!done) advance(0.1);
    }
    ASSERT_TRUE(done) << "steps not done: " << unfinishedSteps();
    drainMain();
  }

  // Used for the failure message only. An empty list there can also mean that no queue was ever
  // started.
  static std::string unfinishedSteps() {
    std::string names;
    if (const auto queue = PostConnectManager::shared().postConnectQueue()) {
      for (const auto& entry : queue->steps()) {
        if (!entry.isProcessed) names += std::string(entry.selector) + " ";
      }
    }
    return names;
  }

  // The report's statuses in index order, after checking its shape.
  std::vector<Status> statuses() {
    const auto report = runOnMain([] { return TSDiagnoseSDK::diagnosticReport(); });
    EXPECT_EQ(report.size(), 10u);
    std::vector<Status> out;
    for (std::int64_t i = 0; i < 10; ++i) {
      // The key joins the index with its topic, so a row under the right index but another topic
      // counts as missing.
      const DiagnoseSDKKey key{i, TSDiagnoseSDK::kReportTopics[static_cast<std::size_t>(i)]};
      const auto found = report.find(key);
      if (found == report.end()) {
        // A missing row is a failure, yet still adds an entry, so the result has ten elements and
        // callers can index it.
        ADD_FAILURE() << "no row " << i;
        out.push_back(Status::unknown);
      } else {
        out.push_back(found->second.status);
      }
    }
    return out;
  }

  std::shared_ptr<test_support::ManagerCaseDetails> caseDetails_ =
      std::make_shared<test_support::ManagerCaseDetails>();
  fs::path accessoryFolder_;
  fs::path groupFolder_;
  // Declared ahead of the accessory manager and the connection manager, which are both handed it,
  // so it outlives them.
  tessaryn::platform::NotificationCenter center_;
  std::optional<tessaryn::platform::EAAccessoryManager> accessoryManager_;
  std::unique_ptr<case_sim::CaseSimulator> simulator_;
  std::shared_ptr<tessaryn::TSEASessionController> controller_;
  std::shared_ptr<const tessaryn::TessarynConfig> config_;
  std::shared_ptr<ConnectionManager> manager_;
  // Atomic so that the test can poll it while the observer raises it.
  std::atomic<int> disconnected_{0};
};

TEST_F(HealthChecksOverCaseLink, TheReportBeforeDuringAndAfterAConnection) {
  const auto F = Status::failed;
  const auto S = Status::success;
  const auto U = Status::unknown;
  // Nothing connected: the live checks fail, the recorded ones have not run.
  EXPECT_EQ(statuses(), (std::vector<Status>{F, F, U, F, U, F, U, F, F, U}));

  connect();
  // The case is there and its link answers; no server in this test, no MQTT.
  const auto connected = statuses();
  // Only these three rows are fixed at this point; what the others hold depends on what the
  // post-connect steps recorded.
  EXPECT_EQ(connected[0], S);
  EXPECT_EQ(connected[1], S);
  EXPECT_EQ(connected[7], F);
  // statuses() keeps no texts, so the report is taken again to read the row's result.
  const auto detected = runOnMain([] { return TSDiagnoseSDK::diagnosticReport(); });
  EXPECT_EQ(detected.at({0, HealthCheckTopic::vevezIrodDetected}).result, "Detected Accessory.");

  // Whatever the steps recorded, the disconnection puts them back to "not made yet".
  TSDiagnoseSDKAccess::setAuthenticationAPIDone({"API call successful.", "", S});
  // A failure among the successes shows that the reset does not depend on how a check ended.
  // Without recorded results, finding unknown afterwards would prove nothing.
  TSDiagnoseSDKAccess::setSettingsAPIDone({"Settings API call failed.", "", F});
  TSDiagnoseSDKAccess::setCrrDetailsAPIDone({"CRR details call successful.", "", S});
  // manager_ and controller_ stay alive, so the failures expected in rows 0 and 1 afterwards are
  // their own answers and not kNoManager.
  simulator_->stop();
  ASSERT_TRUE(waitUntil([this] { return disconnected_.load() == 1; }));
  advance(1.5);  // the link's last event is now older than a second
  const auto after = statuses();
  EXPECT_EQ(after[0], F);
  EXPECT_EQ(after[1], F);
  // These rows were unknown in the first report too, so the link's end brings them back to where
  // they began.
  for (const int i : {2, 4, 6, 9}) EXPECT_EQ(after[static_cast<std::size_t>(i)], U) << i;
  const auto report = runOnMain([] { return TSDiagnoseSDK::diagnosticReport(); });
  EXPECT_EQ(report.at({2, HealthCheckTopic::hasAuthenticationAPIDone}).result,
            "API call has not been made yet.");
}

}  // namespace
