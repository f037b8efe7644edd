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
  SecureWebService::getObject(
      WebServiceURL::getDeviceSettings,
      [](const nlohmann::json& value) -> std::optional<tessaryn::platform::NSError> {
        std::string text;
        try {
          text = value.dump();
        } catch (const nlohmann::json::exception&) {
          return makeNSError(WSErrorCode::badResponse);
        }
        auto decoded = DeviceSettings::decode(text);
        if (!decoded) {
          const auto description = decoded.error().description();
          print(PrintCategory::Error, "Device settings API Error : " + description);
          return tessaryn::platform::NSError{"com.tessaryn.settings",
                                             errorCode(WSErrorCode::badResponse), description};
        }
        MODeviceSettings::saveDeviceSettings(decoded.value());
        TessarynSettingsAccess::updateDeviceSettings(decoded.value());
        return std::nullopt;
      },
      std::move(completion));
}

}  // namespace tessaryn
