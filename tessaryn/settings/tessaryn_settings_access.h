// The framework's own way to the settings hub's current case row and credential row, which the
// public TessarynSettings keeps private: both are rows of the framework's store, which a host
// cannot read (it asks isVevezIrodRegistered() instead). Not installed.
#pragma once

#include <memory>
#include <utility>

#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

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

  TessarynSettingsAccess() = delete;
};

}  // namespace tessaryn
