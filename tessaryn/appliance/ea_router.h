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

/// Sends the enterprise-appliance board's requests to the case and decodes the replies of its
/// reads; a host calls EnterpriseApplianceAPI, which sends through one of these.
///
/// Keeps no state beyond its request path. Every operation calls its completion exactly once,
/// never inside the call: a refused value on the main queue (invalidLEDParams, code 4 of
/// kTessarynErrorDomain, or the pattern's own error), nothing sent; any other outcome on the
/// thread the request path answers on (the processing queue for a reply, the main queue for a
/// time-out, a worker thread for a cancelled request). The request path's errors, all of
/// kTessarynErrorDomain: the case's status (ErrorCode, e.g. 7 "Device Not Present"), 253
/// "Request Timeout" when no reply came within the request's 2 s (as without a connected
/// case), 252 when the request was cancelled (the case went away), 2 (invalidData) for a reply
/// without a status, 3 (invalidResponse) for no reply message.
/// Thread safety: any thread.
class TESSARYN_EXPORT EARouter {
 public:
  /// Over the process-wide request path.
  EARouter();
  virtual ~EARouter() = default;

  /// Reads the board's GPIO configuration (0x0402, a 16-byte reply).
  virtual void getEAConfig(EAReadCompletion<EAConfigInfo> completionHandler);
  /// Switches GPIO output lines on or off (0x0403: masks then states, 6 bytes); a value
  /// outside a byte is refused.
  virtual void setGPIOOutputStates(const EAGPIOOutputStates& states,
                                   EAWriteCompletion completionHandler);
  /// Reads the state, direction and enabled bits of the GPIO lines (0x0404, a 9-byte reply).
  virtual void getGPIOStates(EAReadCompletion<GetGPIOStatesInfo> completionHandler);
  /// Sets an RGB LED's colour as PWM duty cycles (0x0405 with the LED's three gamma-corrected
  /// channels). With a brightness (0 to 255) it replaces the colour's alpha; without one the
  /// colour's own alpha serves. Another LED number or brightness is refused.
  virtual void setColorAsPWMValues(LedNumber ledNumber, const tessaryn::platform::UIColor& color,
                                   std::optional<std::int64_t> brightness,
                                   EAWriteCompletion completionHandler);
  /// Reads the PWM duty cycles of the 20 GPIO lines (0x0406, a 20-byte reply).
  virtual void getGPIOPWM(EAReadCompletion<GetGPIOPWMInfo> completionHandler);
  /// Sets one GPIO line's flash pattern (0x0407: line, four times in tenths of a second,
  /// repetitions, 7 bytes). A line that is not an LED's (0, 1, 2, 4, 5, 6) or a value out of
  /// range is refused.
  virtual void setGPIOFlashPattern(const Pattern& pattern, EAWriteCompletion completionHandler);
  /// Reads one GPIO line's flash pattern (0x0408 with the line, 1 byte; a 7-byte reply). A line
  /// outside 0 to 19 is refused.
  virtual void getGPIOFlashPattern(std::int64_t forGPIONumber,
                                   EAReadCompletion<GetGPIOFlashPatternInfo> completionHandler);
  /// Switches an action-button LED on (0x0409 with the six action-LED entries, the LED's ON);
  /// another LED number is refused.
  virtual void setActionButtonLedOn(ActionLedNumber actionLedNumber,
                                    EAWriteCompletion completionHandler);
  /// Switches an action-button LED off (0x0409 with the six action-LED entries, the LED's
  /// OFF); another LED number is refused.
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
