// The daily sync's scheduler: the row, the chain of passes, the end-of-day timer and the
// status texts.
#include "tessaryn/dailysync/daily_sync_operations.h"

#include <array>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <utility>

#include "tessaryn/platform/store/fetch_request.h"
#include "tessaryn/dailysync/daily_sync_passes.h"
#include "tessaryn/dailysync/daily_sync_seams.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/core/tessaryn_config.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace tessaryn {
namespace {

using tessaryn::platform::NSError;

// The end-of-day run starts up to 45 minutes after midnight, so that the phones of one
// organisation do not all call the server at the same moment.
constexpr std::uint32_t kTimerSpreadSeconds = 2700;

// One row per kind; its position in kKinds is the kind number that startKind and kindEnded pass
// along. The dateAttribute must name the same row attribute the pass moves forward, or the summary
// shows another kind's date.
struct KindText {
  void (*pass)(DailySyncCompletion);
  std::string_view dateAttribute;
  std::string_view summaryLabel;
  std::string_view failureText;
};

// The six kinds in the order one run chains them.
const std::array<KindText, 6> kKinds = {{
    {&DailySyncOperationEnvironment::syncEnvironment, "workingEnvironment",
     "\nEnvironment: \t\t\t", "Environment daily sync failed with an error: "},
    {&DailySyncOperationEnvironment::syncHeatIndex, "heatIndex", "\nHeat Index: \t\t\t\t",
     "\nHeat Index daily sync failed with an error: "},
    {&DailySyncOperationEnvironment::syncBarometricPressure, "barometricPressure",
     "\nBarometric Pressure: \t", "\nBarometric Pressure daily sync failed with an error: "},
    {&DailySyncOperationDistanceTravelled::syncDistanceTravelled, "distanceTravelled",
     "\nDistance Travelled: \t\t", "\nDistance Travelled daily sync failed with an error: "},
    {&DailySyncOperationBarcode::syncBarcode, "barcode", "\nBarcode: \t\t\t\t",
     "\nBarcode daily sync failed with an error: "},
    {&DailySyncOperationOperationTime::syncOperationTime, "operationTime", "\nOperation Time: \t\t",
     "\nOperation Time daily sync failed with an error: "},
}};
// Must stay the index of the barometric pressure row in kKinds. It is the last of the three kinds
// that share the cached environment aggregates, so reordering the table means changing this too.
constexpr int kBarometricPressure = 2;

// Everything the runs, the timer and the status calls share. The mutex guards each field and is
// not recursive, so code holding it must not call another function here that takes it.
struct State {
  std::mutex mutex;
  std::shared_ptr<MODailySync> row;
  std::optional<std::string> successMessage;
  std::optional<std::string> failedMessage;
  std::shared_ptr<tessaryn::platform::Timer> timer;
  DailySyncOperations::RandomSource random;
  bool running = false;
  // A flag, not a counter: three starts during one run still lead to a single further run.
  bool runAgain = false;
  std::uint64_t runsFinished = 0;
};

// Never deleted, so a queue block or timer still running while the process exits does not meet a
// destroyed mutex.
State& operationsState() {
  static auto* instance = new State();
  return *instance;
}

// Needs an upperBound of at least 1, since 0 - 1 would wrap around to the largest 32-bit value.
// The generator has its own lock because std::mt19937 is not thread-safe.
std::uint32_t defaultRandom(std::uint32_t upperBound) {
  static std::mutex mutex;
  static auto* generator = new std::mt19937(std::random_device{}());
  std::lock_guard lock(mutex);
  return std::uniform_int_distribution<std::uint32_t>(0, upperBound - 1)(*generator);
}

std::uint32_t drawDelay() {
  DailySyncOperations::RandomSource random;
  {
    // Copies the source and releases the lock before calling it, so a source that calls back into
    // this class cannot deadlock.
    std::lock_guard lock(operationsState().mutex);
    random = operationsState().random;
  }
  const auto delay = random ? random(kTimerSpreadSeconds) : defaultRandom(kTimerSpreadSeconds);
  // Keeps an installed source within the promised range: a returned 2700 or 5000 becomes 2699.
  return delay < kTimerSpreadSeconds ? delay : kTimerSpreadSeconds - 1;
}

// Takes the state lock itself, so it must be called without it. Texts pile up across kinds and
// runs until a reset.
void appendFailure(const std::string& text) {
  std::lock_guard lock(operationsState().mutex);
  if (!operationsState().failedMessage) operationsState().failedMessage = std::string();
  *operationsState().failedMessage += text;
}

// The kind's date as stored right now, for the summary.
std::string storedDateText(std::string_view dateAttribute) {
  // This call takes the state lock, so callers must not hold it. The date is then read through a
  // new context, which shows what the pass has saved and not what the kept row object may still
  // hold.
  const auto row = DailySyncOperations::dailySyncDetails();
  if (!row) return "Not synced yet";
  auto context = TSDatabaseManager::shared().memorySaveContext();
  const auto stored = getObject<MODailySync>(*row, *context);
  const auto date = stored ? stored->value(dateAttribute).dateValue() : std::nullopt;
  return date ? safeDriverDateFormat(*date) : "Not synced yet";
}

}  // namespace

