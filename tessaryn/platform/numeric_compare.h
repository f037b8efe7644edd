// The platform's numeric text comparison, which orders version texts the way people read
// them: runs of decimal digits compare by their value, every other character by its code, so
// "2.9" comes before "2.10".
//
// Thread safety: pure function; any thread.
#pragma once

#include <compare>
#include <string_view>

namespace tessaryn::platform {

// Runs of digits that differ only in leading zeros ("02", "2") are equal; a text that is a
// prefix of the other comes first. Other characters compare byte by byte, unsigned.
std::strong_ordering compareNumerically(std::string_view lhs, std::string_view rhs);

}  // namespace tessaryn::platform
