// OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock do the coding. The decoder is lax on its own
// (it reads "=" anywhere as zero bits, trims blanks and line breaks at the ends and keeps the
// padding's zero bytes in its count), so the text is checked here first and the padding taken
// off the length afterwards.
#include "tessaryn/platform/base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tessaryn/platform/detail/openssl_until_exit.h"

namespace tessaryn::platform {
namespace {

// The block functions count in int; longer inputs go through in pieces of whole groups.
constexpr std::size_t kEncodePiece = 3 * (1u << 20);
constexpr std::size_t kDecodePiece = 4 * (1u << 20);

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

NSError decodingError(std::string message) {
  return NSError{kBase64ErrorDomain, 1, std::move(message)};
}

std::string describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte > 0x20 && byte < 0x7F) return std::string("\"") + c + "\"";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", byte);
  return hex;
}

// Decodes text that has passed the checks: whole groups, padding only at the end.
std::optional<std::vector<std::uint8_t>> decodeChecked(std::string_view text,
                                                       std::size_t padding) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += kDecodePiece) {
    const std::size_t size = std::min(kDecodePiece, text.size() - at);
    const int length = EVP_DecodeBlock(out.data() + written,
                                       reinterpret_cast<const unsigned char*>(text.data() + at),
                                       static_cast<int>(size));
    if (length < 0) return std::nullopt;
    written += static_cast<std::size_t>(length);
  }
  if (written != out.size()) return std::nullopt;
  out.resize(written - padding);
  return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  // One more byte than the text: the block encoder ends what it writes with a NUL.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kEncodePiece) {
    const std::size_t size = std::min(kEncodePiece, bytes.size() - at);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), bytes.data() + at,
                        static_cast<int>(size)));
  }
  out.resize(written);
  return out;
}

std::string base64Encode(std::string_view bytes) {
  return base64Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text, NSError* error) {
  const auto fail = [error](std::string message) {
    if (error) *error = decodingError(std::move(message));
    return std::nullopt;
  };
  if (text.size() % 4 != 0) {
    return fail("The base64 text is " + std::to_string(text.size()) +
                " characters long, not a multiple of 4.");
  }
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!inAlphabet(text[i])) {
      return fail("The base64 text has " + describe(text[i]) + " at offset " + std::to_string(i) +
                  (text[i] == '=' ? ", padding before its end." : ", outside the alphabet."));
    }
  }
  auto bytes = decodeChecked(text, padding);
  if (!bytes) return fail("The base64 text could not be decoded.");
  return bytes;
}

std::vector<std::uint8_t> base64DecodeSkippingForeign(std::string_view text) {
  std::string clean;
  clean.reserve(text.size() + 2);
  for (const char c : text) {
    if (inAlphabet(c)) clean.push_back(c);
  }
  if (clean.size() % 4 == 1) clean.pop_back();
  std::size_t padding = 0;
  while (clean.size() % 4 != 0) {
    clean.push_back('=');
    ++padding;
  }
  auto bytes = decodeChecked(clean, padding);
  // The text may be a secret's ciphertext; the copy goes like the caller's own.
  if (!clean.empty()) OPENSSL_cleanse(clean.data(), clean.size());
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

}  // namespace tessaryn::platform
