/// @file
/// The framework's writing side of the logger (link/logger.h): print() and printRepeated() of
/// any printable item, texts, Booleans and lists of them. Not installed: the streams and ranges
/// these templates need stay out of the hosts' files.
///
/// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "tessaryn/link/logger.h"

namespace tessaryn {

namespace detail {
void printText(PrintCategory category, std::string_view text);
void printLine(std::string line);
/// Whether a line of `kind` may be written now; when it may, `heldBack` is how many of that kind
/// were held back since the last one written.
bool admitRepeatedLine(std::string_view kind, std::uint64_t& heldBack);

template <typename T>
void describeInto(std::ostream& out, const T& item, bool quoteText) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if (quoteText) {
      out << '"' << std::string_view(item) << '"';
    } else {
      out << std::string_view(item);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out << (item ? "true" : "false");
  } else if constexpr (std::ranges::input_range<T>) {
    // A list reads as its elements in brackets, texts quoted.
    out << '[';
    bool first = true;
    for (const auto& element : item) {
      if (!first) out << ", ";
      first = false;
      describeInto(out, element, true);
    }
    out << ']';
  } else {
    out << item;
  }
}

template <typename T>
std::string describe(const T& item) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(item));
  } else {
    std::ostringstream out;
    describeInto(out, item, false);
    return out.str();
  }
}
}  // namespace detail

/// Writes one line "<tag>| <yyyy-MM-dd HH:mm:ss.SSSS>: <text>" when the filter holds every bit
/// of `category`. Known secret values in the text are masked before it is written.
template <typename T>
void print(PrintCategory category, const T& item) {
  if (!printCategory.load(std::memory_order_relaxed).contains(category)) return;
  detail::printText(category, detail::describe(item));
}

/// Like print(category, item), for a line that may repeat many times a second (a backlog
/// warning under a flood of data): at most one line of `kind` is written per second of the
/// clock; the next one written says how many were held back in between.
template <typename T>
void printRepeated(PrintCategory category, std::string_view kind, const T& item) {
  if (!printCategory.load(std::memory_order_relaxed).contains(category)) return;
  std::uint64_t heldBack = 0;
  if (!detail::admitRepeatedLine(kind, heldBack)) return;
  std::string text = detail::describe(item);
  if (heldBack > 0) text += " (" + std::to_string(heldBack) + " more like it held back)";
  detail::printText(category, text);
}

/// Writes the items as one list ("[a, b]") to the log's sink: no category, no time.
template <typename... Ts>
void print(const Ts&... items) {
  std::ostringstream out;
  out << '[';
  const char* separator = "";
  ((out << separator, detail::describeInto(out, items, true), separator = ", "), ...);
  out << ']';
  detail::printLine(out.str());
}

}  // namespace tessaryn
