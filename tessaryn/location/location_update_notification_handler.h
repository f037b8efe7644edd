/// @file
/// Timed location samples: observers register with an identifier and an interval, and one
/// repeating timer on the main run loop, running at the smallest interval asked for since it
/// started, samples the location manager's last fix and hands it to each observer whose interval
/// has passed. While any observer is registered the location manager updates continuously, so
/// that every sample is a fresh fix. The distance travelled, the configurable-rate records, the
/// location live feed and the hourly location report sample through it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/location/location.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/location/ts_location_manager.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The timed location sampler: hands the location manager's last fix to each registered
/// observer at the interval it asked for.
///
/// Thread safety: every operation may be called from any thread; it is carried over to the main
/// run loop (in order), where the registry and the timer live and the handlers run.
class TESSARYN_EXPORT LocationUpdateNotificationHandler
    : public std::enable_shared_from_this<LocationUpdateNotificationHandler> {
 public:
  /// An observer's handler: receives each sampled fix, on the main run loop.
  using Handler = std::function<void(const tessaryn::platform::CLLocation&)>;

  /// The sampler over TSLocationManager::shared(), made on first use; never released.
  static LocationUpdateNotificationHandler& shared();
  /// A sampler over `locationManager`, with no observers and no timer. Any thread.
  static std::shared_ptr<LocationUpdateNotificationHandler> create(
      std::shared_ptr<TSLocationManager> locationManager);
  ~LocationUpdateNotificationHandler();

  /// Registers (or replaces) the observer `identifier`, to receive a fix every `interval`
  /// seconds through `handler` on the main run loop (an empty handler receives nothing); its
  /// first sample comes at the first tick a whole interval after now. Starts the timer at
  /// `interval`, and the location manager's continuous updates with it, or restarts the timer
  /// at `interval` when that is shorter than the running one. The work is done on the main run
  /// loop: at once when called there, else queued; the handler never runs inside this call.
  void startLocationUpdate(std::string identifier, tessaryn::platform::TimeInterval interval,
                           Handler handler);
  /// Removes the observer (an unknown identifier changes nothing); the last one stops the timer
  /// and the location manager's continuous updates, and a timer slower than what the remaining
  /// observers ask for is restarted at their pace. The work is done on the main run loop: at
  /// once when called there, else queued.
  void stopLocationUpdate(const std::string& identifier);

  /// The running timer's interval, in seconds; none without a timer. Call on the main run loop
  /// only.
  std::optional<tessaryn::platform::TimeInterval> timerInterval() const;
  /// Whether any observer is registered (registrations still queued for the main run loop do
  /// not count yet).
  bool hasObservers() const;

  /// The constructor's key, which only create() uses: make samplers with create().
  struct Private {};
  /// Use create(): the sampler must be owned by a std::shared_ptr.
  LocationUpdateNotificationHandler(Private, std::shared_ptr<TSLocationManager> locationManager);

 private:
  // The timer's action: hands the current fix, when there is one, to the observers due (an
  // observer is due up to a tenth of the timer's interval early). Nothing without a running
  // timer. Main run loop.
  void updateLocation();
  void startTimer(tessaryn::platform::TimeInterval interval);
  void stopUpdatingLocationTimer();
  void invalidateLocationTimer();
  void resetTimerIfNeeded();

  const std::shared_ptr<TSLocationManager> locationManager_;
  const std::unique_ptr<TessarynNotificationCenter<tessaryn::platform::CLLocation>> observers_;
  // Main run loop only.
  std::shared_ptr<tessaryn::platform::Timer> updateLocationTimer_;
};

/// Timed location samples as latitude and longitude in degrees, for callers that want no
/// location object. The configurable-rate location records and the hourly location report
/// sample through it.
///
/// Thread safety: as LocationUpdateNotificationHandler: any thread; handlers run on the main
/// run loop.
class TESSARYN_EXPORT LocationUpdateManager {
 public:
  /// An observer's handler: receives each sample's latitude and longitude in degrees, on the
  /// main run loop.
  using Handler = std::function<void(double latitude, double longitude)>;

  /// Registers (or replaces) the observer `identifier` with `sampler`, as
  /// LocationUpdateNotificationHandler::startLocationUpdate() does, every `interval` seconds.
  static void registerForNotification(
      std::string identifier, tessaryn::platform::TimeInterval interval, Handler handler,
      LocationUpdateNotificationHandler& sampler = LocationUpdateNotificationHandler::shared());
  /// Removes the observer `identifier` from `sampler`, as
  /// LocationUpdateNotificationHandler::stopLocationUpdate() does.
  static void deRegisterForNotification(
      const std::string& identifier,
      LocationUpdateNotificationHandler& sampler = LocationUpdateNotificationHandler::shared());

  LocationUpdateManager() = delete;
};

}  // namespace tessaryn
