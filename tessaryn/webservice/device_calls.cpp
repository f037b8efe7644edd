// The push-token, battery, location and issue-type calls.
#include "tessaryn/webservice/device_calls.h"

#include <cmath>
#include <utility>

#include "tessaryn/database/host_device_records.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/post_connect_control.h"
#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/call_end_reading.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

// `ended`, when given, is told how the call ended in place of `completion`.
void get(WebServiceURL endpoint, std::string_view pathSuffix = {},
         WebServiceCompletion completion = {}, bool turnTaken = false, CallEnded ended = {}) {
  tessaryn::platform::NSError urlError;
  const auto url = serviceUrl(endpoint, pathSuffix, &urlError);
  if (!url) {
    detail::answerOnMain(std::move(ended), CallEnd::refused);
    detail::answerOnMain(std::move(completion), std::nullopt, urlError);
    return;
  }
  RequestModel model{*url, std::nullopt, std::nullopt, HTTPMethod::get};
  model.turnTaken = turnTaken;
  if (ended) completion = callEndCompletion(model, std::move(ended));
  SecureWebService::sendRequest(std::move(model), std::move(completion));
}

WebServiceCompletion errorOnly(WebErrorCompletion completion) {
  if (!completion) return {};
  return [completion = std::move(completion)](std::optional<nlohmann::json>,
                                              std::optional<tessaryn::platform::NSError> error) {
    completion(std::move(error));
  };
}

}  // namespace

void SetAPNSTokenService::setAPNSToken(const std::string& token) {
  const auto& device = tessaryn::platform::Device::current();
  const auto identifier = device.identifierForVendor().value_or("");
  const auto now = tessaryn::platform::now();
  HostDeviceOperations::addNewHostDevice({
      {"apnsToken", token},
      {"serialNumber", identifier},
      {"imei", identifier},
      {"deviceModel", modelName()},
      {"brandName", device.model()},
      {"os_version", device.systemVersion()},
      {"os_type", std::string(kDeviceOSType)},
      {"isActive", true},
      {"createdAt", now},
      {"updatedAt", now},
      {"isSynced", false},
  });
  TessarynSettingsAccess::updateAPNSToken(token);
  // Only the core app's queue has the registration step to restart from.
  auto* steps = postConnectControl();
  if (hostIsCoreApp() && steps && steps->hasFinishedQueue()) {
    steps->restartQueue(PostConnectStep::registrationProcess);
  }
}

void SetAPNSTokenService::updateAPNSToken(bool turnTaken, CallEnded ended) {
  const auto token = TessarynSettings::shared().apnsToken();
  if (!token) {
    detail::answerOnMain(std::move(ended), CallEnd::refused);
    return;
  }
  get(WebServiceURL::updateAPNSToken, *token, {}, turnTaken, std::move(ended));
}

void UpdateBatteryStatusService::updateBaseCaseBattery(std::int64_t percentage) {
  get(WebServiceURL::updateBaseCaseBatteryStatus, std::to_string(percentage));
}

void UpdateBatteryStatusService::updateHostDeviceBattery(std::int64_t percentage) {
  if (percentage < 0) {
    // The platform reads -1 while it does not know the level; that is no level to report.
    print(PrintCategory::WebService, "The phone's battery level is not known; not reported.");
    return;
  }
  get(WebServiceURL::updateHostDeviceBatteryStatus, std::to_string(percentage));
}

void LocationUpdateWebService::updateLocation(double latitude, double longitude,
                                              WebErrorCompletion completion) {
  tessaryn::platform::NSError urlError;
  const auto url = serviceUrl(WebServiceURL::updateDeviceLocation, {}, &urlError);
  if (!url) {
    detail::answerOnMain(std::move(completion), urlError);
    return;
  }
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::abs(latitude) > 90.0 ||
      std::abs(longitude) > 180.0) {
    detail::answerOnMain(std::move(completion), makeNSError(WSErrorCode::badRequest));
    return;
  }
  SecureWebService::sendRequest(
      RequestModel{*url, nlohmann::json{{"latitude", latitude}, {"longitude", longitude}},
                   std::nullopt, HTTPMethod::post},
      errorOnly(std::move(completion)));
}

void GetIssueTypeService::getIssueType(WebErrorCompletion completion) {
  get(WebServiceURL::getIssueType, {}, errorOnly(std::move(completion)));
}

}  // namespace tessaryn
