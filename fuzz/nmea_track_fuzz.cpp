// A recorded track is a file the host hands over: whatever its bytes, reading it never crashes
// and every fix it gives is a valid position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessaryn/platform/location/scripted_location_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& fix : tessaryn::platform::parseNMEATrack(text)) {
    if (!tessaryn::platform::CLLocationCoordinate2DIsValid(fix.coordinate())) std::abort();
  }
  return 0;
}
