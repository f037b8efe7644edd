/// @file
/// CoreLocation's location manager: one object that a part of the host asks for fixes, with its
/// delegate told of fixes, failures and authorisation changes on the main run loop. Fixes come
/// from a location source (location_source.h: gpsd unless a test or the host installs another);
/// the source runs only while the manager needs fixes: continuous updates, or one fix asked for.
///
/// Authorisation is a setting, since gpsd knows no users: TESSARYN_LOCATION_AUTHORIZATION
/// ("whenInUse", the default; "always", "denied", "restricted" or "notDetermined"), or what the
/// host or a test sets with setAuthorizationStatus(). Without authorisation nothing is reported
/// and requests fail with CLError::denied.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tessaryn/platform/location/location.h"
#include "tessaryn/platform/location/location_source.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

class CLLocationManager;

/// The best accuracy the receiver gives, for navigation.
inline constexpr CLLocationAccuracy kCLLocationAccuracyBestForNavigation = -2;
/// The best accuracy the receiver gives.
inline constexpr CLLocationAccuracy kCLLocationAccuracyBest = -1;
/// Every fix is reported, however little it moved.
inline constexpr CLLocationDistance kCLDistanceFilterNone = -1;

/// What a location manager tells the object that follows it: new fixes, failures and
/// authorisation changes. Every call comes on the main run loop, never while a lock of the
/// manager is held.
class TESSARYN_EXPORT CLLocationManagerDelegate {
 public:
  virtual ~CLLocationManagerDelegate() = default;
  /// The authorisation status changed to the one given (every manager's delegate hears of it).
  virtual void locationManagerDidChangeAuthorization(CLLocationManager&, CLAuthorizationStatus) {}
  /// New fixes, the newest last, while updates run or after requestLocation().
  virtual void locationManagerDidUpdateLocations(CLLocationManager&,
                                                 const std::vector<CLLocation>&) {}
  /// The source cannot give fixes now (kCLErrorDomain, CLError::locationUnknown from gpsd), or
  /// a start or request was refused for want of authorisation (CLError::denied).
  virtual void locationManagerDidFailWithError(CLLocationManager&, const NSError&) {}
  /// Fixes come again after a failure of the source while updates ran.
  virtual void locationManagerDidResumeLocationUpdates(CLLocationManager&) {}
};

/// Gives the phone's position to a part of the host that asks: continuous updates, or one fix,
/// told to its delegate. On Linux the fixes come from gpsd (or a source the host installs) and
/// authorisation is a setting.
///
/// Thread safety: every member may be called from any thread; the delegate is called on the
/// main run loop, never while a lock of the manager is held.
class TESSARYN_EXPORT CLLocationManager : public std::enable_shared_from_this<CLLocationManager> {
 public:
  /// A manager over `source` (gpsd by default, or the installed factory's); the source starts
  /// only once updates or a fix are asked for.
  static std::shared_ptr<CLLocationManager> create(
      std::shared_ptr<LocationSource> source = makeDefaultLocationSource());
  ~CLLocationManager();
  CLLocationManager(const CLLocationManager&) = delete;
  CLLocationManager& operator=(const CLLocationManager&) = delete;

  /// @{
  /// Recorded for the host to read; a source gives what its receiver gives.
  void setDesiredAccuracy(CLLocationAccuracy accuracy);
  CLLocationAccuracy desiredAccuracy() const;
  void setDistanceFilter(CLLocationDistance filter);
  CLLocationDistance distanceFilter() const;
  void setAllowsBackgroundLocationUpdates(bool allows);
  bool allowsBackgroundLocationUpdates() const;
  /// @}

  /// Sets who hears of fixes, failures and authorisation changes (not owned).
  void setDelegate(std::weak_ptr<CLLocationManagerDelegate> delegate);

  /// The last fix received while location access was authorised, whether or not it was
  /// reported; none before the first.
  std::optional<CLLocation> location() const;

  /// Starts the source and reports every fix to the delegate, on the main run loop, until
  /// stopUpdatingLocation(). Without authorisation nothing starts: the delegate gets
  /// locationManagerDidFailWithError() with kCLErrorDomain, CLError::denied, "Location access
  /// is not authorised", on the main run loop after this call has returned.
  void startUpdatingLocation();
  /// Stops the continuous updates; the source rests unless a fix asked for with
  /// requestLocation() is still awaited.
  void stopUpdatingLocation();
  /// Whether continuous updates run.
  bool isUpdatingLocation() const;
  /// Reports the next fix once to the delegate (or the source's next failure), on the main run
  /// loop, then lets the source rest unless updates run. Without authorisation: the same denied
  /// error as startUpdatingLocation().
  void requestLocation();
  /// The user's answer comes from the setting: this changes nothing.
  void requestWhenInUseAuthorization();

  /// The process's authorisation status: the one set last with setAuthorizationStatus(), else
  /// the setting (whenInUse when unset or unreadable).
  static CLAuthorizationStatus authorizationStatus();
  /// Sets the status (as the user's answer would); on a change every manager starts or stops
  /// its source to match, and its delegate hears of it on the main run loop.
  static void setAuthorizationStatus(CLAuthorizationStatus status);
  /// Back to the setting (TESSARYN_LOCATION_AUTHORIZATION), with the same announcement as
  /// setAuthorizationStatus().
  static void resetAuthorizationStatus();

  /// The constructor's key, which only create() uses: make managers with create().
  struct Private {};
  /// Use create().
  CLLocationManager(Private, std::shared_ptr<LocationSource> source);

 private:
  static bool isAuthorized(CLAuthorizationStatus status);
  static void applyAuthorizationStatus(std::optional<CLAuthorizationStatus> status);
  void attachToSource();
  /// Starts or stops the source to match what is wanted now.
  void updateSource();
  void sourceFix(const CLLocation& fix);
  void sourceFailure(const NSError& error);
  void sourceResumed();
  void authorizationChanged(CLAuthorizationStatus status);
  void fail(const NSError& error);

  const std::shared_ptr<LocationSource> source_;

  mutable std::mutex mutex_;
  std::weak_ptr<CLLocationManagerDelegate> delegate_;
  CLLocationAccuracy desiredAccuracy_ = kCLLocationAccuracyBest;
  CLLocationDistance distanceFilter_ = kCLDistanceFilterNone;
  bool allowsBackgroundLocationUpdates_ = false;
  std::optional<CLLocation> location_;
  bool updating_ = false;
  bool oneFixRequested_ = false;
  bool sourceStarted_ = false;
};

}  // namespace tessaryn::platform
