// Calendar components, day bounds, day arithmetic and pattern formatting in UTC, at a fixed
// offset and in the process's local zone.
#include "tessaryn/platform/calendar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "support/temp_home.h"

namespace {

using tessaryn::platform::Date;
using tessaryn::platform::DateComponents;
using tessaryn::platform::TimeZone;
using test_support::ScopedTimeZone;

constexpr char kLogPattern[] = "yyyy-MM-dd HH:mm:ss.SSSS";

// Test inputs are written as Unix seconds, so each expected text can be checked with any epoch
// converter, whatever reference point Date counts from.
Date atUnix(double seconds) {
  return Date::fromUnix(seconds);
}

// Names the zone explicitly, so an expected text stays the same while a test switches TZ. The text
// stops at milliseconds, so a difference below that does not show in comparisons made through it.
std::string utc(Date date) {
  return tessaryn::platform::formatDate(date, "yyyy-MM-dd HH:mm:ss.SSS", TimeZone::utc());
}

// Each case goes from seconds to text, to components and back to seconds. Weekdays count from
// Sunday = 1: 1970-01-01 was a Thursday and gives 5, and 2019-03-10 was a Sunday and gives 1.
TEST(Calendar, UtcComponentsAndFormatOfKnownDates) {
  struct Case {
    double unixSeconds;
    const char* text;
    int weekday;
  };
  // The -1 case needs division that rounds down: one second before the epoch belongs to the
  // previous day, at 23:59:59. Rounding towards zero would put it in the wrong day. The other rows
  // cover a leap day in a century year, a fraction and a date past 2038.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00.000", 5},
      {978307200, "2001-01-01 00:00:00.000", 2},
      {951782400, "2000-02-29 00:00:00.000", 3},
      {-1, "1969-12-31 23:59:59.000", 4},
      {1552262399.5, "2019-03-10 23:59:59.500", 1},
      {1700000000.123, "2023-11-14 22:13:20.123", 3},
      {4102444800, "2100-01-01 00:00:00.000", 6},
  };
  // The local zone must not leak into UTC results.
  ScopedTimeZone kolkata("Asia/Kolkata");
  for (const Case& c : cases) {
    Date date = atUnix(c.unixSeconds);
    EXPECT_EQ(utc(date), c.text);
    DateComponents parts = tessaryn::platform::components(date, TimeZone::utc());
    EXPECT_EQ(parts.weekday, c.weekday) << c.text;
    // The weekday follows from the date, so it is cleared to show that the way back needs just the
    // calendar fields.
    parts.weekday = 0;
    // Components hold microseconds, so the way back may differ in the last bit of the double.
    auto back = tessaryn::platform::dateFromComponents(parts, TimeZone::utc());
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_NEAR(*back - date, 0, 1e-6) << c.text;
  }
  // A date that is not a number formats as some date instead of crashing.
  EXPECT_EQ(utc(Date{std::nan("")}), "2001-01-01 00:00:00.000");
}

// Rounding a fraction could carry into the seconds: 59.9999 at three digits would become 60.000,
// which is the next minute and here even the next day. Cutting digits off keeps every field
// consistent with the others.
TEST(Calendar, FractionDigitsAreTruncatedNotRounded) {
  struct Case {
    double unixSeconds;
    const char* pattern;
    const char* text;
  };
  // The digits after the decimal point can outnumber those the value holds: one microsecond at
  // eleven digits is 000001 followed by five zeros. For -0.25 the whole second rounds down to -1,
  // which leaves a fraction of +0.75 and so 23:59:59.75.
  const Case cases[] = {
      {1552262399.9999, "ss.SSS", "59.999"},
      {1552262399.9999, "ss.SSSS", "59.9999"},
      {1552262399.9999, "ss.S", "59.9"},
      // .123 is not exact in a double; it must not read back as .122.
      {1700000000.123, kLogPattern, "2023-11-14 22:13:20.1230"},
      {1700000000.000001, "SSSSSSSSSSS", "00000100000"},
      {-0.25, "HH:mm:ss.SS", "23:59:59.75"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tessaryn::platform::formatDate(atUnix(c.unixSeconds), c.pattern, TimeZone::utc()), c.text)
        << c.pattern;
  }
}

