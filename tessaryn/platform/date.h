/// @file
/// Wall-clock time as the framework hands it out: dates, durations in seconds, and now.
///
/// Thread safety: values, and now() from any thread.
#pragma once

#include <compare>

#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// Seconds, as the platform counts durations.
using TimeInterval = double;

/// A point in wall-clock time, held as seconds since the platform's reference date
/// 2001-01-01 00:00:00 UTC.
struct TESSARYN_EXPORT Date {
  /// Seconds between the Unix epoch and the reference date.
  static constexpr TimeInterval kReferenceDateUnix = 978307200.0;

  /// Seconds since 2001-01-01 00:00:00 UTC.
  TimeInterval sinceReferenceDate = 0;

  /// The date `unixSeconds` after the Unix epoch.
  static Date fromUnix(TimeInterval unixSeconds) { return {unixSeconds - kReferenceDateUnix}; }
  /// Seconds since the Unix epoch.
  TimeInterval sinceUnixEpoch() const { return sinceReferenceDate + kReferenceDateUnix; }
  /// The date `seconds` later.
  Date operator+(TimeInterval seconds) const { return {sinceReferenceDate + seconds}; }
  /// Seconds from `other` to this date.
  TimeInterval operator-(Date other) const { return sinceReferenceDate - other.sinceReferenceDate; }
  /// Dates order by time.
  auto operator<=>(const Date&) const = default;
};

/// Wall-clock time now, as the process's clock reads it (a test's manual clock, if one is
/// installed); any thread.
TESSARYN_EXPORT Date now();

}  // namespace tessaryn::platform
