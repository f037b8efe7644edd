// Reading fixed-size fields at offsets of a case payload, little-endian. The model decoders
// check a payload's length against their layout first; these readers still never pass the
// end, and give 0 (false) for a field that does not fit.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/bytes.h"

namespace tessaryn::detail {

template <typename T>
T fieldAt(ByteSpan payload, std::size_t offset) {
  if (offset > payload.size() || payload.size() - offset < sizeof(T)) return T{};
  return DataConvertible<T>::init(payload.subspan(offset, sizeof(T))).value_or(T{});
}

inline float floatAt(ByteSpan payload, std::size_t offset) {
  return fieldAt<float>(payload, offset);
}

inline std::uint16_t uint16At(ByteSpan payload, std::size_t offset) {
  return fieldAt<std::uint16_t>(payload, offset);
}

inline std::uint8_t byteAt(ByteSpan payload, std::size_t offset) {
  return offset < payload.size() ? payload[offset] : std::uint8_t{0};
}

// A flag byte: any value other than 0 is true.
inline bool flagAt(ByteSpan payload, std::size_t offset) {
  return byteAt(payload, offset) != 0;
}

}  // namespace tessaryn::detail
