// The daily sync's scheduler: the connected case's daily-sync row, one run that chains the six
// catch-up passes (working environment, heat index, barometric pressure, distance travelled,
// barcode scans, operation time) on "DailySyncQueue", the end-of-day timer that starts the
// next run shortly after each UTC midnight, and the status texts behind the diagnostics'
// verdict.
//
// One run at a time: a start while a run is in flight asks for one more run once it has
// ended, so every day and kind has exactly one request in flight at most.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/store/value.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/database/daily_sync_record.h"
#include "tessaryn/link/diagnose_result.h"

namespace tessaryn {

// Thread safety: every operation is class-level and may be called from any thread; the row
// is found or created on the view context, the passes run on "DailySyncQueue", the timer is
// armed and fires on the main run loop.
class DailySyncOperations {
 public:
  // Finds or creates the connected case's row, keeps it and queues a run; returns at once.
  // Without a connected case or a current case row: nothing (no run, no timer).
  static void startStandardDataDailySync();
  // The connected case's row on the view context, created (dated now) and saved when absent;
  // null without a connected case or a current case row.
  static std::shared_ptr<MODailySync> initialiseDailySyncRecords();
  // The row the passes work on: the one kept by the last successful start.
  static std::shared_ptr<MODailySync> dailySyncDetails();

  // The diagnostics' verdict from the status texts of the runs since the last reset.
  static DiagnoseResult hasDailyRecordSynced();
  // Forgets both status texts (the case-disconnect teardown).
  static void resetDailyRecordSynced();

  // The serial queue "DailySyncQueue", on which every pass works.
  static tessaryn::platform::DispatchQueue queue();
  // The pending end-of-day timer, or null.
  static std::shared_ptr<tessaryn::platform::Timer> dailySyncTimer();

  // Draws the timer's spread: a whole number from 0 to upperBound - 1. The default draws
  // uniformly from a generator seeded once per process; tests install a seeded one (an empty
  // function puts the default back).
  using RandomSource = std::function<std::uint32_t(std::uint32_t upperBound)>;
  static void setRandomSource(RandomSource source);

  // Whether a run is in flight, and how many runs have ended since launch: for the
  // diagnostics and for tests that wait for a run.
  static bool isRunning();
  static std::uint64_t runsFinished();

  // Forgets the row, the texts, the timer and the random source. Tests only, between runs.
  static void resetForTesting();

  DailySyncOperations() = delete;

 private:
  // The connected case's row on the view context; an error when the fetch fails.
  static tessaryn::platform::store::Result<std::shared_ptr<MODailySync>> fetchDailySyncDetails();
  static tessaryn::platform::store::Result<std::shared_ptr<MODailySync>> getOrCreateRow();
  // On "DailySyncQueue": starts a run unless one is in flight.
  static void syncRecords();
  static void startQueuedRun();
  static void startKind(int kind);
  static void kindEnded(int kind, std::optional<tessaryn::platform::NSError> error);
  // On the main queue.
  static void scheduleDailySyncTimer();
  static void invalidateDailySyncTimer();
  static void dayEndTimer();
};

// Seconds from `now` to the timer's deadline: the whole seconds to 23:59:59 UTC of now's day
// (0 once it has passed) plus `delay`.
std::int64_t dailySyncTimerInterval(tessaryn::platform::Date now, std::uint32_t delay);

}  // namespace tessaryn
