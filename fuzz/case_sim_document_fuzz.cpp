// Case profiles and scripts are files a host developer writes by hand: whatever the text, the
// case simulator's readers give a profile or script, or an error that says what is wrong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/case_sim/case_profile.h"
#include "tools/case_sim/case_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto profile = case_sim::parseCaseProfile(text);
  if (!profile && profile.error().localizedDescription.empty()) std::abort();
  const auto script = case_sim::parseCaseScript(text);
  if (!script && script.error().localizedDescription.empty()) std::abort();
  return 0;
}
