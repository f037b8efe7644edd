// The conversions that need more than a line: text forms of bytes, Base32 of the serial
// number, UTF-8 checking, the end-cap checksum.
#include "tessaryn/link/byte_conversions.h"

#include <algorithm>

#include "tessaryn/link/log_print.h"

namespace tessaryn {

namespace {

// Turns runs of bytes into integers, text and a checksum, and decides whether bytes may become a
// string. The functions keep no state between calls and only read the span they are given; each
// result owns its own storage. Input that cannot be represented comes back as an empty optional,
// while uint16Value() logs surplus bytes and still returns a number. The UTF-8 check works as the
// gate for the string specialisation, and the NUL-removing conversion builds on the plain ASCII
// one.
constexpr std::string_view kHexChars = "0123456789abcdef";
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

bool isValidUtf8(ByteSpan bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    std::size_t extra = 0;
    std::uint32_t codePoint = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      codePoint = lead & 0x07;
    } else {
      // A continuation byte (0x80-0xBF) or 0xF8-0xFF cannot start a sequence.
      return false;
    }
    // Keeps bytes[i + k] in range: lead 0xE2 with one byte after it leaves 2, which is not above
    // extra = 2, so the cut-off sequence is refused.
    if (bytes.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    static constexpr std::uint32_t kSmallestOfLength[] = {0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below the 0x80 a two-byte form must reach.
    if (codePoint < kSmallestOfLength[extra]) return false;
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
    if (codePoint > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::uint16_t uint16Value(ByteSpan bytes) {
  if (bytes.size() > 2) {
    print(PrintCategory::Error, "Data will be lost during conversion of UInt8 array to UInt16");
  }
  const std::uint16_t low = bytes.size() > 0 ? bytes[0] : 0;
  const std::uint16_t high = bytes.size() > 1 ? bytes[1] : 0;
  return static_cast<std::uint16_t>(low | (high << bitCount));
}

std::optional<int> intValueOfFirstByte(ByteSpan bytes) {
  if (bytes.empty()) return std::nullopt;
  return bytes[0];
}

std::vector<int> intArray(ByteSpan bytes) {
  return std::vector<int>(bytes.begin(), bytes.end());
}

std::optional<std::string> asciiString(ByteSpan bytes) {
  if (std::ranges::any_of(bytes, [](std::uint8_t b) { return b > 0x7F; })) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> asciiStringByRemovingNullChar(ByteSpan bytes) {
  auto text = asciiString(bytes);
  // Erasing needs a string, so a refused conversion passes through still empty.
  if (text) std::erase(*text, '\0');
  return text;
}

std::string hexString(ByteSpan bytes) {
  std::string text = "[";
  text.reserve(bytes.size() * 4 + 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text += kHexChars[bytes[i] >> 4];
    text += kHexChars[bytes[i] & 0x0F];
    if (i + 1 < bytes.size()) text += ", ";
  }
  text += ']';
  return text;
}

std::string joined(ByteSpan bytes, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += separator;
    text += std::to_string(bytes[i]);
  }
  return text;
}

std::string base32EncodedString(ByteSpan bytes) {
  std::string text;
  text.reserve((bytes.size() + 4) / 5 * 8);
  std::uint32_t buffer = 0;  // at most 12 pending bits
  int pendingBits = 0;
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    // Bits already written are never cleared; they move up and the 0x1F mask hides them. At most 4
    // unwritten bits remain before each new byte.
    buffer = (buffer << bitCount) | *it;
    pendingBits += bitCount;
    while (pendingBits >= 5) {
      pendingBits -= 5;
      text += kBase32Alphabet[(buffer >> pendingBits) & 0x1F];
    }
  }
  // Leftover bits are filled with zeros on the right: the single byte 0xFF gives "7", then its
  // last three bits become 11100, "4", and padding makes "74======".
  if (pendingBits > 0) text += kBase32Alphabet[(buffer << (5 - pendingBits)) & 0x1F];
  while (text.size() % 8 != 0) text += '=';
  return text;
}

std::uint16_t checksumForEndCap(ByteSpan bytes) {
  std::uint16_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint16_t>(sum + b);
  // Adding the result to the byte sum gives 0 modulo 0x10000: bytes 01 02 give 0xFFFD. A zero sum
  // yields 0x10000, which the cast turns into 0.
  return static_cast<std::uint16_t>(0x10000 - sum);
}

std::optional<std::string> DataConvertible<std::string>::init(ByteSpan bytes) {
  if (!isValidUtf8(bytes)) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tessaryn
