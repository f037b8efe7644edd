// The six daily uploads and their bodies.
#include "tessaryn/dailysync/daily_sync_services.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "tessaryn/dailysync/daily_sync_seams.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/model/environment_helper.h"
#include "tessaryn/model/json_number.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

// The end of the reported day: every date handed in lies inside that day.
std::int64_t dayEndMilliseconds(tessaryn::platform::Date createdDate) {
  return millisecondsSince1970(endOfTheDay(createdDate));
}

// Callers pass a nested brace list, which nlohmann::json reads as an object provided every entry
// is a pair starting with a string, such as {"time", 5}. An entry of another shape would turn the
// whole list into an array, so keep that form when adding keys.
nlohmann::json oneObject(nlohmann::json object) {
  return nlohmann::json::array({std::move(object)});
}

using ReplyCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

// Posts `body` to `endpoint`; the reply's content is not read.
void post(WebServiceURL endpoint, const std::optional<nlohmann::json>& body, ReplyCompletion completion) {
  // Filled by serviceUrl when it returns no address, and handed on as the upload's error.
  tessaryn::platform::NSError urlError;
  const auto url = serviceUrl(endpoint, {}, &urlError);
  if (!url) {
    // Runs on the calling thread before post returns, with nothing sent; a caller must not hold a
    // lock here that its completion also takes.
    completion(urlError);
    return;
  }
  // The prepare functions in this file always return a body, so this branch answers the empty case
  // their optional return type allows.
  if (!body) {
    completion(makeNSError(WSErrorCode::unknown));
    return;
  }
  // The request gets its own copy of the body and the callback takes over the completion, so the
  // caller's references may end as soon as post returns.
  SecureWebService::sendRequest(
      RequestModel{*url, std::nullopt, *body, HTTPMethod::post, /*bulk=*/true},
      [completion = std::move(completion)](std::optional<nlohmann::json>,
                                           std::optional<tessaryn::platform::NSError> error) {
        // The reply's JSON is dropped; an absent error is what counts as success for the callers
        // below.
        completion(std::move(error));
      });
}

// Calling an empty std::function throws, so the test lets a caller pass no completion handler; the
// upload and any issue check still take place.
void complete(const DailyUploadCompletion& completion, std::optional<tessaryn::platform::NSError> error) {
  if (completion) completion(std::move(error));
}

}  // namespace

// --- Working environment, heat index, barometric pressure -----------------------------------

std::optional<nlohmann::json> WorkingEnvironmentDailySyncService::prepareWorkingEnvironmentDailyRequest(
    const EnvironmentalDetails& details) {
  // The time sent is the end of the day, not the record's own moment: a createdDate of 09:30 UTC
  // is reported as 23:59:59 UTC of that date. Humidity and pressure come from the record's fields
  // as they stand, while temperatures go through its conversion methods.
  return oneObject({
      {"time", dayEndMilliseconds(details.createdDate)},
      {"temp_c", jsonNumber(details.avgTempInCelcius())},
      {"temp_c_min", jsonNumber(details.minTempInCelcius())},
      {"temp_c_max", jsonNumber(details.maxTempInCelcius())},
      {"temp_f", jsonNumber(details.avgTempInFahrenheit())},
      {"temp_f_min", jsonNumber(details.minTempInFahrenheit())},
      {"temp_f_max", jsonNumber(details.maxTempInFahrenheit())},
      {"humidity", jsonNumber(details.avgHum)},
      {"humidity_min", jsonNumber(details.minHum)},
      {"humidity_max", jsonNumber(details.maxHum)},
      {"atm_pressure", jsonNumber(details.avgPressure)},
      {"atm_pressure_min", jsonNumber(details.minPressure)},
      {"atm_pressure_max", jsonNumber(details.maxPressure)},
  });
}

void WorkingEnvironmentDailySyncService::addWorkingEnvironmentDataDaily(
    const EnvironmentalDetails& details, DailyUploadCompletion completionHandler) {
  // The body is built from details before anything is sent, so the callback captures the
  // completion handler alone and details need not outlive this call.
  post(WebServiceURL::addWorkingEnvironmentDailyEvent, prepareWorkingEnvironmentDailyRequest(details),
       [completionHandler = std::move(completionHandler)](auto error) {
         complete(completionHandler, std::move(error));
       });
}

std::optional<nlohmann::json> HeatIndexDailySyncService::prepareHestIndexDailyRequest(
    const EnvironmentalDetails& details) {
  // The time is derived exactly as for the working environment, so the uploads made from one
  // EnvironmentalDetails record carry the same timestamp.
  return oneObject({
      {"time", dayEndMilliseconds(details.createdDate)},
      {"heat_index_c", jsonNumber(details.avgHeatIndexCelcius())},
      {"heat_index_c_max", jsonNumber(details.maxHeatIndexCelcius())},
      {"heat_index_c_min", jsonNumber(details.minHeatIndexCelcius())},
      {"heat_index_f", jsonNumber(details.avgHeatIndexFahrenheit())},
      {"heat_index_f_max", jsonNumber(details.maxHeatIndexFahrenheit())},
      {"heat_index_f_min", jsonNumber(details.minHeatIndexFahrenheit())},
  });
}

void HeatIndexDailySyncService::addHeatIndexDataDaily(const EnvironmentalDetails& details,
                                                      DailyUploadCompletion completionHandler) {
  // The result is passed on unchanged; no issue check follows this upload.
  post(WebServiceURL::addHeatIndexDailyEvent, prepareHestIndexDailyRequest(details),
       [completionHandler = std::move(completionHandler)](auto error) {
         complete(completionHandler, std::move(error));
       });
}

