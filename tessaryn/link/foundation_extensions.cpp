// Date, rounding and device-name helpers. Each builds what it needs anew on every call, so
// none shares state between threads.
#include "tessaryn/link/foundation_extensions.h"

#include <sys/utsname.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace tessaryn {

namespace {

// Seconds between 1970-01-01 and the platform's reference date, in milliseconds.
constexpr double kReferenceDateMilliseconds = tessaryn::platform::Date::kReferenceDateUnix * 1000.0;

// Narrows a day count to the int that the calendar arithmetic is called with. 2147483647 passes
// and 2147483648 gives none, where a bare cast would change the number.
std::optional<int> asDays(std::int64_t days) {
  if (days < INT_MIN || days > INT_MAX) return std::nullopt;
  return static_cast<int>(days);
}

std::optional<tessaryn::platform::Date> addingSeconds(tessaryn::platform::Date date, double seconds) {
  const tessaryn::platform::Date result = date + seconds;
  // Catches a sum that overflowed as well as a date that was already infinite or not a number.
  if (!std::isfinite(result.sinceReferenceDate)) return std::nullopt;
  return result;
}

}  // namespace

tessaryn::platform::Date dateFromMilliseconds(std::int64_t milliseconds) {
  // The division is done on integers, so the milliseconds are dropped toward zero before the
  // conversion: 1999 becomes 1 second and -1999 becomes -1.
  return tessaryn::platform::Date::fromUnix(static_cast<double>(milliseconds / 1000));
}

