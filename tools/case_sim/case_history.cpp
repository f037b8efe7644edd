// The stored history of a simulated case, written through the framework's own entities so the
// rows are exactly what the phone would have stored.
#include "tools/case_sim/case_history.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/daily_sync_record.h"
#include "tessaryn/database/distance_travelled_records.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/motion_details_records.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/platform/store/fetch_request.h"

namespace case_sim {
namespace {

using tessaryn::platform::Date;
using tessaryn::platform::NSError;
using Context = tessaryn::platform::store::ManagedObjectContext;

// Fills the store with past days for one case and sets its daily-sync dates back to the first of
// them. writeStoredHistory() checks its input, finds or creates the case's row, lets writeDay()
// add and save one day at a time, oldest first, and touches the daily-sync row last. All of it
// goes through one context, which is emptied after each day, so the case's row has to be looked up
// again before the next. An error ends the run at once and leaves the days saved before it.
constexpr const char* kDates[] = {"workingEnvironment", "heatIndex",   "barometricPressure",
                                  "distanceTravelled",  "barcode",     "operationTime"};

NSError historyError(std::string text) {
  return NSError{std::string(tessaryn::kTessarynErrorDomain), 1, std::move(text)};
}

// A working day's shape: warmer and lower pressure in the afternoon.
double dayPhase(Date at) {
  // Hours are UTC. The sine is 0 at 09:00, 1 at 15:00 and -1 at 03:00, so writeDay() stores 27
  // degrees and 35 percent at 15:00, and 15 degrees and 55 percent at 03:00.
  const double hours = std::fmod(at.sinceUnixEpoch(), 86400.0) / 3600.0;
  return std::sin((hours - 9.0) / 24.0 * 2.0 * M_PI);
}

std::optional<NSError> writeDay(Context& context, const std::shared_ptr<tessaryn::MOVevezIrod>& vevezIrod,
                                Date dayStart, const StoredHistory& history, WrittenHistory& written) {
  // The first reading falls on midnight whatever the period, so a day has at least one; a period
  // of 60 s gives 1440. The period must be above zero or the loop would not end, which the caller
  // checks.
  for (double offset = 0; offset < 86400; offset += history.environmentPeriodSeconds) {
    const Date at = dayStart + offset;
    const double phase = dayPhase(at);
    tessaryn::MOEnvironment::insert(
        tessaryn::Environment(static_cast<float>(21.0 + 6.0 * phase), static_cast<float>(45.0 - 10.0 * phase),
                              static_cast<float>(0.985 - 0.01 * phase), at),
        vevezIrod, context);
    ++written.environmentRows;
  }
  // Working hours: a hop every ten minutes, a scan every half hour, a motion period each hour.
  for (int minute = 8 * 60; minute < 18 * 60; minute += 10) {
    // From 08:00 to 17:50 this makes 60 hops, 20 scans and 10 motion periods of 20 minutes each.
    const Date at = dayStart + minute * 60.0;
    auto hop = tessaryn::MODistanceTravelled::insert({51.5, -0.12}, {51.501, -0.121},
                                                     0.35 + 0.05 * dayPhase(at), vevezIrod, context);
    // The insert takes no time for a hop, so the row is dated here to fall within the day being
    // written.
    hop->setValue("createdAt", at);
    ++written.distanceRows;
    if (minute % 30 == 0) {
      tessaryn::MOBarcode::insert(tessaryn::Barcode("HIST-" + std::to_string(minute), 0, 0, at,
                                                    tessaryn::ECBarCodeType::code128,
                                                    tessaryn::ScanMode::standard),
                                  vevezIrod, context);
      ++written.barcodeRows;
    }
    if (minute % 60 == 0) {
      auto period = tessaryn::MOMotionDetails::insert(at, at + 1200.0, vevezIrod, context);
      period->setValue("createdAt", at);
      period->setValue("motionTime", 1200.0);
      ++written.motionRows;
    }
  }
  // A day at a time: one transaction per day keeps memory flat for long histories.
  return context.save();
}

}  // namespace

tessaryn::platform::store::Result<WrittenHistory> writeStoredHistory(const std::string& serialNumber,
                                                                     const StoredHistory& history,
                                                                     Date now) {
  if (history.days < 1 || history.days > 90) return historyError("history days must be 1 to 90");
  // Written as a negated comparison so that a NaN period is refused too.
  if (!(history.environmentPeriodSeconds >= 1)) {
    return historyError("the environment period must be at least 1 s");
  }
  if (serialNumber.empty()) return historyError("the case has no serial number");
  auto context = tessaryn::TSDatabaseManager::shared().memorySaveContext();
  // Three outcomes: an error when the fetch fails, a null pointer when no row has this serial
  // number, otherwise the last row found.
  const auto findCase = [&]() -> tessaryn::platform::store::Result<std::shared_ptr<tessaryn::MOVevezIrod>> {
    auto request = tessaryn::fetchRequest<tessaryn::MOVevezIrod>();
    request.predicate = tessaryn::platform::store::Predicate::equal("serialNumber", serialNumber);
    auto rows = context->fetch(request);
    if (!rows) return rows.error();
    if (rows.value().empty()) return std::shared_ptr<tessaryn::MOVevezIrod>();
    return std::dynamic_pointer_cast<tessaryn::MOVevezIrod>(rows.value().back());
  };
  auto found = findCase();
  if (!found) return found.error();
  if (!found.value()) {
    // Unknown to this phone so far: the row a first connection would make, not yet active.
    if (!tessaryn::MOVevezIrod::saveVevezIrod({serialNumber, std::nullopt, std::nullopt, false, false})) {
      return historyError("the case's row could not be stored");
    }
  }

  WrittenHistory written;
  const Date today = tessaryn::startOfTheDay(now);
  // With `now` at 14:00 on the 10th and three days, the first day is the 7th; the 7th, 8th and 9th
  // are written and the current day gets no rows.
  written.firstDay = today + (-86400.0 * history.days);
  auto vevezIrod = found.value();
  if (!vevezIrod) {
    // saveVevezIrod() is not given this context, so the new row is fetched through it before other
    // rows are tied to it.
    found = findCase();
    if (!found || !found.value()) return historyError("the case's row could not be read");
    vevezIrod = found.value();
  }
  const auto caseRow = vevezIrod;
  for (int day = 0; day < history.days; ++day) {
    if (auto error = writeDay(*context, vevezIrod, written.firstDay + 86400.0 * day, history, written)) {
      return *error;
    }
    context->reset();
    // The reset lets go of the day's objects, the case's row among them. The lookup also runs
    // after the last day, because the daily-sync insert below needs a row that belongs to the
    // context.
    vevezIrod = tessaryn::getObject<tessaryn::MOVevezIrod>(*caseRow, *context);
    if (!vevezIrod) return historyError("the case's row could not be read");
  }

  // The daily-sync row: created at the first day, or moved back to it.
  auto request = tessaryn::fetchRequest<tessaryn::MODailySync>();
  request.predicate = tessaryn::caseFilter(serialNumber);
  auto rows = context->fetch(request);
  if (!rows) return rows.error();
  if (rows.value().empty()) {
    if (!tessaryn::MODailySync::insert(written.firstDay, vevezIrod, *context)) {
      return historyError("the daily-sync row could not be made");
    }
  } else {
    for (const auto& row : rows.value()) {
      for (const char* key : kDates) {
        const auto date = row->value(key).dateValue();
        // Each date is judged by itself: with the 7th as first day, a missing date or the 9th
        // becomes the 7th, while the 5th stays.
        if (!date || *date > written.firstDay) row->setValue(key, written.firstDay);
      }
    }
  }
  if (auto error = context->save()) return *error;
  return written;
}

}  // namespace case_sim
