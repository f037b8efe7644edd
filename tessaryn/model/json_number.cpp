/*
 * Prints a finite float as its shortest decimal text and parses that text back as a double, which
 * becomes the JSON value.
 */
#include "tessaryn/model/json_number.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tessaryn {

nlohmann::json jsonNumber(float value, FloatJsonForm form) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double shortest = 0;
  if (std::from_chars(text, written.ptr, shortest).ec != std::errc()) {
    return static_cast<double>(value);
  }
  if (form == FloatJsonForm::readsBack) {
    // The range test comes first because casting a double beyond float's range is undefined;
    // comparing bits also tells -0.0 from 0.0.
    const bool readsBack =
        std::fabs(shortest) <= std::numeric_limits<float>::max() &&
        std::bit_cast<std::uint32_t>(static_cast<float>(shortest)) ==
            std::bit_cast<std::uint32_t>(value);
    if (!readsBack) return static_cast<double>(value);
  }
  return shortest;
}

}  // namespace tessaryn