// Covers both halves of the pattern language: how the number of letters sets the padding, and how
// quotes turn letters into plain text.
TEST(Calendar, PatternFieldsAndLiteralText) {
  Date date = atUnix(1551531909);  // 2019-03-02 13:05:09 UTC, a Saturday
  struct Case {
    const char* pattern;
    const char* text;
  };
  // A single letter drops the leading zero (3/2, 13:5:9) and yy keeps the last two digits of the
  // year. Text between single quotes is copied, so the d in 'Day' is not read as a day field. Two
  // quotes in a row give one apostrophe, and a quote left open runs to the end of the pattern.
  const Case cases[] = {
      {"dd-MM-yyyy HH:mm:ss", "02-03-2019 13:05:09"},
      {"yyyy-MM-dd_HH-mm-ss", "2019-03-02_13-05-09"},
      {"yy M/d H:m:s", "19 3/2 13:5:9"},
      {"'Day' d 'at' HH'h'", "Day 2 at 13h"},
      {"HH'' o''clock", "13' o'clock"},
      {"'unclosed yyyy", "unclosed yyyy"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tessaryn::platform::formatDate(date, c.pattern, TimeZone::utc()), c.text) << c.pattern;
  }
  // A year below 1000 is padded to four digits, so year 20 reads 0020 and not 20.
  tessaryn::platform::DateFormatter formatter("yyyy", TimeZone::utc());
  EXPECT_EQ(formatter.string(atUnix(-61536067200)), "0020");  // 0020-01-01
}

TEST(Calendar, UtcDayBoundsIgnoreTheLocalZone) {
  // In New York this calendar day runs from 05:00 UTC to 03:59:59 UTC on the 11th, so bounds taken
  // in the local zone would differ from both expected texts.
  ScopedTimeZone newYork("America/New_York");
  Date date = atUnix(1552262399.5);  // 2019-03-10 23:59:59.500 UTC
  Date end = tessaryn::platform::endOfDay(date, TimeZone::utc());
  EXPECT_EQ(utc(end), "2019-03-10 23:59:59.000");
  // endOfDay() is the last whole second of the day, not its last instant. A date within that
  // second lies after it: 23:59:59.5 is past the end by 0.5 s, which matters to code that tests a
  // range with <= endOfDay().
  EXPECT_DOUBLE_EQ(date - end, 0.5);
  EXPECT_EQ(utc(tessaryn::platform::startOfDay(date, TimeZone::utc())), "2019-03-10 00:00:00.000");
  // Midnight itself belongs to the day it begins, so startOfDay() applied to its own result
  // changes nothing.
  EXPECT_EQ(utc(tessaryn::platform::startOfDay(atUnix(1552176000), TimeZone::utc())),
            "2019-03-10 00:00:00.000");  // already the start
}

TEST(Calendar, DayBoundsAtAFixedOffset) {
  // 19800 s is 5 h 30 min. The half hour catches code that handles offsets in whole hours.
  TimeZone india = TimeZone::fixed(19800);
  Date date = atUnix(1552248000);  // 2019-03-10 20:00 UTC = 2019-03-11 01:30 at +05:30
  // The date falls on the 10th in UTC but on the 11th at this offset, and the offset's day counts.
  // Midnight of the 11th minus 5:30 is 18:30 UTC on the 10th, and the last second follows 86399 s
  // later.
  EXPECT_EQ(utc(tessaryn::platform::startOfDay(date, india)), "2019-03-10 18:30:00.000");
  EXPECT_EQ(utc(tessaryn::platform::endOfDay(date, india)), "2019-03-11 18:29:59.000");
  EXPECT_EQ(tessaryn::platform::formatDate(date, "yyyy-MM-dd HH:mm", india), "2019-03-11 01:30");
  EXPECT_EQ(india.secondsFromGMT(date), 19800);
}

