#include "tessaryn/link/decimal_text.h"

#include <charconv>

namespace tessaryn {

namespace {

// Room for every double in plain notation: the largest has 309 integer digits and the
// smallest subnormal's shortest plain form, "-0.000…05", takes 327 characters.
constexpr std::size_t kRoom = 400;

std::string withFraction(const char* begin, const char* end) {
  std::string text(begin, end);
  // "e" marks an exponent and "n" the words "inf" and "nan": neither takes a fraction.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

template <typename Number, typename... Format>
std::string decimal(Number value, Format... format) {
  char buffer[kRoom];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format...);
  if (error != std::errc()) return "nan";  // not reached: every value fits in kRoom
  return withFraction(buffer, end);
}

}  // namespace

std::string decimalText(double value) { return decimal(value); }

std::string decimalText(float value) { return decimal(value); }

std::string plainDecimalText(double value) { return decimal(value, std::chars_format::fixed); }

}  // namespace tessaryn
