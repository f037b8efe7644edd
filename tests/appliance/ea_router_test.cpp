// The enterprise-appliance router: the exact frame of every request it sends (one table), the
// decoding of the four read replies and their failures, and the values refused before anything
// goes out.
#include "tessaryn/appliance/ea_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <numeric>
#include <string>

#include "support/main_loop_fixture.h"
#include "support/scripted_requester.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/message_builder.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/run_loop.h"

namespace tessaryn {
namespace {

using test_support::ScriptedRequester;
using ::testing::IsEmpty;

// Writes bytes as two-digit upper-case hex with single spaces between them, so a failed comparison
// shows the whole frame in readable form. No bytes give an empty string.
std::string hex(const Bytes& bytes) {
  std::string text;
  for (const auto byte : bytes) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X", byte);
    // Appended piece by piece: g++ 12 misreads `"" + std::string&&` as an overlapping copy.
    if (!text.empty()) text += ' ';
    text += digits;
  }
  return text;
}

// Puts a real router on a scripted requester: requests are recorded in `sent`, and a test answers
// them by hand with reply() or fail().
class EARouterTest : public ::testing::Test {
 protected:
  // The frame of the one request sent so far.
  std::string sentFrame() {
    EXPECT_EQ(requester_->sent.size(), 1u);
    // The expectation above does not end the function, so this guard keeps back() from being
    // called on an empty list.
    if (requester_->sent.empty()) return "";
    // Checked here so that each request in the frame table is also held to the two-second timeout.
    EXPECT_EQ(requester_->sent.back()->timeout, 2.0);
    // A message that cannot be built turns into an empty string, which matches no row of the
    // table.
    return hex(MessageBuilder::getData(*requester_->sent.back()).value_or(Bytes{}));
  }

