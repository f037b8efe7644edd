// Requests built by the framework travel the whole case link to the simulated case and back:
// request path, request queue, session controller, socket, simulator, reply, reassembly,
// dispatch and the caller's completion. Also what callers see when the case drops a reply,
// splits one, or goes away with requests in flight and queued, and a notification reaching its
// observer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tessaryn/platform/accessory/accessory_manager.h"
#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/notification_registry.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tools/case_sim/case_simulator.h"
#include "tessaryn/link/notification_posting.h"

namespace {

using case_sim::ReplyFault;
using tessaryn::Bytes;
using tessaryn::ErrorCode;
using tessaryn::OPCode;
using tessaryn::VintraMessage;

struct Answer {
  int caller = 0;
  std::shared_ptr<VintraMessage> reply;
  std::optional<tessaryn::platform::NSError> error;
  bool onMainThread = false;
};

// What the callers received, in the order they received it.
class Answers {
 public:
  tessaryn::RequestCompletion completion(int caller) {
    return [this, caller](std::shared_ptr<VintraMessage> reply,
                          std::optional<tessaryn::platform::NSError> error) {
      std::lock_guard lock(mutex_);
      answers_.push_back(
          {caller, std::move(reply), std::move(error), tessaryn::platform::RunLoop::isMainThread()});
      changed_.notify_all();
    };
  }
  std::vector<Answer> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, test_support::kSafetyTimeout,
                                  [&] { return answers_.size() >= count; }))
        << answers_.size() << " of " << count << " answers came";
    return answers_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// Counts the chunks a session hands on before passing them to the response observer.
class CountingReceiver : public tessaryn::SessionDataReceiver {
 public:
  explicit CountingReceiver(std::shared_ptr<tessaryn::SessionDataReceiver> inner)
      : inner_(std::move(inner)) {}
  void didReceiveData(Bytes data) override {
    ++chunks;
    inner_->didReceiveData(std::move(data));
  }
  std::atomic<int> chunks{0};

 private:
  std::shared_ptr<tessaryn::SessionDataReceiver> inner_;
};

class CaseLink : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    folder_ = home_.path() / "Accessories";
    link_.wrapReceivers([this](std::shared_ptr<tessaryn::SessionDataReceiver> inner) {
      receiver_ = std::make_shared<CountingReceiver>(std::move(inner));
      return receiver_;
    });
    ASSERT_TRUE(link_.open(harness(), folder_));
  }

  void TearDown() override {
    link_.close();
    MainLoopFixture::TearDown();
  }

  // Sends as the next caller (numbered from 0).
  void send(OPCode opCode, std::optional<Bytes> payload = std::nullopt) {
    link_.requester()->send(std::make_shared<VintraMessage>(opCode, std::move(payload)),
                            answers_.completion(nextCaller_++));
  }

  // Waits until the case holds `count` requests.
  void waitForRequests(std::size_t count) {
    ASSERT_TRUE(waitUntil([&] { return simulator().receivedRequests().size() >= count; }));
  }

  case_sim::CaseSimulator& simulator() { return link_.simulator(); }
  tessaryn::TSEASessionController& controller() { return link_.controller(); }

  test_support::TempHome home_;
  std::filesystem::path folder_;
  e2e::SimulatedCaseLink link_;
  std::shared_ptr<CountingReceiver> receiver_;
  Answers answers_;
  int nextCaller_ = 0;
};

TEST_F(CaseLink, ARequestReachesTheCaseAndItsReplyComesBack) {
  send(OPCode::OPC_CASE_FRMWRE_VRSN);
  send(OPCode::OPC_READ_CASE_SRL_NUM);
  const auto answers = answers_.waitFor(2);
  ASSERT_FALSE(answers[0].error) << *answers[0].error;
  EXPECT_EQ(answers[0].reply->opCode, OPCode::OPC_CASE_FRMWRE_VRSN);
  EXPECT_EQ(answers[0].reply->errorCode, ErrorCode::none);
  EXPECT_EQ(tessaryn::joined(*answers[0].reply->data(), "."), "2.5.4");
  ASSERT_FALSE(answers[1].error) << *answers[1].error;
  const auto serial = tessaryn::base32EncodedString(*answers[1].reply->data());
  EXPECT_EQ(serial.substr(0, serial.find('=')), simulator().state().profile.serialNumber);

  const auto requests = simulator().receivedRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bytes, (Bytes{0x00, 0x0B, 0x00, 0x00}));
  EXPECT_EQ(requests[1].bytes, (Bytes{0x00, 0x0A, 0x00, 0x00}));
}

