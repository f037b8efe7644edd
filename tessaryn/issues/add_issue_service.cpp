// The issue objects, the envelope and the upload.
#include "tessaryn/issues/add_issue_service.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

namespace {

// The figure as the double that the shortest decimal of the float denotes, so 0.1f goes out
// as 0.1 and not as 0.10000000149011612. Non-finite figures stay as they are (JSON has no
// form for them; the writer puts null).
double figure(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  *written.ptr = '\0';
  return std::strtod(text, nullptr);
}

}  // namespace

std::optional<IssueType> issueTypeFromRawValue(std::uint8_t raw) {
  if (raw == 1 || raw == 2) return static_cast<IssueType>(raw);
  return std::nullopt;
}

std::optional<IssueSubType> issueSubTypeFromRawValue(std::uint8_t raw) {
  if ((raw >= 1 && raw <= 8) || raw == 10) return static_cast<IssueSubType>(raw);
  return std::nullopt;
}

nlohmann::json temperatureIssueObject(float minCelsius, float maxCelsius, float minFahrenheit,
                                      float maxFahrenheit, float valueCelsius,
                                      float valueFahrenheit, IssueReportState state) {
  return {{"min_value_celsius", figure(minCelsius)},
          {"max_value_celsius", figure(maxCelsius)},
          {"min_value_fahrenheit", figure(minFahrenheit)},
          {"max_value_fahrenheit", figure(maxFahrenheit)},
          {"value_celsius", figure(valueCelsius)},
          {"value_fahrenheit", figure(valueFahrenheit)},
          {"type", rawValue(state)}};
}

nlohmann::json humidityIssueObject(float value, float minValue, float maxValue,
                                   IssueReportState state) {
  return {{"value", figure(value)},
          {"min_value", figure(minValue)},
          {"max_value", figure(maxValue)},
          {"type", rawValue(state)}};
}

nlohmann::json barometricPressureIssueObject(float minKPA, float maxKPA, float minPSI,
                                             float maxPSI, float valuePSI, float valueKPA,
                                             IssueReportState state) {
  return {{"min_value_kPa", figure(minKPA)},
          {"max_value_kPa", figure(maxKPA)},
          {"min_value_psi", figure(minPSI)},
          {"max_value_psi", figure(maxPSI)},
          {"value_psi", figure(valuePSI)},
          {"value_kPa", figure(valueKPA)},
          {"type", rawValue(state)}};
}

nlohmann::json altitudeIssueObject(float minMeter, float maxMeter, float minFoot, float maxFoot,
                                   float valueMeter, float valueFoot, IssueReportState state) {
  return {{"min_value_meter", figure(minMeter)},
          {"max_value_meter", figure(maxMeter)},
          {"min_value_foot", figure(minFoot)},
          {"max_value_foot", figure(maxFoot)},
          {"value_meter", figure(valueMeter)},
          {"value_foot", figure(valueFoot)},
          {"type", rawValue(state)}};
}

nlohmann::json distanceTravelledIssueObject(float minKm, float maxKm, float valueKm, float minMi,
                                            float maxMi, float valueMi, IssueReportState state) {
  return {{"min_value_km", figure(minKm)},
          {"max_value_km", figure(maxKm)},
          {"value_km", figure(valueKm)},
          {"min_value_mi", figure(minMi)},
          {"max_value_mi", figure(maxMi)},
          {"value_mi", figure(valueMi)},
          {"type", rawValue(state)}};
}

nlohmann::json operationTimeIssueObject(float minValue, float maxValue, float value,
                                        IssueReportState state) {
  return {{"min_value", figure(minValue)},
          {"max_value", figure(maxValue)},
          {"value", figure(value)},
          {"type", rawValue(state)}};
}

nlohmann::json AddIssueService::envelope(const ReportIssue& issue) {
  return {{"issue_status", issue.status},
          {"issue_sub_type", static_cast<int>(issue.subType)},
          {"issue_type", static_cast<int>(issue.type)},
          {"createdDate", millisecondsSince1970(issue.createdAt)},
          {"issue", issue.object}};
}

void AddIssueService::addIssue(ReportIssue issue, Completion completionHandler) {
  tessaryn::platform::NSError urlError;
  auto url = serviceUrl(WebServiceURL::addIssue, {}, &urlError);
  if (!url) {
    if (completionHandler) completionHandler(urlError);
    return;
  }
  RequestModel request{std::move(*url), std::nullopt,
                       nlohmann::json::array({envelope(issue)}), HTTPMethod::post};
  SecureWebService::sendRequest(
      std::move(request),
      [completion = std::move(completionHandler)](std::optional<nlohmann::json>,
                                                  std::optional<tessaryn::platform::NSError> error) {
        if (completion) completion(std::move(error));
      });
}

}  // namespace tessaryn
