// Date, rounding, defaults and device-name helpers, with the calendar cases that go wrong
// first: UTC day bounds read in a zone west of UTC, half-millisecond rounding, floating-point
// halves, daylight-saving changes and the case's date-time record.
#include "tessaryn/link/foundation_extensions.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/manual_clock.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/user_defaults.h"
#include "support/temp_home.h"

namespace {

using tessaryn::platform::Date;
using tessaryn::platform::DateComponents;
using tessaryn::platform::TimeZone;

// Zones given as POSIX rules, so they need no time-zone database.
constexpr const char* kUtc = "UTC0";
// M3.2.0 and M11.1.0 are the second Sunday of March and the first Sunday of November. In 2019
// summer time therefore starts on 10 March at 07:00 UTC, in the middle of the day most tests below
// use.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";  // UTC-5, UTC-4 in summer

// Builds the expected instants from UTC fields, whatever zone the test has set. The result is
// dereferenced unchecked, so pass only dates that exist.
Date utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
         int nanosecond = 0) {
  return *tessaryn::platform::dateFromComponents({year, month, day, hour, minute, second, nanosecond, 0},
                                       TimeZone::utc());
}

// Installs a manual clock at `now` for one test.
class ScopedNow {
 public:
  // The clock is shared by the whole process, and the destructor goes back to the system clock
  // rather than to the one before. Two of these must not be nested.
  explicit ScopedNow(Date now) {
    tessaryn::platform::ClockAccess::setCurrent(
        std::make_shared<tessaryn::platform::ManualClock>(now));
  }
  ~ScopedNow() { tessaryn::platform::ClockAccess::resetToSystem(); }
};

// The parameter is a POSIX zone rule. Each test of this suite runs once per zone with the same
// expected values, so a helper that read the local calendar would fail in one of them.
class UtcDayTest : public ::testing::TestWithParam<const char*> {};

// The UTC day does not move with the device's zone.
TEST_P(UtcDayTest, DayBoundsAreUtcWhateverTheDeviceZone) {
  test_support::ScopedTimeZone zone(GetParam());
  const Date late = utc(2019, 3, 10, 23, 59, 59, 500'000'000);
  // The end of a day is its last whole second, not its last instant. A time such as 23:59:59.5
  // lies after it, so a range check against this bound misses the final fraction.
  EXPECT_EQ(tessaryn::endOfTheDay(late), utc(2019, 3, 10, 23, 59, 59));
  EXPECT_LT(tessaryn::endOfTheDay(late), late);
  EXPECT_EQ(tessaryn::startOfTheDay(late), utc(2019, 3, 10));
  EXPECT_EQ(tessaryn::nextDay(utc(2019, 3, 10, 7, 30)), utc(2019, 3, 11, 7, 30));
}

TEST_P(UtcDayTest, TodayIsTheUtcDay) {
  test_support::ScopedTimeZone zone(GetParam());
  ScopedNow now(utc(2019, 3, 10, 12));
  // 01:00 UTC today is still yesterday in New York; it is today all the same.
  EXPECT_FALSE(tessaryn::isDateLessThanToday(utc(2019, 3, 10, 1)));
  // One second before the UTC day begins is enough to count as earlier, although "now" is noon and
  // only about twelve hours away.
  EXPECT_TRUE(tessaryn::isDateLessThanToday(utc(2019, 3, 9, 23, 59, 59)));
  EXPECT_FALSE(tessaryn::isDateLessThanToday(utc(2019, 3, 11)));
}

INSTANTIATE_TEST_SUITE_P(Zones, UtcDayTest, ::testing::Values(kUtc, kNewYork));

TEST(LocalCalendar, FormattingAndWeekdayFollowTheDeviceZone) {
  const Date date = utc(2019, 3, 10, 2, 15, 30, 900'000'000);  // a Sunday in UTC
  {
    test_support::ScopedTimeZone zone(kUtc);
    // The 0.9 s is cut off, not rounded up to 31.
    EXPECT_EQ(tessaryn::safeDriverDateFormat(date), "2019-03-10 02:15:30");
    // Weekdays count from 1 for Sunday to 7 for Saturday.
    EXPECT_EQ(tessaryn::weekDay(date), 1);
  }
  {
    test_support::ScopedTimeZone zone(kNewYork);
    // 02:15 UTC is still before the change to summer time at 07:00 UTC, so five hours are taken
    // off, not four.
    EXPECT_EQ(tessaryn::safeDriverDateFormat(date), "2019-03-09 21:15:30");
    EXPECT_EQ(tessaryn::weekDay(date), 7);  // still Saturday there
  }
}

