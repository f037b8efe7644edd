// A recorded track whose length is known independently of the distance formula: fixes due north
// along the meridian 11°31' E from 48°07' N, 0.0135 minutes of latitude (about 25 m) apart, one
// a second, held still at the start and at the end. Its length comes from integrating the
// meridian's radius of curvature of WGS-84. It is written as NMEA (RMC sentences, as gpsfake
// replays them) or handed over as fixes.
#pragma once

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/location/location.h"

namespace test_support {

inline constexpr double kTrackLongitudeMinutes = 11 * 60 + 31;
inline constexpr double kTrackStartMinutes = 48 * 60 + 7;
inline constexpr double kTrackStepMinutes = 0.0135;

// Metres along the WGS-84 meridian between two latitudes (degrees), by Simpson's rule.
inline double meridianArcLength(double fromDegrees, double toDegrees) {
  constexpr double a = 6378137.0;
  constexpr double f = 1 / 298.257223563;
  constexpr double e2 = f * (2 - f);
  const auto radius = [](double phi) {
    const double s = std::sin(phi);
    return a * (1 - e2) / std::pow(1 - e2 * s * s, 1.5);
  };
  const double from = fromDegrees * std::numbers::pi / 180;
  const double to = toDegrees * std::numbers::pi / 180;
  constexpr int n = 2000;
  const double h = (to - from) / n;
  double sum = radius(from) + radius(to);
  for (int i = 1; i < n; ++i) sum += (i % 2 ? 4 : 2) * radius(from + i * h);
  return sum * h / 3;
}

struct TrackPoint {
  double latitudeMinutes;  // minutes north of the equator
  int second;              // seconds after 12:00:00 UTC on 2023-03-07
};

// `holdStart` fixes at the start, `steps` steps north, `holdEnd` fixes at the end.
inline std::vector<TrackPoint> meridianTrackPoints(int holdStart, int steps, int holdEnd) {
  std::vector<TrackPoint> points;
  int second = 0;
  for (int i = 0; i < holdStart; ++i) points.push_back({kTrackStartMinutes, second++});
  for (int i = 0; i <= steps; ++i) {
    points.push_back({kTrackStartMinutes + kTrackStepMinutes * i, second++});
  }
  const double end = kTrackStartMinutes + kTrackStepMinutes * steps;
  for (int i = 0; i < holdEnd; ++i) points.push_back({end, second++});
  return points;
}

inline tessaryn::platform::Date trackDay() {
  tessaryn::platform::DateComponents parts;
  parts.year = 2023;
  parts.month = 3;
  parts.day = 7;
  parts.hour = 12;
  return *tessaryn::platform::dateFromComponents(parts, tessaryn::platform::TimeZone::utc());
}

inline std::vector<tessaryn::platform::CLLocation> meridianTrack(int holdStart, int steps,
                                                                 int holdEnd) {
  std::vector<tessaryn::platform::CLLocation> track;
  for (const auto& point : meridianTrackPoints(holdStart, steps, holdEnd)) {
    track.emplace_back(tessaryn::platform::CLLocationCoordinate2D{point.latitudeMinutes / 60,
                                                                  kTrackLongitudeMinutes / 60},
                       trackDay() + point.second);
  }
  return track;
}

// The length of the moving part of meridianTrack(…, steps, …).
inline double meridianTrackLength(int steps) {
  return meridianArcLength(kTrackStartMinutes / 60,
                           (kTrackStartMinutes + kTrackStepMinutes * steps) / 60);
}

// One "$GPRMC" line per fix, with its checksum; latitudes to a millionth of a minute.
inline std::string meridianTrackNMEA(int holdStart, int steps, int holdEnd) {
  std::string log;
  for (const auto& point : meridianTrackPoints(holdStart, steps, holdEnd)) {
    const int degrees = static_cast<int>(point.latitudeMinutes / 60);
    const double minutes = point.latitudeMinutes - degrees * 60;
    const int time = 120000 + (point.second / 60) * 100 + point.second % 60;
    char body[160];
    std::snprintf(body, sizeof body, "GPRMC,%06d.00,A,%02d%09.6f,N,%03d%09.6f,E,0.0,0.0,070323,,,A",
                  time, degrees, minutes, static_cast<int>(kTrackLongitudeMinutes / 60),
                  kTrackLongitudeMinutes - 11 * 60);
    unsigned sum = 0;
    for (const char* c = body; *c; ++c) sum ^= static_cast<unsigned char>(*c);
    char line[200];
    std::snprintf(line, sizeof line, "$%s*%02X\r\n", body, sum);
    log += line;
  }
  return log;
}

}  // namespace test_support
