// JSON that the tools read from outside (request bodies, case profiles and scripts) is parsed
// only within a size, a nesting depth and, where asked, a count of values. nlohmann's parser
// itself walks without recursion, but copying, comparing, dumping and any walk of ours recurse
// once per level, so a document nested a hundred thousand deep must be refused before it
// becomes a value; and a value costs far more than its text (`[{},{},...]` spends two bytes of
// text on an object of some hundred bytes), so the count bounds what a document may cost.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tool_json {

struct Limits {
  std::size_t maxBytes = 0;
  std::size_t maxDepth = 0;  // an object or array counts one level; a scalar document has depth 0
  // Objects, arrays, scalars and object keys each count one.
  std::size_t maxValues = std::numeric_limits<std::size_t>::max();
};

struct Parsed {
  std::optional<nlohmann::json> value;  // set when the text is JSON within the limits
  // Otherwise why not: too large, too deep, or not JSON (with the line and column, from 1, of
  // the first character that is not).
  std::string problem;
  bool tooLarge = false;                // more bytes than allowed
  bool tooDeep = false;                 // nested deeper than allowed
  bool tooMany = false;                 // more values than allowed
};

// `text` as JSON, or why it is refused. Compiled once (bounded_json.cpp): the parser it runs
// twice, first counting and then building, is a large share of any file that instantiates it.
Parsed parse(std::string_view text, Limits limits);

}  // namespace tool_json