TEST(LocalCalendar, DayArithmeticKeepsWallClockTimeAcrossDaylightSaving) {
  test_support::ScopedTimeZone zone(kNewYork);
  // 10:15 in New York on 2019-03-20 (summer time) and 30 days before (winter time).
  const Date after = utc(2019, 3, 20, 14, 15);
  const auto before = tessaryn::dateBeforeDays(after, 30);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, utc(2019, 2, 18, 15, 15));
  // Thirty calendar days are one hour short of 30 * 86400 s here, because the clocks went forward
  // in between. Subtracting plain seconds would give 09:15 local time instead of 10:15.
  EXPECT_EQ(after - *before, 30 * 86400.0 - 3600.0);
  EXPECT_EQ(tessaryn::dateAfterDays(*before, 30), after);
  EXPECT_EQ(tessaryn::dateAfterSeconds(after, 90), after + 90);
  EXPECT_EQ(tessaryn::dateBeforeSeconds(after, 90), after + -90);
  // INT64_MIN has no positive counterpart, so going back by it cannot be done by negating the
  // count. The helper answers with no date.
  EXPECT_FALSE(tessaryn::dateBeforeDays(after, INT64_MIN));
  // 2^40 days is about three billion years, more than a 32-bit year can hold.
  EXPECT_FALSE(tessaryn::dateAfterDays(after, std::int64_t{1} << 40));
}

TEST(LocalCalendar, DayBoundsInAGivenZone) {
  // No device zone is set here: the bounds must come from the zone passed in. The 9th in UTC-5
  // runs from 05:00 UTC to 04:59:59 UTC on the 10th.
  const TimeZone newYork = TimeZone::fixed(-5 * 3600);
  const Date date = utc(2019, 3, 10, 3);  // 22:00 on the 9th in UTC-5
  EXPECT_EQ(tessaryn::startOfTheDay(date, newYork), utc(2019, 3, 9, 5));
  EXPECT_EQ(tessaryn::endOfTheDay(date, newYork), utc(2019, 3, 10, 4, 59, 59));
}

