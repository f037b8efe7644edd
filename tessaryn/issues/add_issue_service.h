// The upload of one issue: a POST of "rest/issue/add" through the secure request path, whose
// body is a JSON array of one envelope (status, type, subtype, creation time) around the
// kind's issue object. The issue objects are built here too, one function per kind, so the
// live detection and the later upload of stored rows send the same keys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "tessaryn/model/issue_records.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/error.h"

namespace tessaryn {

enum class IssueType : std::uint8_t { environmental = 1, operational = 2 };

// The raw values do not follow the case order.
enum class IssueSubType : std::uint8_t {
  temperature = 1,
  humidity = 2,
  barometricPressure = 8,
  heatIndex = 4,
  altitude = 5,
  shockEvent = 3,
  distanceTravelled = 6,
  operationTime = 7,
  imu = 10,
};

// Exactly the listed raw values; nothing for any other.
std::optional<IssueType> issueTypeFromRawValue(std::uint8_t raw);
std::optional<IssueSubType> issueSubTypeFromRawValue(std::uint8_t raw);

// --- Issue objects ---------------------------------------------------------------------------
// Keys as the server reads them ("kPa" with a capital P, "psi" and "mi" in lower case);
// figures are written as the shortest decimals that read back to the same single-precision
// values; "type" is the state's raw text.

// Temperature and heat index alike: limits and value in Celsius and Fahrenheit.
nlohmann::json temperatureIssueObject(float minCelsius, float maxCelsius, float minFahrenheit,
                                      float maxFahrenheit, float valueCelsius,
                                      float valueFahrenheit, IssueReportState state);
nlohmann::json humidityIssueObject(float value, float minValue, float maxValue,
                                   IssueReportState state);
nlohmann::json barometricPressureIssueObject(float minKPA, float maxKPA, float minPSI,
                                             float maxPSI, float valuePSI, float valueKPA,
                                             IssueReportState state);
nlohmann::json altitudeIssueObject(float minMeter, float maxMeter, float minFoot, float maxFoot,
                                   float valueMeter, float valueFoot, IssueReportState state);
nlohmann::json distanceTravelledIssueObject(float minKm, float maxKm, float valueKm, float minMi,
                                            float maxMi, float valueMi, IssueReportState state);
// Minutes.
nlohmann::json operationTimeIssueObject(float minValue, float maxValue, float value,
                                        IssueReportState state);

// Thread safety: addIssue() may be called from any thread.
class AddIssueService {
 public:
  struct ReportIssue {
    ReportIssue(IssueType type, IssueSubType subType, nlohmann::json object,
                tessaryn::platform::Date createdAt)
        : type(type), subType(subType), object(std::move(object)), createdAt(createdAt) {}

    int status = 1;
    IssueType type;
    IssueSubType subType;
    nlohmann::json object;
    tessaryn::platform::Date createdAt;
  };

  using Completion = std::function<void(std::optional<tessaryn::platform::NSError> error)>;

  AddIssueService() = delete;

  // The body's one element: "issue_status", "issue_sub_type", "issue_type", "createdDate"
  // (milliseconds since 1970) and "issue", the object nested as an object.
  static nlohmann::json envelope(const ReportIssue& issue);

  // Sends the issue. The completion gets the request path's error, or none once the server
  // accepted it; on the main queue, except the early failures (no network, no access token),
  // which come on the calling thread before addIssue returns. Without a server address
  // nothing is sent and the completion is not called: there is nowhere the issue could go.
  static void addIssue(ReportIssue issue, Completion completionHandler);
};

}  // namespace tessaryn
