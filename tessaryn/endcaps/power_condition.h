// The power of an end cap as the case reports it and as the framework asks for it; a
// peripheral on an end cap carries the state its end cap had when it was listed.
//
// Thread safety: constants; any thread.
#pragma once

#include <array>
#include <cstdint>

#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

enum class PowerCondition : std::uint8_t {
  off = 0,
  on = 1,
  noChange = 2,
};

template <>
struct EnumCases<PowerCondition> {
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(PowerCondition, off),
      TESSARYN_ENUM_CASE(PowerCondition, on),
      TESSARYN_ENUM_CASE(PowerCondition, noChange),
  };
};

}  // namespace tessaryn
