// The bounds of a calendar day for queries over stored rows: a day holds the rows with
// start <= createdAt < end, where end is the start of the next day. A row stamped in the last
// second of a day, or at midnight exactly, so belongs to exactly one day.
#pragma once

#include "platform/calendar.h"
#include "platform/clock.h"

namespace tessaryn {

// Thread safety: a plain value; any thread.
struct DayBounds {
  platform::Date start;
  platform::Date end;  // the start of the next day: excluded
};

// The day of `date` in `zone`. A day with a daylight-saving change is 23 or 25 hours long.
DayBounds dayBounds(platform::Date date, platform::TimeZone zone);

}  // namespace tessaryn
