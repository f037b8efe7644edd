// The location values: the geodesic distance between two fixes and the recorded-track reader.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tessaryn/platform/location/location.h"
#include "tessaryn/platform/location/scripted_location_source.h"
#include "tessaryn/platform/calendar.h"
#include "location/track_fixture.h"

namespace {

using tessaryn::platform::CLLocation;
using tessaryn::platform::CLLocationCoordinate2D;
using tessaryn::platform::geodesicDistance;

TEST(GeodesicDistance, KnownDistancesOnTheEllipsoid) {
  struct Case {
    const char* name;
    CLLocationCoordinate2D from;
    CLLocationCoordinate2D to;
    double metres;
    double tolerance;
  };
  const Case cases[] = {
      // The classic test line of Vincenty's method (Flinders Peak to Buninyong).
      {"Flinders Peak to Buninyong",
       {-(37 + 57 / 60.0 + 3.72030 / 3600), 144 + 25 / 60.0 + 29.52440 / 3600},
       {-(37 + 39 / 60.0 + 10.15610 / 3600), 143 + 55 / 60.0 + 35.38390 / 3600},
       54972.271, 0.001},
      // A quarter of the equator and a quarter meridian of WGS-84.
      {"equator quadrant", {0, 0}, {0, 90}, 10018754.171, 0.001},
      {"meridian quadrant", {0, 0}, {90, 0}, 10001965.729, 0.001},
      {"one second of latitude at 48 degrees", {48, 11}, {48 + 1 / 3600.0, 11}, 30.8862, 0.001},
      {"the same point", {48.1, 11.5}, {48.1, 11.5}, 0, 0},
      // Across the date line the short way round.
      {"across the date line", {0, 179.9}, {0, -179.9}, 22263.898, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(geodesicDistance(c.from, c.to), c.metres, c.tolerance);
    EXPECT_NEAR(geodesicDistance(c.to, c.from), c.metres, c.tolerance);
  }
}

// Where an iteration on the auxiliary sphere does not settle, the distance is still the
// geodesic's, not the great circle's (kilometres off here).
TEST(GeodesicDistance, NearlyAntipodalPointsGiveTheGeodesic) {
  struct Case {
    CLLocationCoordinate2D from;
    CLLocationCoordinate2D to;
    double metres;
  };
  const Case cases[] = {
      // Karney's example of a nearly antipodal line (Algorithms for geodesics, 2013).
      {{-30, 0}, {29.9, 179.8}, 19989832.827610},
      {{0, 0}, {0.5, 179.7}, 19944127.4208},
      {{0, 0}, {0, 179.5}, 19980861.9089},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(geodesicDistance(c.from, c.to), c.metres, 0.001);
    EXPECT_NEAR(geodesicDistance(c.to, c.from), c.metres, 0.001);
  }
}

TEST(GeodesicDistance, MeridianTrackMatchesItsArcLength) {
  // The fixture's arc length comes from integrating the meridian's radius of curvature, not
  // from a geodesic series: the two agree to well under a millimetre.
  const auto track = test_support::meridianTrack(0, 40, 0);
  double total = 0;
  for (std::size_t i = 1; i < track.size(); ++i) total += track[i - 1].distance(track[i]);
  EXPECT_NEAR(total, test_support::meridianArcLength(track.front().coordinate().latitude,
                                                     track.back().coordinate().latitude),
              0.0005);
}

std::string sentence(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char checksum[3];
  std::snprintf(checksum, sizeof checksum, "%02X", sum);
  return "$" + body + "*" + checksum;
}

TEST(NMEATrack, ReadsTheValidRMCSentences) {
  const std::string log =
      sentence("GPGGA,123519.00,4807.038000,N,01131.000000,E,1,08,0.9,545.4,M,46.9,M,,") +
      "\r\n" + sentence("GPRMC,123519.50,A,4807.038000,N,01131.000000,E,022.4,084.4,070323,,,A") +
      "\r\n" + sentence("GNRMC,000001,A,3351.3000,S,15112.6000,W,0,,311299,,,A") + "\n" +
      // Void, bad checksum, bad hemisphere, minutes past 60, truncated, no date, and angles past
      // the poles and the antimeridian on either side.
      sentence("GPRMC,123520.00,V,4807.038,N,01131.000,E,0,0,070323,,,N") + "\n" +
      sentence("GNRMC,000001,A,9144.3000,S,15112.6000,W,0,,311299,,,A") + "\n" +
      sentence("GNRMC,000001,A,9144.3000,N,15112.6000,W,0,,311299,,,A") + "\n" +
      sentence("GNRMC,000001,A,3351.3000,S,18112.6000,W,0,,311299,,,A") + "\n" +
      sentence("GNRMC,000001,A,3351.3000,S,18112.6000,E,0,,311299,,,A") + "\n" +
      "$GPRMC,123521.00,A,4807.038,N,01131.000,E,0,0,070323,,,A*00\n" +
      sentence("GPRMC,123522.00,A,4807.038,Q,01131.000,E,0,0,070323,,,A") + "\n" +
      sentence("GPRMC,123523.00,A,4860.500,N,01131.000,E,0,0,070323,,,A") + "\n" +
      sentence("GPRMC,123524.00,A,4807.038,N") + "\n" +
      sentence("GPRMC,123525.00,A,4807.038,N,01131.000,E,0,0,,,,A") + "\n" +
      "not a sentence at all\n";
  const auto track = tessaryn::platform::parseNMEATrack(log);
  ASSERT_EQ(track.size(), 2u);

  EXPECT_DOUBLE_EQ(track[0].coordinate().latitude, 48 + 7.038 / 60);
  EXPECT_DOUBLE_EQ(track[0].coordinate().longitude, 11 + 31.0 / 60);
  EXPECT_NEAR(track[0].speed(), 22.4 * 1852 / 3600, 1e-9);
  EXPECT_DOUBLE_EQ(track[0].course(), 84.4);
  tessaryn::platform::DateComponents parts;
  parts.year = 2023;
  parts.month = 3;
  parts.day = 7;
  const auto day = *tessaryn::platform::dateFromComponents(parts, tessaryn::platform::TimeZone::utc());
  EXPECT_DOUBLE_EQ(track[0].timestamp() - day, 12 * 3600 + 35 * 60 + 19.5);

  // Southern and western hemispheres, no course, a 1990s-style two-digit year.
  EXPECT_DOUBLE_EQ(track[1].coordinate().latitude, -(33 + 51.3 / 60));
  EXPECT_DOUBLE_EQ(track[1].coordinate().longitude, -(151 + 12.6 / 60));
  EXPECT_EQ(track[1].course(), -1);
  parts.year = 1999;
  parts.month = 12;
  parts.day = 31;
  EXPECT_DOUBLE_EQ(track[1].timestamp() - *tessaryn::platform::dateFromComponents(
                                               parts, tessaryn::platform::TimeZone::utc()),
                   1);
}

}  // namespace
