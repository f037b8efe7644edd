// A number as decimal text that reads back to the same value, with ".0" added to a whole number,
// so that a reader of the text (a log line, a stored text field, a server's parser) always
// sees a decimal. Infinities and NaN are written as "inf", "-inf" and "nan", without ".0".
//
// Thread safety: any thread; no state.
#pragma once

#include <string>

namespace tessaryn {

// The shortest such text, in exponent form where that is shorter (1e+20).
std::string decimalText(double value);
// The same for a float, with the float's own shortest digits (0.1f gives "0.1").
std::string decimalText(float value);
// Never in exponent form: the shortest such text in plain notation (1e+20 gives
// "100000000000000000000.0").
std::string plainDecimalText(double value);

}  // namespace tessaryn
