// Base64 text arrives from the server (enrolment secrets, the key exchange) and from stored
// files: whatever the text, neither decoder crashes or reads past it, a text the strict one
// takes gives the same bytes from the lenient one, and any bytes come back from their encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tessaryn/platform/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace platform = tessaryn::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lenient = platform::base64DecodeSkippingForeign(text);
  if (const auto strict = platform::base64Decode(text)) {
    if (*strict != lenient) std::abort();
    if (platform::base64Encode(*strict).size() != text.size()) std::abort();
  }
  const auto encoded = platform::base64Encode(std::span(data, size));
  if (platform::base64Decode(encoded) != std::vector<std::uint8_t>(data, data + size)) std::abort();
  return 0;
}
