/// @file
/// Calendar arithmetic and text formatting for tessaryn::platform::Date in the Gregorian calendar, in
/// UTC, in the process's local zone (TZ) or at a fixed offset from UTC. Built on the POSIX
/// time functions, since the standard library here has no time-zone database.
///
/// Thread safety: everything may be called from any thread; DateFormatter is immutable.
/// Local time follows the TZ environment variable, which the process must not change while
/// other threads read the time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// The time zone a calendar operation reads dates in: UTC, the process's local zone (TZ) or a
/// fixed offset from UTC.
///
/// Thread safety: a value; any thread.
class TESSARYN_EXPORT TimeZone {
 public:
  /// Coordinated universal time.
  static TimeZone utc() { return TimeZone(Kind::kUtc, 0); }
  /// The process's zone as TZ names it at the moment of each use, daylight saving included.
  static TimeZone local() { return TimeZone(Kind::kLocal, 0); }
  /// A zone without daylight saving, `secondsFromGMT` seconds east of UTC (India: 19800).
  static TimeZone fixed(int secondsFromGMT) { return TimeZone(Kind::kFixed, secondsFromGMT); }

  /// Whether this is the process's own zone.
  bool isLocal() const { return kind_ == Kind::kLocal; }
  /// The offset from UTC at `date` in seconds, east positive, daylight saving included.
  int secondsFromGMT(Date date) const;

  /// Equal when kind and offset are.
  bool operator==(const TimeZone&) const = default;

 private:
  enum class Kind { kUtc, kLocal, kFixed };
  TimeZone(Kind kind, int offset) : kind_(kind), offset_(offset) {}

  Kind kind_;
  int offset_;
};

/// A date split into its calendar fields (year to nanosecond, and the weekday) as a wall clock
/// in one zone shows it. Values out of range are allowed when building a date: they carry over
/// (month 13 is January of the next year, second 60 the next minute).
struct TESSARYN_EXPORT DateComponents {
  int year = 2001;  ///< the year, e.g. 2024
  int month = 1;       ///< 1-12
  int day = 1;         ///< 1-31
  int hour = 0;        ///< 0-23
  int minute = 0;      ///< 0-59
  int second = 0;      ///< 0-59
  int nanosecond = 0;  ///< 0-999'999'999; dates carry microseconds, so the last three digits are 0
  int weekday = 0;     ///< 1 = Sunday ... 7 = Saturday; ignored when building a date

  /// Equal when every field is.
  bool operator==(const DateComponents&) const = default;
};

/// The date as read on a wall clock in `zone`.
TESSARYN_EXPORT DateComponents components(Date date, TimeZone zone);

/// The date shown by `parts` in `zone`. A local time that a daylight-saving change skips
/// moves forward by the gap. No value when the date does not fit the platform's time type.
TESSARYN_EXPORT std::optional<Date> dateFromComponents(const DateComponents& parts, TimeZone zone);

/// 00:00:00.000 of the day that contains `date` (the first moment of the day, should a
/// daylight-saving change skip midnight).
TESSARYN_EXPORT Date startOfDay(Date date, TimeZone zone);
/// 23:59:59.000 of the day that contains `date`: the last whole second, not the last instant.
TESSARYN_EXPORT Date endOfDay(Date date, TimeZone zone);
/// The same wall-clock time `days` calendar days later (earlier when negative). A calendar
/// day is not always 24 hours in a zone with daylight saving.
TESSARYN_EXPORT std::optional<Date> addingDays(Date date, int days, TimeZone zone);

/// Writes dates as text in one time zone, by a pattern of fields and literal text.
///
/// ~~~{.txt}
///   yyyy  year, at least four digits     yy  year, last two digits      y  year
///   MM    month 01-12                    M   month 1-12
///   dd    day 01-31                      d   day 1-31
///   HH    hour 00-23                     H   hour 0-23
///   mm    minute 00-59                   m   minute 0-59
///   ss    second 00-59                   s   second 0-59
///   S...  fraction of the second, one digit per S (zeros past the ninth), truncated
///   'text' literal text; '' is one apostrophe
/// ~~~
/// Every other character, letters included, is copied as it stands; quote letters to be safe.
/// An unclosed quote runs to the end of the pattern; no pattern is refused.
///
/// Thread safety: immutable once made; any thread may format with one instance at the same
/// time.
class TESSARYN_EXPORT DateFormatter {
 public:
  /// A formatter for `pattern` in `zone`.
  explicit DateFormatter(std::string_view pattern, TimeZone zone = TimeZone::local());

  /// `date` written in the pattern, as read in the formatter's zone.
  std::string string(Date date) const;
  /// The pattern given at construction.
  const std::string& pattern() const { return pattern_; }
  /// The zone dates are read in.
  TimeZone timeZone() const { return zone_; }

 private:
  struct Field {
    char letter;  ///< 0 for literal text
    int width;
    std::string text;
  };

  std::string pattern_;
  TimeZone zone_;
  std::vector<Field> fields_;
};

/// `date` written by `pattern` (as DateFormatter reads it) in `zone`; keep a DateFormatter for
/// repeated use, which reads the pattern once.
TESSARYN_EXPORT std::string formatDate(Date date, std::string_view pattern,
                                       TimeZone zone = TimeZone::local());

}  // namespace tessaryn::platform
