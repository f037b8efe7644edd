// Small stateless conversions between integers, floating-point values, text and bytes, used
// wherever case-protocol payloads are built or read and wherever raw bytes are logged. Every
// multi-byte value is little-endian; a conversion that cannot be made gives no value.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessaryn/link/bytes.h"

namespace tessaryn {

inline constexpr int bitCount = 8;

// Integers to bytes. Bits above the result's width are dropped without notice; a negative
// integer gives the low bytes of its two's-complement form.
constexpr std::uint8_t firstByte(std::int64_t value) {
  return static_cast<std::uint8_t>(value);
}
constexpr std::uint8_t secondByte(std::int64_t value) {
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> bitCount);
}
constexpr std::array<std::uint8_t, 2> twoBytes(std::int64_t value) {
  return {firstByte(value), secondByte(value)};
}
constexpr std::array<std::uint8_t, 2> byteValue(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> bitCount)};
}
constexpr std::array<std::uint8_t, 4> byteValue(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> bitCount),
          static_cast<std::uint8_t>(value >> (2 * bitCount)),
          static_cast<std::uint8_t>(value >> (3 * bitCount))};
}

// The first two bytes, element 0 the low byte. More than two bytes logs a warning and ignores
// the rest; fewer reads only what is there (one byte is the value, none is 0).
std::uint16_t uint16Value(ByteSpan bytes);

// The first byte as 0-255; no value for no bytes.
std::optional<int> intValueOfFirstByte(ByteSpan bytes);

// Every byte as 0-255, in order.
std::vector<int> intArray(ByteSpan bytes);

// The bytes as ASCII text, NUL characters kept; no value when a byte is above 0x7F.
std::optional<std::string> asciiString(ByteSpan bytes);
// As asciiString(), with every NUL character removed wherever it stands.
std::optional<std::string> asciiStringByRemovingNullChar(ByteSpan bytes);

// "[0a, ff]": each byte as two lower-case hexadecimal digits; "[]" for no bytes.
std::string hexString(ByteSpan bytes);

// Each byte in decimal, joined by the separator: 2, 5, 4 with "." give "2.5.4".
std::string joined(ByteSpan bytes, std::string_view separator);

// The bytes in reverse order, encoded in RFC 4648 Base32 (standard alphabet, "=" padding to a
// multiple of 8 characters). The case sends its serial number least significant byte first.
std::string base32EncodedString(ByteSpan bytes);

// The checksum of the end-cap decoder's serial interface: the 16-bit two's complement of the
// byte sum. Its callers write it high byte first.
std::uint16_t checksumForEndCap(ByteSpan bytes);

// Fixed-size values to bytes and back. DataConvertible<T>::init() gives the value only for
// exactly sizeof(T) bytes, read little-endian; DataConvertible<T>::data() gives those bytes.
// Specialised for std::int64_t, std::uint16_t, float, double, bool and std::string.
template <typename T>
struct DataConvertible;

namespace detail {

template <typename T>
struct FixedSizeDataConvertible {
  static_assert(std::is_trivially_copyable_v<T>);
  using Unsigned = std::conditional_t<
      sizeof(T) == 1, std::uint8_t,
      std::conditional_t<sizeof(T) == 2, std::uint16_t,
                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  static_assert(sizeof(Unsigned) == sizeof(T));

  static std::optional<T> init(ByteSpan bytes) {
    if (bytes.size() != sizeof(T)) return std::nullopt;
    Unsigned image = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      image |= static_cast<Unsigned>(static_cast<Unsigned>(bytes[i]) << (bitCount * i));
    }
    return std::bit_cast<T>(image);
  }

  static Bytes data(const T& value) {
    const auto image = std::bit_cast<Unsigned>(value);
    Bytes bytes(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes[i] = static_cast<std::uint8_t>(image >> (bitCount * i));
    }
    return bytes;
  }
};

}  // namespace detail

template <>
struct DataConvertible<std::int64_t> : detail::FixedSizeDataConvertible<std::int64_t> {};
template <>
struct DataConvertible<std::uint16_t> : detail::FixedSizeDataConvertible<std::uint16_t> {};
template <>
struct DataConvertible<float> : detail::FixedSizeDataConvertible<float> {};
template <>
struct DataConvertible<double> : detail::FixedSizeDataConvertible<double> {};

// One byte: 1 for true, 0 for false; read back, any byte other than 0 is true.
template <>
struct DataConvertible<bool> {
  static std::optional<bool> init(ByteSpan bytes) {
    if (bytes.size() != 1) return std::nullopt;
    return bytes[0] != 0;
  }
  static Bytes data(bool value) { return Bytes{static_cast<std::uint8_t>(value ? 1 : 0)}; }
};

// UTF-8 text of any length; no value for bytes that are not valid UTF-8.
template <>
struct DataConvertible<std::string> {
  static std::optional<std::string> init(ByteSpan bytes);
  static Bytes data(const std::string& value) { return Bytes(value.begin(), value.end()); }
};

template <typename T>
concept IsDataConvertible = requires(ByteSpan bytes, const T& value) {
  { DataConvertible<T>::init(bytes) } -> std::same_as<std::optional<T>>;
  { DataConvertible<T>::data(value) } -> std::same_as<Bytes>;
};

}  // namespace tessaryn