  std::shared_ptr<ScriptedRequester> requester_ = std::make_shared<ScriptedRequester>();
  // Declared after the requester because members are initialised in order and the router is built
  // from it.
  EARouter router_ = tessaryn::RequesterAccess::make<EARouter>(requester_);
};

// Each request as it goes to the case: type 00, opcode low byte first, count, payload.
TEST_F(EARouterTest, EveryRequestsFrame) {
  // Takes any number of arguments, so it serves both write completions, which get an error, and
  // read completions, which get info and an error.
  const auto ignore = [](auto&&...) {};
  const struct {
    const char* request;
    std::function<void(EARouter&)> call;
    const char* frame;
  } cases[] = {
      {"getEAConfig", [&](EARouter& r) { r.getEAConfig(ignore); }, "00 02 04 00"},
      {"setGPIOOutputStates power on LED 0",
       [&](EARouter& r) {
         // The payload is three mask bytes followed by three state bytes. LED 0 sits on GPIO 0 to
         // 2, hence 0x07 in the first byte of each group.
         r.setGPIOOutputStates(
             EAGPIOOutputStates::getPowerOnGPIOOutputStateForLedNumber(LedNumber::led0), ignore);
       },
       "00 03 04 06 07 00 00 07 00 00"},
      {"setGPIOOutputStates power on LED 1",
       [&](EARouter& r) {
         // LED 1 uses GPIO 4 to 6, which is 0x70. Bit 3 belongs to neither LED.
         r.setGPIOOutputStates(
             EAGPIOOutputStates::getPowerOnGPIOOutputStateForLedNumber(LedNumber::led1), ignore);
       },
       "00 03 04 06 70 00 00 70 00 00"},
      {"setGPIOOutputStates power off LED 0",
       [&](EARouter& r) {
         // Switching off keeps the mask and clears the states: the mask names the pins to change,
         // the states give their new level.
         r.setGPIOOutputStates(
             EAGPIOOutputStates::getPowerOffGPIOOutputStateForLedNumber(LedNumber::led0), ignore);
       },
       "00 03 04 06 07 00 00 00 00 00"},
      {"setGPIOOutputStates power off LED 1",
       [&](EARouter& r) {
         r.setGPIOOutputStates(
             EAGPIOOutputStates::getPowerOffGPIOOutputStateForLedNumber(LedNumber::led1), ignore);
       },
       "00 03 04 06 70 00 00 00 00 00"},
      {"getGPIOStates", [&](EARouter& r) { r.getGPIOStates(ignore); }, "00 04 04 00"},
      {"setColorAsPWMValues LED 0 white at 128",
       [&](EARouter& r) {
         // The count 0x17 is 23: three mask bytes and twenty duty cycles, one per GPIO. Brightness
         // 128 goes out as 0x38, which is 56, so the step from brightness to duty cycle is not
         // linear, though full stays FF and zero stays 00.
         r.setColorAsPWMValues(LedNumber::led0, {1, 1, 1}, 128, ignore);
       },
       "00 05 04 17 07 00 00 38 38 38 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"setColorAsPWMValues LED 1 red, own alpha",
       [&](EARouter& r) {
         // Without a brightness the colour's alpha decides, here 1 and so full. Red is the first
         // pin of the LED, GPIO 4, and lands behind the three mask bytes and four zero duty
         // cycles.
         r.setColorAsPWMValues(LedNumber::led1, {1, 0, 0, 1}, {}, ignore);
       },
       "00 05 04 17 70 00 00 00 00 00 00 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"setColorAsPWMValues LED 0 white with alpha 0.5",
       [&](EARouter& r) {
         // Alpha 0.5 must give the same frame as brightness 128.
         r.setColorAsPWMValues(LedNumber::led0, {1, 1, 1, 0.5}, {}, ignore);
       },
       "00 05 04 17 07 00 00 38 38 38 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"setColorAsPWMValues LED 0 brightness 0",
       [&](EARouter& r) {
         // Zero is a real brightness and must not be taken for a missing one, which would fall
         // back to the alpha and light the LED fully.
         r.setColorAsPWMValues(LedNumber::led0, {1, 1, 1}, 0, ignore);
       },
       "00 05 04 17 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"setColorAsPWMValues LED 0 out-of-gamut components",
       [&](EARouter& r) {
         // Components are limited to the range 0 to 1 first: -0.5 becomes 00 and 1.5 becomes FF.
         // The 0.5 then follows the same curve as half brightness, giving 38.
         r.setColorAsPWMValues(LedNumber::led0, {-0.5, 1.5, 0.5}, {}, ignore);
       },
       "00 05 04 17 07 00 00 00 FF 38 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"getGPIOPWM", [&](EARouter& r) { r.getGPIOPWM(ignore); }, "00 06 04 00"},
      {"setGPIOFlashPattern BLINK_LONG_SHORT on GPIO 5",
       [&](EARouter& r) {
         // The helper returns one pattern per pin of the LED, for LED 1 on GPIO 4, 5 and 6, so
         // index 1 is GPIO 5.
         r.setGPIOFlashPattern(Pattern::getGPIOFlashPatternForLedNumber(
                                   LedNumber::led1, Pattern::BLINK_LONG_SHORT())[1],
                               ignore);
       },
       "00 07 04 07 05 06 03 01 02 03 01"},
      {"setGPIOFlashPattern limits on GPIO 0",
       [&](EARouter& r) {
         // The longest time, 25.5 s, fills its byte as FF. Parts of a tenth do not round up here:
         // 0.25 s goes out as 02 and 0.05 s as 00. The count of 128 is sent unscaled as 80.
         r.setGPIOFlashPattern(Pattern(0, 25.5f, 0.25f, 128, 0, 0.05f, 0), ignore);
       },
       "00 07 04 07 00 FF 02 80 00 00 00"},
      {"getGPIOFlashPattern 5", [&](EARouter& r) { r.getGPIOFlashPattern(5, ignore); },
       "00 08 04 01 05"},
      {"getGPIOFlashPattern 19", [&](EARouter& r) { r.getGPIOFlashPattern(19, ignore); },
       "00 08 04 01 13"},
      {"setActionButtonLedOn 0",
       [&](EARouter& r) { r.setActionButtonLedOn(ActionLedNumber::actionLed0, ignore); },
       "00 09 04 06 01 02 02 02 02 02"},
      {"setActionButtonLedOff 0",
       [&](EARouter& r) { r.setActionButtonLedOff(ActionLedNumber::actionLed0, ignore); },
       "00 09 04 06 00 02 02 02 02 02"},
      {"setActionButtonLedOn 1",
       [&](EARouter& r) { r.setActionButtonLedOn(ActionLedNumber::actionLed1, ignore); },
       "00 09 04 06 02 01 02 02 02 02"},
      {"setActionButtonLedOff 1",
       [&](EARouter& r) { r.setActionButtonLedOff(ActionLedNumber::actionLed1, ignore); },
       "00 09 04 06 02 00 02 02 02 02"},
  };
  for (const auto& c : cases) {
    // sentFrame() expects exactly one request, so the previous row's must go first.
    requester_->sent.clear();
    c.call(router_);
    EXPECT_EQ(sentFrame(), c.frame) << c.request;
  }
}

// Replies reach the completion inside reply(), so the results can be checked on the next line
// without draining a main queue.
TEST_F(EARouterTest, ReadsDecodeTheirReplies) {
  std::optional<EAConfigInfo> config;
  router_.getEAConfig([&](auto info, auto error) {
    EXPECT_FALSE(error);
    config = info;
  });
  Bytes bytes(16);
  // Each byte equals its index, so the direction of GPIO 16 to 19 must read 12.
  std::iota(bytes.begin(), bytes.end(), 0);
  requester_->reply(bytes);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->directionGPIO16To19, 12);

  std::optional<GetGPIOFlashPatternInfo> pattern;
  router_.getGPIOFlashPattern(5, [&](auto info, auto) { pattern = info; });
  requester_->reply(Bytes{0x05, 0x0A, 0x05, 0x03, 0x02, 0x02, 0x01});
  EXPECT_EQ(pattern, (GetGPIOFlashPatternInfo{5, 1.0f, 0.5f, 3, 0.2f, 0.2f, 1}));

  std::optional<GetGPIOPWMInfo> pwm;
  router_.getGPIOPWM([&](auto info, auto) { pwm = info; });
  // Surplus bytes are dropped rather than making the reply invalid, so the twentieth duty cycle is
  // still read.
  Bytes duty(21, 0x11);  // one byte more than the layout: ignored
  requester_->reply(duty);
  ASSERT_TRUE(pwm);
  EXPECT_EQ(pwm->dutyCycle(19), 0x11);
}

// A reply too short for its layout, or without payload, gives neither info nor error; a failed
// request gives its error.
TEST_F(EARouterTest, ShortEmptyAndFailedReads) {
  struct Outcome {
    // Counting the calls tells a completion that got neither info nor error apart from one that
    // never ran.
    int calls = 0;
    std::optional<GetGPIOStatesInfo> info;
    std::optional<tessaryn::platform::NSError> error;
  };
  const auto read = [&](Outcome& outcome) {
    router_.getGPIOStates([&outcome](auto info, auto error) {
      ++outcome.calls;
      outcome.info = info;
      outcome.error = error;
    });
  };
  Outcome eight, ten, empty, timedOut;
  read(eight);
  // The layout needs nine bytes, so eight is the longest reply that is still too short.
  requester_->reply(Bytes(8, 1));
  read(ten);
  requester_->reply(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  read(empty);
  requester_->reply(std::nullopt);
  read(timedOut);
  requester_->fail(makeNSError(ErrorCode::requestTimeout));

  EXPECT_EQ(eight.calls, 1);
  EXPECT_FALSE(eight.info);
  EXPECT_FALSE(eight.error);
  // The tenth byte is ignored and the first nine fill the fields in order.
  EXPECT_EQ(ten.info, (GetGPIOStatesInfo{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(empty.info);
  EXPECT_FALSE(empty.error);
  EXPECT_FALSE(timedOut.info);
  ASSERT_TRUE(timedOut.error);
  EXPECT_EQ(timedOut.error->code, 0xFD);
}

// For a write only the request's own result matters: the two stray bytes are not read as a
// failure, and a busy error is passed on unchanged.
TEST_F(EARouterTest, SetOperationsPassTheRequestPathsErrorAndIgnoreReplyPayloads) {
  std::vector<std::optional<tessaryn::platform::NSError>> outcomes;
  const auto record = [&](std::optional<tessaryn::platform::NSError> error) { outcomes.push_back(error); };
  router_.setActionButtonLedOn(ActionLedNumber::actionLed0, record);
  requester_->reply(Bytes{0xAA, 0xBB});
  router_.setActionButtonLedOff(ActionLedNumber::actionLed0, record);
  requester_->fail(makeNSError(ErrorCode::busy));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0]);
  EXPECT_EQ(outcomes[1], makeNSError(ErrorCode::busy));
}

// Refused without sending anything, on the main queue once the call has returned.
TEST_F(EARouterTest, OutOfRangeValuesAreRefusedBeforeSending) {
  // Refusals are delivered through the main queue, which needs this harness to run; answers from
  // the scripted requester do not.
  test_support::MainLoopHarness harness;
  // One error code covers the refusals below, and the message tells them apart. This is its
  // default text.
  const auto brightnessError = makeNSError(HwCommunicationErrorCode::invalidLEDParams);
  EXPECT_EQ(brightnessError.localizedDescription, "Brightness value must be between 0 to 255.");
  const struct {
    const char* what;
    std::function<void(EARouter&, EAWriteCompletion)> call;
    const char* message;
  } cases[] = {
      {"brightness 256",
       [](EARouter& r, EAWriteCompletion c) {
         r.setColorAsPWMValues(LedNumber::led0, {1, 1, 1}, 256, c);
       },
       "Brightness value must be between 0 to 255."},
      {"brightness -1",
       [](EARouter& r, EAWriteCompletion c) {
         r.setColorAsPWMValues(LedNumber::led1, {1, 1, 1}, -1, c);
       },
       "Brightness value must be between 0 to 255."},
      {"LED 2",
       [](EARouter& r, EAWriteCompletion c) {
         r.setColorAsPWMValues(static_cast<LedNumber>(2), {1, 1, 1}, {}, c);
       },
       "LED number must be 0 or 1."},
      {"output state 0x100",
       [](EARouter& r, EAWriteCompletion c) {
         // 0x100 is the first value that no longer fits the single byte each mask or state has in
         // the frame.
         r.setGPIOOutputStates(EAGPIOOutputStates(0x100, 0, 0, 0, 0, 0), c);
       },
       "GPIO masks and states must be between 0 to 255."},
      {"pattern for GPIO 3",
       [](EARouter& r, EAWriteCompletion c) {
         // GPIO 3 lies between the two LEDs and drives neither, so it takes no flash pattern.
         r.setGPIOFlashPattern(Pattern(3, 1, 1, 1, 1, 1, 1), c);
       },
       "Flash pattern GPIO number must be 0, 1, 2, 4, 5 or 6."},
      {"pattern too long",
       [](EARouter& r, EAWriteCompletion c) {
         // 26 seconds would be 260 tenths, more than the one byte for a time can hold.
         r.setGPIOFlashPattern(Pattern(4, 26, 1, 1, 1, 1, 1), c);
       },
       "Long Flash on time out of range. "},
      {"action LED 2",
       [](EARouter& r, EAWriteCompletion c) {
         r.setActionButtonLedOn(static_cast<ActionLedNumber>(2), c);
       },
       "Action LED number must be 0 or 1."},
      {"action LED -1",
       [](EARouter& r, EAWriteCompletion c) {
         r.setActionButtonLedOff(static_cast<ActionLedNumber>(-1), c);
       },
       "Action LED number must be 0 or 1."},
  };
  for (const auto& c : cases) {
    std::optional<tessaryn::platform::NSError> error;
    int calls = 0;
    // The call is made from the main thread, so anything it posts there has to wait until this
    // block returns. A count of zero inside the block therefore proves that the refusal is not
    // delivered from within the call.
    harness.runOnMain([&] {
      c.call(router_, [&](std::optional<tessaryn::platform::NSError> e) {
        EXPECT_TRUE(tessaryn::platform::RunLoop::isMainThread()) << c.what;
        ++calls;
        error = e;
      });
      EXPECT_EQ(calls, 0) << c.what;
    });
    harness.drainMain();
    EXPECT_EQ(calls, 1) << c.what;
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->localizedDescription, c.message) << c.what;
  }
  // The values sit just outside 0 to 19 on both sides, plus 260. Cut to one byte, 260 would be 4,
  // a valid GPIO, so the check has to come before the number is narrowed.
  for (const std::int64_t gpio : {-1, 20, 260}) {
    std::optional<tessaryn::platform::NSError> error;
    harness.runOnMain([&] {
      router_.getGPIOFlashPattern(gpio, [&](auto info, auto e) {
        EXPECT_FALSE(info);
        error = e;
      });
      EXPECT_FALSE(error) << gpio;
    });
    harness.drainMain();
    // Stops here if no error came, because the next lines dereference it.
    ASSERT_TRUE(error) << gpio;
    EXPECT_EQ(error->code, errorCode(HwCommunicationErrorCode::invalidLEDParams));
    EXPECT_EQ(error->localizedDescription, "GPIO number must be between 0 to 19.");
  }
  // Covers the refused writes and reads together: none of them left a request behind.
  EXPECT_THAT(requester_->sent, IsEmpty());
}

}  // namespace
}  // namespace tessaryn
