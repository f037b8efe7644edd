// The six catch-up passes of the daily sync. A pass reads the daily-sync row's date for its
// kind and, while that date's UTC day has ended, aggregates the day's rows of the row's case,
// uploads the aggregate and moves the date to the next day, one request at a time, oldest day
// first. A day without rows is skipped for the three environment kinds and sent with zeros for
// the other three. A pass ends early, with an error, when its kind is switched off (or there
// is no row or no settings document), when the day's rows cannot be read (the row's case is not
// the connected case, or the query fails), or when an upload fails: the day stays due for the
// next run.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/database/environment_records.h"

namespace tessaryn {

// Called once when the pass ends: nothing when the kind has caught up to today, else the error
// that ended it. Always on "DailySyncQueue".
using DailySyncCompletion = std::function<void(std::optional<tessaryn::platform::NSError> error)>;

// Thread safety: every pass may be started from any thread; it works on "DailySyncQueue" with a
// database context of its own. The scheduler runs the passes one after the other.
class DailySyncOperationEnvironment {
 public:
  static void syncEnvironment(DailySyncCompletion completionHandler);
  static void syncHeatIndex(DailySyncCompletion completionHandler);
  static void syncBarometricPressure(DailySyncCompletion completionHandler);

  // The days' aggregates of the current run, by the day's start (00:00:00 UTC): the first of
  // the three passes to read a day stores it, the later ones reuse it. The scheduler empties
  // it once the barometric-pressure pass has ended.
  static std::map<tessaryn::platform::Date, EnvironmentalDetails> preFetchedEnvironmentalDetails();
  static void clearPreFetchedEnvironmentalDetails();

  DailySyncOperationEnvironment() = delete;
};

class DailySyncOperationDistanceTravelled {
 public:
  static void syncDistanceTravelled(DailySyncCompletion completionHandler);
  DailySyncOperationDistanceTravelled() = delete;
};

class DailySyncOperationBarcode {
 public:
  static void syncBarcode(DailySyncCompletion completionHandler);
  DailySyncOperationBarcode() = delete;
};

class DailySyncOperationOperationTime {
 public:
  static void syncOperationTime(DailySyncCompletion completionHandler);
  DailySyncOperationOperationTime() = delete;
};

}  // namespace tessaryn
