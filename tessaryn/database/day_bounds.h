// The bounds of a calendar day for queries over stored rows: a day holds the rows with
// start <= createdAt < end, where end is the start of the next day. A row stamped in the last
// second of a day, or at midnight exactly, so belongs to exactly one day.
#pragma once

#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/clock.h"

namespace tessaryn {

// Thread safety: a plain value; any thread.
struct DayBounds {
  tessaryn::platform::Date start;
  tessaryn::platform::Date end;  // the start of the next day: excluded
};

// The day of `date` in `zone`. A day with a daylight-saving change is 23 or 25 hours long.
DayBounds dayBounds(tessaryn::platform::Date date, tessaryn::platform::TimeZone zone);

}  // namespace tessaryn
