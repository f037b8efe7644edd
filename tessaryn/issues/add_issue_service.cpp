// The issue objects, the envelope and the upload.
#include "tessaryn/issues/add_issue_service.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/model/json_number.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

// Turns an issue into JSON and posts it. Two lookups admit just the raw numbers that name an
// enumeration case, and a builder per object shape packs limits, reading and state under the
// server's keys. addIssue wraps such an object in the envelope, puts the envelope in an array and
// hands it to the secure request path. Nothing is kept between calls, and the outcome comes back
// through the completion alone.
std::optional<IssueType> issueTypeFromRawValue(std::uint8_t raw) {
  if (raw == 1 || raw == 2) return static_cast<IssueType>(raw);
  return std::nullopt;
}

// The range has a gap: 8 and 10 are accepted, while 0, 9 and 11 give nothing. Without the test the
// cast would yield a value that matches no enumerator.
std::optional<IssueSubType> issueSubTypeFromRawValue(std::uint8_t raw) {
  if ((raw >= 1 && raw <= 8) || raw == 10) return static_cast<IssueSubType>(raw);
  return std::nullopt;
}

// Nothing is converted or compared here. All six figures are floats, so a swapped pair compiles
// and goes out under the wrong keys.
nlohmann::json temperatureIssueObject(float minCelsius, float maxCelsius, float minFahrenheit,
                                      float maxFahrenheit, float valueCelsius,
                                      float valueFahrenheit, IssueReportState state) {
  return {{"min_value_celsius", jsonNumber(minCelsius)},
          {"max_value_celsius", jsonNumber(maxCelsius)},
          {"min_value_fahrenheit", jsonNumber(minFahrenheit)},
          {"max_value_fahrenheit", jsonNumber(maxFahrenheit)},
          {"value_celsius", jsonNumber(valueCelsius)},
          {"value_fahrenheit", jsonNumber(valueFahrenheit)},
          {"type", rawValue(state)}};
}

// Unlike in the other builders, the reading comes first, before the limits.
nlohmann::json humidityIssueObject(float value, float minValue, float maxValue,
                                   IssueReportState state) {
  return {{"value", jsonNumber(value)},
          {"min_value", jsonNumber(minValue)},
          {"max_value", jsonNumber(maxValue)},
          {"type", rawValue(state)}};
}

// Mind the order: the limits come kPa first, the reading psi first.
nlohmann::json barometricPressureIssueObject(float minKPA, float maxKPA, float minPSI,
                                             float maxPSI, float valuePSI, float valueKPA,
                                             IssueReportState state) {
  return {{"min_value_kPa", jsonNumber(minKPA)},
          {"max_value_kPa", jsonNumber(maxKPA)},
          {"min_value_psi", jsonNumber(minPSI)},
          {"max_value_psi", jsonNumber(maxPSI)},
          {"value_psi", jsonNumber(valuePSI)},
          {"value_kPa", jsonNumber(valueKPA)},
          {"type", rawValue(state)}};
}

nlohmann::json altitudeIssueObject(float minMeter, float maxMeter, float minFoot, float maxFoot,
                                   float valueMeter, float valueFoot, IssueReportState state) {
  return {{"min_value_meter", jsonNumber(minMeter)},
          {"max_value_meter", jsonNumber(maxMeter)},
          {"min_value_foot", jsonNumber(minFoot)},
          {"max_value_foot", jsonNumber(maxFoot)},
          {"value_meter", jsonNumber(valueMeter)},
          {"value_foot", jsonNumber(valueFoot)},
          {"type", rawValue(state)}};
}

// Grouped by unit: minimum, maximum and reading in kilometres, then the same three in miles.
nlohmann::json distanceTravelledIssueObject(float minKm, float maxKm, float valueKm, float minMi,
                                            float maxMi, float valueMi, IssueReportState state) {
  return {{"min_value_km", jsonNumber(minKm)},
          {"max_value_km", jsonNumber(maxKm)},
          {"value_km", jsonNumber(valueKm)},
          {"min_value_mi", jsonNumber(minMi)},
          {"max_value_mi", jsonNumber(maxMi)},
          {"value_mi", jsonNumber(valueMi)},
          {"type", rawValue(state)}};
}

nlohmann::json operationTimeIssueObject(float minValue, float maxValue, float value,
                                        IssueReportState state) {
  return {{"min_value", jsonNumber(minValue)},
          {"max_value", jsonNumber(maxValue)},
          {"value", jsonNumber(value)},
          {"type", rawValue(state)}};
}

nlohmann::json AddIssueService::envelope(const ReportIssue& issue) {
  // Both enumerations go out as their raw numbers, so a humidity issue carries issue_type 1 and
  // issue_sub_type 2.
  return {{"issue_status", issue.status},
          {"issue_sub_type", static_cast<int>(issue.subType)},
          {"issue_type", static_cast<int>(issue.type)},
          {"createdDate", millisecondsSince1970(issue.createdAt)},
          {"issue", issue.object}};
}

void AddIssueService::addIssue(ReportIssue issue, Completion completionHandler) {
  tessaryn::platform::NSError urlError;
  // A URL that cannot be built ends the call here: the completion, if there is one, gets the error
  // on the calling thread before addIssue returns.
  auto url = serviceUrl(WebServiceURL::addIssue, {}, &urlError);
  if (!url) {
    if (completionHandler) completionHandler(urlError);
    return;
  }
  RequestModel request{std::move(*url), std::nullopt,
                       nlohmann::json::array({envelope(issue)}), HTTPMethod::post,
                       /*bulk=*/true};
  // The response body is ignored; the error alone tells the outcome. The handler is moved into the
  // lambda, so completionHandler must not be used after this point.
  SecureWebService::sendRequest(
      std::move(request),
      [completion = std::move(completionHandler)](std::optional<nlohmann::json>,
                                                  std::optional<tessaryn::platform::NSError> error) {
        if (completion) completion(std::move(error));
      });
}

}  // namespace tessaryn
