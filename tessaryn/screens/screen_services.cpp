// The screens' neighbours: the post-connect queue, the current case row, the firmware updater
// and the safe-driver manager.
#include "tessaryn/screens/screen_services.h"

#include <mutex>

#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/core/post_connect_control.h"
#include "tessaryn/location/safe_driver_manager.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace tessaryn {

namespace {

// Built on first use, which the language makes thread-safe, so no order of static initialisation
// matters.
std::mutex& servicesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers must hold servicesMutex() while they use the reference. The table is never destroyed, so
// it can still be read while the process exits.
ScreenServices& installedScreenServices() {
  static auto* services = new ScreenServices();
  return *services;
}

}  // namespace

// Copies the table under the lock and fills the gaps in the copy, so the installed table keeps its
// empty entries and a later setCurrent does not alter a table already handed out.
ScreenServices ScreenServices::current() {
  ScreenServices services;
  {
    std::lock_guard lock(servicesMutex());
    services = installedScreenServices();
  }
  if (!services.restartRegistrationStep) {
    services.restartRegistrationStep = [] {
      // Without a post-connect queue the request is dropped.
      if (auto* steps = postConnectControl()) {
        steps->restartQueue(PostConnectStep::registrationProcess);
      }
    };
  }
  if (!services.currentCaseSerialNumber) {
    services.currentCaseSerialNumber = []() -> std::optional<std::string> {
      const auto row = TessarynSettingsAccess::vevezIrodMO();
      if (!row) return std::nullopt;
      return row->serialNumber();
    };
  }
  if (!services.isVevezIrodRegistered) {
    services.isVevezIrodRegistered = [] { return VevezIrodOperations::isVevezIrodRegistered(); };
  }
  if (!services.isNewFirmwareAvailable) {
    services.isNewFirmwareAvailable = [] { return FirmwareUpdater::isNewFirmwareAvailable(); };
  }
  if (!services.makeFirmwareUpdater) {
    services.makeFirmwareUpdater = [] { return FirmwareUpdater::create(); };
  }
  if (!services.updateTheFirmware) {
    services.updateTheFirmware =
        [](FirmwareUpdater& updater,
           std::function<void(std::optional<tessaryn::platform::NSError>)> completion) {
          updater.updateTheFirmware(std::move(completion));
        };
  }
  if (!services.safeDriverEnabled) {
    services.safeDriverEnabled = []() -> std::optional<bool> {
      const auto settings = SafeDriverManager::shared().safeDriverSettings();
      // No settings is reported apart from a disabled feature, so callers can tell the two.
      if (!settings) return std::nullopt;
      return settings->isSafeDriverEnabled();
    };
  }
  if (!services.registerForSafeDriverSettingsUpdate) {
    services.registerForSafeDriverSettingsUpdate = [](std::function<void()> handler) {
      SafeDriverManager::shared().registerForSettingsUpdateNotification(
          [handler = std::move(handler)](const SafeDriverSettings&) {
            // An empty handler is accepted and skipped; calling it would throw.
            if (handler) handler();
          });
    };
  }
  return services;
}

// Replaces the whole table: entries set by an earlier call are not merged in.
void ScreenServices::setCurrent(ScreenServices services) {
  std::lock_guard lock(servicesMutex());
  installedScreenServices() = std::move(services);
}

}  // namespace tessaryn
