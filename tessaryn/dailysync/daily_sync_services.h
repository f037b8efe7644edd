// The six daily uploads: each turns one day's aggregate into a JSON array holding one object
// and posts it through the bearer-token request path to its endpoint. "time" is the day's
// 23:59:59 UTC in milliseconds since 1970; every other value is a 32-bit float, written with
// the shortest decimal text that reads back as the same float.
#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "tessaryn/platform/error.h"
#include "tessaryn/database/distance_travelled_records.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/motion_details_records.h"

namespace tessaryn {

// Called once with the request path's error, or with nothing when the server took the day.
// Early failures (no server address, no network, no credentials) may arrive on the calling
// thread before the call returns; the rest on the main queue.
using DailyUploadCompletion = std::function<void(std::optional<tessaryn::platform::NSError> error)>;

// Thread safety: every operation is class-level and may be called from any thread.
class WorkingEnvironmentDailySyncService {
 public:
  static void addWorkingEnvironmentDataDaily(const EnvironmentalDetails& details,
                                             DailyUploadCompletion completionHandler);
  // Thirteen keys: "time", temperature average/minimum/maximum in Celsius and Fahrenheit,
  // humidity and pressure (bar) average/minimum/maximum.
  static std::optional<nlohmann::json> prepareWorkingEnvironmentDailyRequest(
      const EnvironmentalDetails& details);
  WorkingEnvironmentDailySyncService() = delete;
};

class HeatIndexDailySyncService {
 public:
  static void addHeatIndexDataDaily(const EnvironmentalDetails& details,
                                    DailyUploadCompletion completionHandler);
  // Seven keys: "time", heat index average/maximum/minimum in Celsius and Fahrenheit.
  static std::optional<nlohmann::json> prepareHestIndexDailyRequest(const EnvironmentalDetails& details);
  HeatIndexDailySyncService() = delete;
};

class BarometricPressureDailySyncService {
 public:
  static void addBarometricPressureDataDaily(const EnvironmentalDetails& details,
                                             DailyUploadCompletion completionHandler);
  // Thirteen keys: "time", pressure in kPa and psi, pressure altitude in feet and metres. The
  // altitude's minimum is that of the highest pressure, its maximum that of the lowest.
  static std::optional<nlohmann::json> prepareBarometricPressureDailyRequest(
      const EnvironmentalDetails& details);
  BarometricPressureDailySyncService() = delete;
};

// After a day's successful upload, hands its total to issue detection before completing.
class DistanceTravelledDailySyncService {
 public:
  static void addDistanceTravelledDataDaily(const DistanceTravelledDetails& details,
                                            DailyUploadCompletion completionHandler);
  // "time", "distance_travelled_kms", "distance_travelled_miles".
  static std::optional<nlohmann::json> prepareDistanceTravelledDailyRequest(
      const DistanceTravelledDetails& details);
  DistanceTravelledDailySyncService() = delete;
};

class BarcodeDailySyncService {
 public:
  static void addBarcodeDataDaily(const BarcodeScanDetails& details,
                                  DailyUploadCompletion completionHandler);
  // "barcode_scan_count" (an integer), "time".
  static std::optional<nlohmann::json> prepareBarcodeDailyRequest(const BarcodeScanDetails& details);
  BarcodeDailySyncService() = delete;
};

// After a day's successful upload, hands its total (minutes) to issue detection before
// completing.
class OperationTimeDailySyncService {
 public:
  static void addOperationTimeData(const OperationTimeDetails& details,
                                   DailyUploadCompletion completionHandler);
  // "time", "operation_time" in minutes.
  static std::optional<nlohmann::json> prepareOperationTimeRequest(const OperationTimeDetails& details);
  OperationTimeDailySyncService() = delete;
};

}  // namespace tessaryn