TEST_F(CaseLink, AReplyTheCaseDropsEndsInATimeOutAndTheLinkGoesOn) {
  simulator().injectFault(OPCode::OPC_CASE_FRMWRE_VRSN, ReplyFault::dropped());
  send(OPCode::OPC_CASE_FRMWRE_VRSN);
  waitForRequests(1);
  advance(1.9);
  EXPECT_EQ(answers_.count(), 0u);
  advance(0.1);
  const auto timedOut = answers_.waitFor(1)[0];
  EXPECT_FALSE(timedOut.reply);
  ASSERT_TRUE(timedOut.error);
  EXPECT_EQ(timedOut.error->code, 253);
  EXPECT_EQ(timedOut.error->localizedDescription, "Request Timeout");
  EXPECT_TRUE(timedOut.onMainThread);

  send(OPCode::OPC_CASE_FRMWRE_VRSN);
  const auto next = answers_.waitFor(2)[1];
  EXPECT_FALSE(next.error);
}

TEST_F(CaseLink, AReplySplitAcrossWritesArrivesWhole) {
  constexpr int kReplies = 3;
  simulator().injectFault(OPCode::OPC_CASE_BATT_STATUS, ReplyFault::split({2, 5}, kReplies));
  for (int i = 0; i < kReplies; ++i) send(OPCode::OPC_CASE_BATT_STATUS);
  const auto answers = answers_.waitFor(kReplies);
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer.error) << *answer.error;
    EXPECT_EQ(answer.reply->data(), (Bytes{87, 3, 4, 1, 0, 1, 0}));
  }
  // The case waits for each piece to be read before it sends the next, but a busy phone may
  // still read two pieces at once now and then; more reads than replies shows the splits.
  EXPECT_GT(receiver_->chunks.load(), kReplies);
}

TEST_F(CaseLink, TheCaseGoingAwayEndsItsRequestsAtOnceAndWritesNoneOfTheQueuedOnes) {
  // As the connection manager does: a disconnected accessory closes the session.
  tessaryn::platform::NotificationCenter center;
  tessaryn::platform::EAAccessoryManager manager(folder_, center);
  center.addObserver(tessaryn::platform::EAAccessoryDidDisconnectNotification,
                     [this](const tessaryn::platform::Notification&) { controller().closeSession(); });
  manager.registerForLocalNotifications();

  simulator().injectFault(OPCode::OPC_CASE_FRMWRE_VRSN, ReplyFault::dropped());
  send(OPCode::OPC_CASE_FRMWRE_VRSN);
  send(OPCode::OPC_CASE_BATT_STATUS);
  send(OPCode::OPC_READ_CASE_SRL_NUM);
  send(OPCode::OPC_GET_LIST_OF_SENSORS);
  waitForRequests(1);
  simulator().stop();
  ASSERT_TRUE(waitUntil([&] { return controller().session() == nullptr; }));

  // The platform clock stands still: the request in flight does not wait for its time-out.
  const auto answers = answers_.waitFor(4);
  ASSERT_EQ(answers.size(), 4u);
  std::vector<int> callers;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code,
              tessaryn::errorCode(tessaryn::HwCommunicationErrorCode::caseNotConnected))
        << "caller " << answer.caller;
    EXPECT_EQ(answer.error->localizedDescription,
              "Smart case is not connected, please connect the case.");
    callers.push_back(answer.caller);
  }
  EXPECT_EQ(callers, (std::vector<int>{0, 1, 2, 3})) << "answered in queue order";
  EXPECT_EQ(simulator().receivedRequests().size(), 1u);
  EXPECT_TRUE(controller().writeData().empty()) << "nothing left to reach a later session";
  manager.unregisterForLocalNotifications();
}

TEST_F(CaseLink, ABatteryNotificationReachesItsObserverOnTheMainQueue) {
  tessaryn::TessarynNotificationCenter<Bytes> batteryObservers;
  ASSERT_TRUE(link_.handlers()->registerHandler(
      OPCode::OPC_CASE_BATT_STATUS, [&batteryObservers](const std::optional<Bytes>& data) {
        if (data) tessaryn::NotificationPosting::post(batteryObservers, *data);
      }));
  std::mutex mutex;
  std::condition_variable delivered;
  std::optional<std::pair<Bytes, bool>> received;
  batteryObservers.registerForNotification("e2e", 0, [&](const Bytes& record) {
    std::lock_guard lock(mutex);
    received.emplace(record, tessaryn::platform::RunLoop::isMainThread());
    delivered.notify_all();
  });
  advance(0.1);  // past the observer's interval

  simulator().sendBatteryNotification();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(
      delivered.wait_for(lock, test_support::kSafetyTimeout, [&] { return received.has_value(); }));
  EXPECT_EQ(received->first, (Bytes{87, 3, 4, 1, 0, 1, 0}));
  EXPECT_TRUE(received->second) << "delivered on the main queue";
}

}  // namespace
