// The enrolment reply and the AES decryption that every secret the server sends during
// enrolment goes through: base64 text of AES-CBC ciphertext with PKCS#7 padding, keyed with
// the UTF-8 bytes of the key and vector texts the latest key exchange stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessaryn/platform/error.h"

namespace tessaryn {

// Overwrites the bytes, then empties the container.
void wipeBytes(std::vector<std::uint8_t>& bytes);
void wipeText(std::string& text);

// The enrolment check's reply. Every field is optional; a present key of another type fails
// the whole decoding. Thread safety: a value.
struct RegistrationDetails {
  std::optional<std::string> clientId;
  std::optional<std::string> secretKey;
  std::optional<std::string> clientSecret;
  std::optional<std::string> msg;
  std::optional<std::string> regKey;
  std::optional<std::int64_t> validTill;  // milliseconds since 1970

  // The waiting kind: a message that is present and not empty.
  bool isWaitingForEnrolment() const { return msg && !msg->empty(); }

  static std::optional<RegistrationDetails> decode(const nlohmann::json& object,
                                                   tessaryn::platform::NSError* error = nullptr);
  nlohmann::json encode() const;
};

// Thread safety: pure functions.
struct DataDecryption {
  // The decrypted text (ASCII only), or no value on any failure.
  static std::optional<std::string> aesDecrypt(std::string_view key, std::string_view iv,
                                               std::string_view encryptedString);
  // The decrypted bytes, or no value on any failure.
  static std::optional<std::vector<std::uint8_t>> aesDecryptForData(
      std::string_view key, std::string_view iv, std::string_view encryptedString);
};

}  // namespace tessaryn