// formatDate() without a zone argument has to use the local zone as it is at the moment of the
// call, and agree with TimeZone::local().
TEST(Calendar, LocalFormattingFollowsTZ) {
  Date date = atUnix(1551531909);  // 2019-03-02 13:05:09 UTC
  struct Case {
    const char* zone;
    const char* text;
    int offset;
  };
  // On 2 March New York is still on standard time, five hours behind UTC, hence -18000 and not
  // -14400.
  const Case cases[] = {
      {"UTC", "02-03-2019 13:05:09", 0},
      {"Asia/Kolkata", "02-03-2019 18:35:09", 19800},
      {"America/New_York", "02-03-2019 08:05:09", -18000},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(tessaryn::platform::formatDate(date, "dd-MM-yyyy HH:mm:ss"), c.text) << c.zone;
    EXPECT_EQ(TimeZone::local().secondsFromGMT(date), c.offset) << c.zone;
  }
  // The same formatter follows a change of TZ.
  tessaryn::platform::DateFormatter formatter(kLogPattern);
  {
    // The formatter was built before this scope and was given no zone, so it must look the local
    // zone up in each string() call instead of keeping the one it was created under.
    ScopedTimeZone zone("UTC");
    EXPECT_EQ(formatter.string(date + 0.5), "2019-03-02 13:05:09.5000");
  }
  {
    ScopedTimeZone zone("Asia/Kolkata");
    EXPECT_EQ(formatter.string(date + 0.5), "2019-03-02 18:35:09.5000");
    // Midnight of 2 March in Kolkata is 18:30 UTC on 1 March, so the local day starts on the
    // previous UTC date.
    EXPECT_EQ(utc(tessaryn::platform::startOfDay(date, TimeZone::local())), "2019-03-01 18:30:00.000");
    EXPECT_EQ(tessaryn::platform::components(date, TimeZone::local()).hour, 18);
  }
}

// A host may set TZ without calling tzset(), or call it itself in between; the local zone
// follows TZ either way, back to the system's zone when TZ is unset again.
TEST(Calendar, LocalZoneFollowsTZSetWithoutTzset) {
  Date date = atUnix(1551531909);  // 2019-03-02 13:05:09 UTC
  ScopedTimeZone start("UTC");
  // The list comes back to zones it has already visited, so a zone remembered from an earlier step
  // and not refreshed gives a wrong offset.
  const char* zones[] = {"Asia/Kolkata", "UTC", "America/New_York", "Asia/Kolkata"};
  const int offsets[] = {19800, 0, -18000, 19800};
  for (int i = 0; i < 4; ++i) {
    test_support::ScopedEnvironment zone("TZ", zones[i]);
    EXPECT_EQ(TimeZone::local().secondsFromGMT(date), offsets[i]) << zones[i];
    // The second read takes the path where TZ has not changed since the last one, and has to give
    // the same offset.
    EXPECT_EQ(TimeZone::local().secondsFromGMT(date), offsets[i]) << zones[i] << ", read again";
  }
  // std::nullopt removes the variable instead of setting it to an empty string. From here on the
  // expected offset depends on the machine, so the C library is asked for it. The explicit tzset()
  // comes first because localtime_r() is not required to read TZ again by itself.
  test_support::ScopedEnvironment unset("TZ", std::nullopt);
  std::tm system{};
  std::time_t time = 1551531909;
  ::tzset();
  ::localtime_r(&time, &system);
  {
    // Moves the local zone away and back, so that the last check cannot pass on a value left over
    // from before TZ was unset.
    test_support::ScopedEnvironment zone("TZ", "Asia/Kolkata");
    EXPECT_EQ(TimeZone::local().secondsFromGMT(date), 19800);
  }
  EXPECT_EQ(TimeZone::local().secondsFromGMT(date), system.tm_gmtoff) << "TZ unset again";
}

