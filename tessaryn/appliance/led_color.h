/// @file
/// What every LED operation of the enterprise-appliance board shares: the GPIO lines of the two
/// RGB LEDs (LED 0 on GPIO 0, 1, 2; LED 1 on GPIO 4, 5, 6; red, green, blue), the LED numbers,
/// the colour arithmetic that turns a colour and a brightness into PWM duty cycles with a gamma
/// of 2.2, and the two request models the router sends: PWM duty cycles and output states.
/// Nothing here talks to the case.
///
/// Thread safety: constants and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tessaryn/platform/color.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Bit n of a mask or state byte stands for line n of its group: GPIO 0-7, 8-15, 16-19.
/// LED 0's three channels are lines 0-2, LED 1's lines 4-6, all in the first group.
inline constexpr std::int64_t LED_0_GPIO_MASK = 0x07;
/// LED 1's lines in the first group's mask.
inline constexpr std::int64_t LED_1_GPIO_MASK = 0x70;
/// No line of the other groups.
inline constexpr std::int64_t OTHER_GPIO_MASK = 0;
/// LED 0's lines on.
inline constexpr std::int64_t LED_0_GPIO_STATE_ON = 0x07;
/// LED 1's lines on.
inline constexpr std::int64_t LED_1_GPIO_STATE_ON = 0x70;
/// An LED's lines off.
inline constexpr std::int64_t LED_GPIO_STATE_OFF = 0;
/// The other groups' lines off.
inline constexpr std::int64_t OTHER_GPIO_STATE_OFF = 0;
/// The duty cycle of every line that is not the LED's: off.
inline constexpr std::int64_t OTHER_GPIO_PWM_DUTY_CYCLE = 0;

/// The number of GPIO lines of the board (0 to 19).
inline constexpr std::int64_t kGPIOLineCount = 20;

/// The two RGB LEDs. A value cast from another integer is refused by the API and the router
/// before anything is sent; the pure helpers below treat every value but led0 as LED 1.
enum class LedNumber : std::int64_t { led0 = 0, led1 = 1 };
/// The two action-button LEDs.
enum class ActionLedNumber : std::int64_t { actionLed0 = 0, actionLed1 = 1 };

/// The cases of LedNumber in declaration order, with their names.
template <>
struct EnumCases<LedNumber> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(LedNumber, led0),
      TESSARYN_ENUM_CASE(LedNumber, led1),
  };
};
/// The cases of ActionLedNumber in declaration order, with their names.
template <>
struct EnumCases<ActionLedNumber> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ActionLedNumber, actionLed0),
      TESSARYN_ENUM_CASE(ActionLedNumber, actionLed1),
  };
};

/// The error of a value the board cannot take, refused before anything is sent: code 4
/// (invalidLEDParams) of the framework's domain with a message naming the value.
TESSARYN_EXPORT tessaryn::platform::NSError invalidLEDParamsError(std::string message);
/// None for led0 and led1; the error above for any other value.
TESSARYN_EXPORT std::optional<tessaryn::platform::NSError> validateLedNumber(LedNumber ledNumber);
/// None for actionLed0 and actionLed1; the invalidLEDParams error for any other value.
TESSARYN_EXPORT std::optional<tessaryn::platform::NSError> validateActionLedNumber(
    ActionLedNumber actionLedNumber);

/// Colour and brightness arithmetic for the LEDs' duty cycles. Thread safety: pure functions;
/// any thread.
class TESSARYN_EXPORT ColorCorrection {
 public:
  /// The largest duty cycle.
  static constexpr float MAX_OUT = 255.0f;
  /// The lowest brightness.
  static constexpr std::int64_t MIN_BRIGHTNESS = 0;
  /// The highest brightness.
  static constexpr std::int64_t MAX_BRIGHTNESS = 255;

