/// @file
/// The power of an end cap as the case reports it and as the framework asks for it; a
/// peripheral on an end cap carries the state its end cap had when it was listed.
///
/// Thread safety: constants; any thread.
#pragma once

#include <array>
#include <cstdint>

#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

/// Whether an end cap or the peripheral on it is powered, as the case reports it and as a
/// power request asks for it.
enum class PowerCondition : std::uint8_t {
  off = 0,       ///< not powered
  on = 1,        ///< powered
  noChange = 2,  ///< in a request: leave the power as it is
  /// Valid on the wire without a meaning of their own; passed through unchanged.
  reserved3 = 3,
  reserved4 = 4,
  reserved5 = 5,
};

/// The cases of PowerCondition in declaration order, with their names.
template <>
struct EnumCases<PowerCondition> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(PowerCondition, off),       TESSARYN_ENUM_CASE(PowerCondition, on),
      TESSARYN_ENUM_CASE(PowerCondition, noChange),  TESSARYN_ENUM_CASE(PowerCondition, reserved3),
      TESSARYN_ENUM_CASE(PowerCondition, reserved4), TESSARYN_ENUM_CASE(PowerCondition, reserved5),
  };
};

/// The power condition a status byte of the case names; any byte above 5 reads as off. Pure;
/// any thread.
constexpr PowerCondition powerCondition(std::uint8_t status) {
  return fromRawValue<PowerCondition>(status).value_or(PowerCondition::off);
}

}  // namespace tessaryn