tessaryn::platform::DispatchQueue DailySyncOperations::queue() {
  static const auto* queue = new tessaryn::platform::DispatchQueue("DailySyncQueue");
  return *queue;
}

// --- The row --------------------------------------------------------------------------------

tessaryn::platform::store::Result<std::shared_ptr<MODailySync>> DailySyncOperations::fetchDailySyncDetails() {
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return std::shared_ptr<MODailySync>();
  auto context = TSDatabaseManager::shared().databaseSaveContext();
  auto request = fetchRequest<MODailySync>();
  request.predicate = caseFilter(*serialNumber);
  auto rows = context->fetch(request);
  if (!rows) {
    std::ostringstream text;
    text << rows.error();
    print(PrintCategory::CoreData, text.str());
    return rows.error();
  }
  // No row is a success holding null, distinct from the error above; getOrCreateRow creates a row
  // only in the null case.
  if (rows.value().empty()) return std::shared_ptr<MODailySync>();
  return std::dynamic_pointer_cast<MODailySync>(rows.value().front());
}

// Three outcomes: a row, null when there is nothing to work on or the new row could not be made,
// and an error only when the fetch itself failed.
tessaryn::platform::store::Result<std::shared_ptr<MODailySync>> DailySyncOperations::getOrCreateRow() {
  const auto connected = connectedSerialNumber();
  if (!connected) return std::shared_ptr<MODailySync>();
  auto found = fetchDailySyncDetails();
  // A row that could not be read is not missing: a second row would start its days anew.
  if (!found || found.value()) return found;
  const auto current = TessarynSettingsAccess::vevezIrodMO();
  if (!current) return std::shared_ptr<MODailySync>();
  auto context = TSDatabaseManager::shared().databaseSaveContext();
  const auto vevezIrod = getObject<MOVevezIrod>(*current, *context);
  // Only the connected case gets a row; a current row of another case would take its days.
  if (!vevezIrod || vevezIrod->serialNumber() != *connected) return std::shared_ptr<MODailySync>();
  auto row = MODailySync::insert(tessaryn::platform::now(), vevezIrod, *context);
  if (!row) return std::shared_ptr<MODailySync>();
  // A failed save is logged and rolled back: the row is gone again and the next start tries anew.
  if (TSDatabaseManager::saveManagedObjectContext(*context)) return std::shared_ptr<MODailySync>();
  return row;
}

std::shared_ptr<MODailySync> DailySyncOperations::initialiseDailySyncRecords() {
  auto row = getOrCreateRow();
  return row ? row.value() : nullptr;
}

