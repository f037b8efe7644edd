// Standard base64 (alphabet A-Z, a-z, 0-9, "+", "/", with "=" padding, no line breaks) on
// OpenSSL's block coder: the one encoder and decoder of the framework, its tools and tests.
// Line lengths and what a caller skips are the caller's: a decoder here checks its text whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/error.h"

namespace tessaryn::platform {

// The domain of the decoding errors; the code is always 1.
inline constexpr char kBase64ErrorDomain[] = "platform.Base64";

// Thread safety: pure functions.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Strict: a length that is a multiple of four, alphabet characters only, and at most two "="
// that end the text. Anything else (a blank, a line break, "=" inside) answers nothing and,
// when `error` is given, says what and where. The empty text is zero bytes.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text,
                                                      NSError* error = nullptr);

// Lenient: every character outside the alphabet (line breaks, blanks, "=", anything else) is
// skipped and the padding is implied by what is left; a last lone character, which carries no
// whole byte, is dropped. Never fails; text without alphabet characters gives no bytes.
std::vector<std::uint8_t> base64DecodeSkippingForeign(std::string_view text);

}  // namespace tessaryn::platform
