// The distance between two fixes and the names of the authorisation states.
#include "tessaryn/platform/location/location.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tessaryn::platform {

namespace {

// WGS-84.
constexpr double kSemiMajorAxis = 6378137.0;
constexpr double kFlattening = 1 / 298.257223563;
constexpr double kSemiMinorAxis = kSemiMajorAxis * (1 - kFlattening);
constexpr double kMeanRadius = 6371008.8;

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

double greatCircleDistance(CLLocationCoordinate2D from, CLLocationCoordinate2D to) {
  const double phi1 = radians(from.latitude);
  const double phi2 = radians(to.latitude);
  const double dPhi = phi2 - phi1;
  const double dLambda = radians(to.longitude - from.longitude);
  const double h = std::sin(dPhi / 2) * std::sin(dPhi / 2) +
                   std::cos(phi1) * std::cos(phi2) * std::sin(dLambda / 2) * std::sin(dLambda / 2);
  return 2 * kMeanRadius * std::asin(std::min(1.0, std::sqrt(h)));
}

}  // namespace

bool CLLocationCoordinate2DIsValid(CLLocationCoordinate2D c) {
  return std::isfinite(c.latitude) && std::isfinite(c.longitude) && std::abs(c.latitude) <= 90 &&
         std::abs(c.longitude) <= 180;
}

CLLocationDistance geodesicDistance(CLLocationCoordinate2D from, CLLocationCoordinate2D to) {
  if (from == to) return 0;
  const double f = kFlattening;
  const double L = radians(to.longitude - from.longitude);
  const double U1 = std::atan((1 - f) * std::tan(radians(from.latitude)));
  const double U2 = std::atan((1 - f) * std::tan(radians(to.latitude)));
  const double sinU1 = std::sin(U1), cosU1 = std::cos(U1);
  const double sinU2 = std::sin(U2), cosU2 = std::cos(U2);

  double lambda = L;
  double sinSigma = 0, cosSigma = 0, sigma = 0, cosSqAlpha = 0, cos2SigmaM = 0;
  for (int iteration = 0; iteration < 200; ++iteration) {
    const double sinLambda = std::sin(lambda), cosLambda = std::cos(lambda);
    sinSigma = std::sqrt((cosU2 * sinLambda) * (cosU2 * sinLambda) +
                         (cosU1 * sinU2 - sinU1 * cosU2 * cosLambda) *
                             (cosU1 * sinU2 - sinU1 * cosU2 * cosLambda));
    if (sinSigma == 0) return 0;  // the same point
    cosSigma = sinU1 * sinU2 + cosU1 * cosU2 * cosLambda;
    sigma = std::atan2(sinSigma, cosSigma);
    const double sinAlpha = cosU1 * cosU2 * sinLambda / sinSigma;
    cosSqAlpha = 1 - sinAlpha * sinAlpha;
    // On the equator cosSqAlpha is 0 and the term drops out.
    cos2SigmaM = cosSqAlpha != 0 ? cosSigma - 2 * sinU1 * sinU2 / cosSqAlpha : 0;
    const double C = f / 16 * cosSqAlpha * (4 + f * (4 - 3 * cosSqAlpha));
    const double previous = lambda;
    lambda = L + (1 - C) * f * sinAlpha *
                     (sigma + C * sinSigma *
                                  (cos2SigmaM + C * cosSigma * (-1 + 2 * cos2SigmaM * cos2SigmaM)));
    if (std::abs(lambda - previous) < 1e-12) {
      const double a2 = kSemiMajorAxis * kSemiMajorAxis;
      const double b2 = kSemiMinorAxis * kSemiMinorAxis;
      const double uSq = cosSqAlpha * (a2 - b2) / b2;
      const double A = 1 + uSq / 16384 * (4096 + uSq * (-768 + uSq * (320 - 175 * uSq)));
      const double B = uSq / 1024 * (256 + uSq * (-128 + uSq * (74 - 47 * uSq)));
      const double deltaSigma =
          B * sinSigma *
          (cos2SigmaM +
           B / 4 *
               (cosSigma * (-1 + 2 * cos2SigmaM * cos2SigmaM) -
                B / 6 * cos2SigmaM * (-3 + 4 * sinSigma * sinSigma) *
                    (-3 + 4 * cos2SigmaM * cos2SigmaM)));
      return kSemiMinorAxis * A * (sigma - deltaSigma);
    }
  }
  return greatCircleDistance(from, to);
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
