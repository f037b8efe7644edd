// Stored history for a simulated case: the rows a phone keeps for a case it has carried for
// some days while its daily sync never ran (environment readings, distance hops, scans,
// motion periods), written into the framework's store with a daily-sync row that points at
// the first of those days, so the phone's next daily sync has them to catch up.
#pragma once

#include <cstdint>
#include <string>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/store/value.h"

namespace case_sim {

struct StoredHistory {
  int days = 3;                         // elapsed UTC days, the last one yesterday
  double environmentPeriodSeconds = 60;  // between two stored environment readings
};

// What was written.
struct WrittenHistory {
  tessaryn::platform::Date firstDay;  // 00:00:00 UTC of the first day
  std::int64_t environmentRows = 0;
  std::int64_t distanceRows = 0;
  std::int64_t barcodeRows = 0;
  std::int64_t motionRows = 0;
};

// Writes the history of the case `serialNumber` into the store the database manager opens (the
// app group's database folder once the host configuration's group is known), before `now`.
// The case's row is created when missing (inactive until a phone connects it); an existing
// daily-sync row only ever moves back to the first day, never forward. Values change with
// the hour of the day, the same on every call; each call adds its rows again, so a second
// call over the same days doubles them (start from a fresh TESSARYN_HOME for clean days). An error when `days` is not 1 to 90, the period
// is below 1 s, or the store cannot be written.
tessaryn::platform::store::Result<WrittenHistory> writeStoredHistory(const std::string& serialNumber,
                                                                     const StoredHistory& history,
                                                                     tessaryn::platform::Date now);

}  // namespace case_sim
