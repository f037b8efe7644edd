// Numeric text comparison: digit runs by value, everything else by character.
#include "tessaryn/platform/numeric_compare.h"

#include <gtest/gtest.h>

#include <compare>
#include <string_view>

namespace tessaryn::platform {
namespace {

TEST(NumericCompare, OrdersVersionTextsByTheValueOfTheirNumbers) {
  struct Case {
    std::string_view lhs;
    std::string_view rhs;
    std::strong_ordering order;
  };
  // The cases cover values rather than digits: "2.10.0" is greater because 10 exceeds 5, and
  // leading zeros do not count. The two longest numbers do not fit in 64 bits, so a plain integer
  // conversion would fail on them. "a" follows "B" because case is not folded.
  const Case cases[] = {
      {"2.4.9", "2.5.1", std::strong_ordering::less},
      {"2.5.0", "2.5.1", std::strong_ordering::less},
      {"2.10.0", "2.5.1", std::strong_ordering::greater},
      {"2.5.1", "2.5.1", std::strong_ordering::equal},
      {"2.5", "2.5.1", std::strong_ordering::less},
      {"02.05.01", "2.5.1", std::strong_ordering::equal},
      {"", "2.5.1", std::strong_ordering::less},
      {"", "", std::strong_ordering::equal},
      {"a10", "a9", std::strong_ordering::greater},
      {"a", "B", std::strong_ordering::greater},
      {"99999999999999999999999", "100000000000000000000000", std::strong_ordering::less},
      {"1.x", "1.1", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareNumerically(c.lhs, c.rhs), c.order) << c.lhs << " vs " << c.rhs;
    // Swapping the arguments must mirror the result. Comparing 0 with the ordering reverses it:
    // less becomes greater, and equal stays equal.
    EXPECT_EQ(compareNumerically(c.rhs, c.lhs), 0 <=> (c.order <=> 0)) << c.rhs << " vs " << c.lhs;
  }
}

}  // namespace
}  // namespace tessaryn::platform
