// Flash patterns: the presets and their wire values, validation with its one combined error,
// expansion per LED and the unit conversions.
#include "tessaryn/appliance/pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace tessaryn {
namespace {

// The wire array holds on time, off time and repetitions, first for the long flash and then for
// the short one. BLINK_FAST's 0.25 s goes out as 2, because the conversion drops the half tenth.
TEST(Pattern, PresetsGoOutInTenthsOfASecond) {
  const struct {
    const Pattern& preset;
    std::array<std::int64_t, 6> wire;
  } cases[] = {
      {Pattern::SOLID(), {10, 0, 1, 0, 0, 0}},
      {Pattern::BLINK_SLOW(), {5, 5, 1, 5, 5, 1}},
      {Pattern::BLINK_FAST(), {2, 2, 1, 2, 2, 1}},
      {Pattern::BLINK_LONG_SHORT(), {6, 3, 1, 2, 3, 1}},
  };
  for (const auto& c : cases) {
    const auto& p = c.preset;
    // Presets carry line number 0. The real line is filled in when a preset is expanded for an
    // LED.
    EXPECT_EQ(p.number(), 0);
    EXPECT_FALSE(Pattern::validateFlashPattern(p));
    const std::array<std::int64_t, 6> wire = {
        Pattern::convertSecondsToOtherValue(p.longFlashOnTime()),
        Pattern::convertSecondsToOtherValue(p.longFlashOffTime()),
        p.longFlashRepetitions(),
        Pattern::convertSecondsToOtherValue(p.shortFlashOnTime()),
        Pattern::convertSecondsToOtherValue(p.shortFlashOffTime()),
        p.shortFlashRepetitions()};
    EXPECT_EQ(wire, c.wire);
  }
}

TEST(Pattern, PresetsAreSharedAndCannotBeChanged) {
  EXPECT_EQ(&Pattern::SOLID(), &Pattern::SOLID());
  static_assert(std::is_const_v<std::remove_reference_t<decltype(Pattern::BLINK_FAST())>>);
  // This takes a copy, so the setter below works on the copy and the shared preset must still read
  // 0.25 s afterwards.
  Pattern variant = Pattern::BLINK_FAST();
  variant.setLongFlashOnTime(2.0f);
  EXPECT_EQ(Pattern::BLINK_FAST().longFlashOnTime(), 0.25f);
}

// Times may run from 0 to 25.5 s, which is 0 to 255 tenths and so fits one byte. The checks do not
// stop at the first failure: each bad field adds its own sentence, in field order, and the text is
// compared exactly, with the trailing space. The NaN row needs a check that treats an unordered
// comparison as out of range.
TEST(Pattern, ValidationNamesEveryValueOutOfRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    Pattern pattern;
    const char* message;  // none: valid
  } cases[] = {
      {{0.0f, 25.5f, 0, 25.5f, 0.0f, 128}, nullptr},
      {{25.6f, 0, 1, 0, 0, 1}, "Long Flash on time out of range. "},
      {{0, -0.1f, 1, 0, 0, 129},
       "Long Flash off time out of range. Short Flash repetations out of range. "},
      {{0, 0, -1, 0, 0, 0}, "Long Flash repetations out of range. "},
      {{0, 0, 0, nan, 0, 0}, "Short Flash on time out of range. "},
      {{0, 0, 0, 0, 30, 0}, "Short Flash off time out of range. "},
      {{-1, -1, 200, -1, -1, -1},
       "Long Flash on time out of range. Long Flash off time out of range. Long Flash "
       "repetations out of range. Short Flash on time out of range. Short Flash off time out of "
       "range. Short Flash repetations out of range. "},
  };
  for (const auto& c : cases) {
    const auto error = Pattern::validateFlashPattern(c.pattern);
    // A row without a message expects no error, so it must leave the loop before the error is
    // dereferenced.
    if (!c.message) {
      EXPECT_FALSE(error);
      continue;
    }
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->domain, "");
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->localizedDescription, c.message);
  }
}

TEST(Pattern, ExpansionGivesOnePatternPerLineOfTheLed) {
  const auto lines =
      Pattern::getGPIOFlashPatternForLedNumber(LedNumber::led1, Pattern::BLINK_FAST());
  // The size has to be asserted first, because the loop indexes the three entries directly.
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].number(), 4 + static_cast<std::int64_t>(i));
    EXPECT_EQ(lines[i].longFlashOnTime(), 0.25f);
    EXPECT_EQ(lines[i].shortFlashOffTime(), 0.25f);
    EXPECT_EQ(lines[i].longFlashRepetitions(), 1);
    EXPECT_EQ(lines[i].shortFlashRepetitions(), 1);
  }
  // Expansion numbers its own copies. Writing the line into the preset would corrupt it for its
  // next user.
  EXPECT_EQ(Pattern::BLINK_FAST().number(), 0);
  const auto first = Pattern::getGPIOFlashPatternForLedNumber(LedNumber::led0, Pattern::SOLID());
  EXPECT_EQ(first[0].number(), 0);
  EXPECT_EQ(first[2].number(), 2);
}

// Seconds are cut down to whole tenths, not rounded up: 0.95 gives 9 and 0.05 gives 0. A time that
// is not a multiple of a tenth therefore does not survive a round trip, as 0.25 s becomes 2 and
// comes back as 0.2 s.
TEST(Pattern, ConversionsBetweenSecondsAndTenths) {
  const struct {
    float seconds;
    std::int64_t tenths;
  } toCase[] = {{1.0f, 10}, {0.5f, 5},  {0.25f, 2}, {0.6f, 6},    {0.3f, 3},
                {0.2f, 2},  {0.95f, 9}, {0.05f, 0}, {25.5f, 255}, {0.0f, 0}};
  for (const auto& c : toCase) {
    EXPECT_EQ(Pattern::convertSecondsToOtherValue(c.seconds), c.tenths) << c.seconds;
  }
  EXPECT_EQ(Pattern::convertValueToSeconds(2), 0.2f);
  EXPECT_EQ(Pattern::convertValueToSeconds(5), 0.5f);
  EXPECT_EQ(Pattern::convertValueToSeconds(255), 25.5f);
  EXPECT_EQ(Pattern::convertValueToSeconds(0), 0.0f);
}

}  // namespace
}  // namespace tessaryn
