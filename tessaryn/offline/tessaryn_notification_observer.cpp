// The battery and location observers and what they report.
#include "tessaryn/offline/tessaryn_notification_observer.h"

#include "tessaryn/location/location_update_notification_handler.h"
#include "tessaryn/location/ts_location_manager.h"

#include <charconv>
#include <mutex>
#include <string>
#include <utility>

#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/location/location_update_notification_handler.h"
#include "tessaryn/location/ts_location_manager.h"
#include "tessaryn/offline/location_observers.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/webservice/device_calls.h"

namespace tessaryn {

namespace {

// Passed as the least time between two reports through the registered handler. The report that
// setup makes itself does not count towards it, so a second setup within the hour reports again.
constexpr tessaryn::platform::TimeInterval kLocationInterval = 3600;  // one hour

// State shared by the setup and stop calls of both observers and by the installed location source;
// the mutex guards both fields.
struct Observers {
  std::mutex mutex;
  // Zero stands for no phone battery observer registered; setup and stop both decide by it.
  tessaryn::platform::NotificationCenter::Token phoneBattery = 0;
  // Null until first asked for, and again after a null is installed.
  std::shared_ptr<LocationObservers> location;
};

// The instance is never deleted, so its mutex stays valid for a callback that still runs while the
// process exits.
Observers& observers() {
  static auto* instance = new Observers();
  return *instance;
}

void vevezIrodBatteryStatusChanged(std::int64_t percentage) {
  UpdateBatteryStatusService::updateBaseCaseBattery(percentage);
}

void updateCurrentLocation(double latitude, double longitude) {
  LocationUpdateWebService::updateLocation(latitude, longitude);
}

}  // namespace

// --- The location subsystem's observers ------------------------------------------------------

namespace {

// The location subsystem's timed sampler and the framework's location manager.
class SampledLocationObservers final : public LocationObservers {
 public:
  void registerForNotification(std::string identifier, tessaryn::platform::TimeInterval interval,
                               Handler handler) override {
    LocationUpdateManager::registerForNotification(std::move(identifier), interval,
                                                   std::move(handler));
  }
  void deRegisterForNotification(const std::string& identifier) override {
    LocationUpdateManager::deRegisterForNotification(identifier);
  }
  // Empty while the location manager has no fix. Both numbers come from one fix, so they belong to
  // the same position.
  std::optional<Coordinate> currentLocation() const override {
    const auto fix = TSLocationManager::shared().currentLocation();
    if (!fix) return std::nullopt;
    return Coordinate{fix->coordinate().latitude, fix->coordinate().longitude};
  }
};

}  // namespace

void setLocationObservers(std::shared_ptr<LocationObservers> installed) {
  auto& o = observers();
  std::lock_guard lock(o.mutex);
  // Registrations are not carried over to the new object, and stopping goes through whichever one
  // is installed by then, so install before setup.
  o.location = std::move(installed);
}

// The default is built on first use, under the lock, so callers racing here get the same object.
// The returned pointer keeps that object alive even if another is installed meanwhile.
std::shared_ptr<LocationObservers> locationObservers() {
  auto& o = observers();
  std::lock_guard lock(o.mutex);
  if (!o.location) o.location = std::make_shared<SampledLocationObservers>();
  return o.location;
}

// --- Battery -------------------------------------------------------------------------------

std::optional<std::int64_t> TessarynNotificationObserver::batteryPercentage(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Index of the first digit: 1 after a sign, else 0. A sign alone, such as "-", is turned down
  // next.
  std::size_t digits = (text.front() == '+' || text.front() == '-') ? 1 : 0;
  if (digits == text.size()) return std::nullopt;
  for (std::size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  // from_chars reads a minus but not a plus, so "+85" is parsed from the 8 while "-5" keeps its
  // sign. The range is not checked: "150" gives 150.
  const auto* begin = text.data() + (text.front() == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  // A number too large for 64 bits passes the digit check and is turned down here.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void TessarynNotificationObserver::hostDeviceBatteryStatusChanged() {
  const float level = tessaryn::platform::Device::current().batteryLevel();
  if (level < 0.0F) {
    // The platform reads -1 while it cannot tell the level: that is no level to report.
    print(PrintCategory::General, "The phone's battery level is not known; not reported.");
    return;
  }
  // The level is a fraction and the cast drops the decimals: 0.756 is reported as 75.
  UpdateBatteryStatusService::updateHostDeviceBattery(
      static_cast<std::int64_t>(level * 100.0F));
}

void TessarynNotificationObserver::setupBatteryStatusObserver() {
  {
    auto& o = observers();
    std::lock_guard lock(o.mutex);
    // A repeated setup keeps the first observer; overwriting its token would leave it impossible
    // to remove.
    if (o.phoneBattery == 0) {
      o.phoneBattery = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
          tessaryn::platform::DeviceBatteryLevelDidChangeNotification,
          [](const tessaryn::platform::Notification&) { hostDeviceBatteryStatusChanged(); });
    }
  }
  // The identifier replaces an earlier registration.
  VevezIrodReport::registerForBatteryStatusNotification(
      std::string(TessarynVevezIrodBatteryObserver),
      [](const BatteryInfo& info) { vevezIrodBatteryStatusChanged(info.percentage()); });

  // The observers tell only of changes, so the present levels are reported at once, the case's
  // only when one is connected and its text parses.
  hostDeviceBatteryStatusChanged();
  if (const auto details = connectedVevezIrod()) {
    if (const auto percentage = batteryPercentage(details->batteryStatus())) {
      vevezIrodBatteryStatusChanged(*percentage);
    }
  }
}

void TessarynNotificationObserver::stopBatteryStatusObserver() {
  tessaryn::platform::NotificationCenter::Token token = 0;
  {
    auto& o = observers();
    std::lock_guard lock(o.mutex);
    // Taking the token and zeroing it in one locked step lets only one of two concurrent stops
    // remove the observer, and lets a later setup register anew.
    token = std::exchange(o.phoneBattery, 0);
  }
  if (token != 0) tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(token);
  VevezIrodReport::deRegisterForBatteryStatusNotification(
      std::string(TessarynVevezIrodBatteryObserver));
}

// --- Location ------------------------------------------------------------------------------

void TessarynNotificationObserver::setupLocationUpdateObserver() {
  // Held once, so the registration and the first position come from the same object even if
  // another is installed in between.
  const auto location = locationObservers();
  location->registerForNotification(std::string(TessarynVevezIrodLocationUpdateObserver),
                                    kLocationInterval, updateCurrentLocation);
  if (const auto current = location->currentLocation()) {
    updateCurrentLocation(current->latitude, current->longitude);
  }
}

void TessarynNotificationObserver::stopLocationUpdateObserver() {
  locationObservers()->deRegisterForNotification(
      std::string(TessarynVevezIrodLocationUpdateObserver));
}

}  // namespace tessaryn
