// The enterprise-appliance router: payloads, range checks, the colour-to-PWM step, decoding.
#include "tessaryn/appliance/ea_router.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/detail/requests.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/link/hardware_requester.h"

namespace tessaryn {
namespace {

using detail::request;

// Builds the board's requests, refuses bad values before anything is sent and decodes the replies
// to reads. A write checks its arguments, packs them one byte each with payloadOfValues and ends
// in sendCommand; a read goes through sendRead, which pairs an opcode with a reply type and an
// accessor. Refusals are handed to answerOnMain instead of calling the completion directly. A
// colour is first converted to duty cycles and then takes the same path as any other PWM write,
// including its byte check. Checks must come before packing, because packing keeps only the low
// eight bits.
bool isByte(std::int64_t value) {
  return value >= 0 && value <= 0xFF;
}

// One byte per value; callers have checked that each fits.
Bytes payloadOfValues(std::span<const std::int64_t> values) {
  Bytes payload;
  payload.reserve(values.size());
  // The mask never fails: 256 would become 0 and -1 would become 255, so an unchecked value would
  // go out as a different one.
  for (const auto value : values) payload.push_back(static_cast<std::uint8_t>(value & 0xFF));
  return payload;
}

// A read: the request path's error, nothing for a reply too short for `Reply`, else its info.
template <typename Reply, typename Info, typename Accessor>
void sendRead(HardwareRequester& requester, OPCode opCode, std::optional<Bytes> payload,
              Accessor accessor, EAReadCompletion<Info> completionHandler) {
  // The completion moves into the callback, which may run long after this function has returned.
  requester.send(request(opCode, std::move(payload)),
                 [accessor, completion = std::move(completionHandler)](
                     std::shared_ptr<VintraMessage> reply, std::optional<tessaryn::platform::NSError> error) {
                   // A host that wants no answer passes an empty completion; calling it would
                   // throw on the processing thread and end the process.
                   if (!completion) return;
                   const auto bytes = payloadOf(reply);
                   // An error outranks any payload, so a host never gets both an info and an
                   // error.
                   if (error) return completion(std::nullopt, std::move(error));
                   // The null test must stand before the size test. The length is a lower bound:
                   // 17 bytes for a 16-byte layout still decode, while 15 give neither info nor
                   // error.
                   if (!bytes || bytes->size() < Reply::kLength) {
                     return completion(std::nullopt, std::nullopt);
                   }
                   // Widens each byte to the 64-bit entries the reply types take. The vector only
                   // has to outlive the next statement, since the reply object copies the values
                   // into its own info.
                   const std::vector<std::int64_t> response(bytes->begin(), bytes->end());
                   completion(accessor(Reply(response)), std::nullopt);
                 });
}

}  // namespace

EARouter::EARouter() : EARouter(std::make_shared<HardwareCommunicator>()) {}

// Every request dereferences requester_ without a check, so it must not be null.
EARouter::EARouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

void EARouter::getEAConfig(EAReadCompletion<EAConfigInfo> completionHandler) {
  // No payload goes with this opcode; the reply type alone decides the minimum length and the
  // layout.
  sendRead<EAConfigMessage, EAConfigInfo>(
      *requester_, OPCode::OPC_GET_EA_CONFIG, std::nullopt,
      [](const EAConfigMessage& reply) { return reply.getEAConfigInfo(); },
      std::move(completionHandler));
}

void EARouter::setGPIOOutputStates(const EAGPIOOutputStates& states,
                                   EAWriteCompletion completionHandler) {
  // One value outside 0 to 255 refuses the whole request, so masks and states are never sent in
  // part.
  if (!std::ranges::all_of(states.values(), isByte)) {
    return detail::answerOnMain(
        std::move(completionHandler),
        invalidLEDParamsError("GPIO masks and states must be between 0 to 255."));
  }
  sendCommand(*requester_,
              request(OPCode::OPC_SET_GPIO_OUTPUT_STATES, payloadOfValues(states.values())),
              std::move(completionHandler));
}

void EARouter::getGPIOStates(EAReadCompletion<GetGPIOStatesInfo> completionHandler) {
  sendRead<GetGPIOStatesMessage, GetGPIOStatesInfo>(
      *requester_, OPCode::OPC_GET_GPIO_STATES, std::nullopt,
      [](const GetGPIOStatesMessage& reply) { return reply.getGetGPIOStatesInfo(); },
      std::move(completionHandler));
}

void EARouter::setColorAsPWMValues(LedNumber ledNumber, const tessaryn::platform::UIColor& color,
                                   std::optional<std::int64_t> brightness,
                                   EAWriteCompletion completionHandler) {
  // Checked before the brightness, so a call with both wrong reports the LED number.
  if (auto error = validateLedNumber(ledNumber))
    return detail::answerOnMain(std::move(completionHandler), std::move(error));
  tessaryn::platform::UIColor lit = color;
  // A copy, because the brightness may replace the alpha; without a brightness the colour keeps
  // its own.
  if (brightness) {
    auto withBrightness = ColorCorrection::getColorByApplyingBrightnessAsAlpha(color, *brightness);
    // An empty result means the brightness was refused, and nothing is sent.
    if (!withBrightness) {
      return detail::answerOnMain(std::move(completionHandler),
                                  makeNSError(HwCommunicationErrorCode::invalidLEDParams));
    }
    lit = *withBrightness;
  }
  double red = 0, green = 0, blue = 0, alpha = 0;
  lit.getRed(red, green, blue, alpha);
  // Brings the components from the 0 to 1 scale to 0 to 255, the scale of a duty cycle.
  const double R = red * 255, G = green * 255, B = blue * 255, A = alpha * 255;
  const auto channel = [A](double component) {
    // Dims the channel by the alpha before the gamma correction. Full red at alpha 0.5 gives R =
    // 255 and A = 127.5, so 255 * 127.5 / 255 = 127.5 goes into the correction.
    return ColorCorrection::gammaCorrection(static_cast<float>(component * A / 255));
  };
  // Separate statements fix the order red, green, blue; C++ leaves the order of evaluation of
  // function arguments open.
  const auto redDuty = channel(R);
  const auto greenDuty = channel(G);
  const auto blueDuty = channel(B);
  // The cast drops the fraction of the alpha, so 127.5 is passed on as 127.
  setGPIOPWM(GPIOPWM::getGPIOPWMForLedNumber(ledNumber, redDuty, greenDuty, blueDuty,
                                             static_cast<std::int64_t>(A)),
             std::move(completionHandler));
}

void EARouter::setGPIOPWM(const GPIOPWM& withGPIOPWM, EAWriteCompletion completionHandler) {
  const auto values = withGPIOPWM.values();
  // Looks at the final bytes, after any colour conversion, so a duty cycle or mask outside a byte
  // is refused instead of being cut to its low eight bits.
  if (!std::ranges::all_of(values, isByte)) {
    return detail::answerOnMain(
        std::move(completionHandler),
        invalidLEDParamsError("PWM masks and duty cycles must be between 0 to 255."));
  }
  sendCommand(*requester_, request(OPCode::OPC_SET_GPIO_PWM, payloadOfValues(values)),
              std::move(completionHandler));
}

void EARouter::getGPIOPWM(EAReadCompletion<GetGPIOPWMInfo> completionHandler) {
  sendRead<GetGPIOPWMMessage, GetGPIOPWMInfo>(
      *requester_, OPCode::OPC_GET_GPIO_PWM, std::nullopt,
      [](const GetGPIOPWMMessage& reply) { return reply.getGetGPIOPWMInfo(); },
      std::move(completionHandler));
}

void EARouter::setGPIOFlashPattern(const Pattern& pattern, EAWriteCompletion completionHandler) {
  if (!fromRawValue<GPIONumber>(pattern.number())) {
    return detail::answerOnMain(
        std::move(completionHandler),
        invalidLEDParamsError("Flash pattern GPIO number must be 0, 1, 2, 4, 5 or 6."));
  }
  // Times and repetitions have to be validated before they are converted and packed, since
  // payloadOfValues checks nothing itself.
  if (auto error = Pattern::validateFlashPattern(pattern)) {
    return detail::answerOnMain(std::move(completionHandler), std::move(error));
  }
  // The times first, in this order, then the payload in byte order.
  const auto longOn = Pattern::convertSecondsToOtherValue(pattern.longFlashOnTime());
  const auto longOff = Pattern::convertSecondsToOtherValue(pattern.longFlashOffTime());
  const auto shortOn = Pattern::convertSecondsToOtherValue(pattern.shortFlashOnTime());
  const auto shortOff = Pattern::convertSecondsToOtherValue(pattern.shortFlashOffTime());
  // The same seven-byte order as the mapper of GetGPIOFlashPatternMessage, so reading a pattern
  // back uses the layout it was written in.
  const std::int64_t values[] = {pattern.number(),
                                 longOn,
                                 longOff,
                                 pattern.longFlashRepetitions(),
                                 shortOn,
                                 shortOff,
                                 pattern.shortFlashRepetitions()};
  sendCommand(*requester_, request(OPCode::OPC_SET_GPIO_FLASH_PATTERN, payloadOfValues(values)),
              std::move(completionHandler));
}

void EARouter::getGPIOFlashPattern(std::int64_t forGPIONumber,
                                   EAReadCompletion<GetGPIOFlashPatternInfo> completionHandler) {
  if (forGPIONumber < 0 || forGPIONumber >= kGPIOLineCount) {
    return detail::answerOnMain(std::move(completionHandler), std::nullopt,
                                invalidLEDParamsError("GPIO number must be between 0 to 19."));
  }
  sendRead<GetGPIOFlashPatternMessage, GetGPIOFlashPatternInfo>(
      *requester_, OPCode::OPC_GET_GPIO_FLASH_PATTERN,
      Bytes{static_cast<std::uint8_t>(forGPIONumber)},
      [](const GetGPIOFlashPatternMessage& reply) { return reply.getGPIOFlashPatternInfo(); },
      std::move(completionHandler));
}

void EARouter::setActionButtonLedOn(ActionLedNumber actionLedNumber,
                                    EAWriteCompletion completionHandler) {
  // The number is checked before it is used to look up a configuration.
  if (auto error = validateActionLedNumber(actionLedNumber)) {
    return detail::answerOnMain(std::move(completionHandler), std::move(error));
  }
  sendCommand(*requester_,
              request(OPCode::OPC_SET_ACTION_BUTTON_LED,
                      payloadOfValues(ActionLed::getPowerOnConfig(actionLedNumber))),
              std::move(completionHandler));
}

void EARouter::setActionButtonLedOff(ActionLedNumber actionLedNumber,
                                     EAWriteCompletion completionHandler) {
  if (auto error = validateActionLedNumber(actionLedNumber)) {
    return detail::answerOnMain(std::move(completionHandler), std::move(error));
  }
  // On and off share one opcode; only the configuration bytes differ.
  sendCommand(*requester_,
              request(OPCode::OPC_SET_ACTION_BUTTON_LED,
                      payloadOfValues(ActionLed::getPowerOffConfig(actionLedNumber))),
              std::move(completionHandler));
}

}  // namespace tessaryn
