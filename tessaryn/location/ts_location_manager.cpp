// The framework's location manager.
#include "tessaryn/location/ts_location_manager.h"

#include <utility>

#include "tessaryn/platform/run_loop.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/notification_posting.h"

namespace tessaryn {

using tessaryn::platform::CLAuthorizationStatus;
using tessaryn::platform::CLLocation;
using tessaryn::platform::CLLocationManager;

namespace {

// Wraps one platform location manager and spreads its fixes to registered observers. Registrations
// and removals move to the main run loop, change the observer registry there and then work out
// again whether continuous updates are wanted; the platform's delegate calls post each update to
// that same registry. Observers and the timed-sampling flag feed one shared decision, so neither
// can stop updates the other still needs. Position and speed queries bypass the registry and read
// the platform manager's last fix after an authorisation check.
bool authorized() {
  const auto status = CLLocationManager::authorizationStatus();
  return status == CLAuthorizationStatus::authorizedWhenInUse ||
         status == CLAuthorizationStatus::authorizedAlways;
}

}  // namespace

// A block given on the main thread runs at once, so it can overtake blocks that other threads
// queued earlier.
void runOnMainLoop(std::function<void()> block) {
  if (tessaryn::platform::RunLoop::isMainThread()) {
    block();
  } else {
    tessaryn::platform::RunLoop::main().async(std::move(block));
  }
}

TSLocationManager& TSLocationManager::shared() {
  // The pointer is allocated on the heap and not deleted, so no destructor runs for it at process
  // exit.
  static auto* instance = new std::shared_ptr<TSLocationManager>(create(CLLocationManager::create()));
  return **instance;
}

std::shared_ptr<TSLocationManager> TSLocationManager::create(
    std::shared_ptr<CLLocationManager> locationManager) {
  auto manager = std::make_shared<TSLocationManager>(Private{}, std::move(locationManager));
  // weak_from_this() is empty until a shared_ptr owns the object, so the delegate can't be set in
  // the constructor.
  manager->configure();
  return manager;
}

TSLocationManager::TSLocationManager(Private, std::shared_ptr<CLLocationManager> manager)
    : locationManager_(std::move(manager)),
      observers_(
          std::make_unique<TessarynNotificationCenter<std::shared_ptr<CLLocationManager>>>()) {}

// Defined here because the header only forward-declares the registry type, and unique_ptr needs
// the complete type to destroy it.
TSLocationManager::~TSLocationManager() = default;

void TSLocationManager::configure() {
  locationManager_->setDesiredAccuracy(tessaryn::platform::kCLLocationAccuracyBestForNavigation);
  locationManager_->setDistanceFilter(tessaryn::platform::kCLDistanceFilterNone);
  locationManager_->setAllowsBackgroundLocationUpdates(true);
  // Set before the two requests below, so that their answers find a delegate.
  locationManager_->setDelegate(weak_from_this());
  locationManager_->requestWhenInUseAuthorization();
  locationManager_->requestLocation();
}

std::optional<CLLocation> TSLocationManager::currentLocation() const {
  if (!authorized()) return std::nullopt;
  return locationManager_->location();
}

std::optional<double> TSLocationManager::currentSpeed() const {
  const auto location = currentLocation();
  if (!location) return std::nullopt;
  return location->speed();
}

void TSLocationManager::registerForLocationUpdateNotification(
    std::string identifier, tessaryn::platform::TimeInterval duration, UpdateHandler handler) {
  // The captured self keeps this object alive until a queued block has run.
  runOnMainLoop([self = shared_from_this(), identifier = std::move(identifier), duration,
                 handler = std::move(handler)]() mutable {
    self->observers_->registerForNotification(
        std::move(identifier), duration,
        [handler = std::move(handler)](const std::shared_ptr<CLLocationManager>& manager) {
          // Calling an empty std::function would throw, so an empty handler is skipped.
          if (manager && handler) handler(*manager);
        });
    self->applyUpdateDemand();
  });
}

void TSLocationManager::deRegisterForLocationUpdateNotification(const std::string& identifier) {
  runOnMainLoop([self = shared_from_this(), identifier] {
    self->observers_->deRegisterForNotification(identifier);
    self->applyUpdateDemand();
  });
}

void TSLocationManager::setTimedSamplingActive(bool active) {
  timedSamplingActive_ = active;
  applyUpdateDemand();
}

void TSLocationManager::applyUpdateDemand() {
  // With one observer and sampling on, removing the observer leaves this true and nothing is
  // called; switching sampling off then stops the updates.
  const bool wanted = observers_->hasObservers() || timedSamplingActive_;
  if (wanted == updating_) return;
  // Records the demand, even while access is refused; the authorisation callback reads it to
  // restart updates.
  updating_ = wanted;
  if (wanted) {
    locationManager_->startUpdatingLocation();
  } else {
    locationManager_->stopUpdatingLocation();
  }
}

void TSLocationManager::locationManagerDidChangeAuthorization(CLLocationManager& manager,
                                                              CLAuthorizationStatus status) {
  switch (status) {
    case CLAuthorizationStatus::notDetermined:
      manager.requestWhenInUseAuthorization();
      break;
    case CLAuthorizationStatus::authorizedAlways:
    case CLAuthorizationStatus::authorizedWhenInUse:
      manager.requestLocation();
      // Updates asked for while access was refused start now.
      if (updating_) manager.startUpdatingLocation();
      break;
    // updating_ keeps its value here, so a later grant can still restart the updates.
    case CLAuthorizationStatus::restricted:
    case CLAuthorizationStatus::denied:
      break;
  }
}

void TSLocationManager::locationManagerDidUpdateLocations(CLLocationManager& manager,
                                                          const std::vector<CLLocation>&) {
  // Each observer reads what it needs (position, speed) from the manager itself.
  NotificationPosting::post(*observers_, manager.shared_from_this());
}

// A failure changes no state: observers stay registered and updating_ is kept.
void TSLocationManager::locationManagerDidFailWithError(CLLocationManager&,
                                                        const tessaryn::platform::NSError& error) {
  print(PrintCategory::Error, "TSLocation manager didFailWithError: " + error.localizedDescription);
}

void TSLocationManager::locationManagerDidResumeLocationUpdates(CLLocationManager&) {
  print(PrintCategory::General, "TSLocation manager: location updates resumed");
}

}  // namespace tessaryn
