// The board's read replies: one field per byte, flash-pattern times in seconds.
#include "tessaryn/appliance/ea_replies.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tessaryn {
namespace {

// Each byte holds its own index, so an expected value is also the position the field is read from.
// Ports take bytes 0 to 9, directions 10 to 12 and polarities or defaults 13 to 15.
TEST(EAReplies, ConfigurationFieldsFollowTheBytes) {
  std::vector<std::int64_t> response(17);
  std::iota(response.begin(), response.end(), 0);  // a 17th byte changes nothing
  const auto info = EAConfigMessage(response).getEAConfigInfo();
  EXPECT_EQ(info.portNumbersGPIO0And1, 0);
  EXPECT_EQ(info.portNumbersGPIO18And19, 9);
  EXPECT_EQ(info.directionGPIO0To7, 10);
  EXPECT_EQ(info.directionGPIO8To15, 11);
  EXPECT_EQ(info.directionGPIO16To19, 12);
  EXPECT_EQ(info.inputPolarityOrOutputDefaultGPIO0To7, 13);
  EXPECT_EQ(info.inputPolarityOrOutputDefaultGPIO8To15, 14);
  EXPECT_EQ(info.inputPolarityOrOutputDefaultGPIO16To19, 15);
}

TEST(EAReplies, StatesPwmAndFlashPattern) {
  const auto states =
      GetGPIOStatesMessage(std::vector<std::int64_t>{0x88, 0, 0, 0xFF, 0xFF, 0x0F, 1, 2, 3})
          .getGetGPIOStatesInfo();
  EXPECT_EQ(states, (GetGPIOStatesInfo{136, 0, 0, 255, 255, 15, 1, 2, 3}));

  // One duty cycle per GPIO. Only entry 5 is set, and checking its neighbour 4 as well catches a
  // lookup that is off by one.
  std::vector<std::int64_t> duty(20, 0);
  duty[5] = 0xFF;
  const auto pwm = GetGPIOPWMMessage(duty).getGetGPIOPWMInfo();
  EXPECT_EQ(pwm.dutyCycle(5), 255);
  EXPECT_EQ(pwm.dutyCycle(4), 0);

  // Times arrive in tenths of a second: 0x0A is 10, so 1.0, and 2 becomes 0.2. Bytes 0, 3 and 6
  // are taken unscaled.
  const auto pattern = GetGPIOFlashPatternMessage(std::vector<std::int64_t>{4, 0x0A, 5, 3, 2, 2, 1})
                           .getGPIOFlashPatternInfo();
  EXPECT_EQ(pattern, (GetGPIOFlashPatternInfo{4, 1.0f, 0.5f, 3, 0.2f, 0.2f, 1}));
  // 0xFF is the largest byte, so 25.5 seconds is the longest time a pattern can hold.
  EXPECT_EQ(GetGPIOFlashPatternMessage(std::vector<std::int64_t>{0, 0xFF, 0, 0, 0, 0, 0})
                .getGPIOFlashPatternInfo()
                .longFlashOnTime,
            25.5f);
}

}  // namespace
}  // namespace tessaryn
