// The distance between two fixes and the names of the authorisation states.
#include "tessaryn/platform/location/location.h"

#include <GeographicLib/Geodesic.hpp>

#include <cmath>

namespace tessaryn::platform {

bool CLLocationCoordinate2DIsValid(CLLocationCoordinate2D c) {
  return std::isfinite(c.latitude) && std::isfinite(c.longitude) && std::abs(c.latitude) <= 90 &&
         std::abs(c.longitude) <= 180;
}

CLLocationDistance geodesicDistance(CLLocationCoordinate2D from, CLLocationCoordinate2D to) {
  // Karney's method on WGS-84 converges for every pair of points, nearly antipodal ones
  // included, and is accurate to a few nanometres.
  double metres = 0;
  GeographicLib::Geodesic::WGS84().Inverse(from.latitude, from.longitude, to.latitude,
                                           to.longitude, metres);
  return metres;
}

std::string_view settingName(CLAuthorizationStatus status) {
  switch (status) {
    case CLAuthorizationStatus::notDetermined: return "notDetermined";
    case CLAuthorizationStatus::restricted: return "restricted";
    case CLAuthorizationStatus::denied: return "denied";
    case CLAuthorizationStatus::authorizedAlways: return "always";
    case CLAuthorizationStatus::authorizedWhenInUse: return "whenInUse";
  }
  return "notDetermined";
}

std::optional<CLAuthorizationStatus> authorizationStatusNamed(std::string_view name) {
  for (auto status : {CLAuthorizationStatus::notDetermined, CLAuthorizationStatus::restricted,
                      CLAuthorizationStatus::denied, CLAuthorizationStatus::authorizedAlways,
                      CLAuthorizationStatus::authorizedWhenInUse}) {
    if (settingName(status) == name) return status;
  }
  return std::nullopt;
}

NSError makeLocationError(CLError code, std::string description) {
  return NSError{std::string(kCLErrorDomain), static_cast<std::int64_t>(code),
                 std::move(description)};
}

}  // namespace tessaryn::platform
