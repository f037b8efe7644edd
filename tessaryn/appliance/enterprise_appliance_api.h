/// @file
/// The public class through which a host works with the case's enterprise-appliance board:
/// reads its configuration, GPIO states, PWM duty cycles and flash patterns, switches its two
/// RGB LEDs on and off and sets their colour, brightness and flash pattern, switches the two
/// action-button LEDs, and registers callbacks for button presses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessaryn/platform/color.h"
#include "tessaryn/appliance/action_buttons.h"
#include "tessaryn/appliance/ea_replies.h"
#include "tessaryn/appliance/ea_router.h"
#include "tessaryn/appliance/led_color.h"
#include "tessaryn/appliance/pattern.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The host's calls to the enterprise appliance, the case's board with two RGB LEDs, two
/// action-button LEDs and two buttons: LED power, colour, brightness and flash patterns, the
/// board's GPIO readings, and observers of button presses.
///
/// Each instance has its own router; all share the one request queue. Every completion is
/// called once, on the main queue, never inside the call, refusals included. A value the board
/// cannot take is refused before anything is sent: invalidLEDParams (code 4 of
/// kTessarynErrorDomain) for an LED number, GPIO line or brightness, the pattern's own error
/// (Pattern::validateFlashPattern()) for a pattern. Other errors are the request path's
/// (EARouter lists them). A read's completion gets neither info nor error for a reply without
/// payload or shorter than its layout. Overlapping calls on one instance each get their own
/// completion. The combined power-on operations keep the instance alive until their last step
/// has answered; instances are therefore always held by a shared pointer (create()).
/// Thread safety: any thread.
class TESSARYN_EXPORT EnterpriseApplianceAPI
    : public std::enable_shared_from_this<EnterpriseApplianceAPI> {
 public:
  /// Over the process-wide request path.
  static std::shared_ptr<EnterpriseApplianceAPI> create();
  /// Over `router` instead of the process-wide request path.
  static std::shared_ptr<EnterpriseApplianceAPI> create(std::shared_ptr<EARouter> router);
  virtual ~EnterpriseApplianceAPI() = default;

  /// Reads the board's GPIO configuration: port numbers, directions, polarities and defaults.
  virtual void getEAConfig(EAReadCompletion<EAConfigInfo> completionHandler);
  /// Switches the LED's GPIO output lines on (colour and pattern unchanged). An LED
  /// number other than led0 and led1 is refused with invalidLEDParams, nothing sent.
  virtual void powerOnLed(LedNumber ledNumber, EAWriteCompletion completionHandler);
  /// Reads the state, direction and enabled bits of the board's GPIO lines (the EA buttons are
  /// bits 3 and 7 of the first group).
  virtual void getGPIOStates(EAReadCompletion<GetGPIOStatesInfo> completionHandler);
  /// Lights the LED in one call: output states, colour at `brightness` (0 to 255), then the
  /// pattern, each only after the step before succeeded; the first error ends the chain and is
  /// the completion's. A brightness outside 0 to 255 or an invalid pattern sends nothing.
  virtual void powerOnLed(LedNumber ledNumber, const tessaryn::platform::UIColor& color,
                          std::int64_t brightness, const Pattern& pattern,
                          EAWriteCompletion completionHandler);
  /// Lights the LED as above, with the colour's own alpha as its brightness.
  virtual void powerOnLed(LedNumber ledNumber, const tessaryn::platform::UIColor& color,
                          const Pattern& pattern, EAWriteCompletion completionHandler);
  /// Switches the LED's GPIO output lines off. An LED number other than led0 and led1 is
  /// refused with invalidLEDParams, nothing sent.
  virtual void powerOffLed(LedNumber ledNumber, EAWriteCompletion completionHandler);
  /// Validates the pattern, then sends one flash pattern per GPIO line of the LED (three) back
  /// to back. Completes after the third reply with the first error among the three, if any.
  virtual void setPattern(LedNumber forLedNumber, const Pattern& pattern,
                          EAWriteCompletion completionHandler);
  /// Reads the flash pattern of GPIO line `forGPIONumber` (0 to 19; another line is refused
  /// with invalidLEDParams), its times in seconds.
  virtual void getGPIOFlashPattern(std::int64_t forGPIONumber,
                                   EAReadCompletion<GetGPIOFlashPatternInfo> completionHandler);
  /// Sets the LED's colour (gamma-corrected PWM duty cycles), with the colour's own alpha as
  /// its brightness; the LED's power and pattern are unchanged.
  virtual void setColor(LedNumber forLedNumber, const tessaryn::platform::UIColor& color,
                        EAWriteCompletion completionHandler);
  /// Sets the LED's colour at `brightness` (0 to 255); a brightness outside that range is
  /// refused with invalidLEDParams, nothing sent.
  virtual void setColor(LedNumber forLedNumber, const tessaryn::platform::UIColor& color,
                        std::int64_t brightness, EAWriteCompletion completionHandler);
  /// Reads the PWM duty cycles of the board's GPIO lines.
  virtual void getGPIOPWM(EAReadCompletion<GetGPIOPWMInfo> completionHandler);
  /// Switches the action-button LED on, leaving the other one as it is.
  virtual void setActionButtonLedOn(ActionLedNumber actionLedNumber,
                                    EAWriteCompletion completionHandler);
  /// Switches the action-button LED off, leaving the other one as it is.
  virtual void setActionButtonLedOff(ActionLedNumber actionLedNumber,
                                     EAWriteCompletion completionHandler);

  /// Every EA-button notification after the registration reaches `completionHandler` on the
  /// main queue. An identifier in use is replaced; an unknown one is ignored on removal.
  static void registerForEAButtonNotification(
      std::string withIdentifier,
      std::function<void(const std::vector<EActionButtonResult>&)> completionHandler);
  /// Removes the registration under `withIdentifier`; an unknown one is ignored.
  static void deRegisterForEAButtonNotification(const std::string& withIdentifier);
  /// Calls `completionHandler` on the main queue with the action-button presses the case
  /// reports; an identifier in use is replaced.
  static void registerForActionButtonNotification(
      std::string withIdentifier,
      std::function<void(const std::vector<ActionButtonResult>&)> completionHandler);
  /// Removes the registration under `withIdentifier`; an unknown one is ignored.
  static void deRegisterForActionButtonNotification(const std::string& withIdentifier);

  /// The router this instance sends through.
  const std::shared_ptr<EARouter>& eaRouter() const { return eaRouter_; }

 protected:
  /// Use create().
  explicit EnterpriseApplianceAPI(std::shared_ptr<EARouter> router);

 private:
  void powerOnLedChain(LedNumber ledNumber, tessaryn::platform::UIColor color,
                       std::optional<std::int64_t> brightness, Pattern pattern,
                       EAWriteCompletion completionHandler);

  const std::shared_ptr<EARouter> eaRouter_;
};

}  // namespace tessaryn
