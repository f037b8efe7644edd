// The settings fetch: GET rest/settings/get with the bearer token; a reply that decodes as the
// settings document is stored on the current case's settings row, then handed to the settings
// hub, which announces it (DeviceSettingsUpdated) and re-arms its refresh. A failed fetch
// changes nothing. Called by the device-settings step, the hub's refresh and the
// "Settings_Bulk_Notification" push.
#pragma once

#include <functional>
#include <optional>

#include "tessaryn/platform/error.h"

namespace tessaryn {

// Thread safety: any thread. The reply is handled on the main queue: stored, announced and
// then the completion, in that order. Overlapping fetches are each handled on their own; the
// last good one to arrive stays.
class DeviceSettingService {
 public:
  using Completion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

  // Completes once (when given): no error on success; 420 without a server address; the
  // request path's error; 418 for a reply that is not a JSON object; the decoding error
  // (domain "com.tessaryn.settings", logged as "Device settings API Error : ...").
  static void getDeviceSettings(Completion completion = {});

  DeviceSettingService() = delete;
};

}  // namespace tessaryn
