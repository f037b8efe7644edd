// The distance-travelled calculation and the hops of the distance records.
#include "tessaryn/location/distance_travelled_manager.h"

#include <utility>

#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/sensors/vevez_irod_settings.h"

namespace tessaryn {

using tessaryn::platform::CLLocation;
using tessaryn::platform::CLLocationDistance;
using tessaryn::platform::TimeInterval;

// Turns timed location samples into distance hops, for two separate uses kept in one map. A start
// or registration asks the sampler for fixes, captures the use's run number in the callback and
// then seeds the previous fix. Fixes come back to a sample method, which drops those with an
// outdated run number, measures from the previous fix and passes the hop to the store or the
// registered handler. Stopping clears the previous fix and raises the run number. The map is
// touched only in work on the main run loop, so it needs no lock.
DistanceTravelled distanceTravelled(const CLLocation& from, const CLLocation& to) {
  DistanceTravelled hop;
  hop.fromLocation = {from.coordinate().latitude, from.coordinate().longitude};
  hop.toLocation = {to.coordinate().latitude, to.coordinate().longitude};
  hop.distance = roundTo(from.distance(to) / 1000.0, 10);
  return hop;
}

// The heap-allocated pointer is never deleted, so the shared manager is not destroyed at program
// exit while callbacks may still reach it.
DistanceTravelledManager& DistanceTravelledManager::shared() {
  static auto* instance = new std::shared_ptr<DistanceTravelledManager>(create(
      LocationUpdateNotificationHandler::shared().shared_from_this(),
      TSLocationManager::shared().shared_from_this(),
      [] {
        // Looked up when the function runs, at each start, so changed settings take effect at the
        // next start and not in a running calculation.
        const auto& settings = VevezIrodSettings::shared();
        return Limits{settings.distanceTravelledTimeInterval(),
                      settings.distanceTravelledMinDistance()};
      },
      [](const DistanceTravelled& hop) {
        PrimaryCoreDataSynchroniser::shared().saveDistanceTravel(hop);
      }));
  return **instance;
}

std::shared_ptr<DistanceTravelledManager> DistanceTravelledManager::create(
    std::shared_ptr<LocationUpdateNotificationHandler> sampler,
    std::shared_ptr<TSLocationManager> locationManager, LimitsSource limits, HopSink store) {
  return std::make_shared<DistanceTravelledManager>(Private{}, std::move(sampler),
                                                    std::move(locationManager), std::move(limits),
                                                    std::move(store));
}

DistanceTravelledManager::DistanceTravelledManager(
    Private, std::shared_ptr<LocationUpdateNotificationHandler> sampler,
    std::shared_ptr<TSLocationManager> locationManager, LimitsSource limits, HopSink store)
    : sampler_(std::move(sampler)),
      locationManager_(std::move(locationManager)),
      limits_(std::move(limits)),
      store_(std::move(store)) {}

void DistanceTravelledManager::seed(Use& use) {
  // A repeated start must not move the anchor, or the distance covered since the last stored hop
  // would be lost. With no current fix the anchor stays empty and the first sample fills it.
  if (use.previousLocation) return;
  use.previousLocation = locationManager_->currentLocation();
}

void DistanceTravelledManager::startCalculatingDistanceTravelled() {
  runOnMainLoop([self = shared_from_this()] {
    const Limits limits = self->limits_ ? self->limits_() : Limits{};
    Use& use = self->uses_[DistanceTravelUsedFor::distanceCalculation];
    const std::uint64_t run = use.run;
    // The sampler keeps the callback, so a strong pointer in it would hold the manager alive for
    // as long as the observer is registered.
    std::weak_ptr<DistanceTravelledManager> weak = self;
    self->sampler_->startLocationUpdate(
        std::string(kDefaultDistanceTravelledManager), limits.interval,
        [weak, run, minDistance = limits.minDistance](const CLLocation& fix) {
          if (auto manager = weak.lock()) manager->calculationSample(run, minDistance, fix);
        });
    self->seed(use);
  });
}

void DistanceTravelledManager::stopCalculatingDistanceTravelled() {
  runOnMainLoop([self = shared_from_this()] {
    Use& use = self->uses_[DistanceTravelUsedFor::distanceCalculation];
    use.previousLocation.reset();
    // Late samples then fail the comparison in calculationSample(): once a stop takes the run from
    // 0 to 1, a fix captured with run 0 cannot become the next calculation's anchor.
    ++use.run;
    self->sampler_->stopLocationUpdate(std::string(kDefaultDistanceTravelledManager));
  });
}

void DistanceTravelledManager::calculationSample(std::uint64_t run, CLLocationDistance minDistance,
                                                 const CLLocation& fix) {
  Use& use = uses_[DistanceTravelUsedFor::distanceCalculation];
  if (run != use.run) return;
  if (!use.previousLocation) {
    use.previousLocation = fix;
    return;
  }
  // The anchor stays until the phone is more than the minimum away from it, so steps shorter
  // than the minimum add up instead of being lost one by one.
  if (use.previousLocation->distance(fix) > minDistance) {
    if (store_) store_(distanceTravelled(*use.previousLocation, fix));
    use.previousLocation = fix;
  }
}

void DistanceTravelledManager::registerForCRRNotification(std::string identifier,
                                                          TimeInterval interval,
                                                          HopHandler handler) {
  runOnMainLoop([self = shared_from_this(), identifier = std::move(identifier), interval,
                 handler = std::move(handler)]() mutable {
    Use& use = self->uses_[DistanceTravelUsedFor::crr];
    const std::uint64_t run = use.run;
    std::weak_ptr<DistanceTravelledManager> weak = self;
    self->sampler_->startLocationUpdate(
        std::move(identifier), interval,
        [weak, run, handler = std::move(handler)](const CLLocation& fix) {
          if (auto manager = weak.lock()) manager->recordsSample(run, handler, fix);
        });
    self->seed(use);
  });
}

void DistanceTravelledManager::deRegisterForNotification(const std::string& identifier) {
  // The identifier is copied because the caller's string may be gone when queued work runs.
  runOnMainLoop([self = shared_from_this(), identifier] {
    Use& use = self->uses_[DistanceTravelUsedFor::crr];
    use.previousLocation.reset();
    ++use.run;
    self->sampler_->stopLocationUpdate(identifier);
  });
}

void DistanceTravelledManager::recordsSample(std::uint64_t run, const HopHandler& handler,
                                             const CLLocation& fix) {
  Use& use = uses_[DistanceTravelUsedFor::crr];
  if (run != use.run) return;
  // Without a previous fix the sample only sets one. No minimum applies here: fixes at 0, 5 and 10
  // m along a line give two hops of 0.005 km.
  if (use.previousLocation && handler) handler(distanceTravelled(*use.previousLocation, fix));
  use.previousLocation = fix;
}

}  // namespace tessaryn
