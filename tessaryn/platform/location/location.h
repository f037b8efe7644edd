/// @file
/// CoreLocation's values as the framework reads them: a fix (CLLocation) with its coordinate,
/// speed, course and time, the distance between two fixes on the WGS-84 ellipsoid, the
/// authorisation states and the location errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// Degrees of latitude or longitude.
using CLLocationDegrees = double;
using CLLocationDistance = double;  ///< metres
using CLLocationSpeed = double;     ///< metres per second; negative: not known
using CLLocationDirection = double; ///< degrees from true north; negative: not known
using CLLocationAccuracy = double;  ///< metres; negative: not known

/// A position on the earth, in degrees.
struct TESSARYN_EXPORT CLLocationCoordinate2D {
  CLLocationDegrees latitude = 0;  ///< degrees north; negative: south
  CLLocationDegrees longitude = 0;  ///< degrees east; negative: west

  /// Equal when both are.
  bool operator==(const CLLocationCoordinate2D&) const = default;
};

/// Whether `coordinate` is a place on the earth: true for a latitude within ±90 and a longitude
/// within ±180 degrees, both finite.
TESSARYN_EXPORT bool CLLocationCoordinate2DIsValid(CLLocationCoordinate2D coordinate);

/// The geodesic distance in metres between two points of the WGS-84 ellipsoid (GeographicLib,
/// Karney's method: converges for every pair, nearly antipodal ones included, to nanometres).
TESSARYN_EXPORT CLLocationDistance geodesicDistance(CLLocationCoordinate2D from,
                                                    CLLocationCoordinate2D to);

/// One fix of the phone's position: where, when, and the speed and course if known. On Linux
/// fixes come from gpsd (or a source the host installs).
///
/// Thread safety: an immutable value; any thread.
class TESSARYN_EXPORT CLLocation {
 public:
  /// A fix at 0° N 0° E at the reference date, with speed, course and accuracy not known.
  CLLocation() = default;
  /// A fix with these values.
  CLLocation(CLLocationCoordinate2D coordinate, Date timestamp, CLLocationSpeed speed = -1,
             CLLocationDirection course = -1, CLLocationDistance altitude = 0,
             CLLocationAccuracy horizontalAccuracy = -1)
      : coordinate_(coordinate),
        timestamp_(timestamp),
        speed_(speed),
        course_(course),
        altitude_(altitude),
        horizontalAccuracy_(horizontalAccuracy) {}

  /// Where the fix is.
  CLLocationCoordinate2D coordinate() const { return coordinate_; }
  /// When the fix was taken.
  Date timestamp() const { return timestamp_; }
  /// The speed in metres per second; negative: not known.
  CLLocationSpeed speed() const { return speed_; }
  /// The course in degrees from true north; negative: not known.
  CLLocationDirection course() const { return course_; }
  /// The altitude in metres.
  CLLocationDistance altitude() const { return altitude_; }
  /// The horizontal accuracy in metres; negative: not known.
  CLLocationAccuracy horizontalAccuracy() const { return horizontalAccuracy_; }

  /// Metres to `other` along the ellipsoid (geodesicDistance).
  CLLocationDistance distance(const CLLocation& other) const {
    return geodesicDistance(coordinate_, other.coordinate_);
  }

  /// Equal when every field is.
  bool operator==(const CLLocation&) const = default;

 private:
  CLLocationCoordinate2D coordinate_;
  Date timestamp_;
  CLLocationSpeed speed_ = -1;
  CLLocationDirection course_ = -1;
  CLLocationDistance altitude_ = 0;
  CLLocationAccuracy horizontalAccuracy_ = -1;
};

/// Whether the user lets the host use the phone's position; the raw values are the platform's.
/// On Linux it is a setting (location_manager.h).
enum class CLAuthorizationStatus : std::int32_t {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  authorizedAlways = 3,
  authorizedWhenInUse = 4,
};

/// The status's name in the TESSARYN_LOCATION_AUTHORIZATION setting: "notDetermined",
/// "restricted", "denied", "always" or "whenInUse".
TESSARYN_EXPORT std::string_view settingName(CLAuthorizationStatus status);
/// The status a settingName() text names; none for any other text.
TESSARYN_EXPORT std::optional<CLAuthorizationStatus> authorizationStatusNamed(
    std::string_view name);

/// The domain of location errors ("kCLErrorDomain", as on the platform); CLError gives the
/// codes.
inline constexpr std::string_view kCLErrorDomain = "kCLErrorDomain";
/// The location error codes of kCLErrorDomain.
enum class CLError : std::int64_t {
  locationUnknown = 0,  ///< no fix now: the source is silent or unreachable
  denied = 1,           ///< the user has not authorised location access
};
/// The error of kCLErrorDomain with `code` and `description` as its text.
TESSARYN_EXPORT NSError makeLocationError(CLError code, std::string description);

}  // namespace tessaryn::platform
