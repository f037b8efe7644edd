// The timed location and distance samplers the records and the location live feed register
// with: by default the location subsystem's (LocationUpdateManager, DistanceTravelledManager).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tessaryn {

class CRRLocationSource {
 public:
  virtual ~CRRLocationSource() = default;
  // Latitude and longitude in degrees, at most once per `interval` seconds; a registration
  // under the same identifier replaces the earlier one.
  virtual void registerForLocation(std::string identifier, double interval,
                                   std::function<void(double latitude, double longitude)> handler) = 0;
  virtual void deRegisterForLocation(const std::string& identifier) = 0;
  // The distance between two fixes in kilometres, at most once per `interval` seconds.
  virtual void registerForDistance(std::string identifier, double interval,
                                   std::function<void(double kilometres)> handler) = 0;
  virtual void deRegisterForDistance(const std::string& identifier) = 0;
};

// Installs the source (null: the location subsystem's again). Thread safety: any thread.
void setCRRLocationSource(std::shared_ptr<CRRLocationSource> source);
// The installed source; never null.
std::shared_ptr<CRRLocationSource> crrLocationSource();

}  // namespace tessaryn
