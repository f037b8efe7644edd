/// @file
/// The framework's one location manager: it configures the platform's manager, asks for
/// permission, tells where the phone is and how fast it moves, and hands every platform update
/// to the few observers that need each one (the safe-driver journey). The timed samplers
/// (location_update_notification_handler.h) read its last fix.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/location/location_manager.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The observer registry (link/notification_registry.h) is the framework's own: kept out of
// the reference.
/// @cond
template <typename Response>
class TessarynNotificationCenter;
/// @endcond

/// The SDK's one location manager: where the phone is, how fast it moves, and each new fix for
/// the observers that asked. The safe-driver journey follows the updates through it.
///
/// Thread safety: every operation may be called from any thread; registrations and removals
/// are carried over to the main run loop (in order), where the registry, the platform manager's
/// delegate calls and every observer's handler run.
class TESSARYN_EXPORT TSLocationManager : public tessaryn::platform::CLLocationManagerDelegate,
                                          public std::enable_shared_from_this<TSLocationManager> {
 public:
  /// Gets the platform manager whose fix is new; runs on the main run loop.
  using UpdateHandler = std::function<void(tessaryn::platform::CLLocationManager&)>;

  /// The SDK's instance, created on first use (at start-up, with the connection manager) over
  /// a platform manager with the process's location source (makeDefaultLocationSource()), then
  /// configured and asked for a first fix; never released.
  static TSLocationManager& shared();
  /// One over `locationManager` (tests); configured and asked for a first fix at once.
  static std::shared_ptr<TSLocationManager> create(
      std::shared_ptr<tessaryn::platform::CLLocationManager> locationManager);

  /// The platform's last fix while location access is authorised; none otherwise or before
  /// the first fix.
  std::optional<tessaryn::platform::CLLocation> currentLocation() const;
  /// That fix's speed in metres per second, negative when the source knows none; none when
  /// there is no fix or no authorisation (never a made-up zero).
  std::optional<double> currentSpeed() const;

  /// Starts the platform's continuous updates and hands each one, at most once per
  /// `duration` seconds, to `handler`: the first that comes more than `duration` seconds after
  /// the registration, then the first more than `duration` seconds after the last one handed
  /// over. The handler runs on the main queue, never inside this call. The registration is made
  /// on the main run loop: at once when called there, else queued. An identifier registered
  /// again is replaced.
  void registerForLocationUpdateNotification(std::string identifier,
                                             tessaryn::platform::TimeInterval duration,
                                             UpdateHandler handler);
  /// Removes the observer `identifier` (an unknown one changes nothing), on the main run loop as
  /// registrations are; continuous updates stop once no identifier is left and no timed
  /// sampling runs.
  void deRegisterForLocationUpdateNotification(const std::string& identifier);

  /// Tells whether the timed samplers run: while they do, the platform updates continuously, so
  /// that each sample is a fresh fix. Call on the main run loop only.
  void setTimedSamplingActive(bool active);

  /// The platform manager underneath.
  tessaryn::platform::CLLocationManager& locationManager() { return *locationManager_; }

  /// Asks again while the status is not determined; once authorised, asks for a fix and starts
  /// the updates asked for while access was refused. Main run loop.
  void locationManagerDidChangeAuthorization(tessaryn::platform::CLLocationManager& manager,
                                             tessaryn::platform::CLAuthorizationStatus status) override;
  /// Hands the platform manager to the observers that are due, each on the main queue. Main
  /// run loop.
  void locationManagerDidUpdateLocations(
      tessaryn::platform::CLLocationManager& manager,
      const std::vector<tessaryn::platform::CLLocation>& locations) override;
  /// Logs the failure (the Error category); main run loop.
  void locationManagerDidFailWithError(tessaryn::platform::CLLocationManager& manager,
                                       const tessaryn::platform::NSError& error) override;
  /// Logs that fixes come again (the General category); main run loop.
  void locationManagerDidResumeLocationUpdates(
      tessaryn::platform::CLLocationManager& manager) override;

  /// The constructor's key, which only create() uses: make managers with create().
  struct Private {};
  /// Use create().
  TSLocationManager(Private, std::shared_ptr<tessaryn::platform::CLLocationManager> manager);
  ~TSLocationManager() override;

 private:
  void configure();
  /// Starts or stops the platform's continuous updates as the observers and samplers need.
  void applyUpdateDemand();

  const std::shared_ptr<tessaryn::platform::CLLocationManager> locationManager_;
  const std::unique_ptr<
      TessarynNotificationCenter<std::shared_ptr<tessaryn::platform::CLLocationManager>>>
      observers_;
  /// Main run loop only.
  bool timedSamplingActive_ = false;
  bool updating_ = false;
};

/// Runs `block` on the main run loop: now, inside this call, when called there; else queued
/// there, to run after this call has returned.
TESSARYN_EXPORT void runOnMainLoop(std::function<void()> block);

}  // namespace tessaryn
