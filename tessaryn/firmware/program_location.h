/// @file
/// The bootloader's numbering of the case's program locations and the flash address range of
/// each of the two firmware locations. The router, the updater and the firmware reader share it.
///
/// Thread safety: constant tables and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

/// Where the case runs its code from: the bootloader or one of the two firmware locations, as
/// the bootloader numbers them (the raw value is the byte on the wire).
enum class ProgramLocation : std::uint8_t {
  bootLoader = 0,
  location1 = 1,
  location2 = 2,
  unknown = 3,
};

/// The cases of ProgramLocation in declaration order, with their names.
template <>
struct EnumCases<ProgramLocation> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ProgramLocation, bootLoader),
      TESSARYN_ENUM_CASE(ProgramLocation, location1),
      TESSARYN_ENUM_CASE(ProgramLocation, location2),
      TESSARYN_ENUM_CASE(ProgramLocation, unknown),
  };
};

/// The flash address range of a firmware location; both ends are inclusive.
struct ProgramLocationAddress {
  std::uint32_t startIndex = 0;  ///< the first address
  std::uint32_t endIndex = 0;  ///< the last address

  /// Bytes from startIndex to endIndex.
  constexpr std::uint64_t size() const {
    return static_cast<std::uint64_t>(endIndex) - startIndex + 1;
  }
  /// Equal when both ends are.
  constexpr bool operator==(const ProgramLocationAddress&) const = default;
};

/// The tolerant constructor: the location with that raw value, `unknown` for any other byte.
constexpr ProgramLocation programLocation(std::uint8_t location) {
  return fromRawValue<ProgramLocation>(location).value_or(ProgramLocation::unknown);
}

/// The flash range of a firmware location; none for `bootLoader` and `unknown`.
constexpr std::optional<ProgramLocationAddress> programLocationAddress(ProgramLocation location) {
  switch (location) {
    case ProgramLocation::location1:
      return ProgramLocationAddress{0x08040200, 0x0807FFFF};
    case ProgramLocation::location2:
      return ProgramLocationAddress{0x08080200, 0x080FFFFF};
    case ProgramLocation::bootLoader:
    case ProgramLocation::unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace tessaryn
