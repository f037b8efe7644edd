#include "tessaryn/database/day_bounds.h"

namespace tessaryn {

DayBounds dayBounds(platform::Date date, platform::TimeZone zone) {
  const auto start = platform::startOfDay(date, zone);
  // Midday of the same day is always followed by the next day's start, whatever daylight
  // saving does to the day's length.
  const auto middayNext = platform::addingDays(
      platform::Date{start.sinceReferenceDate + 12 * 3600}, 1, zone);
  const auto end = middayNext ? platform::startOfDay(*middayNext, zone)
                              : platform::Date{start.sinceReferenceDate + 24 * 3600};
  return {start, end};
}

}  // namespace tessaryn
