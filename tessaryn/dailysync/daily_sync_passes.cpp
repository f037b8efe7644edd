// The catch-up passes: one loop over the due days shared by all six kinds, and what each kind
// does with one day.
#include "tessaryn/dailysync/daily_sync_passes.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tessaryn/platform/calendar.h"
#include "tessaryn/dailysync/daily_sync_operations.h"
#include "tessaryn/dailysync/daily_sync_services.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/distance_travelled_records.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/motion_details_records.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

using tessaryn::platform::Date;
using tessaryn::platform::NSError;

// The day to aggregate: [start, next) holds every row stamped on that UTC day, its last
// second included; end is its 23:59:59, the date a day without rows is reported under.
struct SyncDay {
  std::string serialNumber;
  Date start;
  Date next;
  Date end;
};

struct SkipDay {};
// Sends the day; the pass goes on when the completion reports no error.
using UploadDay = std::function<void(DailyUploadCompletion)>;
using DayPlan = std::variant<NSError, SkipDay, UploadDay>;

struct KindRules {
  std::string_view dateAttribute;  // of MODailySync
  bool MobileDataTransferSetting::*toggle;
  std::function<DayPlan(const SyncDay&)> planDay;
};

struct Pass {
  KindRules rules;
  std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> context;
  DailySyncCompletion completion;
};

NSError unknownError() { return makeNSError(WSErrorCode::unknown); }

NSError caseNotConnectedError() {
  return NSError{std::string(kTessarynErrorDomain), errorCode(WSErrorCode::unknown),
                 "The day's rows cannot be read: the daily-sync row's case is not the "
                 "connected case."};
}

// The platform's plain text of a date: "2024-01-02 00:00:00 +0000".
std::string plainText(Date date) {
  return tessaryn::platform::formatDate(date, "yyyy-MM-dd HH:mm:ss '+0000'",
                                        tessaryn::platform::TimeZone::utc());
}

void logDay(std::string_view logText, std::int64_t entriesCount, Date start) {
  print(PrintCategory::PublicRelease,
        std::string(logText) + std::to_string(entriesCount) + " for date: " + plainText(start));
}

void finish(const std::shared_ptr<Pass>& pass, std::optional<NSError> error) {
  auto completion = std::move(pass->completion);
  if (completion) completion(std::move(error));
}

// The pass's copy of the scheduler's row; null when there is none or this context cannot
// have it (not saved yet).
std::shared_ptr<MODailySync> passRow(Pass& pass) {
  const auto details = DailySyncOperations::dailySyncDetails();
  if (!details) return nullptr;
  return getObject<MODailySync>(*details, *pass.context);
}

// Moves the kind's date to `next` and saves. The save's failure ends the pass: the failed
// save is rolled back, and carrying on would send the same day again and again.
std::optional<NSError> advance(Pass& pass, MODailySync& row, Date next) {
  row.setValue(pass.rules.dateAttribute, next);
  return TSDatabaseManager::saveManagedObjectContext(*pass.context);
}

void runPass(const std::shared_ptr<Pass>& pass);

void dayUploaded(const std::shared_ptr<Pass>& pass, Date next, std::optional<NSError> error) {
  if (error) return finish(pass, std::move(error));
  auto row = passRow(*pass);
  if (!row) return finish(pass, unknownError());
  if (auto failed = advance(*pass, *row, next)) return finish(pass, std::move(failed));
  runPass(pass);
}

// On "DailySyncQueue": handles due days until one is sent (and resumes on its reply), the kind
// has caught up, or something ends the pass.
void runPass(const std::shared_ptr<Pass>& pass) {
  for (;;) {
    auto row = passRow(*pass);
    const auto settings = TessarynSettings::shared().mobileDataTransferSettings();
    if (!row || !settings || !((*settings).*(pass->rules.toggle))) return finish(pass, unknownError());
    const auto date = row->value(pass->rules.dateAttribute).dateValue();
    if (!date) return finish(pass, unknownError());
    if (!isDateLessThanToday(*date)) return finish(pass, std::nullopt);

    // Only the connected case's rows are read, and only its token can send them, so a row of
    // another case waits until that case is connected again.
    const auto vevezIrod = row->vevezIrod();
    const auto connected = connectedSerialNumber();
    if (!vevezIrod || !connected || *connected != vevezIrod->serialNumber()) {
      return finish(pass, caseNotConnectedError());
    }
    const Date start = startOfTheDay(*date);
    const SyncDay day{*connected, start, nextDay(start), endOfTheDay(start)};

    auto plan = pass->rules.planDay(day);
    if (auto* error = std::get_if<NSError>(&plan)) return finish(pass, std::move(*error));
    if (std::holds_alternative<SkipDay>(plan)) {
      if (auto failed = advance(*pass, *row, day.next)) return finish(pass, std::move(failed));
      continue;
    }
    std::get<UploadDay>(plan)([pass, next = day.next](std::optional<NSError> error) {
      DailySyncOperations::queue().async(
          [pass, next, error = std::move(error)]() mutable { dayUploaded(pass, next, std::move(error)); });
    });
    return;
  }
}

void startPass(KindRules rules, DailySyncCompletion completion) {
  auto pass = std::make_shared<Pass>();
  pass->rules = std::move(rules);
  pass->completion = std::move(completion);
  DailySyncOperations::queue().async([pass] {
    pass->context = TSDatabaseManager::shared().memorySaveContext();
    runPass(pass);
  });
}

// --- The environment kinds ------------------------------------------------------------------

struct PassEnvironmentCache {
  std::mutex mutex;
  std::map<Date, EnvironmentalDetails> days;
};

