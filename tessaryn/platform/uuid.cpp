// Version 4 identifiers from a per-thread generator seeded by the system's random device.
#include "tessaryn/platform/uuid.h"

#include <array>
#include <cstdint>
#include <random>

namespace tessaryn::platform {

// Fills 16 bytes from two 64-bit draws, fixes the version and variant bits, which leaves 122
// random ones, and writes the bytes as hexadecimal. Each thread seeds its own generator on first
// use, so no lock is needed.
std::string makeUUIDString() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = generator();
    for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10: 0xE7 becomes 0xA7.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace tessaryn::platform
