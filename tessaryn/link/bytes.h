/// @file
/// The byte buffer that carries case-protocol frames and payloads, and the read-only view of
/// bytes that parsers and conversions take.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessaryn {

/// An owned run of bytes: a frame or payload as it goes to the case or came from it.
using Bytes = std::vector<std::uint8_t>;
/// Bytes a decoder reads without owning them (a reply's payload, a record inside it); the
/// caller keeps them alive for the call.
using ByteSpan = std::span<const std::uint8_t>;

}  // namespace tessaryn