PassEnvironmentCache& passEnvironmentCache() {
  static auto* instance = new PassEnvironmentCache();
  return *instance;
}

using EnvironmentUpload = void (*)(const EnvironmentalDetails&, DailyUploadCompletion);

// The day's aggregate from the run's cache, else from the store; a day without rows is
// passed over without a request.
std::function<DayPlan(const SyncDay&)> environmentDay(std::string_view logText, EnvironmentUpload upload) {
  return [logText, upload](const SyncDay& day) -> DayPlan {
    auto& cache = passEnvironmentCache();
    std::optional<EnvironmentalDetails> details;
    {
      std::lock_guard lock(cache.mutex);
      if (auto it = cache.days.find(day.start); it != cache.days.end()) details = it->second;
    }
    if (!details) {
      auto queried = MOEnvironment::queryEnvironmentalDetails(day.serialNumber, day.start, day.next);
      if (!queried) return queried.error();
      if (!queried.value()) return SkipDay{};
      details = queried.value();
    }
    logDay(logText, details->entriesCount, day.start);
    {
      std::lock_guard lock(cache.mutex);
      cache.days[day.start] = *details;
    }
    return UploadDay([details = *details, upload](DailyUploadCompletion completion) {
      upload(details, std::move(completion));
    });
  };
}

// --- The totals kinds -------------------------------------------------------------------------

// The day's total, or the kind's zero value for a day without rows; a query that fails is not
// a day without rows and ends the pass.
template <class Details>
std::function<DayPlan(const SyncDay&)> totalsDay(
    std::string_view logText,
    tessaryn::platform::store::Result<std::optional<Details>> (*query)(const std::string&, Date, Date),
    Details (*zero)(Date), void (*upload)(const Details&, DailyUploadCompletion)) {
  return [=](const SyncDay& day) -> DayPlan {
    auto queried = query(day.serialNumber, day.start, day.next);
    if (!queried) return queried.error();
    const Details details = queried.value() ? *queried.value() : zero(day.end);
    logDay(logText, details.entriesCount, day.start);
    return UploadDay([details, upload](DailyUploadCompletion completion) {
      upload(details, std::move(completion));
    });
  };
}

}  // namespace

void DailySyncOperationEnvironment::syncEnvironment(DailySyncCompletion completionHandler) {
  startPass({"workingEnvironment", &MobileDataTransferSetting::workingEnvironment24hrEnabled,
             environmentDay("Daily sync for Environment: Number of entries considered: ",
                            &WorkingEnvironmentDailySyncService::addWorkingEnvironmentDataDaily)},
            std::move(completionHandler));
}

void DailySyncOperationEnvironment::syncHeatIndex(DailySyncCompletion completionHandler) {
  startPass({"heatIndex", &MobileDataTransferSetting::heatIndexStandardDailyRecords,
             environmentDay("Daily sync for Heat Index: Number of entries considered: ",
                            &HeatIndexDailySyncService::addHeatIndexDataDaily)},
            std::move(completionHandler));
}

void DailySyncOperationEnvironment::syncBarometricPressure(DailySyncCompletion completionHandler) {
  startPass({"barometricPressure", &MobileDataTransferSetting::altitudeStandardDailyRecords,
             environmentDay("Daily sync for Baro Pressure: Number of entries considered: ",
                            &BarometricPressureDailySyncService::addBarometricPressureDataDaily)},
            std::move(completionHandler));
}

std::map<Date, EnvironmentalDetails> DailySyncOperationEnvironment::preFetchedEnvironmentalDetails() {
  auto& cache = passEnvironmentCache();
  std::lock_guard lock(cache.mutex);
  return cache.days;
}

void DailySyncOperationEnvironment::clearPreFetchedEnvironmentalDetails() {
  auto& cache = passEnvironmentCache();
  std::lock_guard lock(cache.mutex);
  cache.days.clear();
}

void DailySyncOperationDistanceTravelled::syncDistanceTravelled(DailySyncCompletion completionHandler) {
  startPass({"distanceTravelled", &MobileDataTransferSetting::distanceTravelled24hrEnabled,
             totalsDay<DistanceTravelledDetails>(
                 "Daily sync for DistanceTravelled: Number of entries considered: ",
                 &MODistanceTravelled::queryDistanceTravelledDetails,
                 &MODistanceTravelled::getDummyDistanceTravelledDetails,
                 &DistanceTravelledDailySyncService::addDistanceTravelledDataDaily)},
            std::move(completionHandler));
}

void DailySyncOperationBarcode::syncBarcode(DailySyncCompletion completionHandler) {
  startPass({"barcode", &MobileDataTransferSetting::inventoryBarcode24hrEnabled,
             totalsDay<BarcodeScanDetails>(
                 "Daily sync for Barcode scan: Number of entries considered: ",
                 &BarcodeScanDetails::queryBarcodeScanDetails,
                 &BarcodeScanDetails::getDummyBarcodeScanDetail,
                 &BarcodeDailySyncService::addBarcodeDataDaily)},
            std::move(completionHandler));
}

void DailySyncOperationOperationTime::syncOperationTime(DailySyncCompletion completionHandler) {
  startPass({"operationTime", &MobileDataTransferSetting::operationTime24hrEnabled,
             totalsDay<OperationTimeDetails>(
                 "Daily sync for Operation Time: Number of entries considered: ",
                 &MOMotionDetails::queryOperationTimeDetails,
                 &MOMotionDetails::getDummyOperationTimeDetails,
                 &OperationTimeDailySyncService::addOperationTimeData)},
            std::move(completionHandler));
}

}  // namespace tessaryn
