// Small stateless helpers used all over the framework: calendar-day boundaries and date
// arithmetic (in the UTC calendar or the device's local one, as each says), millisecond
// timestamps, decimal rounding, a user-defaults write that is flushed at once, the case's
// date-time record and the host device's marketing name.
//
// Thread safety: every function may be called from any thread; none keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/user_defaults.h"

namespace tessaryn {

// --- Dates ----------------------------------------------------------------------------------

// The date `milliseconds` after 1970-01-01 00:00:00 UTC, whole seconds only: the remainder is
// dropped toward zero (1999 gives 1 s, -1500 gives -1 s).
tessaryn::platform::Date dateFromMilliseconds(std::int64_t milliseconds);
// Milliseconds since 1970, rounded half away from zero; clamped to the 64-bit range.
std::int64_t millisecondsSince1970(tessaryn::platform::Date date);

// The UTC calendar: the Gregorian calendar read in UTC.
tessaryn::platform::TimeZone calendar();

// In the UTC calendar: 00:00:00.000 and 23:59:59.000 of the date's UTC day.
tessaryn::platform::Date startOfTheDay(tessaryn::platform::Date date);
tessaryn::platform::Date endOfTheDay(tessaryn::platform::Date date);
// In the UTC calendar: the same time one day later (now, should the calendar have none).
tessaryn::platform::Date nextDay(tessaryn::platform::Date date);
// In the UTC calendar: true when the date's day is before today's.
bool isDateLessThanToday(tessaryn::platform::Date date);

// In the local calendar: "yyyy-MM-dd HH:mm:ss" in the device's zone.
std::string safeDriverDateFormat(tessaryn::platform::Date date);
// In the local calendar: the same wall-clock time `days` days earlier or later, or `seconds`
// seconds earlier or later. Nothing when the count or the result is out of range.
std::optional<tessaryn::platform::Date> dateBeforeDays(tessaryn::platform::Date date, std::int64_t days);
std::optional<tessaryn::platform::Date> dateAfterDays(tessaryn::platform::Date date, std::int64_t days);
std::optional<tessaryn::platform::Date> dateAfterSeconds(tessaryn::platform::Date date, std::int64_t seconds);
std::optional<tessaryn::platform::Date> dateBeforeSeconds(tessaryn::platform::Date date, std::int64_t seconds);
// Whole seconds from `from` to `date`, truncated toward zero: negative when `from` is later.
std::int64_t seconds(tessaryn::platform::Date date, tessaryn::platform::Date from);
// In the local calendar: 1 = Sunday ... 7 = Saturday.
int weekDay(tessaryn::platform::Date date);
// Day boundaries in the given zone.
tessaryn::platform::Date startOfTheDay(tessaryn::platform::Date date, tessaryn::platform::TimeZone timeZone);
tessaryn::platform::Date endOfTheDay(tessaryn::platform::Date date, tessaryn::platform::TimeZone timeZone);

// The case's eight-byte date-time record, read in the local calendar: year (the byte's value
// itself, not counted from 2000), month, day, hour, minute, second, then milliseconds as an
// unsigned 16-bit little-endian number (1000 or more carries into the seconds). Nothing for
// a record shorter than eight bytes; now when the calendar cannot form the date.
std::optional<tessaryn::platform::Date> dateFromResponse(std::span<const std::uint8_t> bytes);

// --- Numbers --------------------------------------------------------------------------------

// Rounds to `places` decimal places, halves away from zero, in the number's own precision
// (1.005 to 2 places is 1.0, since 1.005 is 1.00499... as a double). Negative places round
// to tens, hundreds, ...
double roundTo(double value, int places);
float roundTo(float value, int places);

// --- User defaults --------------------------------------------------------------------------

// Stores `value` under `key` (no value removes the key) and writes the defaults at once. A
// failed write is not reported.
template <class T>
void synchronizeSet(tessaryn::platform::UserDefaults& defaults, const std::optional<T>& value,
                    std::string_view key) {
  if (value) {
    defaults.set(key, *value);
  } else {
    defaults.remove(key);
  }
  defaults.synchronize();
}

// --- Device ---------------------------------------------------------------------------------

// The marketing name of a hardware identifier ("iPhone10,3" is "iPhone X"); an identifier
// outside the table comes back unchanged.
std::string mapToDevice(std::string_view identifier);
// The name reported for a hardware identifier: the table's name; for the simulator
// identifiers "i386" and "x86_64", "Simulator " and the name of SIMULATOR_MODEL_IDENTIFIER
// (or "iOS" when that is not set); any other identifier unchanged.
std::string modelName(std::string_view identifier);
// The name of this host, from its system machine identifier.
std::string modelName();

}  // namespace tessaryn
