// The routers' request path: every answer of the request queue becomes either the reply or an
// error of the framework's domain, never both and never neither.
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/hardware_communicator_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "tessaryn/platform/run_loop.h"
#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"
#include "tessaryn/link/case_response_observer.h"

namespace tessaryn {
namespace {

using test_support::kSerial;
using test_support::RecordingFrameSink;
using test_support::replyFrame;

struct Outcome {
  std::shared_ptr<VintraMessage> reply;
  std::optional<tessaryn::platform::NSError> error;
  bool onMainThread = false;
};

tessaryn::platform::NSError domainError(std::int64_t code, std::string text) {
  return {"com.tessaryn.error", code, std::move(text)};
}

class HardwareRequesterTest : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    queue_->setFrameSink(sink_);
  }
  void TearDown() override {
    EXPECT_TRUE(waitUntil([&] {
      return queue_->operationQueue().operationCount() == 0 &&
             observer_->receivedDataQueue().operationCount() == 0;
    }));
    MainLoopFixture::TearDown();
  }

  // Sends a request; the future gives what the completion received, once.
  std::future<Outcome> send(std::shared_ptr<VintraMessage> request) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    communicator_.send(std::move(request), [promise, calls](
                                               std::shared_ptr<VintraMessage> reply,
                                               std::optional<tessaryn::platform::NSError> error) {
      // A second call would throw from set_value; count it instead so the test says so.
      if (calls->fetch_add(1) > 0) {
        ADD_FAILURE() << "completion called twice";
        return;
      }
      EXPECT_NE(reply == nullptr, !error.has_value()) << "exactly one of reply and error";
      promise->set_value({std::move(reply), std::move(error), tessaryn::platform::RunLoop::isMainThread()});
    });
    return promise->get_future();
  }
  std::future<Outcome> send(OPCode opCode, std::optional<Bytes> payload = std::nullopt) {
    return send(std::make_shared<VintraMessage>(opCode, std::move(payload)));
  }

  Outcome await(std::future<Outcome>& outcome) {
    if (outcome.wait_for(test_support::kSafetyTimeout) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return outcome.get();
  }

  std::shared_ptr<TessarynTaskQueue> queue_ = TessarynTaskQueue::create();
  std::shared_ptr<RecordingFrameSink> sink_ = std::make_shared<RecordingFrameSink>();
  std::shared_ptr<CaseResponseObserver> observer_ =
      CaseResponseObserver::create(queue_, std::make_shared<NotificationHandlerTable>());
  std::shared_ptr<HardwareCommunicator> ownCommunicator_ = HardwareCommunicatorAccess::over(queue_);
  HardwareCommunicator& communicator_ = *ownCommunicator_;
};

TEST_F(HardwareRequesterTest, RepliesOfTheCaseBecomeMessageOrError) {
  struct Case {
    std::string name;
    std::uint8_t status;
    Bytes payload;
    std::optional<Bytes> expectedPayload;
    std::optional<tessaryn::platform::NSError> expectedError;
  };
  const Case cases[] = {
      {"success with payload", 0x00, {0x0A, 0x0B}, Bytes{0x0A, 0x0B}, std::nullopt},
      {"success without payload", 0x00, {}, std::nullopt, std::nullopt},
      {"busy", 0x02, {0x01}, std::nullopt, domainError(2, "Device busy.")},
      {"status outside the table", 0xE7, {}, std::nullopt, domainError(255, "Error unknown")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t written = sink_->frames().size();
    auto outcome = send(kSerial);
    ASSERT_TRUE(sink_->waitForFrames(written + 1));
    observer_->didReceiveData(replyFrame(kSerial, c.status, c.payload));
    const Outcome got = await(outcome);
    EXPECT_EQ(got.error, c.expectedError);
    if (!c.expectedError) {
      ASSERT_NE(got.reply, nullptr);
      EXPECT_EQ(got.reply->data(), c.expectedPayload);
      EXPECT_EQ(got.reply->errorCode, ErrorCode::none);
    }
    EXPECT_FALSE(got.onMainThread);
  }
}

TEST_F(HardwareRequesterTest, NoReplyGivesRequestTimeoutOnMainQueue) {
  auto outcome = send(kSerial);
  ASSERT_TRUE(sink_->waitForFrames(1));
  advance(2.0);
  const Outcome got = await(outcome);
  EXPECT_EQ(got.error, domainError(253, "Request Timeout"));
  EXPECT_TRUE(got.onMainThread);
}

TEST_F(HardwareRequesterTest, CancelledRequestGivesOperationCancelled) {
  auto running = send(kSerial);
  auto queued = send(OPCode::OPC_CASE_FRMWRE_VRSN);
  ASSERT_TRUE(sink_->waitForFrames(1));
  queue_->cancelAllOperations();
  advance(2.0);
  EXPECT_EQ(await(running).error->code, 253);
  EXPECT_EQ(await(queued).error,
            domainError(252,
                        "Request cancelled. This happened because either the case has "
                        "disconnected or failure in batch request."));
}

TEST_F(HardwareRequesterTest, MalformedAnswersBecomeLinkErrors) {
  // No answer at all: the queue answers a request without a message with nothing.
  auto nothing = send(nullptr);
  EXPECT_EQ(await(nothing).error, domainError(3, "No valid data received from accessory."));

  // An answer without a status can only be made on the phone; hand one to the waiter.
  auto noStatus = send(kSerial);
  ASSERT_TRUE(sink_->waitForFrames(1));
  auto waiter = queue_->completionHandler(kSerial);
  ASSERT_TRUE(waiter);
  waiter(
      std::make_shared<VintraMessage>(MessageType::response, kSerial, std::nullopt, std::nullopt));
  EXPECT_EQ(await(noStatus).error, domainError(2, "Something went wrong, please try again."));

  auto tooLong = send(OPCode::OPC_SET_GPIO_PWM, Bytes(300, 0x01));
  EXPECT_EQ(await(tooLong).error, domainError(225, "Invalid Payload Length"));
}

}  // namespace
}  // namespace tessaryn
