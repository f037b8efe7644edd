/// @file
/// The verdict of one health check, as the diagnostics show it: a short result, a longer
/// explanation and whether the check passed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

/// Whether a health check passed: not yet known, passed or failed.
enum class HealthCheckupStatus : std::uint8_t {
  unknown = 0,
  success = 1,
  failed = 2,
};

/// The cases of HealthCheckupStatus in declaration order, with their names.
template <>
struct EnumCases<HealthCheckupStatus> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(HealthCheckupStatus, unknown),
      TESSARYN_ENUM_CASE(HealthCheckupStatus, success),
      TESSARYN_ENUM_CASE(HealthCheckupStatus, failed),
  };
};

/// The answer of one health check as the diagnostics screen shows it: a short verdict text, a
/// longer explanation for people, and whether the check passed.
///
/// Each check behind the diagnostics screen (the settings, the case link, the daily sync, ...)
/// gives one. Thread safety: a plain value; any thread.
struct DiagnoseResult {
  std::string result;               ///< the short verdict text shown on the check's line
  std::string detailedDescription;  ///< the longer explanation shown below it
  HealthCheckupStatus status = HealthCheckupStatus::unknown;  ///< whether the check passed

  /// Equal when every field is.
  bool operator==(const DiagnoseResult&) const = default;
};

}  // namespace tessaryn
