/*
 * Runs one key exchange from a fresh key pair to stored material. performKeyExchange checks the
 * address, makes the pair and hands it to callInit, which posts the public text and gives the
 * private key to the reply handler. handleReply decodes and decrypts both texts of the reply, then
 * writes them to the keychain or, when a write fails, to a process-wide holder behind a mutex.
 * exchangedMaterial asks that holder before the keychain, so a change to one store has to keep the
 * other in step. Errors found before sending are answered through answerOnMain, later ones by the
 * reply handler.
 */
#include "tessaryn/webservice/rsa_key_exchange_service.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/base64.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/platform/detail/openssl_until_exit.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/data_decryption.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {

// Owns the raw pointer, so an early return frees the key. EVP_PKEY_free accepts null, so an
// instance whose generation failed needs no check. Hold it through the shared pointer: a copy of
// the struct would free the same key twice.
struct ExchangePrivateKey {
  EVP_PKEY* key = nullptr;
  ~ExchangePrivateKey() { EVP_PKEY_free(key); }
};

namespace {

constexpr std::string_view kRsaDomain = "tessaryn.rsa";

// The pair the keychain could not store; a new pair, or one the keychain took, wipes it.
class HeldMaterial {
 public:
  void set(std::optional<RSAKeyExchangeService::Material> material) {
    std::lock_guard lock(mutex_);
    // The old texts are wiped before the assignment, because replacing or resetting the optional
    // only releases their memory.
    if (material_) {
      wipeText(material_->secretKey);
      wipeText(material_->initVector);
    }
    material_ = std::move(material);
  }
  // Returns a copy made under the lock, so a concurrent set() cannot wipe the texts a caller is
  // reading. Wiping that copy is up to the caller.
  std::optional<RSAKeyExchangeService::Material> get() const {
    std::lock_guard lock(mutex_);
    return material_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<RSAKeyExchangeService::Material> material_;
};

HeldMaterial& heldMaterial() {
  // Allocated once and never deleted, so no destructor runs at exit while another thread may still
  // use the holder.
  static auto* held = new HeldMaterial();
  return *held;
}

// Takes the oldest queued OpenSSL error, then empties the thread's queue so that a later failure
// is not described by leftovers of this one. With nothing queued the code is 0 and the text is
// `what` alone.
tessaryn::platform::NSError openSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string description(what);
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    description += ": ";
    description += text;
  }
  // The mask keeps the low 31 bits, so the code is never negative, even as a 32-bit integer:
  // 0x80000002 becomes 2.
  return tessaryn::platform::NSError{std::string(kRsaDomain), static_cast<std::int64_t>(code & 0x7FFFFFFF),
                           description};
}

// Works in two calls: the first, without an output buffer, asks how much room is needed, the
// second decrypts. `error` must not be null and is written on failure only.
std::optional<std::vector<std::uint8_t>> rsaDecrypt(EVP_PKEY* key,
                                                    const std::vector<std::uint8_t>& cipher,
                                                    tessaryn::platform::NSError* error) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  std::size_t size = 0;
  if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_decrypt(context.get(), nullptr, &size, cipher.data(), cipher.size()) <= 0) {
    *error = openSslError("The RSA decryption could not be set up");
    return std::nullopt;
  }
  std::vector<std::uint8_t> plain(size);
  // `size` goes in as the buffer's capacity and comes out as the length of the plaintext. With a
  // 1024-bit key it goes in as 128, and a 24-byte text brings it down to 24.
  if (EVP_PKEY_decrypt(context.get(), plain.data(), &size, cipher.data(), cipher.size()) <= 0) {
    wipeBytes(plain);
    *error = openSslError("The RSA decryption failed");
    return std::nullopt;
  }
  // Shrinking a vector does not clear what lies past its new end, so the tail is cleansed first:
  // with 128 and 24, the 104 bytes from offset 24. After the resize the count would be zero and
  // nothing would be cleared.
  OPENSSL_cleanse(plain.data() + size, plain.size() - size);
  plain.resize(size);
  return plain;
}

