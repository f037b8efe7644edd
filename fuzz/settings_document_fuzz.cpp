// The settings document comes from the organisation's server and back from the store: whatever
// the text, decoding never crashes, and what it accepts is written out so that reading it again
// gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessaryn/model/device_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = tessaryn::DeviceSettings::decode(text);
  if (!decoded) return 0;
  const auto written = decoded.value().encode();
  const auto again = tessaryn::DeviceSettings::decode(written);
  if (!again || again.value().encode() != written) std::abort();
  return 0;
}