TEST(Milliseconds, RoundHalvesAwayFromZeroAndTruncateOnTheWayBack) {
  // 62.5 ms after and before 1970, held exactly.
  const Date after{0.0625 - Date::kReferenceDateUnix};
  const Date before{-0.0625 - Date::kReferenceDateUnix};
  EXPECT_EQ(tessaryn::millisecondsSince1970(after), 63);
  EXPECT_EQ(tessaryn::millisecondsSince1970(before), -63);
  // A Date built from a bare number counts from its own reference date, 978,307,200 s after 1970.
  // The 62.5 ms again round to 63.
  EXPECT_EQ(tessaryn::millisecondsSince1970(Date{0.0625}), 978'307'200'063);

  EXPECT_EQ(tessaryn::dateFromMilliseconds(1999), Date::fromUnix(1));
  // Whole seconds are kept and the rest is cut toward zero: -1500 ms becomes -1 s, where rounding
  // down would give -2.
  EXPECT_EQ(tessaryn::dateFromMilliseconds(-1500), Date::fromUnix(-1));
  // The round trip loses the 999 ms, so these two functions are not inverses.
  EXPECT_EQ(tessaryn::millisecondsSince1970(tessaryn::dateFromMilliseconds(1999)), 1000);
  // A value beyond the integer range is held at the maximum. Converting such a double directly
  // would be undefined behaviour.
  EXPECT_EQ(tessaryn::millisecondsSince1970(Date{1e300}), INT64_MAX);
}

TEST(Seconds, DifferenceIsTruncatedTowardZero) {
  const Date date{1000.0};
  // The result is the first date minus the second: -1.9 s is cut to -1.
  EXPECT_EQ(tessaryn::seconds(date, date + 1.9), -1);
  EXPECT_EQ(tessaryn::seconds(date, date + -1.9), 1);
  EXPECT_EQ(tessaryn::seconds(date, date + 0.5), 0);
}

TEST(Rounding, HalvesGoAwayFromZeroInTheNumbersOwnPrecision) {
  // 0.125 is an exact half and goes up to 0.13, but the double nearest 1.005 lies just below the
  // half, so it gives 1.0. Negative places round left of the point: -2 takes 1250 to 1300.
  const struct {
    double value;
    int places;
    double expected;
  } cases[] = {
      {0.125, 2, 0.13}, {-0.125, 2, -0.13}, {1.005, 2, 1.0},
      {-2.5, 0, -3.0},  {1250.0, -2, 1300}, {0.123456789012345, 10, 0.1234567890},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_DOUBLE_EQ(tessaryn::roundTo(c.value, c.places), c.expected);
  }
  EXPECT_FLOAT_EQ(tessaryn::roundTo(0.125f, 2), 0.13f);
  EXPECT_FLOAT_EQ(tessaryn::roundTo(-2.5f, 0), -3.0f);
}

TEST(CaseDateRecord, BytesAreReadInTheLocalCalendarWithTheYearAsItStands) {
  test_support::ScopedTimeZone zone(kNewYork);
  // Year, month, day, hour, minute and second take one byte each, then come the milliseconds with
  // the low byte first: F4 01 is 0x01F4, or 500. Year 18 stays the year 18, not 2018.
  const std::array<std::uint8_t, 8> record{18, 7, 4, 13, 30, 15, 0xF4, 0x01};
  const auto date = tessaryn::dateFromResponse(record);
  ASSERT_TRUE(date);
  const auto parts = tessaryn::platform::components(*date, TimeZone::local());
  EXPECT_EQ(parts.year, 18);
  EXPECT_EQ(parts.month, 7);
  EXPECT_EQ(parts.day, 4);
  EXPECT_EQ(parts.hour, 13);
  EXPECT_EQ(parts.minute, 30);
  EXPECT_EQ(parts.second, 15);
  EXPECT_EQ(parts.nanosecond, 500'000'000);

  // 1000 ms and more carry into the seconds.
  const std::array<std::uint8_t, 8> carried{19, 1, 1, 0, 0, 59, 0xE8, 0x03};
  // E8 03 is 1000 ms, so 59 s becomes 60 s and the minute goes from 0 to 1.
  EXPECT_EQ(tessaryn::platform::components(*tessaryn::dateFromResponse(carried), TimeZone::local()).minute,
            1);

  // One byte short, the milliseconds lack their high byte, and the record is refused rather than
  // read in part.
  const std::array<std::uint8_t, 7> shortRecord{19, 1, 1, 0, 0, 0, 0};
  EXPECT_FALSE(tessaryn::dateFromResponse(shortRecord));
}

TEST(DeviceName, IdentifiersMapToTheirMarketingNames) {
  EXPECT_EQ(tessaryn::modelName("iPhone10,3"), "iPhone X");
  EXPECT_EQ(tessaryn::modelName("iPad7,1"), "iPad Pro 12.9 Inch 2. Generation");
  EXPECT_EQ(tessaryn::modelName("AudioAccessory1,1"), "HomePod");
  EXPECT_EQ(tessaryn::modelName("arm64"), "arm64");
  EXPECT_EQ(tessaryn::modelName("iphone10,3"), "iphone10,3");  // exact match only
  {
    // The variable is cleared first, since a value inherited from the host would change the
    // answer.
    test_support::ScopedEnvironment simulator("SIMULATOR_MODEL_IDENTIFIER", std::nullopt);
    EXPECT_EQ(tessaryn::modelName("x86_64"), "Simulator iOS");
  }
  {
    test_support::ScopedEnvironment simulator("SIMULATOR_MODEL_IDENTIFIER", "iPhone10,3");
    EXPECT_EQ(tessaryn::modelName("i386"), "Simulator iPhone X");
  }
  {
    // This host's own answer: its machine name is no phone's, so it reads as itself, or as the
    // simulator on an Intel host.
    test_support::ScopedEnvironment simulator("SIMULATOR_MODEL_IDENTIFIER", std::nullopt);
    struct utsname system {};
    ASSERT_EQ(::uname(&system), 0);
    const std::string machine = system.machine;
    const std::string expected =
        machine == "x86_64" || machine == "i386" ? "Simulator iOS" : machine;
    EXPECT_EQ(tessaryn::modelName(), expected);
  }
}

TEST(UserDefaultsWrite, StoresOrRemovesAndWritesAtOnce) {
  test_support::TempHome home;
  auto defaults = tessaryn::platform::UserDefaults::standard();
  tessaryn::synchronizeSet(*defaults, std::optional<bool>(true), "hasRunBefore");
  EXPECT_EQ(defaults->getBool("hasRunBefore"), true);
  ASSERT_TRUE(defaults->file());
  std::error_code error;
  // The file is read straight after the call, with no other save step, to show that the value is
  // already on disk.
  const auto written = tessaryn::platform::readFile(*defaults->file(), error);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find("hasRunBefore"), std::string::npos);

  // An empty optional removes the key, so a later read finds nothing stored rather than false.
  tessaryn::synchronizeSet(*defaults, std::optional<bool>(), "hasRunBefore");
  EXPECT_FALSE(defaults->contains("hasRunBefore"));
}

}  // namespace