// Walks the bytes one character at a time: the high bits of the lead byte give the number of bytes
// to follow, and each of those must have the form 10xxxxxx. Empty input passes.
bool isUtf8(const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = bytes[i];
    std::size_t follow = 0;
    if (lead < 0x80) {
      follow = 0;
    } else if ((lead >> 5) == 0x6) {
      follow = 1;
    } else if ((lead >> 4) == 0xE) {
      follow = 2;
    } else if ((lead >> 3) == 0x1E) {
      follow = 3;
    } else {
      return false;
    }
    // Keeps bytes[i + k] in range. For E2 82 AC, follow is 2 and 0 + 2 is below 3, so the loop
    // runs; for E2 82 alone, 2 >= 2 rejects the text as cut short.
    if (i + follow >= bytes.size() && follow > 0) return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

// Handles the exchange's reply step by step; the first failure ends it. All checks
// come before the first keychain write.
std::optional<tessaryn::platform::NSError> handleReply(const std::shared_ptr<ExchangePrivateKey>& privateKey,
                                             const std::optional<nlohmann::json>& value,
                                             const std::optional<tessaryn::platform::NSError>& error) {
  // An object is handled as a reply even when an error came with it; `error` counts only without
  // one, and `unknown` takes its place when none was given.
  if (!value || !value->is_object()) {
    return error ? *error : makeNSError(WSErrorCode::unknown);
  }
  std::string secretKeyText;
  std::string initVectorText;
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"secretKey", &secretKeyText},
                             {"initVector", &initVectorText}}) {
    const auto it = value->find(key);
    if (it == value->end() || !it->is_string()) {
      return tessaryn::platform::NSError{"tessaryn.decoding", 4865,
                               "The key-exchange reply's \"" + std::string(key) +
                                   "\" is missing or not a string."};
    }
    *target = it->get<std::string>();
  }
  auto secretCipher = tessaryn::platform::base64Decode(secretKeyText);
  auto vectorCipher = secretCipher ? tessaryn::platform::base64Decode(initVectorText) : std::nullopt;
  if (!secretCipher || !vectorCipher) return makeNSError(WSErrorCode::unknown);
  if (!privateKey || !privateKey->key) {
    return tessaryn::platform::NSError{std::string(kRsaDomain), 1, "The private key is not usable."};
  }
  tessaryn::platform::NSError rsaError;
  auto keyBytes = rsaDecrypt(privateKey->key, *secretCipher, &rsaError);
  if (!keyBytes) return rsaError;
  auto vectorBytes = rsaDecrypt(privateKey->key, *vectorCipher, &rsaError);
  if (!vectorBytes) {
    // The key is already in clear here, and this return skips the wipes at the end of the
    // function.
    wipeBytes(*keyBytes);
    return rsaError;
  }
  std::optional<tessaryn::platform::NSError> result;
  // Both texts are checked before either is stored, so a bad vector cannot leave a new key behind.
  // The failure is kept in `result` rather than returned, so that control still reaches the wipes
  // below.
  if (!isUtf8(*keyBytes) || !isUtf8(*vectorBytes)) {
    result = makeNSError(WSErrorCode::unknown);
  } else {
    std::string keyText(keyBytes->begin(), keyBytes->end());
    std::string vectorText(vectorBytes->begin(), vectorBytes->end());
    registerSecretText("exchanged key", keyText);
    registerSecretText("exchanged vector", vectorText);
    // A pair half written is no pair: when a write fails (a full disk) the pair is kept in
    // memory for the process, and read from there in place of the keychain's.
    if (KeychainWrapper::setValue(keyText, KeychainWrapper::Keys::secretKey) &&
        KeychainWrapper::setValue(vectorText, KeychainWrapper::Keys::initVector)) {
      // exchangedMaterial() prefers the held pair, so an older one left here would hide the pair
      // just stored.
      heldMaterial().set(std::nullopt);
      wipeText(keyText);
      wipeText(vectorText);
    } else {
      print(PrintCategory::Error | PrintCategory::WebService,
            "The key exchange's material could not be stored in the keychain; kept in memory "
            "for this process.");
      // The strings are moved and not wiped, since the holder now owns them. `result` stays empty,
      // so the caller sees success, and the held pair is read even if the keychain now has a new
      // key beside an old vector.
      heldMaterial().set(
          RSAKeyExchangeService::Material{std::move(keyText), std::move(vectorText)});
    }
  }
  wipeBytes(*keyBytes);
  wipeBytes(*vectorBytes);
  return result;
}

}  // namespace

