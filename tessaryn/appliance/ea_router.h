/// @file
/// Carries every request for the enterprise-appliance board between the API and the case: it
/// builds each request's payload from plain arguments, sends it on the shared request path and,
/// for a read, decodes the reply into an info model. Values the board cannot take (an LED or
/// GPIO number outside the board, a duty cycle or state outside a byte, an invalid pattern, a
/// brightness outside 0 to 255) are refused before anything is sent.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "tessaryn/platform/color.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/appliance/action_buttons.h"
#include "tessaryn/appliance/ea_replies.h"
#include "tessaryn/appliance/led_color.h"
#include "tessaryn/appliance/pattern.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;

/// No error for any reply the request path accepted; the reply's payload is not read.
using EAWriteCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;
/// The info and no error; no info and the request path's error; or neither, for a reply without
/// payload or with one shorter than its layout.
template <typename Info>
using EAReadCompletion = std::function<void(std::optional<Info>, std::optional<tessaryn::platform::NSError>)>;

/// Keeps no state beyond its request path. Every operation calls its completion exactly once:
/// a refusal on the main queue, after the operation has returned; any other outcome
/// on the thread the request path answers on (the processing queue for a reply, the main queue
/// for a time-out).
/// Thread safety: any thread.
class TESSARYN_EXPORT EARouter {
 public:
  /// Over the process-wide request path.
  EARouter();
  virtual ~EARouter() = default;

  /// 0x0402, 16-byte reply.
  virtual void getEAConfig(EAReadCompletion<EAConfigInfo> completionHandler);
  /// 0x0403: masks then states, 6 bytes.
  virtual void setGPIOOutputStates(const EAGPIOOutputStates& states,
                                   EAWriteCompletion completionHandler);
  /// 0x0404, 9-byte reply.
  virtual void getGPIOStates(EAReadCompletion<GetGPIOStatesInfo> completionHandler);
  /// 0x0405 with the LED's three gamma-corrected channels. With a brightness, it replaces the
  /// colour's alpha; without one the colour's own alpha serves.
  virtual void setColorAsPWMValues(LedNumber ledNumber, const tessaryn::platform::UIColor& color,
                                   std::optional<std::int64_t> brightness,
                                   EAWriteCompletion completionHandler);
  /// 0x0406, 20-byte reply.
  virtual void getGPIOPWM(EAReadCompletion<GetGPIOPWMInfo> completionHandler);
  /// 0x0407: line, four times in tenths of a second, repetitions, 7 bytes. The pattern's line
  /// must be one of an LED's and its values in range.
  virtual void setGPIOFlashPattern(const Pattern& pattern, EAWriteCompletion completionHandler);
  /// 0x0408 with the line, 1 byte (0 to 19); 7-byte reply.
  virtual void getGPIOFlashPattern(std::int64_t forGPIONumber,
                                   EAReadCompletion<GetGPIOFlashPatternInfo> completionHandler);
  /// 0x0409 with the six action-LED entries.
  virtual void setActionButtonLedOn(ActionLedNumber actionLedNumber,
                                    EAWriteCompletion completionHandler);
  /// 0x0409 with the six action-LED entries, the LED's entry OFF.
  virtual void setActionButtonLedOff(ActionLedNumber actionLedNumber,
                                     EAWriteCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit EARouter(std::shared_ptr<HardwareRequester> requester);

  void setGPIOPWM(const GPIOPWM& withGPIOPWM, EAWriteCompletion completionHandler);

  const std::shared_ptr<HardwareRequester> requester_;
};

}  // namespace tessaryn
