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
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

// The end of the reported day: every date handed in lies inside that day.
std::int64_t dayEndMilliseconds(tessaryn::platform::Date createdDate) {
  return millisecondsSince1970(endOfTheDay(createdDate));
}

nlohmann::json oneObject(nlohmann::json object) {
  return nlohmann::json::array({std::move(object)});
}

using ReplyCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

// Posts `body` to `endpoint`; the reply's content is not read.
void post(WebServiceURL endpoint, const std::optional<nlohmann::json>& body, ReplyCompletion completion) {
  tessaryn::platform::NSError urlError;
  const auto url = serviceUrl(endpoint, {}, &urlError);
  if (!url) {
    completion(urlError);
    return;
  }
  if (!body) {
    completion(makeNSError(WSErrorCode::unknown));
    return;
  }
  SecureWebService::sendRequest(
      RequestModel{*url, std::nullopt, *body, HTTPMethod::post},
      [completion = std::move(completion)](std::optional<nlohmann::json>,
                                           std::optional<tessaryn::platform::NSError> error) {
        completion(std::move(error));
      });
}

void complete(const DailyUploadCompletion& completion, std::optional<tessaryn::platform::NSError> error) {
  if (completion) completion(std::move(error));
}

}  // namespace

nlohmann::json jsonFloat(float value) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text - 1, value);
  *written.ptr = '\0';
  return std::strtod(text, nullptr);
}

// --- Working environment, heat index, barometric pressure -----------------------------------

std::optional<nlohmann::json> WorkingEnvironmentDailySyncService::prepareWorkingEnvironmentDailyRequest(
    const EnvironmentalDetails& details) {
  return oneObject({
      {"time", dayEndMilliseconds(details.createdDate)},
      {"temp_c", jsonFloat(details.avgTempInCelcius())},
      {"temp_c_min", jsonFloat(details.minTempInCelcius())},
      {"temp_c_max", jsonFloat(details.maxTempInCelcius())},
      {"temp_f", jsonFloat(details.avgTempInFahrenheit())},
      {"temp_f_min", jsonFloat(details.minTempInFahrenheit())},
      {"temp_f_max", jsonFloat(details.maxTempInFahrenheit())},
      {"humidity", jsonFloat(details.avgHum)},
      {"humidity_min", jsonFloat(details.minHum)},
      {"humidity_max", jsonFloat(details.maxHum)},
      {"atm_pressure", jsonFloat(details.avgPressure)},
      {"atm_pressure_min", jsonFloat(details.minPressure)},
      {"atm_pressure_max", jsonFloat(details.maxPressure)},
  });
}

void WorkingEnvironmentDailySyncService::addWorkingEnvironmentDataDaily(
    const EnvironmentalDetails& details, DailyUploadCompletion completionHandler) {
  post(WebServiceURL::addWorkingEnvironmentDailyEvent, prepareWorkingEnvironmentDailyRequest(details),
       [completionHandler = std::move(completionHandler)](auto error) {
         complete(completionHandler, std::move(error));
       });
}

std::optional<nlohmann::json> HeatIndexDailySyncService::prepareHestIndexDailyRequest(
    const EnvironmentalDetails& details) {
  return oneObject({
      {"time", dayEndMilliseconds(details.createdDate)},
      {"heat_index_c", jsonFloat(details.avgHeatIndexCelcius())},
      {"heat_index_c_max", jsonFloat(details.maxHeatIndexCelcius())},
      {"heat_index_c_min", jsonFloat(details.minHeatIndexCelcius())},
      {"heat_index_f", jsonFloat(details.avgHeatIndexFahrenheit())},
      {"heat_index_f_max", jsonFloat(details.maxHeatIndexFahrenheit())},
      {"heat_index_f_min", jsonFloat(details.minHeatIndexFahrenheit())},
  });
}

void HeatIndexDailySyncService::addHeatIndexDataDaily(const EnvironmentalDetails& details,
                                                      DailyUploadCompletion completionHandler) {
  post(WebServiceURL::addHeatIndexDailyEvent, prepareHestIndexDailyRequest(details),
       [completionHandler = std::move(completionHandler)](auto error) {
         complete(completionHandler, std::move(error));
       });
}

