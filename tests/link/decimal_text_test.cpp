// The one rule behind every decimal the framework writes as text: the task names in the log,
// the shock events' seconds, the stored issue figures and the diagnostics' figures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "tessaryn/link/decimal_text.h"

namespace {

using tessaryn::decimalText;
using tessaryn::plainDecimalText;

struct Case {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(DecimalText, WholeNumbersGainAFractionAndNothingElseChanges) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"float, whole", decimalText(8.0f), "8.0"},
      {"float, negative whole", decimalText(-3.0f), "-3.0"},
      {"float, its own digits", decimalText(0.1f), "0.1"},
      {"float, fraction", decimalText(7.5f), "7.5"},
      {"float, two places", decimalText(510.25f), "510.25"},
      {"float, exponent", decimalText(1e20f), "1e+20"},
      {"double, whole", decimalText(0.0), "0.0"},
      {"double, fraction", decimalText(1.2), "1.2"},
      {"double, negative zero", decimalText(-0.0), "-0.0"},
      {"double, exponent", decimalText(1e-7), "1e-07"},
      {"double, infinity", decimalText(-inf), "-inf"},
      {"double, not a number", decimalText(nan), "nan"},
      {"plain, whole seconds", plainDecimalText(700000000.0), "700000000.0"},
      {"plain, fraction", plainDecimalText(1702548000.125), "1702548000.125"},
      {"plain, never an exponent", plainDecimalText(1e20), "100000000000000000000.0"},
      {"plain, small", plainDecimalText(1e-7), "0.0000001"},
      {"plain, infinity", plainDecimalText(inf), "inf"},
      {"plain, not a number", plainDecimalText(nan), "nan"},
  };
  for (const auto& [name, text, expected] : cases) EXPECT_EQ(text, expected) << name;
}

// Plain text used to be cut at 64 characters: a shock event's seconds above 1e63 came out as
// "0.0" and a task's as whatever the buffer held.
TEST(DecimalText, PlainTextHoldsEveryDouble) {
  const double largest = std::numeric_limits<double>::max();
  const auto text = plainDecimalText(largest);
  EXPECT_EQ(text.size(), 311u);
  EXPECT_EQ(std::strtod(text.c_str(), nullptr), largest);
  const double smallest = -std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(std::strtod(plainDecimalText(smallest).c_str(), nullptr), smallest);
  EXPECT_EQ(plainDecimalText(smallest).size(), 327u);
}

}  // namespace
