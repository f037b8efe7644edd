// A main loop on a driven clock with the location stack over a scripted source: the platform
// manager, the framework's location manager, the timed sampler and the distance manager, all
// fresh per test, with location access authorised.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/platform/location/location_manager.h"
#include "tessaryn/platform/location/scripted_location_source.h"
#include "tessaryn/location/distance_travelled_manager.h"
#include "tessaryn/location/location_update_notification_handler.h"
#include "tessaryn/location/ts_location_manager.h"

namespace location_test {

using tessaryn::platform::CLAuthorizationStatus;
using tessaryn::platform::CLLocation;
using tessaryn::platform::CLLocationCoordinate2D;
using tessaryn::platform::CLLocationManager;
using tessaryn::platform::ScriptedLocationSource;

// Where the tests' fixes start from.
inline constexpr CLLocationCoordinate2D kHome{48.1167, 11.5167};

// The point `metres` due north of `from`, no further (the distance formula decides).
inline CLLocationCoordinate2D northOf(CLLocationCoordinate2D from, double metres) {
  CLLocationCoordinate2D to{from.latitude + metres / 111200.0, from.longitude};
  for (int i = 0; i < 8; ++i) {
    const double error = tessaryn::platform::geodesicDistance(from, to) - metres;
    to.latitude -= error / 111200.0;
  }
  while (tessaryn::platform::geodesicDistance(from, to) > metres) to.latitude -= 1e-13;
  return to;
}

class LocationFixture : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    CLLocationManager::setAuthorizationStatus(CLAuthorizationStatus::authorizedWhenInUse);
    source = ScriptedLocationSource::create();
  }

  // Creates the stack; a fix given first is where the source is when the manager asks.
  void createStack(std::optional<CLLocation> startAt = std::nullopt,
                   tessaryn::DistanceTravelledManager::Limits limits = {1, 12}) {
    if (startAt) source->move(*startAt);
    runOnMain([&] {
      manager = tessaryn::TSLocationManager::create(CLLocationManager::create(source));
      sampler = tessaryn::LocationUpdateNotificationHandler::create(manager);
      distance = tessaryn::DistanceTravelledManager::create(
          sampler, manager, [limits] { return limits; },
          [this](const tessaryn::DistanceTravelled& hop) {
            std::lock_guard lock(mutex);
            stored.push_back(hop);
          });
    });
    drainMain();
  }

  void TearDown() override {
    runOnMain([&] {
      distance.reset();
      sampler.reset();
      manager.reset();
    });
    CLLocationManager::resetAuthorizationStatus();
    MainLoopFixture::TearDown();
  }

  // Deliveries to observers are queued behind the block that made them (a tick, a fix): drain
  // until those have run too.
  void drainMain() {
    for (int i = 0; i < 3; ++i) MainLoopFixture::drainMain();
  }
  void advance(double seconds) {
    MainLoopFixture::advance(seconds);
    drainMain();
  }

  // A fix at `coordinate`, stamped now.
  static CLLocation fixAt(CLLocationCoordinate2D coordinate) {
    return CLLocation(coordinate, tessaryn::platform::now());
  }
  // Moves the source and lets its report land.
  void moveTo(CLLocationCoordinate2D coordinate) {
    source->move(fixAt(coordinate));
    drainMain();
  }

  std::vector<tessaryn::DistanceTravelled> storedHops() {
    std::lock_guard lock(mutex);
    return stored;
  }

  std::shared_ptr<ScriptedLocationSource> source;
  std::shared_ptr<tessaryn::TSLocationManager> manager;
  std::shared_ptr<tessaryn::LocationUpdateNotificationHandler> sampler;
  std::shared_ptr<tessaryn::DistanceTravelledManager> distance;
  std::mutex mutex;
  std::vector<tessaryn::DistanceTravelled> stored;
};

}  // namespace location_test
