// Flash-pattern presets, validation, expansion per LED and the unit conversions.
#include "tessaryn/appliance/pattern.h"

#include <cmath>
#include <limits>
#include <string>

namespace tessaryn {

// Holds flash patterns and prepares them for the board: presets, a range check, expansion into one
// pattern per GPIO line of an LED, and conversion between seconds and tenths. Neither the
// constructors nor the expansion check anything, so validateFlashPattern() has to run before a
// pattern is expanded and its times converted. This shorter constructor delegates with line number
// 0, which the expansion later replaces.
Pattern::Pattern(float longFlashOnTime, float longFlashOffTime, std::int64_t longFlashRepetitions,
                 float shortFlashOnTime, float shortFlashOffTime,
                 std::int64_t shortFlashRepetitions)
    : Pattern(0, longFlashOnTime, longFlashOffTime, longFlashRepetitions, shortFlashOnTime,
              shortFlashOffTime, shortFlashRepetitions) {}

Pattern::Pattern(std::int64_t number, float longFlashOnTime, float longFlashOffTime,
                 std::int64_t longFlashRepetitions, float shortFlashOnTime, float shortFlashOffTime,
                 std::int64_t shortFlashRepetitions)
    : number_(number),
      longFlashOnTime_(longFlashOnTime),
      longFlashOffTime_(longFlashOffTime),
      longFlashRepetitions_(longFlashRepetitions),
      shortFlashOnTime_(shortFlashOnTime),
      shortFlashOffTime_(shortFlashOffTime),
      shortFlashRepetitions_(shortFlashRepetitions) {}

const Pattern& Pattern::SOLID() {
  // The long flash has no off time and the short flash has zero times and zero repetitions, so no
  // phase adds a dark gap. The local static is built once, on the first call, even when threads
  // race for it.
  static const Pattern preset(1.0f, MIN_FLASH_TIME, 1, MIN_FLASH_TIME, MIN_FLASH_TIME,
                              MIN_REPETITIONS);
  return preset;
}

const Pattern& Pattern::BLINK_SLOW() {
  static const Pattern preset(0.5f, 0.5f, 1, 0.5f, 0.5f, 1);
  return preset;
}

const Pattern& Pattern::BLINK_FAST() {
  static const Pattern preset(0.25f, 0.25f, 1, 0.25f, 0.25f, 1);
  return preset;
}

const Pattern& Pattern::BLINK_LONG_SHORT() {
  static const Pattern preset(0.6f, 0.3f, 1, 0.2f, 0.3f, 1);
  return preset;
}

bool Pattern::checkOnOffTimeParamters(float param) {
  // Written so that a value that is not a number fails.
  return param >= MIN_FLASH_TIME && param <= MAX_FLASH_TIME;
}

// Both limits pass: 128 is accepted and 129 is not, and 0 must stay valid because SOLID() uses it
// for its short flash.
bool Pattern::checkRepetationParamters(std::int64_t param) {
  return param >= MIN_REPETITIONS && param <= MAX_REPETITIONS;
}

// All six checks run even after a failure, so one error names every bad value: a long on time of
// 30 and 200 short repetitions put two sentences into the description.
std::optional<tessaryn::platform::NSError> Pattern::validateFlashPattern(const Pattern& pattern) {
  std::string text;
  if (!checkOnOffTimeParamters(pattern.longFlashOnTime())) {
    text += "Long Flash on time out of range. ";
  }
  if (!checkOnOffTimeParamters(pattern.longFlashOffTime())) {
    text += "Long Flash off time out of range. ";
  }
  if (!checkRepetationParamters(pattern.longFlashRepetitions())) {
    text += "Long Flash repetations out of range. ";
  }
  if (!checkOnOffTimeParamters(pattern.shortFlashOnTime())) {
    text += "Short Flash on time out of range. ";
  }
  if (!checkOnOffTimeParamters(pattern.shortFlashOffTime())) {
    text += "Short Flash off time out of range. ";
  }
  if (!checkRepetationParamters(pattern.shortFlashRepetitions())) {
    text += "Short Flash repetations out of range. ";
  }
  // With no failed check the text is empty, the search finds nothing and the pattern counts as
  // valid.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return tessaryn::platform::NSError{"", 1, text};
}

std::vector<Pattern> Pattern::getGPIOFlashPatternForLedNumber(LedNumber ledNumber,
                                                              const Pattern& pattern) {
  const std::int64_t first = ledNumber == LedNumber::led0 ? 0 : 4;
  std::vector<Pattern> lines;
  for (std::int64_t number = first; number < first + 3; ++number) {
    lines.emplace_back(number, pattern.longFlashOnTime(), pattern.longFlashOffTime(),
                       pattern.longFlashRepetitions(), pattern.shortFlashOnTime(),
                       pattern.shortFlashOffTime(), pattern.shortFlashRepetitions());
  }
  return lines;
}

std::int64_t Pattern::convertSecondsToOtherValue(float secondsValue) {
  const float milliseconds = secondsValue * 1000.0f;
  // Only validated times come here; anything else is kept inside the integer range.
  if (!(std::fabs(milliseconds) < 9.0e18f)) return 0;
  // Both steps truncate, so hundredths are lost: 0.25 s becomes 250, then 2, and reads back as 0.2
  // s. The longest valid time, 25.5 s, gives 255.
  return static_cast<std::int64_t>(milliseconds) / 100;
}

float Pattern::convertValueToSeconds(std::int64_t secondsValue) {
  return static_cast<float>(secondsValue * 100) / 1000.0f;
}

}  // namespace tessaryn
