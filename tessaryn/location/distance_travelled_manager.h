// Distance travelled between timed location samples, for two uses that never disturb each
// other: the distance-travelled calculation, which stores a hop in the local database each time
// the phone has moved more than the minimum distance from where the last stored hop ended (so
// that many short steps add up), and the configurable-rate distance records, which get every
// hop between two samples, however short. Distances are geodesic (WGS-84, GeographicLib) and handed
// on in kilometres rounded to ten decimal places.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/location/location.h"
#include "tessaryn/database/distance_travelled_records.h"
#include "tessaryn/location/location_update_notification_handler.h"

namespace tessaryn {

// The one hop from `from` to `to`: the geodesic distance in kilometres, rounded to 10 places.
DistanceTravelled distanceTravelled(const tessaryn::platform::CLLocation& from,
                                    const tessaryn::platform::CLLocation& to);

// Thread safety: every operation may be called from any thread; it is carried over to the main
// run loop (in order), where the samples arrive and the previous fixes are kept.
class DistanceTravelledManager : public std::enable_shared_from_this<DistanceTravelledManager> {
 public:
  static constexpr std::string_view kDefaultDistanceTravelledManager =
      "DefaultDistanceTravelledManager";

  // Read at each start of the calculation.
  struct Limits {
    tessaryn::platform::TimeInterval interval = 30;   // seconds between samples
    tessaryn::platform::CLLocationDistance minDistance = 12;  // metres
  };
  using LimitsSource = std::function<Limits()>;
  using HopSink = std::function<void(const DistanceTravelled&)>;
  using HopHandler = std::function<void(const DistanceTravelled&)>;

  // Over the shared sampler, the default sensor settings' limits and the live-sample writer.
  static DistanceTravelledManager& shared();
  static std::shared_ptr<DistanceTravelledManager> create(
      std::shared_ptr<LocationUpdateNotificationHandler> sampler,
      std::shared_ptr<TSLocationManager> locationManager, LimitsSource limits, HopSink store);

  // Samples every limits().interval seconds from now on, starting from the current fix when
  // there is one (a calculation already running keeps its anchor).
  void startCalculatingDistanceTravelled();
  // Forgets the anchor and stops sampling; samples still on their way are dropped.
  void stopCalculatingDistanceTravelled();

  // Hands every hop between two samples `interval` seconds apart to `handler`.
  void registerForCRRNotification(std::string identifier,
                                  tessaryn::platform::TimeInterval interval, HopHandler handler);
  void deRegisterForNotification(const std::string& identifier);

  // Use create().
  struct Private {};
  DistanceTravelledManager(Private, std::shared_ptr<LocationUpdateNotificationHandler> sampler,
                           std::shared_ptr<TSLocationManager> locationManager, LimitsSource limits,
                           HopSink store);

 private:
  enum class DistanceTravelUsedFor { distanceCalculation, crr };

  struct Use {
    std::optional<tessaryn::platform::CLLocation> previousLocation;
    // Bumped by each stop, so that samples already queued for an earlier run are dropped.
    std::uint64_t run = 0;
  };

  void seed(Use& use);
  void calculationSample(std::uint64_t run, tessaryn::platform::CLLocationDistance minDistance,
                         const tessaryn::platform::CLLocation& fix);
  void recordsSample(std::uint64_t run, const HopHandler& handler,
                     const tessaryn::platform::CLLocation& fix);

  const std::shared_ptr<LocationUpdateNotificationHandler> sampler_;
  const std::shared_ptr<TSLocationManager> locationManager_;
  const LimitsSource limits_;
  const HopSink store_;
  // Main run loop only.
  std::map<DistanceTravelUsedFor, Use> uses_;
};

}  // namespace tessaryn