std::optional<RSAKeyExchangeService::Material> RSAKeyExchangeService::exchangedMaterial() {
  if (auto held = heldMaterial().get()) return held;
  auto key = KeychainWrapper::getValue(KeychainWrapper::Keys::secretKey);
  auto iv = KeychainWrapper::getValue(KeychainWrapper::Keys::initVector);
  // One text without the other cannot be used, so a lone one is wiped and the answer is no value.
  if (!key || !iv) {
    if (key) wipeText(*key);
    if (iv) wipeText(*iv);
    return std::nullopt;
  }
  return Material{std::move(*key), std::move(*iv)};
}

std::optional<std::pair<std::shared_ptr<ExchangePrivateKey>, std::string>>
RSAKeyExchangeService::generateKeyPair(tessaryn::platform::NSError* error) {
  auto privateKey = std::make_shared<ExchangePrivateKey>();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  // The key is generated straight into privateKey->key, so the shared pointer already owns it if a
  // later step fails.
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024) <= 0 ||
      EVP_PKEY_keygen(context.get(), &privateKey->key) <= 0) {
    if (error) *error = openSslError("The RSA key pair could not be generated");
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the buffer itself, which is why it goes back through
  // OPENSSL_free once copied. For RSA-1024, 162 bytes become 216 base64 characters, 4 for every 3
  // bytes.
  const int length = i2d_PUBKEY(privateKey->key, &der);
  if (length <= 0) {
    if (error) *error = openSslError("The public key could not be encoded");
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  // Our encoder writes one line; blanks and line breaks are removed all the same, so the text
  // is one line whatever encoder made it.
  std::string text;
  for (char c : tessaryn::platform::base64Encode(bytes)) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') text.push_back(c);
  }
  return std::make_pair(std::move(privateKey), std::move(text));
}

void RSAKeyExchangeService::performKeyExchange(RenewalCompletion completion, bool turnTaken) {
  tessaryn::platform::NSError urlError;
  const auto base = serviceBaseUrl(rawValue(WebServiceURL::keyExchangeService), &urlError);
  if (!base) {
    detail::answerOnMain(std::move(completion), urlError);
    return;
  }
  const auto parsed = ParsedUrl::parse(*base);
  // Tested before the key pair is made, so a refused address costs no key generation. An address
  // that does not parse is refused the same way.
  if (!parsed || parsed->scheme != "https") {
    print(PrintCategory::Error | PrintCategory::WebService,
          "The key exchange needs an https server with a verified certificate; not sent.");
    detail::answerOnMain(std::move(completion), makeNSError(WSErrorCode::badRequest));
    return;
  }
  tessaryn::platform::NSError error;
  auto pair = generateKeyPair(&error);
  if (!pair) {
    detail::answerOnMain(std::move(completion), error);
    return;
  }
  callInit(std::move(pair->first), std::move(pair->second), std::move(completion), turnTaken);
}

void RSAKeyExchangeService::callInit(std::shared_ptr<ExchangePrivateKey> privateKey,
                                     std::string publicKey, RenewalCompletion completion,
                                     bool turnTaken) {
  auto body = prepareKeyExchangeRequestParam(publicKey);
  if (!body) {
    detail::answerOnMain(std::move(completion), noCurrentCaseError());
    return;
  }
  tessaryn::platform::NSError urlError;
  const auto url = serviceUrl(WebServiceURL::keyExchangeService, {}, &urlError);
  if (!url) {
    detail::answerOnMain(std::move(completion), urlError);
    return;
  }
  RequestModel model{*url, std::move(body), std::nullopt, HTTPMethod::post};
  model.turnTaken = turnTaken;
  // The handler takes the private key along, which keeps it alive until the reply. It is mutable
  // so that it can drop the key, and it does so before the completion starts the caller's next
  // step.
  UnSecureWebService::sendRequest(
      std::move(model), [privateKey = std::move(privateKey), completion = std::move(completion)](
                            std::optional<nlohmann::json> value,
                            std::optional<tessaryn::platform::NSError> error) mutable {
        auto result = handleReply(privateKey, value, error);
        privateKey.reset();  // the key of this exchange is never used again
        if (completion) completion(std::move(result));
      });
}

std::optional<nlohmann::json> RSAKeyExchangeService::prepareKeyExchangeRequestParam(
    const std::string& publicKey) const {
  const auto row = TessarynSettingsAccess::vevezIrodMO();
  if (!row) return std::nullopt;
  return nlohmann::json{{"publicKey", publicKey}, {"serialNumber", row->serialNumber()}};
}

}  // namespace tessaryn
