/// @file
/// The byte buffer that carries case-protocol frames and payloads, and the read-only view of
/// bytes that parsers and conversions take.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessaryn {

/// Bytes as the case sends and receives them.
using Bytes = std::vector<std::uint8_t>;
/// A read-only view of bytes.
using ByteSpan = std::span<const std::uint8_t>;

}  // namespace tessaryn
