// The enterprise-appliance API: completions on the main queue, the three-request flash pattern
// with its counters per call and its first error, and the five-request power-on chain that
// stops at the first failure.
#include "tessaryn/appliance/enterprise_appliance_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/run_loop.h"
#include "support/main_loop_fixture.h"
#include "support/scripted_requester.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/op_code.h"

namespace tessaryn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What one write completion received.
class WriteOutcome {
 public:
  // The returned callback holds a pointer to this object, so the outcome must outlive the call it
  // is handed to.
  EAWriteCompletion completion() {
    return [this](std::optional<tessaryn::platform::NSError> error) {
      std::lock_guard lock(mutex_);
      ++calls_;
      error_ = std::move(error);
      // Records the thread the completion ran on, since delivery on the main queue is part of what
      // the API promises.
      onMain_ = tessaryn::platform::RunLoop::isMainThread();
    };
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<tessaryn::platform::NSError> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }
  bool onMain() const {
    std::lock_guard lock(mutex_);
    return onMain_;
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  int calls_ = 0;
  std::optional<tessaryn::platform::NSError> error_;
  bool onMain_ = false;
};

// Runs the API over a real router and a scripted requester, so the tests see the requests that
// would go out and choose the answer to each.
class EnterpriseApplianceAPITest : public test_support::MainLoopFixture {
 protected:
  // The opcode and first payload byte of each request sent, in order.
  std::vector<std::pair<OPCode, std::uint8_t>> sent() const {
    std::vector<std::pair<OPCode, std::uint8_t>> requests;
    for (const auto& message : requester_->sent) {
      const auto& data = message->data();
      // 0xEE marks a request without payload. For the LED requests the first byte tells the pin or
      // mask, which is enough to check which LED was addressed.
      requests.emplace_back(message->opCode, data && !data->empty() ? data->front() : 0xEE);
    }
    return requests;
  }
  void reply() {
    // Answers the oldest request still waiting with a success that has no payload. The drain then
    // runs the completion, which may itself send the next request of a chain.
    requester_->reply(std::nullopt);
    drainMain();
  }
  void fail(ErrorCode code) {
    requester_->fail(makeNSError(code));
    drainMain();
  }

