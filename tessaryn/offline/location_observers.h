// What the hourly location report needs of the location subsystem: timed position observers by
// identifier and the newest known position: by default the location subsystem's; tests install
// their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/clock.h"

namespace tessaryn {

struct Coordinate {
  double latitude = 0;
  double longitude = 0;
};

// Operations may be called from any thread; handlers run on the main queue.
class LocationObservers {
 public:
  using Handler = std::function<void(double latitude, double longitude)>;

  virtual ~LocationObservers() = default;
  // Registers (or replaces) the observer; it gets the newest position at most once per
  // interval.
  virtual void registerForNotification(std::string identifier,
                                       tessaryn::platform::TimeInterval interval,
                                       Handler handler) = 0;
  virtual void deRegisterForNotification(const std::string& identifier) = 0;
  virtual std::optional<Coordinate> currentLocation() const = 0;
};

// By default the location subsystem's sampler (LocationUpdateManager) and the framework's
// location manager; null puts the default back. Thread safety: any thread.
void setLocationObservers(std::shared_ptr<LocationObservers> observers);
std::shared_ptr<LocationObservers> locationObservers();

}  // namespace tessaryn
