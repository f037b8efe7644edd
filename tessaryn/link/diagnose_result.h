/// @file
/// The verdict of one health check, as the diagnostics show it: a short result, a longer
/// explanation and whether the check passed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

/// The verdict of one health check.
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

/// A plain value; any thread.
struct DiagnoseResult {
  std::string result;  ///< the short verdict text
  std::string detailedDescription;  ///< the longer text
  HealthCheckupStatus status = HealthCheckupStatus::unknown;  ///< the verdict

  /// Equal when every field is.
  bool operator==(const DiagnoseResult&) const = default;
};

}  // namespace tessaryn
