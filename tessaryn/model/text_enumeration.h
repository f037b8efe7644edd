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

/// One row of a text enumeration's case table (TextEnumCases): a case, its declared name and
/// the text it stands for.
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

/// The table of a text enumeration's cases, names and texts, from which rawValue(),
/// fromRawValue() and caseName() work.
///
/// Specialised next to each text enumeration with `static constexpr std::array all`.
template <typename E>
struct TextEnumCases;

/// An enumeration whose raw value is a text, with a case table (TextEnumCases).
template <typename E>
concept TextEnumeration = std::is_enum_v<E> && requires {
  { TextEnumCases<E>::all[0].rawValue } -> std::convertible_to<std::string_view>;
};

/// The text the case stands for, as the case or a screen writes it; empty for a value outside
/// the table. Pure; any thread.
template <TextEnumeration E>
constexpr std::string_view rawValue(E value) {
  for (const auto& c : TextEnumCases<E>::all) {
    if (c.value == value) return c.rawValue;
  }
  return {};
}

/// The case whose text is `raw`: the whole text, case-sensitive, no trimming; no case for any
/// other text. Pure; any thread.
template <TextEnumeration E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
  for (const auto& c : TextEnumCases<E>::all) {
    if (c.rawValue == raw) return c.value;
  }
  return std::nullopt;
}

/// The case's name as declared, for logs; "?" for a value outside the table. Pure; any thread.
template <TextEnumeration E>
constexpr std::string_view caseName(E value) {
  for (const auto& c : TextEnumCases<E>::all) {
    if (c.value == value) return c.name;
  }
  return "?";
}

/// Writes the case's name as caseName() gives it.
template <TextEnumeration E>
std::ostream& operator<<(std::ostream& out, E value) {
  return out << caseName(value);
}

/// The case an integer enumeration gives for a raw value outside its table, through the
/// tolerant constructor fromRawValueOrFallback() (not always the first case).
///
/// Specialised next to each such enumeration with `static constexpr E value`.
template <typename E>
struct FallbackCase;

/// An enumeration with a case table and a fallback case (FallbackCase).
template <typename E>
concept HasFallbackCase = RawEnumeration<E> && requires {
  { FallbackCase<E>::value } -> std::convertible_to<E>;
};

/// The case of `raw`, or the enumeration's fallback case for a value it does not know: how the
/// decoders read the case's codes. Pure; any thread.
template <HasFallbackCase E>
constexpr E fromRawValueOrFallback(RawValueOf<E> raw) {
  return fromRawValue<E>(raw).value_or(FallbackCase<E>::value);
}

}  // namespace tessaryn
