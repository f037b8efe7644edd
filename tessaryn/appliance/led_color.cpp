// LED numbers, the gamma and brightness arithmetic, and the PWM and output-state models.
#include "tessaryn/appliance/led_color.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tessaryn/link/error_codes.h"

namespace tessaryn {

// Turns LED numbers, colours and brightness values into what the router sends: gamma-corrected
// duty cycles, and the mask, duty and state values for one LED's three lines. The validators
// return an empty optional for a usable number and an invalidLEDParams error otherwise. The
// request builders do no such check and treat every value but led0 as LED 1, so a caller has to
// validate the number first. Nothing here keeps state between calls.
tessaryn::platform::NSError invalidLEDParamsError(std::string message) {
  auto error = makeNSError(HwCommunicationErrorCode::invalidLEDParams);
  error.localizedDescription = std::move(message);
  return error;
}

std::optional<tessaryn::platform::NSError> validateLedNumber(LedNumber ledNumber) {
  // A cast can put any 64-bit integer into the enum, so the value is looked up among the declared
  // cases: a cast 2 finds none and yields the error.
  if (fromRawValue<LedNumber>(rawValue(ledNumber))) return std::nullopt;
  return invalidLEDParamsError("LED number must be 0 or 1.");
}

std::optional<tessaryn::platform::NSError> validateActionLedNumber(ActionLedNumber actionLedNumber) {
  if (fromRawValue<ActionLedNumber>(rawValue(actionLedNumber))) return std::nullopt;
  return invalidLEDParamsError("Action LED number must be 0 or 1.");
}

std::int64_t ColorCorrection::gammaCorrection(float value) {
  const float v = value > 0.0f ? value : 0.0f;  // not a number counts as 0 too
  const float p = std::pow(v / 255.0f, 2.2f);
  // Rounding up keeps a dim channel lit: an input of 1 gives about 0.001 and so a duty of 1, while
  // 128 gives about 55.98 and so 56. The result is compared with MAX_OUT before the integer cast
  // because casting an infinite or too large float is undefined.
  const float c = std::ceil(p * MAX_OUT);
  // Large inputs overflow to infinity; the clamp below makes them full scale either way.
  const float whole = c >= MAX_OUT ? MAX_OUT : static_cast<float>(static_cast<std::int64_t>(c));
  return static_cast<std::int64_t>(std::min(MAX_OUT, whole));
}

bool ColorCorrection::validateBrightness(std::int64_t brightness) {
  return MIN_BRIGHTNESS <= brightness && brightness <= MAX_BRIGHTNESS;
}

std::optional<tessaryn::platform::UIColor> ColorCorrection::getColorByApplyingBrightnessAsAlpha(
    const tessaryn::platform::UIColor& forColor, std::int64_t brightness) {
  if (!validateBrightness(brightness)) return std::nullopt;
  double red = 0, green = 0, blue = 0, ownAlpha = 0;
  forColor.getRed(red, green, blue, ownAlpha);
  // MAX_OUT is a float, so the division keeps its fraction: 128 gives about 0.502. The result
  // replaces the colour's own alpha, which is read above but not multiplied in.
  const float alpha = static_cast<float>(brightness) / MAX_OUT;
  return tessaryn::platform::UIColor(red, green, blue, static_cast<double>(alpha));
}

GPIOPWM::GPIOPWM(std::int64_t maskDataGPIO0To7, std::int64_t maskDataGPIO8To15,
                 std::int64_t maskDataGPIO16To19, const std::array<std::int64_t, 20>& dutyCycles)
    : masks_{maskDataGPIO0To7, maskDataGPIO8To15, maskDataGPIO16To19}, dutyCycles_(dutyCycles) {}

std::array<std::int64_t, 23> GPIOPWM::values() const {
  std::array<std::int64_t, 23> values{};
  std::ranges::copy(masks_, values.begin());
  std::ranges::copy(dutyCycles_, values.begin() + 3);
  return values;
}

GPIOPWM GPIOPWM::getGPIOPWMForLedNumber(LedNumber ledNumber, std::int64_t red, std::int64_t green,
                                        std::int64_t blue, std::int64_t /*alpha*/) {
  std::array<std::int64_t, 20> duty{};
  duty.fill(OTHER_GPIO_PWM_DUTY_CYCLE);
  const bool first = ledNumber == LedNumber::led0;
  const std::size_t redLine = first ? 0 : 4;
  duty[redLine] = red;
  duty[redLine + 1] = green;
  duty[redLine + 2] = blue;
  return GPIOPWM(first ? LED_0_GPIO_MASK : LED_1_GPIO_MASK, OTHER_GPIO_MASK, OTHER_GPIO_MASK, duty);
}

EAGPIOOutputStates::EAGPIOOutputStates(std::int64_t maskDataGPIO0To7,
                                       std::int64_t maskDataGPIO8To15,
                                       std::int64_t maskDataGPIO16To19,
                                       std::int64_t stateDataGPIO0To7,
                                       std::int64_t stateDataGPIO8To15,
                                       std::int64_t stateDataGPIO16To19)
    : values_{maskDataGPIO0To7,  maskDataGPIO8To15,  maskDataGPIO16To19,
              stateDataGPIO0To7, stateDataGPIO8To15, stateDataGPIO16To19} {}

EAGPIOOutputStates EAGPIOOutputStates::getPowerOnGPIOOutputStateForLedNumber(LedNumber ledNumber) {
  const bool first = ledNumber == LedNumber::led0;
  return EAGPIOOutputStates(first ? LED_0_GPIO_MASK : LED_1_GPIO_MASK, OTHER_GPIO_MASK,
                            OTHER_GPIO_MASK, first ? LED_0_GPIO_STATE_ON : LED_1_GPIO_STATE_ON,
                            OTHER_GPIO_STATE_OFF, OTHER_GPIO_STATE_OFF);
}

EAGPIOOutputStates EAGPIOOutputStates::getPowerOffGPIOOutputStateForLedNumber(LedNumber ledNumber) {
  const bool first = ledNumber == LedNumber::led0;
  // The mask still names the LED's lines and only the state is cleared: for LED 1 the request
  // starts with 0x70 as for power-on, but its fourth value is 0 instead of 0x70.
  return EAGPIOOutputStates(first ? LED_0_GPIO_MASK : LED_1_GPIO_MASK, OTHER_GPIO_MASK,
                            OTHER_GPIO_MASK, LED_GPIO_STATE_OFF, OTHER_GPIO_STATE_OFF,
                            OTHER_GPIO_STATE_OFF);
}

}  // namespace tessaryn