std::shared_ptr<MODailySync> DailySyncOperations::dailySyncDetails() {
  std::lock_guard lock(operationsState().mutex);
  return operationsState().row;
}

// --- Runs -----------------------------------------------------------------------------------

void DailySyncOperations::startStandardDataDailySync() {
  auto row = getOrCreateRow();
  if (!row) {
    if (ShouldEnableDebugOption) {
      appendFailure("Daily sync could not read its record: " + row.error().localizedDescription);
    }
    return;
  }
  if (!row.value()) return;
  {
    // The row is stored before the run is queued, because each pass gets it through
    // dailySyncDetails and would end with an error without it.
    std::lock_guard lock(operationsState().mutex);
    operationsState().row = row.value();
  }
  queue().async([] { syncRecords(); });
}

void DailySyncOperations::syncRecords() {
  {
    // Testing and setting the flag under one lock lets only one of two simultaneous callers start
    // a chain.
    std::lock_guard lock(operationsState().mutex);
    if (operationsState().running) {
      // The run in flight goes on; one more follows it and picks up what it left.
      operationsState().runAgain = true;
      return;
    }
    operationsState().running = true;
  }
  startQueuedRun();
}

// The first pass only queues its work, so this returns long before the run ends. Arming the timer
// here, at the start of each run, keeps the daily cycle going even if a pass takes long or fails.
void DailySyncOperations::startQueuedRun() {
  startKind(0);
  tessaryn::platform::DispatchQueue::main().async([] { scheduleDailySyncTimer(); });
}

void DailySyncOperations::startKind(int kind) {
  kKinds[kind].pass([kind](std::optional<NSError> error) { kindEnded(kind, std::move(error)); });
}

// Links the chain: each pass's completion lands here and starts the next kind, and after the last
// one the run is closed.
void DailySyncOperations::kindEnded(int kind, std::optional<NSError> error) {
  const auto& chain = kKinds;
  if (ShouldEnableDebugOption) {
    {
      std::lock_guard lock(operationsState().mutex);
      // Only the first kind opens the summary, and only if none exists, so later runs append to
      // the same text. After a reset in mid-run, the remaining kinds add no summary lines, as the
      // check further down finds no text.
      if (kind == 0 && !operationsState().successMessage) operationsState().successMessage = "Last sync details:\n";
    }
    if (error) appendFailure(std::string(chain[kind].failureText) + error->localizedDescription);
    // Read before the lock below is taken, since storedDateText locks the same mutex.
    const auto dateText = storedDateText(chain[kind].dateAttribute);
    std::lock_guard lock(operationsState().mutex);
    if (operationsState().successMessage) {
      *operationsState().successMessage += std::string(chain[kind].summaryLabel) + dateText;
    }
  }
  // The cached aggregates serve one run only; dropping them here makes the next run query the
  // store afresh.
  if (kind == kBarometricPressure) DailySyncOperationEnvironment::clearPreFetchedEnvironmentalDetails();
  // Whatever a pass reported, the next one runs: an error ends only its own kind's days.
  if (kind + 1 < static_cast<int>(chain.size())) return startKind(kind + 1);

  bool again = false;
  {
    // Taking the request and updating the running flag form one step. If another run is due,
    // running stays true through the gap before it begins, so a start arriving then sets runAgain
    // instead of launching a second chain.
    std::lock_guard lock(operationsState().mutex);
    ++operationsState().runsFinished;
    again = std::exchange(operationsState().runAgain, false);
    operationsState().running = again;
  }
  if (again) queue().async([] { startQueuedRun(); });
}

bool DailySyncOperations::isRunning() {
  std::lock_guard lock(operationsState().mutex);
  return operationsState().running;
}

std::uint64_t DailySyncOperations::runsFinished() {
  std::lock_guard lock(operationsState().mutex);
  return operationsState().runsFinished;
}

// --- The end-of-day timer -------------------------------------------------------------------

