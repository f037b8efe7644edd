/// @file
/// Machinery for the enumerations whose raw value is a text (the reported model number, range
/// units, calibration kinds): each lists its cases once with name and raw text, in declaration
/// order, and gets from that list its raw text, a strict lookup that matches the whole text
/// byte for byte, and its case name for logs. The integer-valued counterpart is
/// tessaryn/link/raw_enumeration.h, which also holds the tolerant-lookup helper used here.
///
/// Thread safety: pure functions of constant tables; any thread.
#pragma once

#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>

#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// One row of a text enumeration's table: a case, its declared name and its text.
template <typename E>
struct TESSARYN_EXPORT TextEnumCase {
  E value;  ///< the case
  std::string_view name;  ///< its name as declared
  std::string_view rawValue;  ///< the text it stands for
};

// clang-format off
/// One row of a text enumeration's table, keeping case, name and text in step.
#define TESSARYN_TEXT_ENUM_CASE(Enum, name, text) ::tessaryn::TextEnumCase<Enum>{Enum::name, #name, text}
// clang-format on

/// Specialised next to each text enumeration with `static constexpr std::array all`.
template <typename E>
struct TextEnumCases;

template <typename E>
concept TextEnumeration = std::is_enum_v<E> && requires {
  { TextEnumCases<E>::all[0].rawValue } -> std::convertible_to<std::string_view>;
};

/// The text the case stands for.
template <TextEnumeration E>
constexpr std::string_view rawValue(E value) {
  for (const auto& c : TextEnumCases<E>::all) {
    if (c.value == value) return c.rawValue;
  }
  return {};
}

/// The strict constructor: the whole text, case-sensitive, no trimming.
template <TextEnumeration E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
  for (const auto& c : TextEnumCases<E>::all) {
    if (c.rawValue == raw) return c.value;
  }
  return std::nullopt;
}

template <TextEnumeration E>
constexpr std::string_view caseName(E value) {
  for (const auto& c : TextEnumCases<E>::all) {
    if (c.value == value) return c.name;
  }
  return "?";
}

template <TextEnumeration E>
std::ostream& operator<<(std::ostream& out, E value) {
  return out << caseName(value);
}

/// The tolerant constructors of the case's integer enumerations: a value outside the table
/// gives the case that the enumeration names as its fallback (not always the first case).
/// Specialised next to each such enumeration with `static constexpr E value`.
template <typename E>
struct FallbackCase;

template <typename E>
concept HasFallbackCase = RawEnumeration<E> && requires {
  { FallbackCase<E>::value } -> std::convertible_to<E>;
};

/// The case of `raw`, or the enumeration's fallback case for a value it does not know.
template <HasFallbackCase E>
constexpr E fromRawValueOrFallback(RawValueOf<E> raw) {
  return fromRawValue<E>(raw).value_or(FallbackCase<E>::value);
}

}  // namespace tessaryn