std::optional<nlohmann::json> BarometricPressureDailySyncService::prepareBarometricPressureDailyRequest(
    const EnvironmentalDetails& details) {
  return oneObject({
      {"time", dayEndMilliseconds(details.createdDate)},
      {"barometric_pressure_kpa", jsonFloat(details.avgPressureInKPA())},
      {"barometric_pressure_min_kpa", jsonFloat(details.minPressureInKPA())},
      {"barometric_pressure_max_kpa", jsonFloat(details.maxPressureInKPA())},
      {"barometric_pressure_psi", jsonFloat(details.avgPressureInPSI())},
      {"barometric_pressure_min_psi", jsonFloat(details.minPressureInPSI())},
      {"barometric_pressure_max_psi", jsonFloat(details.maxPressureInPSI())},
      {"altitude_feet", jsonFloat(details.avgAltitudeInFeet())},
      {"altitude_feet_min", jsonFloat(details.minAltitudeInFeet())},
      {"altitude_feet_max", jsonFloat(details.maxAltitudeInFeet())},
      {"altitude_meter", jsonFloat(details.avgAltitudeInMeter())},
      {"altitude_meter_min", jsonFloat(details.minAltitudeInMeter())},
      {"altitude_meter_max", jsonFloat(details.maxAltitudeInMeter())},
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
  return oneObject({
      {"time", dayEndMilliseconds(details.createdDate)},
      {"distance_travelled_kms", jsonFloat(details.totalDistance)},
      {"distance_travelled_miles", jsonFloat(miles(details.totalDistance))},
  });
}

void DistanceTravelledDailySyncService::addDistanceTravelledDataDaily(
    const DistanceTravelledDetails& details, DailyUploadCompletion completionHandler) {
  post(WebServiceURL::addDistanceTravelledDailyEvent, prepareDistanceTravelledDailyRequest(details),
       [details, completionHandler = std::move(completionHandler)](auto error) {
         // Only a day the server took is checked, before the pass moves on to the next day.
         if (!error) {
           dailySyncIssueChecks()->checkForDistanceTravelledIssue(details.totalDistance,
                                                                 details.createdDate);
         }
         complete(completionHandler, std::move(error));
       });
}

std::optional<nlohmann::json> BarcodeDailySyncService::prepareBarcodeDailyRequest(
    const BarcodeScanDetails& details) {
  return oneObject({
      {"barcode_scan_count", details.count},
      {"time", dayEndMilliseconds(details.createdDate)},
  });
}

void BarcodeDailySyncService::addBarcodeDataDaily(const BarcodeScanDetails& details,
                                                  DailyUploadCompletion completionHandler) {
  post(WebServiceURL::addBarcodeDailyEvent, prepareBarcodeDailyRequest(details),
       [completionHandler = std::move(completionHandler)](auto error) {
         complete(completionHandler, std::move(error));
       });
}

namespace {

float minutes(const OperationTimeDetails& details) {
  return static_cast<float>(details.totalOperationTime) / 60;
}

}  // namespace

std::optional<nlohmann::json> OperationTimeDailySyncService::prepareOperationTimeRequest(
    const OperationTimeDetails& details) {
  return oneObject({
      {"time", dayEndMilliseconds(details.createdDate)},
      {"operation_time", jsonFloat(minutes(details))},
  });
}

void OperationTimeDailySyncService::addOperationTimeData(const OperationTimeDetails& details,
                                                         DailyUploadCompletion completionHandler) {
  post(WebServiceURL::addOperationTimeDataEvent, prepareOperationTimeRequest(details),
       [details, completionHandler = std::move(completionHandler)](auto error) {
         if (!error) {
           dailySyncIssueChecks()->checkForOperationTimeIssue(minutes(details), details.createdDate);
         }
         complete(completionHandler, std::move(error));
       });
}

}  // namespace tessaryn
