// The settings hub: caches filled from the store, the announced update and the refresh timer.
#include "tessaryn/settings/tessaryn_settings.h"

#include <any>
#include <utility>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/credential_records.h"
#include "tessaryn/database/host_device_records.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/core/tessaryn_reachability.h"

namespace tessaryn {

// Initialising a function-local static is thread-safe, so threads racing on the first call get the
// same hub. Because it is never deleted, no destructor runs at exit under a thread that still uses
// it.
TessarynSettings& TessarynSettings::shared() {
  static TessarynSettings* settings = new TessarynSettings();  // lives as long as the process
  return *settings;
}

// The row itself is kept with the store, whose records read it; the hub's lock still orders
// it with the hub's other fields.
std::shared_ptr<MOVevezIrod> TessarynSettings::vevezIrodMO() const {
  std::lock_guard lock(mutex_);
  return currentVevezIrodRow();
}

void TessarynSettings::setVevezIrodMO(std::shared_ptr<MOVevezIrod> row) {
  std::lock_guard lock(mutex_);
  setCurrentVevezIrodRow(std::move(row));
}

// The row's flag is read the store's way, outside the hub's lock.
bool TessarynSettings::isVevezIrodRegistered() const {
  return VevezIrodOperations::isVevezIrodRegistered();
}

std::shared_ptr<tessaryn::platform::Timer> TessarynSettings::deviceSettingCheckTimer() const {
  std::lock_guard lock(mutex_);
  return deviceSettingCheckTimer_;
}

// Checks the cache, drops the lock for the store read, then takes it again to fill a cache that is
// still empty. Two threads may both read the store; the first to return fills the cache.
std::shared_ptr<MOAuthToken> TessarynSettings::authToken() {
  {
    std::lock_guard lock(mutex_);
    if (aToken_) return aToken_;
  }
  auto loaded = MOAuthToken::getAuthToken();
  std::lock_guard lock(mutex_);
  // A token set while the row was loading wins.
  if (!aToken_) aToken_ = std::move(loaded);
  // Returns the cached row, not this call's own load, so racing callers end up with the same
  // object.
  return aToken_;
}

void TessarynSettings::updateAuthToken(std::shared_ptr<MOAuthToken> token) {
  std::lock_guard lock(mutex_);
  aToken_ = std::move(token);
}

void TessarynSettings::resetAuthToken() {
  std::lock_guard lock(mutex_);
  aToken_.reset();
}

// Follows the same steps as authToken(). An empty string still counts as a held token, since only
// the optional's presence is tested.
std::optional<std::string> TessarynSettings::apnsToken() {
  {
    std::lock_guard lock(mutex_);
    if (token_) return token_;
  }
  auto loaded = HostDeviceOperations::getAPNSToken();
  std::lock_guard lock(mutex_);
  if (!token_) token_ = std::move(loaded);
  return token_;
}

void TessarynSettings::updateAPNSToken(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::optional<DeviceSettings> TessarynSettings::deviceSettings() {
  {
    std::lock_guard lock(mutex_);
    if (settings_) return settings_;
  }
  auto loaded = MODeviceSettings::getDeviceSettings();
  std::lock_guard lock(mutex_);
  // An update that arrived while the store was read is newer than what was stored.
  if (!settings_) settings_ = std::move(loaded);
  return settings_;
}

std::optional<MobileDataTransferSetting> TessarynSettings::mobileDataTransferSettings() {
  auto settings = deviceSettings();
  if (!settings) return std::nullopt;
  // The document is this call's own copy, so moving a part out of it saves a second copy and
  // leaves the cached one whole.
  return std::move(settings->settingMapping.mobileDataTransferSetting);
}

std::optional<OperationLimits> TessarynSettings::operationalLimits() {
  auto settings = deviceSettings();
  if (!settings) return std::nullopt;
  return std::move(settings->settingMapping.operationalLimits);
}

std::optional<EnvironmentalLimits> TessarynSettings::environmentalLimits() {
  auto settings = deviceSettings();
  if (!settings) return std::nullopt;
  return std::move(settings->settingMapping.environmentalLimits);
}

// The order matters: the document is cached first, so an observer that reads the hub gets the new
// one, and setupPeriodicSettingsCheck() reads its interval from that cache. The lock ends before
// the post because the mutex is not recursive: an observer calling operationalLimits() on this
// thread would otherwise deadlock.
void TessarynSettings::updateDeviceSettings(const DeviceSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  tessaryn::platform::NotificationCenter::defaultCenter().post(NotificationName::DeviceSettingsUpdated,
                                                     std::any(settings));
  setupPeriodicSettingsCheck();
}

// The next deviceSettings() call finds the cache empty and reads the store again.
void TessarynSettings::resetDeviceSettings() {
  std::lock_guard lock(mutex_);
  settings_.reset();
}

void TessarynSettings::invalidateSettingCheckTimer() {
  std::shared_ptr<tessaryn::platform::Timer> timer;
  {
    std::lock_guard lock(mutex_);
    // Swapping in null under the lock gives the timer to one caller only; a second concurrent call
    // gets null and does nothing.
    timer = std::exchange(deviceSettingCheckTimer_, nullptr);
  }
  if (timer) timer->invalidate();
}

// Stops the old timer before any check, so every early return below leaves this call without a
// timer: no document, no network, cellular not allowed, or no usable period. The network state is
// sampled only here; a running timer does not look at it again.
void TessarynSettings::setupPeriodicSettingsCheck() {
  invalidateSettingCheckTimer();
  const auto transfer = mobileDataTransferSettings();
  if (!transfer) return;
  switch (TessarynReachability::shared().reachabilityStatus()) {
    case tessaryn::platform::NetworkStatus::reachableViaWiFi:
      break;
    case tessaryn::platform::NetworkStatus::reachableViaWWAN:
      // The flag is consulted for cellular only; Wi-Fi arms the timer whatever it says.
      if (!transfer->settingCheckCellularOrWiFi) return;
      break;
    case tessaryn::platform::NetworkStatus::notReachable:
      return;
  }
  // A frequency of zero or below gives no period: no refresh rather than a timer that spins.
  const auto period = timerPeriod(transfer->settingCheckTimeInterval());
  if (!period) return;
  // The callback captures nothing and calls a static method, so the timer holds no reference to
  // the hub.
  auto timer = tessaryn::platform::Timer::scheduledTimer(
      *period, true, [](tessaryn::platform::Timer&) { refreshDeviceSettings(); }, tessaryn::platform::RunLoop::main());
  std::shared_ptr<tessaryn::platform::Timer> previous;
  {
    std::lock_guard lock(mutex_);
    // Say calls A and B have both passed the invalidation above: A stores its timer, then B's
    // exchange returns A's timer, which B stops, and B's timer stays.
    previous = std::exchange(deviceSettingCheckTimer_, timer);
  }
  // Two updates arming at once leave one timer.
  if (previous) previous->invalidate();
}

// Looks the download service up at each tick, so a service installed after the timer was armed is
// used. The timer repeats, so a tick without a service only logs and the next one tries again.
void TessarynSettings::refreshDeviceSettings() {
  const auto download = LifecycleServices::current().deviceSettings;
  if (!download) return logNotAvailable("Settings refresh: DeviceSettingService is");
  download->getDeviceSettings({});
}

// Decides by the presence of a row alone; the row's contents are not examined.
DiagnoseResult TessarynSettings::hasAuthenticatedSuccessfully() {
  if (authToken()) {
    return {"AuthToken available in database.", "AuthToken available in database.",
            HealthCheckupStatus::success};
  }
  return {"AuthToken not available in database.",
          "Something went wrong that shouldn't happen. Please check if authentication API "
          "succeed.",
          HealthCheckupStatus::failed};
}

// Reads the field directly instead of calling deviceSettings(), which would load from the store.
// After resetDeviceSettings() it therefore reports failure until a document is loaded or handed
// over again.
DiagnoseResult TessarynSettings::hasReceivedSettings() const {
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    held = settings_.has_value();
  }
  if (held) {
    return {"Settings available in database.", "Settings available in database.",
            HealthCheckupStatus::success};
  }
  return {"Settings are not available in database.",
          "Something went wrong that shouldn't happen. Please check if settings API succeed.",
          HealthCheckupStatus::failed};
}

void TessarynSettings::resetForTesting() {
  // Must come before the lock: invalidateSettingCheckTimer() takes the same non-recursive mutex.
  invalidateSettingCheckTimer();
  std::lock_guard lock(mutex_);
  setCurrentVevezIrodRow(nullptr);
  aToken_.reset();
  settings_.reset();
  token_.reset();
}

}  // namespace tessaryn
