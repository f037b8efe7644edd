// The whole case link to a simulated case, wired as in the session controller's end-to-end
// tests: request path, request queue, session controller, socket and the simulator. For tests
// of a feature that must run over the real link.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "support/main_loop_fixture.h"
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/link/hardware_communicator_access.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/link/vintra_message.h"
#include "tools/case_sim/case_simulator.h"

namespace e2e {

// Thread safety: open and close on the test's thread; the accessors from any thread.
class SimulatedCaseLink {
 public:
  SimulatedCaseLink() = default;
  // Over `taskQueue` instead of a queue of its own: for features that reach the case through
  // the process-wide request path (TessarynTaskQueue::shared()).
  explicit SimulatedCaseLink(std::shared_ptr<tessaryn::TessarynTaskQueue> taskQueue)
      : taskQueue_(std::move(taskQueue)),
        requester_(tessaryn::HardwareCommunicatorAccess::over(taskQueue_)) {}
  SimulatedCaseLink(const SimulatedCaseLink&) = delete;
  SimulatedCaseLink& operator=(const SimulatedCaseLink&) = delete;
  ~SimulatedCaseLink() { close(); }

  // Before open(): wraps the receiver of each session it opens, for tests that watch what a
  // session hands on. The wrapper runs on the main loop and returns what the session gets.
  using ReceiverWrapper = std::function<std::shared_ptr<tessaryn::SessionDataReceiver>(
      std::shared_ptr<tessaryn::SessionDataReceiver>)>;
  void wrapReceivers(ReceiverWrapper wrapper) { wrapReceiver_ = std::move(wrapper); }

  // Starts the simulated case in `folder` and opens a session to it.
  ::testing::AssertionResult open(test_support::MainLoopHarness& harness,
                                  const std::filesystem::path& folder,
                                  case_sim::CaseProfile profile = case_sim::defaultCaseProfile()) {
    case_sim::SimulatorOptions options;
    options.folder = folder;
    profile.batteryNotificationInterval = 0;
    options.profile = std::move(profile);
    auto started = case_sim::CaseSimulator::start(std::move(options));
    if (!started) {
      return ::testing::AssertionFailure() << "simulator: " << started.error();
    }
    simulator_ = std::move(started).value();

    tessaryn::TSEASessionController::Dependencies dependencies;
    dependencies.makeResponseObserver = [this, queue = taskQueue_, handlers = handlers_,
                                         wrap = wrapReceiver_] {
      auto observer = tessaryn::CaseResponseObserver::create(queue, handlers);
      {
        std::lock_guard lock(observerMutex_);
        observer_ = observer;
      }
      auto receiver = tessaryn::makeSessionDataReceiver(std::move(observer));
      return wrap ? wrap(std::move(receiver)) : receiver;
    };
    dependencies.endSession = [queue = taskQueue_](std::uint64_t session) {
      queue->endSession(session);
    };
    controller_ = tessaryn::TSEASessionController::create(std::move(dependencies));
    taskQueue_->setFrameSink(controller_);
    controller_->setupController(
        {simulator_->accessory(), std::string(case_sim::kDefaultProtocolString)});
    if (harness.runOnMain([&] { return controller_->openSession(); }) !=
        tessaryn::SessionStatus::open) {
      return ::testing::AssertionFailure() << "the session did not open";
    }
    if (!harness.waitUntil([&] {
          return controller_->writeStreamStatus() == tessaryn::platform::StreamStatus::open &&
                 simulator_->acceptedConnections() == 1;
        })) {
      return ::testing::AssertionFailure() << "the session's streams did not open";
    }
    return ::testing::AssertionSuccess();
  }

  // Closes the session and stops the simulator; calling it again does nothing.
  void close() {
    if (controller_) controller_->closeSession();
    controller_.reset();
    simulator_.reset();
  }

  case_sim::CaseSimulator& simulator() { return *simulator_; }
  tessaryn::TSEASessionController& controller() { return *controller_; }
  const std::shared_ptr<tessaryn::TessarynTaskQueue>& taskQueue() const { return taskQueue_; }
  const std::shared_ptr<tessaryn::NotificationHandlerTable>& handlers() const { return handlers_; }
  const std::shared_ptr<tessaryn::HardwareCommunicator>& requester() const { return requester_; }
  // True on a thread that parses the case's replies for the latest session opened.
  bool onProcessingThread() const {
    std::shared_ptr<tessaryn::CaseResponseObserver> observer;
    {
      std::lock_guard lock(observerMutex_);
      observer = observer_.lock();
    }
    return observer && observer->receivedDataQueue().isCurrent();
  }

 private:
  std::shared_ptr<tessaryn::TessarynTaskQueue> taskQueue_ = tessaryn::TessarynTaskQueue::create();
  std::shared_ptr<tessaryn::NotificationHandlerTable> handlers_ =
      std::make_shared<tessaryn::NotificationHandlerTable>();
  std::shared_ptr<tessaryn::HardwareCommunicator> requester_ =
      tessaryn::HardwareCommunicatorAccess::over(taskQueue_);
  ReceiverWrapper wrapReceiver_;
  std::shared_ptr<tessaryn::TSEASessionController> controller_;
  std::unique_ptr<case_sim::CaseSimulator> simulator_;
  mutable std::mutex observerMutex_;
  std::weak_ptr<tessaryn::CaseResponseObserver> observer_;
};

// Sends a request through `requester` and waits for its answer. The queue sends one request at
// a time, so every request queued before it has then reached the case: a check that something
// was not sent reads the case's requests after this. False if no answer came in time.
inline bool waitForEarlierRequests(tessaryn::HardwareRequester& requester) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  requester.send(
      std::make_shared<tessaryn::VintraMessage>(tessaryn::OPCode::OPC_CASE_FRMWRE_VRSN, std::nullopt),
      [answered](std::shared_ptr<tessaryn::VintraMessage>, std::optional<tessaryn::platform::NSError>) {
        answered->store(true);
      });
  return test_support::waitUntil([&] { return answered->load(); });
}

}  // namespace e2e
