// Numeric text comparison: walks both texts together, comparing whole digit runs by value.
#include "tessaryn/platform/numeric_compare.h"

#include <cstddef>

namespace tessaryn::platform {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The digit run starting at `at`, without its leading zeros; `at` moves past the run.
std::string_view digitRun(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && isDigit(text[at])) ++at;
  std::string_view run = text.substr(start, at - start);
  while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
  return run;
}

}  // namespace

std::strong_ordering compareNumerically(std::string_view lhs, std::string_view rhs) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < lhs.size() && j < rhs.size()) {
    if (isDigit(lhs[i]) && isDigit(rhs[j])) {
      // Compared as text, never converted, so no run is too long for a number type.
      const std::string_view a = digitRun(lhs, i);
      const std::string_view b = digitRun(rhs, j);
      if (a.size() != b.size()) return a.size() <=> b.size();
      if (const auto order = a.compare(b); order != 0) return order <=> 0;
      continue;
    }
    const auto a = static_cast<unsigned char>(lhs[i]);
    const auto b = static_cast<unsigned char>(rhs[j]);
    if (a != b) return a <=> b;
    ++i;
    ++j;
  }
  return (lhs.size() - i == 0 ? 0 : 1) <=> (rhs.size() - j == 0 ? 0 : 1);
}

}  // namespace tessaryn::platform
