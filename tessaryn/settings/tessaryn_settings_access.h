// The framework's own way to the settings hub's current case row and credential row, which the
// public TessarynSettings keeps private: both are rows of the framework's store, which a host
// cannot read (it asks isVevezIrodRegistered() instead). The hub's writers go the same way: the
// settings download hands over each document, the cloud teardown empties the caches, the
// push-token service caches the token, and the tests start from an empty hub. Not installed.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tessaryn/settings/tessaryn_settings.h"

namespace tessaryn {

// Thread safety: as the hub's, any thread.
class TessarynSettingsAccess {
 public:
  static std::shared_ptr<MOVevezIrod> vevezIrodMO() {
    return TessarynSettings::shared().vevezIrodMO();
  }
  static void setVevezIrodMO(std::shared_ptr<MOVevezIrod> row) {
    TessarynSettings::shared().setVevezIrodMO(std::move(row));
  }
  static std::shared_ptr<MOAuthToken> authToken() { return TessarynSettings::shared().authToken(); }
  static void updateAuthToken(std::shared_ptr<MOAuthToken> token) {
    TessarynSettings::shared().updateAuthToken(std::move(token));
  }

  static std::shared_ptr<tessaryn::platform::Timer> deviceSettingCheckTimer() {
    return TessarynSettings::shared().deviceSettingCheckTimer();
  }
  static void resetAuthToken() { TessarynSettings::shared().resetAuthToken(); }
  static void updateAPNSToken(std::string token) {
    TessarynSettings::shared().updateAPNSToken(std::move(token));
  }
  static void updateDeviceSettings(const DeviceSettings& settings) {
    TessarynSettings::shared().updateDeviceSettings(settings);
  }
  static void resetDeviceSettings() { TessarynSettings::shared().resetDeviceSettings(); }
  static void resetForTesting() { TessarynSettings::shared().resetForTesting(); }

  TessarynSettingsAccess() = delete;
};

}  // namespace tessaryn
