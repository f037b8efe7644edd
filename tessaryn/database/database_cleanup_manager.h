// The clean-up of old samples: once per connection the connected case's accelerometer,
// environment and shock-event rows older than 30 days are deleted in the store, without
// loading them. A sample an issue or a configurable-rate record awaiting upload still points
// at stays; a shock event's samples go with it. No other entity, and no other case's rows,
// are touched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn {

// Thread safety: any thread. Clean-ups run one at a time, in the order started, on the
// serial queue "DatabaseCleanupQueue"; every operation returns at once.
class DatabaseCleanupManager {
 public:
  static DatabaseCleanupManager& shared();

  DatabaseCleanupManager(const DatabaseCleanupManager&) = delete;
  DatabaseCleanupManager& operator=(const DatabaseCleanupManager&) = delete;

  // Deletes what is older than kCleanDatabaseAfterDays.
  void cleanHistoricalDatabase();
  // The cut-off is now, `days` calendar days earlier at the same wall-clock time in the
  // device's zone (a daylight-saving change in between keeps the wall-clock time); a row
  // stamped exactly at the cut-off stays.
  void cleanDatabase(std::int64_t beforeDays);
  // Rows created in [fromDate, beforeDate), or before beforeDate without a start.
  void cleanDatabase(std::optional<tessaryn::platform::Date> fromDate, tessaryn::platform::Date beforeDate);

  // Runs `block` on the clean-up queue after every clean-up started before it.
  void afterCleanups(std::function<void()> block);

  static constexpr std::int64_t kCleanDatabaseAfterDays = 30;

 private:
  DatabaseCleanupManager();

  tessaryn::platform::DispatchQueue databaseCleanupQueue_;
};

}  // namespace tessaryn
