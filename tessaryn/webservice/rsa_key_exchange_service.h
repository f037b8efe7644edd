// The RSA key exchange that precedes every enrolment check: a fresh RSA-1024 key pair, its
// public key sent to the server, and the AES key and vector texts the server sends back,
// encrypted for that key with PKCS#1 v1.5, stored in the keychain (kept in memory when the
// keychain cannot take them, so that a full disk does not stop the enrolment). The wire form is the
// server's, so it stays; the exchange only ever runs over verified TLS, and the private key
// and the decrypted texts are wiped once handled.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tessaryn/webservice/base_service.h"

namespace tessaryn {

// The private key of one exchange, owned by its pending reply handler only; freeing it
// clears the key's numbers.
struct ExchangePrivateKey;

// Thread safety: any thread; overlapping exchanges share no key material, and the last to
// finish decides the stored pair.
class RSAKeyExchangeService {
 public:
  // Completes once: no error when the key and vector texts are stored. Fails without sending
  // when the server address is not https (the key material must not cross an unverified link),
  // and with noCurrentCaseError() without a current case row. `turnTaken`: the request goes on
  // with a turn its caller took from the retry policy (the enrolment run's).
  void performKeyExchange(RenewalCompletion completion, bool turnTaken = false);
  void callInit(std::shared_ptr<ExchangePrivateKey> privateKey, std::string publicKey,
                RenewalCompletion completion, bool turnTaken = false);
  // {"publicKey": the text form, "serialNumber": the current case row's serial}; no value
  // without a current case row.
  std::optional<nlohmann::json> prepareKeyExchangeRequestParam(const std::string& publicKey) const;

  // A new key pair: the private key and the public key's text form (base64 of the DER
  // SubjectPublicKeyInfo on one line, 216 characters for RSA-1024); the error otherwise.
  static std::optional<std::pair<std::shared_ptr<ExchangePrivateKey>, std::string>> generateKeyPair(
      tessaryn::platform::NSError* error);

  // The key and vector texts of the last exchange: those the keychain could not store (a full
  // disk), kept in memory for the process, else the stored ones; no value when neither is
  // there. The caller wipes the texts once used.
  struct Material {
    std::string secretKey;
    std::string initVector;
  };
  static std::optional<Material> exchangedMaterial();

  virtual ~RSAKeyExchangeService() = default;
};

}  // namespace tessaryn