std::int64_t millisecondsSince1970(tessaryn::platform::Date date) {
  // From the reference date first, so that a date held exactly stays exact.
  const double milliseconds =
      std::round(date.sinceReferenceDate * 1000.0 + kReferenceDateMilliseconds);
  // The literal has no exact double and rounds up to 2^63. That is why the upper test uses >=
  // while the lower one uses <: -2^63 itself still fits.
  constexpr double kLimit = 9223372036854775807.0;  // 2^63, the first double out of range
  // Must come before the cast, as the range tests are both false for a NaN and converting one to
  // an integer is undefined. The 0 returned equals that of 1970-01-01 itself.
  if (std::isnan(milliseconds)) return 0;
  if (milliseconds >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (milliseconds < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(milliseconds);
}

// The zone behind the one-argument day functions, nextDay() and isDateLessThanToday(). The
// weekday, day-offset and formatting helpers use the phone's local zone instead, so the two groups
// can disagree about which day an instant falls on.
tessaryn::platform::TimeZone calendar() {
  return tessaryn::platform::TimeZone::utc();
}

tessaryn::platform::Date startOfTheDay(tessaryn::platform::Date date) {
  return tessaryn::platform::startOfDay(date, calendar());
}

tessaryn::platform::Date endOfTheDay(tessaryn::platform::Date date) {
  return tessaryn::platform::endOfDay(date, calendar());
}

tessaryn::platform::Date nextDay(tessaryn::platform::Date date) {
  // If the day cannot be added, the current time is returned, which a caller cannot tell from a
  // real result.
  return tessaryn::platform::addingDays(date, 1, calendar()).value_or(tessaryn::platform::now());
}

bool isDateLessThanToday(tessaryn::platform::Date date) {
  // Compares whole UTC days, so any time today is not less, while 23:59 UTC yesterday is less even
  // two minutes later.
  return startOfTheDay(date) < startOfTheDay(tessaryn::platform::now());
}

std::string safeDriverDateFormat(tessaryn::platform::Date date) {
  return tessaryn::platform::formatDate(date, "yyyy-MM-dd HH:mm:ss", tessaryn::platform::TimeZone::local());
}

std::optional<tessaryn::platform::Date> dateBeforeDays(tessaryn::platform::Date date, std::int64_t days) {
  // The smallest value has no positive counterpart, so negating it below would overflow. Other
  // counts too large for an int are refused by dateAfterDays().
  if (days == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return dateAfterDays(date, -days);
}

std::optional<tessaryn::platform::Date> dateAfterDays(tessaryn::platform::Date date, std::int64_t days) {
  // Refuses a count outside the int range before any calendar work, so none can come from here or
  // from the addition itself.
  const auto count = asDays(days);
  if (!count) return std::nullopt;
  return tessaryn::platform::addingDays(date, *count, tessaryn::platform::TimeZone::local());
}

std::optional<tessaryn::platform::Date> dateAfterSeconds(tessaryn::platform::Date date, std::int64_t seconds) {
  return addingSeconds(date, static_cast<double>(seconds));
}

std::optional<tessaryn::platform::Date> dateBeforeSeconds(tessaryn::platform::Date date, std::int64_t seconds) {
  if (seconds == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  // The value becomes a double before it is negated, so the sign change cannot overflow.
  return addingSeconds(date, -static_cast<double>(seconds));
}

std::int64_t seconds(tessaryn::platform::Date date, tessaryn::platform::Date from) {
  // Positive when date is the later one. The fraction is cut toward zero: 1.9 gives 1 and -1.9
  // gives -1.
  const double difference = std::trunc(date - from);
  // The bound lies just under 2^63, about 9.22e18, so the cast below stays in range. A result of 0
  // therefore means either less than a second apart or a difference that cannot be expressed.
  if (!std::isfinite(difference) || std::fabs(difference) >= 9.2e18) return 0;
  return static_cast<std::int64_t>(difference);
}

int weekDay(tessaryn::platform::Date date) {
  return tessaryn::platform::components(date, tessaryn::platform::TimeZone::local()).weekday;
}

// Uses the caller's zone, where the one-argument overload always takes UTC.
tessaryn::platform::Date startOfTheDay(tessaryn::platform::Date date, tessaryn::platform::TimeZone timeZone) {
  return tessaryn::platform::startOfDay(date, timeZone);
}

tessaryn::platform::Date endOfTheDay(tessaryn::platform::Date date, tessaryn::platform::TimeZone timeZone) {
  return tessaryn::platform::endOfDay(date, timeZone);
}

std::optional<tessaryn::platform::Date> dateFromResponse(std::span<const std::uint8_t> bytes) {
  // The fields below read bytes 0 to 7; anything after them is ignored.
  if (bytes.size() < 8) return std::nullopt;
  // Low byte first: 0xE8 0x03 is 1000. Two bytes reach 65535, so the value can hold more than one
  // second.
  const int milliseconds = bytes[6] | (bytes[7] << 8);
  tessaryn::platform::DateComponents parts;
  parts.year = bytes[0];
  parts.month = bytes[1];
  parts.day = bytes[2];
  parts.hour = bytes[3];
  parts.minute = bytes[4];
  // Whole seconds in the milliseconds are carried over: second 10 with 2500 ms becomes second 12
  // and 500,000,000 ns. The sum may pass 59 and is handed on like that.
  parts.second = bytes[5] + milliseconds / 1000;
  parts.nanosecond = (milliseconds % 1000) * 1'000'000;
  // Parts that form no date give the current time, so none is returned only for input that is too
  // short.
  return tessaryn::platform::dateFromComponents(parts, tessaryn::platform::TimeZone::local()).value_or(tessaryn::platform::now());
}

double roundTo(double value, int places) {
  // With 2 places, 1.237 is scaled to 123.7, rounded to 124 and divided back to 1.24. Halves go
  // away from zero, but on the binary value: 1.005 scales to just under 100.5 and gives 1.0. A
  // negative count rounds left of the point: 14 with -1 gives 10.
  const double divisor = std::pow(10.0, places);
  return std::round(value * divisor) / divisor;
}

float roundTo(float value, int places) {
  // The whole calculation stays in single precision, so a result can differ from that of the
  // double overload.
  const float divisor = std::pow(10.0f, static_cast<float>(places));
  return std::round(value * divisor) / divisor;
}

std::string mapToDevice(std::string_view identifier) {
  static constexpr std::pair<std::string_view, std::string_view> kDevices[] = {
      {"iPod5,1", "iPod Touch 5"},
      {"iPod7,1", "iPod Touch 6"},
      {"iPhone3,1", "iPhone 4"},
      {"iPhone3,2", "iPhone 4"},
      {"iPhone3,3", "iPhone 4"},
      {"iPhone4,1", "iPhone 4s"},
      {"iPhone5,1", "iPhone 5"},
      {"iPhone5,2", "iPhone 5"},
      {"iPhone5,3", "iPhone 5c"},
      {"iPhone5,4", "iPhone 5c"},
      {"iPhone6,1", "iPhone 5s"},
      {"iPhone6,2", "iPhone 5s"},
      {"iPhone7,2", "iPhone 6"},
      {"iPhone7,1", "iPhone 6 Plus"},
      {"iPhone8,1", "iPhone 6s"},
      {"iPhone8,2", "iPhone 6s Plus"},
      {"iPhone9,1", "iPhone 7"},
      {"iPhone9,3", "iPhone 7"},
      {"iPhone9,2", "iPhone 7 Plus"},
      {"iPhone9,4", "iPhone 7 Plus"},
      {"iPhone8,4", "iPhone SE"},
      {"iPhone10,1", "iPhone 8"},
      {"iPhone10,4", "iPhone 8"},
      {"iPhone10,2", "iPhone 8 Plus"},
      {"iPhone10,5", "iPhone 8 Plus"},
      {"iPhone10,3", "iPhone X"},
      {"iPhone10,6", "iPhone X"},
      {"iPad2,1", "iPad 2"},
      {"iPad2,2", "iPad 2"},
      {"iPad2,3", "iPad 2"},
      {"iPad2,4", "iPad 2"},
      {"iPad3,1", "iPad 3"},
      {"iPad3,2", "iPad 3"},
      {"iPad3,3", "iPad 3"},
      {"iPad3,4", "iPad 4"},
      {"iPad3,5", "iPad 4"},
      {"iPad3,6", "iPad 4"},
      {"iPad4,1", "iPad Air"},
      {"iPad4,2", "iPad Air"},
      {"iPad4,3", "iPad Air"},
      {"iPad5,3", "iPad Air 2"},
      {"iPad5,4", "iPad Air 2"},
      {"iPad6,11", "iPad 5"},
      {"iPad6,12", "iPad 5"},
      {"iPad7,5", "iPad 6"},
      {"iPad7,6", "iPad 6"},
      {"iPad2,5", "iPad Mini"},
      {"iPad2,6", "iPad Mini"},
      {"iPad2,7", "iPad Mini"},
      {"iPad4,4", "iPad Mini 2"},
      {"iPad4,5", "iPad Mini 2"},
      {"iPad4,6", "iPad Mini 2"},
      {"iPad4,7", "iPad Mini 3"},
      {"iPad4,8", "iPad Mini 3"},
      {"iPad4,9", "iPad Mini 3"},
      {"iPad5,1", "iPad Mini 4"},
      {"iPad5,2", "iPad Mini 4"},
      {"iPad6,3", "iPad Pro 9.7 Inch"},
      {"iPad6,4", "iPad Pro 9.7 Inch"},
      {"iPad6,7", "iPad Pro 12.9 Inch"},
      {"iPad6,8", "iPad Pro 12.9 Inch"},
      {"iPad7,1", "iPad Pro 12.9 Inch 2. Generation"},
      {"iPad7,2", "iPad Pro 12.9 Inch 2. Generation"},
      {"iPad7,3", "iPad Pro 10.5 Inch"},
      {"iPad7,4", "iPad Pro 10.5 Inch"},
      {"AppleTV5,3", "Apple TV"},
      {"AppleTV6,2", "Apple TV 4K"},
      {"AudioAccessory1,1", "HomePod"},
  };
  // The match is exact, including case and the comma.
  for (const auto& [device, name] : kDevices) {
    if (device == identifier) return std::string(name);
  }
  // An identifier that is not listed comes back unchanged, so "iPhone11,2" yields "iPhone11,2" and
  // the result is empty only for an empty identifier.
  return std::string(identifier);
}

std::string modelName(std::string_view identifier) {
  if (identifier == "i386" || identifier == "x86_64") {
    // On these processor names the simulated device is read from the environment. With
    // "iPhone10,3" the result is "Simulator iPhone X"; when the variable is unset, "iOS" passes
    // through the table unchanged and gives "Simulator iOS".
    const char* simulated = std::getenv("SIMULATOR_MODEL_IDENTIFIER");
    return "Simulator " + mapToDevice(simulated ? simulated : "iOS");
  }
  return mapToDevice(identifier);
}

std::string modelName() {
  struct utsname system;
  // Zeroing first matters twice: the loop below reads the whole array, past the terminator, and if
  // uname() fails the identifier stays empty instead of being built from leftover memory.
  std::memset(&system, 0, sizeof(system));
  ::uname(&system);
  std::string identifier;
  for (char c : system.machine) {
    if (c != '\0') identifier += c;
  }
  return modelName(identifier);
}

}  // namespace tessaryn
