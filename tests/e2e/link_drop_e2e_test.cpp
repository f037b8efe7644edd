// A link to the simulated case that drops while the case stays listed (the simulator's
// disconnect fault), as a host's connection manager meets it: the request that was waiting
// fails at once, the host hears that the case disconnected, and a new session is opened to the
// case still listed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "lifecycle/lifecycle_fakes.h"
#include "support/host_connection.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/lifecycle/connection_manager.h"
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/hardware_communicator_access.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/platform/accessory/accessory_manager.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/files.h"
#include "tools/case_sim/case_simulator.h"

namespace {

using tessaryn::NotificationName;
using tessaryn::OPCode;

// Fixture that joins a simulated case, a session controller, a task queue and a connection
// manager, with recorders standing in for the post-connect steps, startup report and teardown.
// Each test starts with one session open and one post-connect run counted, so later counts build
// on 1.
class LinkDrop : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    tessaryn::platform::Application::shared().reset();
    const auto accessories = home_.path() / "Accessories";
    const auto group = home_.path() / "AppGroups" / "group.com.example" / "Tessaryn";
    ASSERT_FALSE(tessaryn::platform::createOwnerOnlyDirectory(group));
    case_sim::SimulatorOptions options;
    options.folder = accessories;
    options.profile.batteryNotificationInterval = 0;
    auto started = case_sim::CaseSimulator::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    simulator_ = std::move(started).value();

    tessaryn::TSEASessionController::Dependencies session;
    // The lambda holds its own shared pointers to the queue and the handler table. Each observer
    // it makes therefore works on the same two objects, and a handler registered once also serves
    // the sessions opened after a drop.
    session.makeResponseObserver = [queue = queue_, handlers = handlers_] {
      return tessaryn::makeSessionDataReceiver(
          tessaryn::CaseResponseObserver::create(queue, handlers));
    };
    // Passes the number of the ended session on to the queue, which holds the requests sent
    // through it.
    session.endSession = [queue = queue_](std::uint64_t ended) { queue->endSession(ended); };
    controller_ = tessaryn::TSEASessionController::create(std::move(session));
    // The controller's hooks need the queue and the queue needs the controller as its sink, so
    // this second half of the link can be made only once the controller exists.
    queue_->setFrameSink(controller_);

    accessoryManager_.emplace(tessaryn::platform::checkAccessoryDirectory(accessories), center_);
    // Registered before the connection manager exists, so no disconnection it announces can be
    // missed.
    center_.addObserver(NotificationName::AccessoryDisconnected,
                        [this](const tessaryn::platform::Notification&) { ++disconnections_; });
    const auto config = std::make_shared<const tessaryn::TessarynConfig>(true, "group.com.example");
    tessaryn::ConnectionManager::Dependencies dependencies;
    // The manager gets plain pointers to this accessory manager and to the notification centre, so
    // both must outlive it; TearDown releases the manager first.
    dependencies.accessoryManager = &*accessoryManager_;
    dependencies.sessionController = controller_;
    dependencies.notificationCenter = &center_;
    dependencies.configuration = [config] { return config; };
    dependencies.makeSessionSwitcher =
        test_support::hostSessionSwitcher(dependencies.configuration, group);
    runOnMain([&] {
      manager_ = tessaryn::ConnectionManager::create(std::move(dependencies));
      manager_->requestForExternalAccessorySession();
    });
    // An open stream alone is not enough: the post-connect run is awaited too, because the tests
    // compare its count with exact numbers.
    ASSERT_TRUE(waitUntil([&] {
      return controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open &&
             postConnect_->processes == 1;
    }));
  }

  // The order matters: the session is closed and the manager released on the main queue, the work
  // this leaves there is drained, and only then do the accessory manager and the simulator go.
  void TearDown() override {
    runOnMain([&] {
      if (controller_) controller_->closeSession();
      manager_.reset();
    });
    drainMain();
    accessoryManager_.reset();
    simulator_.reset();
    tessaryn::platform::Application::shared().reset();
    MainLoopFixture::TearDown();
  }

  test_support::TempHome home_;
  std::unique_ptr<case_sim::CaseSimulator> simulator_;
  std::shared_ptr<tessaryn::TessarynTaskQueue> queue_ = tessaryn::TessarynTaskQueue::create();
  std::shared_ptr<tessaryn::NotificationHandlerTable> handlers_ =
      std::make_shared<tessaryn::NotificationHandlerTable>();
  std::shared_ptr<tessaryn::TSEASessionController> controller_;
  tessaryn::platform::NotificationCenter center_;
  std::optional<tessaryn::platform::EAAccessoryManager> accessoryManager_;
  std::shared_ptr<tessaryn::ConnectionManager> manager_;
  // Atomic because the observer's callback and the test's waiting loop may run on different
  // threads.
  std::atomic<int> disconnections_{0};

  std::shared_ptr<entry_test::RecordingPostConnect> postConnect_ =
      std::make_shared<entry_test::RecordingPostConnect>();
  std::shared_ptr<entry_test::ScriptedStartupReport> report_ =
      std::make_shared<entry_test::ScriptedStartupReport>();
  std::shared_ptr<entry_test::RecordingTeardown> teardown_ =
      std::make_shared<entry_test::RecordingTeardown>();
  // The seams take the recorders declared above them, so they must stay below. As members they are
  // in place before SetUp creates the manager, and they are destroyed before the recorders.
  entry_test::ScopedSeam<tessaryn::PostConnectSteps> postConnectSeam_{postConnect_};
  entry_test::ScopedSeam<tessaryn::CaseStartupReport> reportSeam_{report_};
  entry_test::ScopedSeam<tessaryn::CaseDisconnectTeardown> teardownSeam_{teardown_};
};