// Adding days moves the calendar date and keeps the time of day, including the fraction. The
// elapsed time is therefore not a fixed multiple of 24 hours in a zone that changes its clocks.
TEST(Calendar, AddingDaysKeepsTheWallClockTime) {
  Date newYear = atUnix(1546300800 + 3600.25);  // 2019-01-01 01:00:00.250 UTC
  EXPECT_EQ(utc(*tessaryn::platform::addingDays(newYear, -1, TimeZone::utc())), "2018-12-31 01:00:00.250");
  // January has 31 days and February 2019 has 28, so 59 days after 1 January is 1 March.
  EXPECT_EQ(utc(*tessaryn::platform::addingDays(newYear, 59, TimeZone::utc())), "2019-03-01 01:00:00.250");
  EXPECT_EQ(utc(*tessaryn::platform::addingDays(newYear, 0, TimeZone::utc())), "2019-01-01 01:00:00.250");
  // INT32_MAX days is more than five million years. The call reports that it has no result instead
  // of returning a wrapped date.
  EXPECT_EQ(tessaryn::platform::addingDays(newYear, INT32_MAX, TimeZone::utc()), std::nullopt);

  // New York moves its clocks forward on 2019-03-10: that calendar day has 23 hours.
  ScopedTimeZone newYork("America/New_York");
  Date noon = atUnix(1552150800);  // 2019-03-09 12:00 EST
  Date next = *tessaryn::platform::addingDays(noon, 1, TimeZone::local());
  EXPECT_EQ(tessaryn::platform::formatDate(next, "yyyy-MM-dd HH:mm"), "2019-03-10 12:00");
  // From 12:00 EST to 12:00 EDT is 17:00 UTC to 16:00 UTC the next day, 23 hours. The same step in
  // UTC, checked below, takes the full 24.
  EXPECT_DOUBLE_EQ(next - noon, 23 * 3600);
  EXPECT_DOUBLE_EQ(*tessaryn::platform::addingDays(noon, 1, TimeZone::utc()) - noon, 24 * 3600);
}

TEST(Calendar, ComponentsOutOfRangeCarryOver) {
  struct Case {
    DateComponents parts;
    const char* text;
  };
  // Each field that runs over carries into the next larger one: month 13 is January of the next
  // year, 29 February in a common year is 1 March, day 0 is the last day of the month before, and
  // 1.5e9 ns is one second and 500 ms. Year 18 means the year 18; it is not widened to 2018.
  const Case cases[] = {
      {{.year = 2019, .month = 13, .day = 1}, "2020-01-01 00:00:00.000"},
      {{.year = 2019, .month = 2, .day = 29}, "2019-03-01 00:00:00.000"},
      {{.year = 2019, .month = 3, .day = 0}, "2019-02-28 00:00:00.000"},
      {{.year = 2019, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 60},
       "2020-01-01 00:00:00.000"},
      {{.year = 2019, .month = 1, .day = 1, .nanosecond = 1'500'000'000},
       "2019-01-01 00:00:01.500"},
      {{.year = 18,
        .month = 7,
        .day = 4,
        .hour = 13,
        .minute = 30,
        .second = 15,
        .nanosecond = 500'000'000},
       "0018-07-04 13:30:15.500"},
  };
  for (const Case& c : cases) {
    auto date = tessaryn::platform::dateFromComponents(c.parts, TimeZone::utc());
    ASSERT_TRUE(date.has_value()) << c.text;
    EXPECT_EQ(utc(*date), c.text);
  }
  // Carrying has a limit: a year this far out gives std::nullopt, the same answer as addingDays()
  // gives on overflow.
  EXPECT_EQ(tessaryn::platform::dateFromComponents({.year = INT32_MIN}, TimeZone::utc()), std::nullopt);
}

TEST(Calendar, LocalDayWhoseMidnightIsSkippedStartsAtItsFirstMoment) {
  // Sao Paulo went from 00:00 straight to 01:00 on 2018-11-04.
  ScopedTimeZone saoPaulo("America/Sao_Paulo");
  Date noon = atUnix(1541340000);  // 2018-11-04 12:00 local (-02:00)
  // 00:00 does not exist on this day, so a start built from hour 0 has to land on a real moment of
  // the same day. 01:00 at -02:00 is that moment, and falling back to 23:00 would put the start in
  // the previous day.
  Date start = tessaryn::platform::startOfDay(noon, TimeZone::local());
  EXPECT_EQ(tessaryn::platform::formatDate(start, "yyyy-MM-dd HH:mm"), "2018-11-04 01:00");
  EXPECT_EQ(
      tessaryn::platform::formatDate(tessaryn::platform::endOfDay(noon, TimeZone::local()), "yyyy-MM-dd HH:mm:ss"),
      "2018-11-04 23:59:59");
}

}  // namespace
