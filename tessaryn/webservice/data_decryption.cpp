#include "tessaryn/webservice/data_decryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace tessaryn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes a text of alphabet characters and trailing padding only.
std::optional<std::vector<std::uint8_t>> decodeClean(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && !text.empty() && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = sextet(text[i]);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

tessaryn::platform::NSError enrolmentDecodingError(std::string_view key, std::string_view problem) {
  return tessaryn::platform::NSError{"tessaryn.decoding", 4865,
                           "The enrolment reply's \"" + std::string(key) + "\" " +
                               std::string(problem) + "."};
}

const EVP_CIPHER* cbcCipher(std::size_t keyBytes) {
  switch (keyBytes) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

}  // namespace

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text) {
  return decodeClean(text);
}

std::vector<std::uint8_t> base64DecodeSkippingForeign(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (sextet(c) >= 0) clean.push_back(c);
  }
  // Whatever padding the text had is implied by the length of what is left.
  const std::size_t remainder = clean.size() % 4;
  if (remainder == 1) clean.pop_back();  // a lone sextet carries no whole byte
  if (clean.size() % 4 == 2) clean += "==";
  if (clean.size() % 4 == 3) clean += "=";
  auto decoded = decodeClean(clean);
  wipeText(clean);
  return decoded.value_or(std::vector<std::uint8_t>{});
}

void wipeBytes(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

void wipeText(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::optional<RegistrationDetails> RegistrationDetails::decode(const nlohmann::json& object,
                                                               tessaryn::platform::NSError* error) {
  auto fail = [error](std::string_view key, std::string_view problem) {
    if (error) *error = enrolmentDecodingError(key, problem);
    return std::nullopt;
  };
  if (!object.is_object()) return fail("(reply)", "is not an object");
  RegistrationDetails details;
  for (auto [key, target] : {std::pair<std::string_view, std::optional<std::string>*>{
                                 "clientId", &details.clientId},
                             {"secretKey", &details.secretKey},
                             {"clientSecret", &details.clientSecret},
                             {"msg", &details.msg},
                             {"regKey", &details.regKey}}) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(key, "is not a string");
    *target = it->get<std::string>();
  }
  const auto validTill = object.find("validTill");
  if (validTill != object.end() && !validTill->is_null()) {
    if (!validTill->is_number_integer()) return fail("validTill", "is not an integer");
    if (validTill->is_number_unsigned() &&
        validTill->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail("validTill", "is out of range");
    }
    details.validTill = validTill->get<std::int64_t>();
  }
  return details;
}

nlohmann::json RegistrationDetails::encode() const {
  nlohmann::json out = nlohmann::json::object();
  if (clientId) out["clientId"] = *clientId;
  if (secretKey) out["secretKey"] = *secretKey;
  if (clientSecret) out["clientSecret"] = *clientSecret;
  if (msg) out["msg"] = *msg;
  if (regKey) out["regKey"] = *regKey;
  if (validTill) out["validTill"] = *validTill;
  return out;
}

std::optional<std::vector<std::uint8_t>> DataDecryption::aesDecryptForData(
    std::string_view key, std::string_view iv, std::string_view encryptedString) {
  auto data = base64DecodeSkippingForeign(encryptedString);
  if (data.empty()) return std::nullopt;
  const EVP_CIPHER* cipher = cbcCipher(key.size());
  if (!cipher || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                           EVP_CIPHER_CTX_free);
  if (!context) return std::nullopt;
  std::vector<std::uint8_t> plain(data.size() + 16);
  int written = 0;
  int last = 0;
  const bool ok =
      EVP_DecryptInit_ex(context.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_DecryptUpdate(context.get(), plain.data(), &written, data.data(),
                        static_cast<int>(data.size())) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) == 1;
  wipeBytes(data);
  if (!ok) {
    wipeBytes(plain);
    return std::nullopt;
  }
  // Only the bytes past the plaintext are wiped here; the plaintext goes to the caller.
  OPENSSL_cleanse(plain.data() + written + last, plain.size() - written - last);
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

std::optional<std::string> DataDecryption::aesDecrypt(std::string_view key, std::string_view iv,
                                                      std::string_view encryptedString) {
  auto bytes = aesDecryptForData(key, iv, encryptedString);
  if (!bytes) return std::nullopt;
  for (const auto byte : *bytes) {
    if (byte > 0x7F) {
      wipeBytes(*bytes);
      return std::nullopt;
    }
  }
  std::string text(bytes->begin(), bytes->end());
  wipeBytes(*bytes);
  return text;
}

}  // namespace tessaryn
