#include "tessaryn/database/day_bounds.h"

namespace tessaryn {

DayBounds dayBounds(tessaryn::platform::Date date, tessaryn::platform::TimeZone zone) {
  const auto start = tessaryn::platform::startOfDay(date, zone);
  // Midday of the same day is always followed by the next day's start, whatever daylight
  // saving does to the day's length.
  const auto middayNext = tessaryn::platform::addingDays(
      tessaryn::platform::Date{start.sinceReferenceDate + 12 * 3600}, 1, zone);
  const auto end = middayNext ? tessaryn::platform::startOfDay(*middayNext, zone)
                              : tessaryn::platform::Date{start.sinceReferenceDate + 24 * 3600};
  return {start, end};
}

}  // namespace tessaryn
