#include "tessaryn/webservice/data_decryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "tessaryn/platform/base64.h"
#include "tessaryn/platform/detail/openssl_until_exit.h"

namespace tessaryn {
namespace {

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
  auto data = tessaryn::platform::base64DecodeSkippingForeign(encryptedString);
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