  /// 0 to 255: min(ceil((max(value, 0) / 255)^2.2 × 255), 255), all in single precision.
  static std::int64_t gammaCorrection(float value);
  /// The same red, green and blue with alpha brightness / 255; none for a brightness outside
  /// 0 to 255. A colour without an RGB form gives black.
  static std::optional<tessaryn::platform::UIColor> getColorByApplyingBrightnessAsAlpha(
      const tessaryn::platform::UIColor& forColor, std::int64_t brightness);
  /// True for a brightness from 0 to 255.
  static bool validateBrightness(std::int64_t brightness);
};

/// The PWM request: three masks and twenty duty cycles (0 off to 255 full), sent in this order.
class TESSARYN_EXPORT GPIOPWM {
 public:
  /// A request with these masks and duty cycles.
  GPIOPWM(std::int64_t maskDataGPIO0To7, std::int64_t maskDataGPIO8To15,
          std::int64_t maskDataGPIO16To19, const std::array<std::int64_t, 20>& dutyCycles);

  /// The mask of lines 0-7.
  std::int64_t maskDataGPIO0To7() const { return masks_[0]; }
  /// The mask of lines 8-15.
  std::int64_t maskDataGPIO8To15() const { return masks_[1]; }
  /// The mask of lines 16-19.
  std::int64_t maskDataGPIO16To19() const { return masks_[2]; }
  /// dutyCycleGPIO0 to dutyCycleGPIO19.
  std::int64_t dutyCycle(std::size_t gpio) const { return dutyCycles_.at(gpio); }
  /// The twenty duty cycles, line 0 first.
  const std::array<std::int64_t, 20>& dutyCycles() const { return dutyCycles_; }

  /// The 23 values in request order.
  std::array<std::int64_t, 23> values() const;

  /// The duty cycles of one LED's three channels; every other line 0. `alpha` is not used: the
  /// brightness is already part of the three duties.
  static GPIOPWM getGPIOPWMForLedNumber(LedNumber ledNumber, std::int64_t red, std::int64_t green,
                                        std::int64_t blue, std::int64_t alpha);

 private:
  std::array<std::int64_t, 3> masks_;
  std::array<std::int64_t, 20> dutyCycles_;
};

/// The output-states request: three masks, then three state bytes (bit set: line on).
class TESSARYN_EXPORT EAGPIOOutputStates {
 public:
  /// A request with these masks and states.
  EAGPIOOutputStates(std::int64_t maskDataGPIO0To7, std::int64_t maskDataGPIO8To15,
                     std::int64_t maskDataGPIO16To19, std::int64_t stateDataGPIO0To7,
                     std::int64_t stateDataGPIO8To15, std::int64_t stateDataGPIO16To19);

  /// The mask of lines 0-7.
  std::int64_t maskDataGPIO0To7() const { return values_[0]; }
  /// The mask of lines 8-15.
  std::int64_t maskDataGPIO8To15() const { return values_[1]; }
  /// The mask of lines 16-19.
  std::int64_t maskDataGPIO16To19() const { return values_[2]; }
  /// The states of lines 0-7.
  std::int64_t stateDataGPIO0To7() const { return values_[3]; }
  /// The states of lines 8-15.
  std::int64_t stateDataGPIO8To15() const { return values_[4]; }
  /// The states of lines 16-19.
  std::int64_t stateDataGPIO16To19() const { return values_[5]; }
  /// The six values in request order.
  const std::array<std::int64_t, 6>& values() const { return values_; }

  /// The request that switches the LED's three lines on (any value but led0 is LED 1).
  static EAGPIOOutputStates getPowerOnGPIOOutputStateForLedNumber(LedNumber ledNumber);
  /// The request that switches the LED's three lines off (any value but led0 is LED 1).
  static EAGPIOOutputStates getPowerOffGPIOOutputStateForLedNumber(LedNumber ledNumber);

 private:
  std::array<std::int64_t, 6> values_;
};

}  // namespace tessaryn
