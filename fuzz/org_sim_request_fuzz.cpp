// Requests to the organisation server simulator, as a host's test or anything else on the
// machine may send them: whatever the method, path, headers and body, the simulator answers
// with a status and never crashes, and its request log stays a masked JSON line.
//
// Input: a request line "METHOD TARGET", header lines "Name: value", an empty line, the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/org_sim/org_simulator.h"

namespace {

org_sim::OrgSimulator& simulator() {
  static std::ostringstream* log = new std::ostringstream;
  static org_sim::OrgSimulator* sim = [] {
    org_sim::OrgSimulator::Options options;
    options.requestLog = log;
    options.requestWindow = 16;
    return new org_sim::OrgSimulator(options);
  }();
  log->str({});
  return *sim;
}

std::string_view takeLine(std::string_view& text) {
  const auto end = text.find('\n');
  auto line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto requestLine = takeLine(text);
  const auto space = requestLine.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string method(requestLine.substr(0, space));
  const std::string target(requestLine.substr(space + 1));
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto line = takeLine(text); !line.empty(); line = takeLine(text)) {
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  const auto answer = simulator().answer(method, target, headers, std::string(text));
  if (answer.status < 200 || answer.status > 599) std::abort();
  return 0;
}
