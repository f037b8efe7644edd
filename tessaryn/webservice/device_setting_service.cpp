// The settings fetch and what a good reply starts.
#include "tessaryn/webservice/device_setting_service.h"

#include <utility>

#include "tessaryn/database/credential_records.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

void DeviceSettingService::getDeviceSettings(Completion completion) {
  auto finish = [completion = std::move(completion)](std::optional<tessaryn::platform::NSError> error) {
    if (completion) completion(std::move(error));
  };
  tessaryn::platform::NSError urlError;
  const auto url = serviceUrl(WebServiceURL::getDeviceSettings, {}, &urlError);
  if (!url) return finish(urlError);
  SecureWebService::sendRequest(
      RequestModel{*url, std::nullopt, std::nullopt, HTTPMethod::get},
      [finish = std::move(finish)](std::optional<nlohmann::json> value,
                                   std::optional<tessaryn::platform::NSError> error) {
        if (!value || !value->is_object()) {
          return finish(error ? std::move(error) : makeNSError(WSErrorCode::badResponse));
        }
        std::string text;
        try {
          text = value->dump();
        } catch (const nlohmann::json::exception&) {
          return finish(error ? std::move(error) : makeNSError(WSErrorCode::badResponse));
        }
        auto decoded = DeviceSettings::decode(text);
        if (!decoded) {
          const auto description = decoded.error().description();
          print(PrintCategory::Error, "Device settings API Error : " + description);
          return finish(tessaryn::platform::NSError{"com.tessaryn.settings",
                                                    errorCode(WSErrorCode::badResponse), description});
        }
        MODeviceSettings::saveDeviceSettings(decoded.value());
        TessarynSettingsAccess::updateDeviceSettings(decoded.value());
        finish(std::nullopt);
      });
}

}  // namespace tessaryn
