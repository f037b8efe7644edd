// The LED arithmetic: gamma correction, brightness, colour to duty cycles, and the PWM and
// output-state models with the bytes they become.
#include "tessaryn/appliance/led_color.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tessaryn/link/error_codes.h"

namespace tessaryn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The rows fit 255 * (v / 255)^2.2 rounded up: 64 gives about 12.18 and so 13, and 200 gives about
// 149.4 and so 150. Rounding up keeps the dimmest inputs lit, since 1 still yields 1. Inputs
// outside 0 to 255 are clamped to the nearest end.
TEST(ColorCorrection, GammaTableMatchesReferenceValues) {
  const struct {
    float value;
    std::int64_t duty;
  } cases[] = {{0, 0},     {1, 1},     {20, 1},    {30, 3},    {64, 13}, {128, 56},
               {200, 150}, {254, 253}, {255, 255}, {300, 255}, {-5, 0},  {1e30f, 255}};
  for (const auto& c : cases) {
    EXPECT_EQ(ColorCorrection::gammaCorrection(c.value), c.duty) << c.value;
  }
  // NaN compares false with both bounds, so clamping by comparison alone would let it reach the
  // conversion to an integer, which C++ leaves undefined for it.
  EXPECT_EQ(ColorCorrection::gammaCorrection(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(ColorCorrection::gammaCorrection(std::numeric_limits<float>::infinity()), 255);
}

TEST(ColorCorrection, BrightnessIsValidFrom0To255) {
  EXPECT_FALSE(ColorCorrection::validateBrightness(-1));
  EXPECT_TRUE(ColorCorrection::validateBrightness(0));
  EXPECT_TRUE(ColorCorrection::validateBrightness(255));
  EXPECT_FALSE(ColorCorrection::validateBrightness(256));

  double r, g, b, a;
  // The brightness replaces the colour's own alpha and does not scale it: 51 of 255 gives 0.2,
  // where multiplying by the 0.1 passed in would give 0.02.
  const auto half = ColorCorrection::getColorByApplyingBrightnessAsAlpha({0.2, 0.4, 0.6, 0.1}, 51);
  ASSERT_TRUE(half);
  half->getRed(r, g, b, a);
  EXPECT_DOUBLE_EQ(r, 0.2);
  EXPECT_DOUBLE_EQ(b, 0.6);
  // The expected quotient is computed in float and then widened. A double 0.2 differs from it by
  // about 3e-9, far more than EXPECT_DOUBLE_EQ tolerates.
  EXPECT_DOUBLE_EQ(a, static_cast<double>(51.0f / 255.0f));
  EXPECT_FALSE(ColorCorrection::getColorByApplyingBrightnessAsAlpha({1, 1, 1}, 256));
  // A colour without an RGB form counts as black.
  ColorCorrection::getColorByApplyingBrightnessAsAlpha(tessaryn::platform::UIColor::withoutRGBForm(), 255)
      ->getRed(r, g, b, a);
  EXPECT_EQ(r + g + b, 0);
  EXPECT_EQ(a, 1.0);
}

TEST(GPIOPWM, EachLedDrivesItsThreeLinesOnly) {
  const auto first = GPIOPWM::getGPIOPWMForLedNumber(LedNumber::led0, 10, 20, 30, 99);
  EXPECT_THAT(first.values(),
              ElementsAreArray<std::int64_t>(
                  {0x07, 0, 0, 10, 20, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const auto second = GPIOPWM::getGPIOPWMForLedNumber(LedNumber::led1, 10, 20, 30, 0);
  EXPECT_THAT(second.values(),
              ElementsAreArray<std::int64_t>(
                  {0x70, 0, 0, 0, 0, 0, 0, 10, 20, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The alpha argument changes nothing; any number but led0 is LED 1.
  EXPECT_EQ(GPIOPWM::getGPIOPWMForLedNumber(static_cast<LedNumber>(2), 10, 20, 30, 255).values(),
            second.values());
}

TEST(EAGPIOOutputStates, PowerOnAndOffBytes) {
  EXPECT_THAT(EAGPIOOutputStates::getPowerOnGPIOOutputStateForLedNumber(LedNumber::led0).values(),
              ElementsAre(0x07, 0, 0, 0x07, 0, 0));
  EXPECT_THAT(EAGPIOOutputStates::getPowerOnGPIOOutputStateForLedNumber(LedNumber::led1).values(),
              ElementsAre(0x70, 0, 0, 0x70, 0, 0));
  // Switching off keeps the mask and clears only the state bytes. With an empty mask the request
  // would select no lines, and the LED would stay as it was.
  EXPECT_THAT(EAGPIOOutputStates::getPowerOffGPIOOutputStateForLedNumber(LedNumber::led0).values(),
              ElementsAre(0x07, 0, 0, 0, 0, 0));
  EXPECT_THAT(EAGPIOOutputStates::getPowerOffGPIOOutputStateForLedNumber(LedNumber::led1).values(),
              ElementsAre(0x70, 0, 0, 0, 0, 0));
}

TEST(LedNumbers, ValuesOutsideTheBoardAreRefusedWithInvalidLEDParams) {
  // The validators return the error itself, so an empty result means that the number is accepted.
  EXPECT_FALSE(validateLedNumber(LedNumber::led0));
  EXPECT_FALSE(validateLedNumber(LedNumber::led1));
  EXPECT_FALSE(validateActionLedNumber(ActionLedNumber::actionLed1));
  const auto led = validateLedNumber(static_cast<LedNumber>(2));
  ASSERT_TRUE(led);
  EXPECT_EQ(led->code, errorCode(HwCommunicationErrorCode::invalidLEDParams));
  EXPECT_EQ(led->domain, kTessarynErrorDomain);
  EXPECT_EQ(led->localizedDescription, "LED number must be 0 or 1.");
  EXPECT_TRUE(validateActionLedNumber(static_cast<ActionLedNumber>(-1)));
}

}  // namespace
}  // namespace tessaryn