std::optional<nlohmann::json> BarometricPressureDailySyncService::prepareBarometricPressureDailyRequest(
    const EnvironmentalDetails& details) {
  // Pressure is sent here in kPa and psi through the record's conversions, whereas the working
  // environment body sends the unconverted fields. A change to how the record stores pressure
  // therefore affects both bodies.
  return oneObject({
      {"time", dayEndMilliseconds(details.createdDate)},
      {"barometric_pressure_kpa", jsonNumber(details.avgPressureInKPA())},
      {"barometric_pressure_min_kpa", jsonNumber(details.minPressureInKPA())},
      {"barometric_pressure_max_kpa", jsonNumber(details.maxPressureInKPA())},
      {"barometric_pressure_psi", jsonNumber(details.avgPressureInPSI())},
      {"barometric_pressure_min_psi", jsonNumber(details.minPressureInPSI())},
      {"barometric_pressure_max_psi", jsonNumber(details.maxPressureInPSI())},
      {"altitude_feet", jsonNumber(details.avgAltitudeInFeet())},
      {"altitude_feet_min", jsonNumber(details.minAltitudeInFeet())},
      {"altitude_feet_max", jsonNumber(details.maxAltitudeInFeet())},
      {"altitude_meter", jsonNumber(details.avgAltitudeInMeter())},
      {"altitude_meter_min", jsonNumber(details.minAltitudeInMeter())},
      {"altitude_meter_max", jsonNumber(details.maxAltitudeInMeter())},
  });
}

void BarometricPressureDailySyncService::addBarometricPressureDataDaily(
    const EnvironmentalDetails& details, DailyUploadCompletion completionHandler) {
  post(WebServiceURL::addBarometricPressureDailyEvent,
       prepareBarometricPressureDailyRequest(details),
       [completionHandler = std::move(completionHandler)](auto error) {
         complete(completionHandler, std::move(error));
       });
}

// --- Distance travelled, barcode scans, operation time --------------------------------------

std::optional<nlohmann::json> DistanceTravelledDailySyncService::prepareDistanceTravelledDailyRequest(
    const DistanceTravelledDetails& details) {
  // Both distances come from the one stored total, which is in kilometres, so the two keys cannot
  // describe different journeys.
  return oneObject({
      {"time", dayEndMilliseconds(details.createdDate)},
      {"distance_travelled_kms", jsonNumber(details.totalDistance)},
      {"distance_travelled_miles", jsonNumber(miles(details.totalDistance))},
  });
}

void DistanceTravelledDailySyncService::addDistanceTravelledDataDaily(
    const DistanceTravelledDetails& details, DailyUploadCompletion completionHandler) {
  // Unlike the environment uploads, this callback needs the record once the reply arrives. It
  // captures a copy, because the caller's reference may be gone by then.
  post(WebServiceURL::addDistanceTravelledDailyEvent, prepareDistanceTravelledDailyRequest(details),
       [details, completionHandler = std::move(completionHandler)](auto error) {
         // Only a day the server took is checked, before the pass moves on to the next day.
         if (!error) {
           // The slot is read when the reply arrives, not when the upload starts, so a replacement
           // installed in between receives the call. The check gets kilometres, not the miles
           // value.
           dailySyncIssueChecks()->checkForDistanceTravelledIssue(details.totalDistance,
                                                                 details.createdDate);
         }
         // The error is moved away here, so the test above has to come first. The handler runs on
         // failure too, just without the check.
         complete(completionHandler, std::move(error));
       });
}

std::optional<nlohmann::json> BarcodeDailySyncService::prepareBarcodeDailyRequest(
    const BarcodeScanDetails& details) {
  // The count is written directly, so it stays a JSON integer instead of passing through
  // jsonNumber like the measured values.
  return oneObject({
      {"barcode_scan_count", details.count},
      {"time", dayEndMilliseconds(details.createdDate)},
  });
}

void BarcodeDailySyncService::addBarcodeDataDaily(const BarcodeScanDetails& details,
                                                  DailyUploadCompletion completionHandler) {
  // Scan counts have no issue check, so the record itself is not captured.
  post(WebServiceURL::addBarcodeDailyEvent, prepareBarcodeDailyRequest(details),
       [completionHandler = std::move(completionHandler)](auto error) {
         complete(completionHandler, std::move(error));
       });
}

namespace {

// The stored total is in seconds. The cast comes before the division so that fractions survive:
// 5430 seconds give 90.5 minutes, where integer division would give 90.
float minutes(const OperationTimeDetails& details) {
  return static_cast<float>(details.totalOperationTime) / 60;
}

}  // namespace

std::optional<nlohmann::json> OperationTimeDailySyncService::prepareOperationTimeRequest(
    const OperationTimeDetails& details) {
  // Uses the same minutes() as the check after the upload, so the server and issue detection are
  // given the same figure.
  return oneObject({
      {"time", dayEndMilliseconds(details.createdDate)},
      {"operation_time", jsonNumber(minutes(details))},
  });
}

void OperationTimeDailySyncService::addOperationTimeData(const OperationTimeDetails& details,
                                                         DailyUploadCompletion completionHandler) {
  // The record is copied into the callback because the total and the date are needed again after
  // the reply.
  post(WebServiceURL::addOperationTimeDataEvent, prepareOperationTimeRequest(details),
       [details, completionHandler = std::move(completionHandler)](auto error) {
         // A failed upload skips the check, so a day that is sent again later is not checked for
         // the failed attempt.
         if (!error) {
           dailySyncIssueChecks()->checkForOperationTimeIssue(minutes(details), details.createdDate);
         }
         // Comes last, so that the check has been handed over by the time the caller moves on.
         complete(completionHandler, std::move(error));
       });
}

}  // namespace tessaryn