  std::shared_ptr<test_support::ScriptedRequester> requester_ =
      std::make_shared<test_support::ScriptedRequester>();
  // Built from the requester above, so it has to be declared after it.
  std::shared_ptr<EnterpriseApplianceAPI> api_ =
      EnterpriseApplianceAPI::create(tessaryn::RequesterAccess::makeShared<EARouter>(requester_));
};

// All three lines go out at once, for GPIO 4, 5 and 6, without waiting for one another. The caller
// hears back only when the third answer is in.
TEST_F(EnterpriseApplianceAPITest, SetPatternSendsOneRequestPerLineAndCompletesAfterTheThird) {
  WriteOutcome outcome;
  api_->setPattern(LedNumber::led1, Pattern::BLINK_FAST(), outcome.completion());
  EXPECT_THAT(sent(), ElementsAre(std::pair{OPCode::OPC_SET_GPIO_FLASH_PATTERN, 4},
                                  std::pair{OPCode::OPC_SET_GPIO_FLASH_PATTERN, 5},
                                  std::pair{OPCode::OPC_SET_GPIO_FLASH_PATTERN, 6}));
  reply();
  reply();
  EXPECT_EQ(outcome.calls(), 0);
  reply();
  drainMain();  // the last step's answer, handed on by the chain
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_FALSE(outcome.error());
  EXPECT_TRUE(outcome.onMain());
}

// Whichever line fails, the call hears of it: the first error of the three.
TEST_F(EnterpriseApplianceAPITest, SetPatternReportsTheFirstFailedLine) {
  // Lets each line fail in turn. With the first failing the answers are deviceIOError, success,
  // busy, and the call must report deviceIOError. With the last failing there is no later error to
  // compete with it.
  for (int failing = 0; failing < 3; ++failing) {
    requester_->sent.clear();
    WriteOutcome outcome;
    api_->setPattern(LedNumber::led0, Pattern::SOLID(), outcome.completion());
    for (int line = 0; line < 3; ++line) {
      if (line == failing) {
        fail(ErrorCode::deviceIOError);
      } else if (line == 2) {
        fail(ErrorCode::busy);  // a later error does not hide the first
      } else {
        reply();
      }
    }
    EXPECT_EQ(outcome.calls(), 1) << failing;
    EXPECT_EQ(outcome.error(), makeNSError(ErrorCode::deviceIOError)) << failing;
  }
}

// Six requests are open at once and are answered in the order sent. Answers one to three finish
// the first call, four to six the second. A counter shared between calls would complete them at
// the wrong moment or pass the timeout to the wrong caller.
TEST_F(EnterpriseApplianceAPITest, OverlappingSetPatternCallsEachComplete) {
  WriteOutcome first, second;
  api_->setPattern(LedNumber::led0, Pattern::SOLID(), first.completion());
  api_->setPattern(LedNumber::led1, Pattern::BLINK_SLOW(), second.completion());
  ASSERT_EQ(requester_->sent.size(), 6u);
  for (int i = 0; i < 3; ++i) reply();
  EXPECT_EQ(first.calls(), 1);
  EXPECT_EQ(second.calls(), 0);
  for (int i = 0; i < 2; ++i) reply();
  fail(ErrorCode::requestTimeout);
  EXPECT_EQ(first.calls(), 1);
  EXPECT_FALSE(first.error());
  EXPECT_EQ(second.calls(), 1);
  EXPECT_EQ(second.error(), makeNSError(ErrorCode::requestTimeout));
}

// The steps run one after the other: output states, then colour, then pattern. Each is sent only
// once the step before it has succeeded.
TEST_F(EnterpriseApplianceAPITest, PowerOnWithColourAndPatternSendsFiveRequestsInTurn) {
  WriteOutcome outcome;
  api_->powerOnLed(LedNumber::led1, tessaryn::platform::UIColor(1, 0, 0), 255, Pattern::BLINK_FAST(),
                   outcome.completion());
  drainMain();
  EXPECT_THAT(sent(), ElementsAre(std::pair{OPCode::OPC_SET_GPIO_OUTPUT_STATES, 0x70}));
  reply();
  EXPECT_THAT(sent(), ElementsAre(std::pair{OPCode::OPC_SET_GPIO_OUTPUT_STATES, 0x70},
                                  std::pair{OPCode::OPC_SET_GPIO_PWM, 0x70}));
  // Index 7 is three mask bytes plus GPIO 4, the red pin of LED 1.
  EXPECT_EQ(requester_->sent[1]->data()->at(7), 0xFF);  // red of LED 1 at full brightness
  reply();
  // The answer to the colour request releases the three pattern lines together, which takes the
  // total from 2 to 5.
  ASSERT_EQ(requester_->sent.size(), 5u);
  reply();
  reply();
  // Two of the three pattern lines are answered, so the chain must still be waiting.
  EXPECT_EQ(outcome.calls(), 0);
  reply();
  drainMain();  // the last step's answer, handed on by the chain
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_FALSE(outcome.error());
  EXPECT_TRUE(outcome.onMain());
}

TEST_F(EnterpriseApplianceAPITest, PowerOnStopsAtTheFirstFailedStep) {
  WriteOutcome statesFailed, colourFailed;
  api_->powerOnLed(LedNumber::led0, tessaryn::platform::UIColor(1, 1, 1, 0.5), Pattern::SOLID(),
                   statesFailed.completion());
  fail(ErrorCode::busy);
  drainMain();
  EXPECT_EQ(statesFailed.error(), makeNSError(ErrorCode::busy));
  // The states request failed, so neither colour nor pattern may follow it.
  EXPECT_EQ(requester_->sent.size(), 1u);

  api_->powerOnLed(LedNumber::led0, tessaryn::platform::UIColor(1, 1, 1), 10, Pattern::SOLID(),
                   colourFailed.completion());
  drainMain();
  reply();
  fail(ErrorCode::deviceIOError);
  drainMain();
  EXPECT_EQ(colourFailed.calls(), 1);
  EXPECT_EQ(colourFailed.error(), makeNSError(ErrorCode::deviceIOError));
  // The list still holds the request of the first run. The second adds its states and colour
  // requests and then stops, giving 3 with no pattern line.
  EXPECT_EQ(requester_->sent.size(), 3u);
}

TEST_F(EnterpriseApplianceAPITest, BadInputIsRefusedBeforeAnythingIsSent) {
  // The combined power-on refuses a bad brightness on the main queue, after it returns.
  for (const std::int64_t brightness : {256, -1}) {
    WriteOutcome outcome;
    // Called from the main thread, so the check inside the block shows that the refusal waits
    // until the call has returned.
    runOnMain([&] {
      api_->powerOnLed(LedNumber::led0, tessaryn::platform::UIColor(1, 1, 1), brightness,
                       Pattern::SOLID(), outcome.completion());
      EXPECT_EQ(outcome.calls(), 0);
    });
    drainMain();
    EXPECT_EQ(outcome.calls(), 1);
    EXPECT_EQ(outcome.error(), makeNSError(HwCommunicationErrorCode::invalidLEDParams));
    EXPECT_TRUE(outcome.onMain());
  }
  WriteOutcome badPattern, badColour, badLed, badPatternLed, badChain;
  // This form of the pattern has no GPIO number. Its 30 seconds are above the limit of 25.5, and
  // the brightness of 0 used with it is valid, so the pattern alone causes the refusal.
  const Pattern tooLong(30, 0, 1, 0, 0, 0);
  api_->powerOnLed(LedNumber::led0, tessaryn::platform::UIColor(1, 1, 1), 0, tooLong,
                   badPattern.completion());
  api_->setColor(LedNumber::led0, tessaryn::platform::UIColor(1, 1, 1), 300, badColour.completion());
  api_->powerOffLed(static_cast<LedNumber>(2), badLed.completion());
  api_->setPattern(static_cast<LedNumber>(5), Pattern::SOLID(), badPatternLed.completion());
  // The brightness-free form reports the bad LED number through the same completion as the rest of
  // the chain.
  api_->powerOnLed(static_cast<LedNumber>(3), tessaryn::platform::UIColor(1, 1, 1), Pattern::SOLID(),
                   badChain.completion());
  // Drained twice because a refusal delivered on the main queue can be handed on by another post
  // to that queue.
  drainMain();
  drainMain();
  EXPECT_EQ(badPattern.error()->localizedDescription, "Long Flash on time out of range. ");
  EXPECT_TRUE(badPattern.onMain());
  EXPECT_EQ(badColour.error(), makeNSError(HwCommunicationErrorCode::invalidLEDParams));
  EXPECT_TRUE(badColour.onMain());
  EXPECT_EQ(badLed.error()->localizedDescription, "LED number must be 0 or 1.");
  EXPECT_EQ(badPatternLed.error()->localizedDescription, "LED number must be 0 or 1.");
  EXPECT_EQ(badChain.error()->localizedDescription, "LED number must be 0 or 1.");
  // Also shows that the combined power-on checks the pattern up front: a valid states request
  // would otherwise have been sent before the bad pattern was noticed.
  EXPECT_THAT(requester_->sent, IsEmpty());
}

// A failed read brings its error and no info, and like the writes it is handed over on the main
// thread.
TEST_F(EnterpriseApplianceAPITest, ReadsArriveOnTheMainQueue) {
  std::optional<GetGPIOStatesInfo> states;
  std::optional<tessaryn::platform::NSError> error;
  bool onMain = false;
  api_->getGPIOStates([&](auto info, auto e) {
    states = info;
    error = e;
    onMain = tessaryn::platform::RunLoop::isMainThread();
  });
  requester_->fail(makeNSError(ErrorCode::requestTimeout));
  // The callback writes to locals of this test, so it has to run before they are read and before
  // they go out of scope.
  drainMain();
  EXPECT_TRUE(onMain);
  EXPECT_FALSE(states);
  EXPECT_EQ(error->code, 0xFD);
}

// An override of a step takes part in the combined power-on.
TEST_F(EnterpriseApplianceAPITest, CombinedPowerOnCallsTheInstancesOwnSteps) {
  // Replaces one step and forwards to the base, so the requests still go out while the calls are
  // counted.
  struct Counting : EnterpriseApplianceAPI {
    explicit Counting(std::shared_ptr<EARouter> router)
        : EnterpriseApplianceAPI(std::move(router)) {}
    void setPattern(LedNumber led, const Pattern& pattern, EAWriteCompletion done) override {
      ++patterns;
      EnterpriseApplianceAPI::setPattern(led, pattern, std::move(done));
    }
    std::atomic<int> patterns{0};
  };
  // Made directly as the derived type, since create() returns the base class. The object is still
  // owned by a shared pointer, as it is with create().
  auto api =
      std::make_shared<Counting>(tessaryn::RequesterAccess::makeShared<EARouter>(requester_));
  WriteOutcome outcome;
  api->powerOnLed(LedNumber::led0, tessaryn::platform::UIColor(0, 0, 1), Pattern::SOLID(),
                  outcome.completion());
  drainMain();
  // One answer for the states, one for the colour and three for the pattern lines.
  for (int i = 0; i < 5; ++i) reply();
  drainMain();
  // One call for the whole step, although it sends three requests: the chain goes through the
  // virtual method and not around it to the router.
  EXPECT_EQ(api->patterns, 1);
  EXPECT_EQ(outcome.calls(), 1);
}

}  // namespace
}  // namespace tessaryn