// The platform clock stands still throughout: no time-out answers the request, and the new
// session comes without waiting for any back-off.
TEST_F(LinkDrop, TheWaitingRequestFailsAtOnceTheHostIsToldAndTheSessionOpensAgain) {
  // The case has said who it is: the host was told of the connection.
  {
    std::lock_guard lock(report_->mutex);
    report_->details = entry_test::caseDetails("VC-0001");
  }
  runOnMain([&] { manager_->getVevezIrodDetails(); });
  ASSERT_TRUE(waitUntil([&] { return manager_->connectedVevezIrod() != nullptr; }));
  // Taken before the drop, so that a higher count later proves a new connection and not the first
  // one.
  const auto accepted = simulator_->acceptedConnections();
  // The fault is tied to this op code, so the request sent below is itself what makes the case
  // drop the link, and it is certain to be waiting at that moment.
  simulator_->injectFault(OPCode::OPC_CASE_FRMWRE_VRSN, case_sim::ReplyFault::disconnecting());
  std::atomic<bool> answered{false};
  std::optional<tessaryn::platform::NSError> error;
  // Real time, unlike the platform clock, which nothing moves in this test; the one-second bound
  // below therefore measures an actual wait.
  const auto sent = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  tessaryn::HardwareCommunicatorAccess::over(queue_)->send(
      std::make_shared<tessaryn::VintraMessage>(OPCode::OPC_CASE_FRMWRE_VRSN, std::nullopt),
      [&](std::shared_ptr<tessaryn::VintraMessage>, std::optional<tessaryn::platform::NSError> e) {
        // The duration and the error are written before the atomic flag is set, so the test may
        // read both once it sees the flag.
        took = std::chrono::steady_clock::now() - sent;
        error = std::move(e);
        answered = true;
      });
  ASSERT_TRUE(waitUntil([&] { return answered.load(); })) << "the request was never answered";
  EXPECT_LT(took, std::chrono::seconds(1));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, tessaryn::errorCode(tessaryn::HwCommunicationErrorCode::caseNotConnected));
  EXPECT_EQ(error->localizedDescription, "Smart case is not connected, please connect the case.");

  ASSERT_TRUE(waitUntil([&] { return disconnections_ == 1 && teardown_->runs == 1; }))
      << "the host was not told";
  // The stream status alone could still be that of the old session; the second post-connect run
  // and the higher connection count show that the session is new.
  ASSERT_TRUE(waitUntil([&] {
    return postConnect_->processes == 2 &&
           controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open &&
           simulator_->acceptedConnections() > accepted;
  })) << "no new session";
  ASSERT_TRUE(manager_->connectedAccessory());
  EXPECT_EQ(manager_->connectedAccessory()->connectionID, simulator_->accessory().connectionID);

  // The new session carries requests again.
  answered = false;
  // The same op code as the one that met the fault, now expected to be answered without an error.
  tessaryn::HardwareCommunicatorAccess::over(queue_)->send(
      std::make_shared<tessaryn::VintraMessage>(OPCode::OPC_CASE_FRMWRE_VRSN, std::nullopt),
      [&](std::shared_ptr<tessaryn::VintraMessage>, std::optional<tessaryn::platform::NSError> e) {
        error = std::move(e);
        answered = true;
      });
  ASSERT_TRUE(waitUntil([&] { return answered.load(); }));
  EXPECT_FALSE(error);
  EXPECT_EQ(disconnections_, 1);
}

// The case sees one connection for each reopen, and what it sends on that connection as soon
// as it sees it reaches the host: nothing else connects to the case to learn whether it is
// still there (a connection closed at once would take what the case sent on it).
TEST_F(LinkDrop, EachReopenIsOneConnectionAndAScanSentOnItAtOnceReachesTheHost) {
  std::atomic<int> scans{0};
  ASSERT_TRUE(handlers_->registerHandler(
      OPCode::OPC_ENDCAP_A_DATA_OUT, [&](const std::optional<tessaryn::Bytes>&) { ++scans; }));
  // The host's session is open once the case's socket took it; the case's own count follows.
  ASSERT_TRUE(waitUntil([&] { return simulator_->acceptedConnections() == 1; }));
  const std::size_t accepted = 1;
  constexpr int kDrops = 5;
  for (int drop = 1; drop <= kDrops; ++drop) {
    SCOPED_TRACE(drop);
    // Moves the driven clock by the manager's own limit, so each session has lasted at least that
    // long before it is dropped.
    advance(tessaryn::ConnectionManager::kSessionOpenedAfter);
    simulator_->disconnect();
    ASSERT_TRUE(waitUntil([&] { return simulator_->acceptedConnections() >= accepted + drop; }));
    // Sent as soon as the case counts the connection, without first waiting for the host's stream
    // to be open or its post-connect run to be done.
    simulator_->scanBarcode("SCAN-" + std::to_string(drop));
    ASSERT_TRUE(waitUntil([&] { return scans == drop; }))
        << "the scan sent on the new connection was lost";
    // Lets the reopen finish before the next drop: after drop 1 two runs are expected, after drop
    // 5 six.
    ASSERT_TRUE(waitUntil([&] {
      return postConnect_->processes == drop + 1 &&
             controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open;
    }));
  }
  // The wait in the loop accepts extra connections; this exact count does not: 1 at the start and
  // 5 reopens make 6.
  EXPECT_EQ(simulator_->acceptedConnections(), accepted + kDrops);
  EXPECT_EQ(disconnections_, 0) << "no connection here was announced, so none is announced ended";
}

}  // namespace