std::int64_t dailySyncTimerInterval(tessaryn::platform::Date now, std::uint32_t delay) {
  // At 23:59:00 UTC with a delay of 100, this gives 59 + 100 = 159 seconds, so the timer fires at
  // 00:01:39 the next day. A negative distance counts as 0, leaving just the delay.
  const auto toDayEnd = seconds(endOfTheDay(now), now);
  return (toDayEnd > 0 ? toDayEnd : 0) + static_cast<std::int64_t>(delay);
}

void DailySyncOperations::scheduleDailySyncTimer() {
  const auto interval = dailySyncTimerInterval(tessaryn::platform::now(), drawDelay());
  // The old timer is cancelled before the new one is stored, so runs started by hand during the
  // day do not leave extra timers behind.
  invalidateDailySyncTimer();
  auto timer = tessaryn::platform::Timer::scheduledTimer(
      static_cast<tessaryn::platform::TimeInterval>(interval), false,
      [](tessaryn::platform::Timer&) { dayEndTimer(); });
  std::lock_guard lock(operationsState().mutex);
  operationsState().timer = std::move(timer);
}

void DailySyncOperations::invalidateDailySyncTimer() {
  std::shared_ptr<tessaryn::platform::Timer> timer;
  {
    std::lock_guard lock(operationsState().mutex);
    // Taken out under the lock but invalidated after it is released, so the timer is never called
    // into with the state locked.
    timer = std::exchange(operationsState().timer, nullptr);
  }
  if (timer) timer->invalidate();
}

// Does not arm the next timer: the run queued here does that when it starts. If a run is already
// in flight, the follow-up run does it instead.
void DailySyncOperations::dayEndTimer() {
  queue().async([] { syncRecords(); });
  dayEndOperationTime()->interruptOperationTimeForTheDay();
}

std::shared_ptr<tessaryn::platform::Timer> DailySyncOperations::dailySyncTimer() {
  std::lock_guard lock(operationsState().mutex);
  return operationsState().timer;
}

void DailySyncOperations::setRandomSource(RandomSource source) {
  std::lock_guard lock(operationsState().mutex);
  operationsState().random = std::move(source);
}

// --- Status ---------------------------------------------------------------------------------

DiagnoseResult DailySyncOperations::hasDailyRecordSynced() {
  std::lock_guard lock(operationsState().mutex);
  // Failure is checked first, so one failed kind decides the verdict until a reset, even when
  // later runs succeed. Both texts are written only while ShouldEnableDebugOption is on; without
  // it the result stays unknown.
  if (operationsState().failedMessage) {
    return {"Daily record synced failed.",
            operationsState().successMessage.value_or("") + "\n\n" + *operationsState().failedMessage,
            HealthCheckupStatus::failed};
  }
  if (operationsState().successMessage) {
    return {"Daily record synced successfully.", *operationsState().successMessage, HealthCheckupStatus::success};
  }
  return {"API call has not been made yet.",
          "This step has not been executed yet, please try in few seconds. Do not close the app.",
          HealthCheckupStatus::unknown};
}

void DailySyncOperations::resetDailyRecordSynced() {
  std::lock_guard lock(operationsState().mutex);
  operationsState().successMessage.reset();
  operationsState().failedMessage.reset();
}

void DailySyncOperations::resetForTesting() {
  // Has to come before the lock below, which it takes itself.
  invalidateDailySyncTimer();
  DailySyncOperationEnvironment::clearPreFetchedEnvironmentalDetails();
  std::lock_guard lock(operationsState().mutex);
  operationsState().row.reset();
  operationsState().successMessage.reset();
  operationsState().failedMessage.reset();
  operationsState().random = nullptr;
  // Clearing this during a run would let a second chain start beside the first, hence the call
  // between runs only. The runsFinished count is kept, so tests should compare it with an earlier
  // reading and not with zero.
  operationsState().running = false;
  operationsState().runAgain = false;
}

}  // namespace tessaryn
