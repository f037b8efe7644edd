#include "tools/bounded_json/bounded_json.h"

#include <cstdint>

namespace tool_json {

namespace {

// Follows the nesting and counts the values, and stops the parse at the first level or value
// past the limits.
class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DepthCheck(std::size_t maxDepth, std::size_t maxValues = std::numeric_limits<std::size_t>::max())
      : maxDepth_(maxDepth), maxValues_(maxValues) {}
  bool tooDeep() const { return tooDeep_; }
  bool tooMany() const { return tooMany_; }
  // How many characters the parser had read when it stopped at a fault; 0 without one.
  std::size_t faultAt() const { return faultAt_; }

  bool null() override { return count(); }
  bool boolean(bool) override { return count(); }
  bool number_integer(number_integer_t) override { return count(); }
  bool number_unsigned(number_unsigned_t) override { return count(); }
  bool number_float(number_float_t, const string_t&) override { return count(); }
  bool string(string_t&) override { return count(); }
  bool binary(binary_t&) override { return count(); }
  bool start_object(std::size_t) override { return count() && enter(); }
  bool key(string_t&) override { return count(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return count() && enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    faultAt_ = position;
    return false;
  }

 private:
  bool count() {
    if (++values_ <= maxValues_) return true;
    tooMany_ = true;
    return false;
  }
  bool enter() {
    if (++depth_ <= maxDepth_) return true;
    tooDeep_ = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t maxDepth_;
  std::size_t maxValues_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::size_t faultAt_ = 0;
  bool tooDeep_ = false;
  bool tooMany_ = false;
};

// "not JSON (line L, column C)" for the parser's fault after `read` characters: the last one
// read, or the end of the text when it ran out.
std::string notJsonAt(std::string_view text, std::size_t read) {
  std::size_t offset = 0;
  if (read > text.size()) {
    offset = text.size();
  } else if (read > 0) {
    offset = read - 1;
  }
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "not JSON (line " + std::to_string(line) + ", column " +
         std::to_string(offset - lineStart + 1) + ")";
}

}  // namespace

Parsed parse(std::string_view text, Limits limits) {
  Parsed result;
  if (text.size() > limits.maxBytes) {
    result.tooLarge = true;
    result.problem = "larger than " + std::to_string(limits.maxBytes) + " bytes";
    return result;
  }
  DepthCheck check(limits.maxDepth, limits.maxValues);
  const bool wellFormed = nlohmann::json::sax_parse(text, &check);
  if (check.tooDeep()) {
    result.tooDeep = true;
    result.problem = "nested deeper than " + std::to_string(limits.maxDepth) + " levels";
    return result;
  }
  if (check.tooMany()) {
    result.tooMany = true;
    result.problem = "more than " + std::to_string(limits.maxValues) + " values";
    return result;
  }
  if (!wellFormed) {
    result.problem = notJsonAt(text, check.faultAt());
    return result;
  }
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    result.problem = "not JSON";
    return result;
  }
  result.value = std::move(value);
  return result;
}

}  // namespace tool_json
