/// @file
/// Shared machinery of the enumerations whose values travel on the wire: each lists its cases
/// once (value and case name, in declaration order) and gets from that list its raw value, a
/// strict lookup that gives no case for an unknown code, tolerant lookups that fall back to
/// `unknown`, and its case name for logs.
///
/// Thread safety: everything here is a pure function of constant tables; any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>

#include "tessaryn/platform/export.h"

namespace tessaryn {

/// One row of an enumeration's case table (EnumCases): a case and its declared name.
template <typename E>
struct TESSARYN_EXPORT EnumCase {
  E value;  ///< the case
  std::string_view name;  ///< its name as declared
};

// clang-format off
/// One row of a case table: TESSARYN_ENUM_CASE(OPCode, OPC_RESET_CASE) keeps value and name in
/// step.
#define TESSARYN_ENUM_CASE(Enum, name) ::tessaryn::EnumCase<Enum>{Enum::name, #name}
// clang-format on

/// The table of an enumeration's cases and their names, from which fromRawValue(), the
/// tolerant constructors and caseName() work.
///
/// Specialised next to each enumeration with `static constexpr std::array<EnumCase<E>, N> all`,
/// in declaration order.
template <typename E>
struct EnumCases;

/// An enumeration with a case table (EnumCases), whose raw values travel on the wire.
template <typename E>
concept RawEnumeration = std::is_enum_v<E> && requires {
  { EnumCases<E>::all.size() } -> std::convertible_to<std::size_t>;
  { EnumCases<E>::all[0].value } -> std::convertible_to<E>;
};

/// The raw value's type: the enumeration's underlying type.
template <RawEnumeration E>
using RawValueOf = std::underlying_type_t<E>;

/// The case's raw value, as it travels on the wire, in the enumeration's underlying type. A
/// one-byte value is a `std::uint8_t`, which a stream writes as a character (`\003`): print the
/// number with `+rawValue(e)` (promoted to `int`), the name with `<< e` or caseName().
template <RawEnumeration E>
constexpr RawValueOf<E> rawValue(E value) {
  return static_cast<RawValueOf<E>>(value);
}

namespace detail {

// The tables are small and sorted once, at compile time: an insertion sort here keeps
// <algorithm> (some 4,000 lines in C++20) out of every file that includes a public header.
template <RawEnumeration E>
constexpr auto casesSortedByRawValue() {
  auto cases = EnumCases<E>::all;
  for (std::size_t i = 1; i < cases.size(); ++i) {
    const auto moving = cases[i];
    std::size_t j = i;
    for (; j > 0 && rawValue(moving.value) < rawValue(cases[j - 1].value); --j) {
      cases[j] = cases[j - 1];
    }
    cases[j] = moving;
  }
  return cases;
}

template <RawEnumeration E>
inline constexpr auto kCasesByRawValue = casesSortedByRawValue<E>();

template <RawEnumeration E>
constexpr bool rawValuesAreDistinct() {
  const auto& cases = kCasesByRawValue<E>;
  for (std::size_t i = 1; i < cases.size(); ++i) {
    if (rawValue(cases[i - 1].value) == rawValue(cases[i].value)) return false;
  }
  return true;
}

/// Enumerations of one or two bytes are looked up by indexing rather than searching: received
/// frames carry a type, an opcode and a status each, so this lookup runs three times per frame.
template <RawEnumeration E>
inline constexpr bool kHasDirectLookup = sizeof(RawValueOf<E>) <= 2;

template <RawEnumeration E>
constexpr std::uint16_t unsignedRawValue(RawValueOf<E> raw) {
  return static_cast<std::uint16_t>(static_cast<std::make_unsigned_t<RawValueOf<E>>>(raw));
}

/// The high bytes that begin at least one case's raw value.
template <RawEnumeration E>
constexpr std::size_t directLookupPageCount() {
  std::array<bool, 256> used{};
  std::size_t count = 0;
  for (const auto& c : EnumCases<E>::all) {
    const auto high = unsignedRawValue<E>(rawValue(c.value)) >> 8;
    if (!used[high]) ++count;
    used[high] = true;
  }
  return count;
}

/// A page of 256 flags for each high byte in use, and the page of each high byte (0 for none,
/// else the page's position plus one).
template <RawEnumeration E>
struct TESSARYN_EXPORT DirectLookup {
  std::array<std::uint8_t, 256> pageOfHighByte{};
  std::array<std::array<bool, 256>, directLookupPageCount<E>()> isCase{};

  constexpr DirectLookup() {
    std::uint8_t pages = 0;
    for (const auto& c : EnumCases<E>::all) {
      const auto raw = unsignedRawValue<E>(rawValue(c.value));
      auto& page = pageOfHighByte[raw >> 8];
      if (page == 0) page = ++pages;
      isCase[page - 1][raw & 0xFF] = true;
    }
  }

  constexpr bool contains(std::uint16_t raw) const {
    const auto page = pageOfHighByte[raw >> 8];
    return page != 0 && isCase[page - 1][raw & 0xFF];
  }
};

template <RawEnumeration E>
inline constexpr DirectLookup<E> kDirectLookup{};

}  // namespace detail

/// The case whose raw value is `raw`: the strict lookup, with no case for a value outside the
/// table. Pure; any thread.
template <RawEnumeration E>
constexpr std::optional<E> fromRawValue(RawValueOf<E> raw) {
  static_assert(detail::rawValuesAreDistinct<E>(), "two cases share one raw value");
  if constexpr (detail::kHasDirectLookup<E>) {
    if (!detail::kDirectLookup<E>.contains(detail::unsignedRawValue<E>(raw))) return std::nullopt;
    return static_cast<E>(raw);
  } else {
    const auto& cases = detail::kCasesByRawValue<E>;
    // The first case whose raw value is not below `raw`.
    std::size_t low = 0;
    std::size_t high = cases.size();
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (rawValue(cases[middle].value) < raw) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (low == cases.size() || rawValue(cases[low].value) != raw) return std::nullopt;
    return cases[low].value;
  }
}

/// An enumeration with a case table and an `unknown` case to fall back to.
template <typename E>
concept HasUnknownCase = RawEnumeration<E> && requires {
  E::unknown;
};

/// @{
/// The case whose raw value is `raw`, or `unknown` for any value outside the table: the
/// tolerant lookups. The error enumerations name theirs after the error byte, the barcode type
/// after the type byte. Pure; any thread.
template <HasUnknownCase E>
constexpr E fromErrorCode(RawValueOf<E> raw) {
  return fromRawValue<E>(raw).value_or(E::unknown);
}

template <HasUnknownCase E>
constexpr E fromType(RawValueOf<E> raw) {
  return fromRawValue<E>(raw).value_or(E::unknown);
}
/// @}

/// The case's name as declared, such as "OPC_READ_CASE_SRL_NUM" or "requestTimeout", for logs;
/// "?" for a value outside the table. Pure; any thread.
template <RawEnumeration E>
constexpr std::string_view caseName(E value) {
  for (const auto& c : EnumCases<E>::all) {
    if (c.value == value) return c.name;
  }
  return "?";
}

/// Writes the case's name as caseName() gives it.
template <RawEnumeration E>
std::ostream& operator<<(std::ostream& out, E value) {
  return out << caseName(value);
}

}  // namespace tessaryn
