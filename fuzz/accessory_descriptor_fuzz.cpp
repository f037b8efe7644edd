// Accessory descriptors come from files anyone with access to the folder could have written:
// whatever the text, parsing never crashes, never yields an endpoint outside the folder, and
// what it accepts reads back the same after being written out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessaryn/platform/accessory/accessory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path folder = "/accessories";
  const auto parsed = tessaryn::platform::parseAccessoryDescriptor(text, folder);
  if (!parsed) return 0;
  const auto& accessory = parsed.value();
  if (accessory.endpoint.kind == tessaryn::platform::AccessoryEndpoint::Kind::socket) {
    if (!tessaryn::platform::isPlainFileName(accessory.endpoint.name) ||
        accessory.endpoint.path != folder / accessory.endpoint.name) {
      std::abort();
    }
  } else if (accessory.endpoint.name.empty() || accessory.endpoint.name.front() != '/') {
    std::abort();
  }
  const auto again =
      tessaryn::platform::parseAccessoryDescriptor(tessaryn::platform::accessoryDescriptorJSON(accessory), folder);
  // Texts that are not UTF-8 are replaced when written out; everything else must survive.
  if (!again) std::abort();
  if (again.value().connectionID != accessory.connectionID ||
      again.value().endpoint != accessory.endpoint) {
    std::abort();
  }
  return 0;
}
