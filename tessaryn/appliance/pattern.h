/// @file
/// Flash patterns: how one GPIO line blinks, as a long phase and a short phase, each an on
/// time, an off time and a number of repetitions. A host hands a pattern to the
/// enterprise-appliance API for one LED; the API validates it, expands it into one pattern per
/// GPIO line of that LED, and the router sends each with its times in tenths of a second.
///
/// Thread safety: a Pattern is a plain value (one owner at a time); the class operations and
/// presets may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/appliance/led_color.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The GPIO lines that drive an LED colour channel. Lines 3 and 7 are the EA button inputs.
enum class GPIONumber : std::int64_t {
  gpio0 = 0,
  gpio1 = 1,
  gpio2 = 2,
  gpio4 = 4,
  gpio5 = 5,
  gpio6 = 6
};

/// The cases of GPIONumber in declaration order, with their names.
template <>
struct EnumCases<GPIONumber> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(GPIONumber, gpio0), TESSARYN_ENUM_CASE(GPIONumber, gpio1),
      TESSARYN_ENUM_CASE(GPIONumber, gpio2), TESSARYN_ENUM_CASE(GPIONumber, gpio4),
      TESSARYN_ENUM_CASE(GPIONumber, gpio5), TESSARYN_ENUM_CASE(GPIONumber, gpio6),
  };
};

/// An LED flash pattern: a long flash (on time, off time, repetitions), then a short one.
/// Times are in seconds (0 to 25.5, sent in tenths), repetitions 0 to 128. Thread safety: a
/// value; the presets may be read from any thread.
class TESSARYN_EXPORT Pattern {
 public:
  /// Shortest flash time in seconds.
  static constexpr float MIN_FLASH_TIME = 0.0f;
  /// Longest flash time in seconds.
  static constexpr float MAX_FLASH_TIME = 25.5f;
  /// Fewest repetitions.
  static constexpr std::int64_t MIN_REPETITIONS = 0;
  /// Most repetitions.
  static constexpr std::int64_t MAX_REPETITIONS = 128;

  /// A pattern for no line in particular (`number` 0); not validated here.
  Pattern(float longFlashOnTime, float longFlashOffTime, std::int64_t longFlashRepetitions,
          float shortFlashOnTime, float shortFlashOffTime, std::int64_t shortFlashRepetitions);
  /// A pattern for GPIO line `number`; not validated here.
  Pattern(std::int64_t number, float longFlashOnTime, float longFlashOffTime,
          std::int64_t longFlashRepetitions, float shortFlashOnTime, float shortFlashOffTime,
          std::int64_t shortFlashRepetitions);

  /// Steady light: a 1 s on, 0 s off long flash once, no short flash.
  ///
  /// The presets are one shared instance each, made on first use. They are const, so no host
  /// can change them for the rest of the process; copy one to make a variant.
  static const Pattern& SOLID();
  /// 0.5 s on, 0.5 s off, once each for long and short.
  static const Pattern& BLINK_SLOW();
  /// 0.25 s on, 0.25 s off, once each for long and short.
  static const Pattern& BLINK_FAST();
  /// A 0.6 s on, 0.3 s off long flash, then a 0.2 s on, 0.3 s off short one.
  static const Pattern& BLINK_LONG_SHORT();

  /// The raw value of the GPIONumber the pattern is for.
  std::int64_t number() const { return number_; }
  /// @{
  /// In seconds.
  float longFlashOnTime() const { return longFlashOnTime_; }
  float longFlashOffTime() const { return longFlashOffTime_; }
  /// @}
  /// Repetitions of the long flash.
  std::int64_t longFlashRepetitions() const { return longFlashRepetitions_; }
  /// @{
  /// In seconds.
  float shortFlashOnTime() const { return shortFlashOnTime_; }
  float shortFlashOffTime() const { return shortFlashOffTime_; }
  /// @}
  /// Repetitions of the short flash.
  std::int64_t shortFlashRepetitions() const { return shortFlashRepetitions_; }
  /// @{
  /// Replaces the value of the same name; not validated here.
  void setLongFlashOnTime(float value) { longFlashOnTime_ = value; }
  void setLongFlashOffTime(float value) { longFlashOffTime_ = value; }
  void setLongFlashRepetitions(std::int64_t value) { longFlashRepetitions_ = value; }
  void setShortFlashOnTime(float value) { shortFlashOnTime_ = value; }
  void setShortFlashOffTime(float value) { shortFlashOffTime_ = value; }
  void setShortFlashRepetitions(std::int64_t value) { shortFlashRepetitions_ = value; }
  /// @}

  /// Equal when every field is.
  bool operator==(const Pattern&) const = default;

  /// None when every value lies in its range; otherwise one error (empty domain, code 1) whose
  /// description lists every failing value, in field order.
  static std::optional<tessaryn::platform::NSError> validateFlashPattern(const Pattern& pattern);
  /// One pattern per GPIO line of the LED (0, 1, 2 for led0; 4, 5, 6 for any other value), with
  /// the given pattern's times and repetitions.
  static std::vector<Pattern> getGPIOFlashPatternForLedNumber(LedNumber ledNumber,
                                                              const Pattern& pattern);
  /// Seconds to the case's tenths: trunc(trunc(seconds × 1000) / 100), so 0.25 s gives 2.
  static std::int64_t convertSecondsToOtherValue(float secondsValue);
  /// The case's tenths to seconds: (value × 100) / 1000 in single precision.
  static float convertValueToSeconds(std::int64_t secondsValue);
  /// True for a time from 0 to 25.5 s (NaN fails).
  static bool checkOnOffTimeParamters(float param);
  /// True for 0 to 128 repetitions.
  static bool checkRepetationParamters(std::int64_t param);

 private:
  std::int64_t number_;
  float longFlashOnTime_;
  float longFlashOffTime_;
  std::int64_t longFlashRepetitions_;
  float shortFlashOnTime_;
  float shortFlashOffTime_;
  std::int64_t shortFlashRepetitions_;
};

}  // namespace tessaryn
