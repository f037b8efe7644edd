// PKCS#12 import over OpenSSL 3. The pass phrase is checked against the file's MAC first, so a
// wrong one is told apart from a damaged file; the key never leaves memory.
#include "tessaryn/platform/security/pkcs12.h"

#include <optional>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "tessaryn/platform/detail/openssl_until_exit.h"
#include "tessaryn/platform/security/detail/identity.h"

namespace tessaryn::platform {

// Many PKCS#12 files still protect their certificates with RC2, which OpenSSL 3 keeps in the
// legacy provider. Loading it explicitly would switch off the automatic default provider, so
// the default one is kept as a fallback.
bool loadLegacyPKCS12Provider() {
  static const bool available = [] {
    OSSL_PROVIDER_try_load(nullptr, "default", 1);
    const bool legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1) != nullptr;
    ERR_clear_error();
    return legacy;
  }();
  return available;
}

namespace {

template <class T, void (*Free)(T*)>
std::shared_ptr<T> owned(T* value) {
  return std::shared_ptr<T>(value, [](T* v) { Free(v); });
}

// The pass phrase as OpenSSL wants it: an empty one may have been used as "no password" or as
// an empty string, and files exist with either.
std::optional<const char*> macPassword(PKCS12* p12, const std::string& passphrase) {
  if (!PKCS12_mac_present(p12)) return passphrase.c_str();
  if (PKCS12_verify_mac(p12, passphrase.c_str(), -1)) return passphrase.c_str();
  if (passphrase.empty() && PKCS12_verify_mac(p12, nullptr, 0)) return nullptr;
  return std::nullopt;
}

}  // namespace

std::string SecIdentity::commonName() const {
  X509_NAME* name = X509_get_subject_name(impl_->certificate.get());
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

OSStatus SecPKCS12Import(std::span<const std::uint8_t> data, std::string_view passphrase,
                         std::vector<PKCS12ImportItem>& items) {
  items.clear();
  if (data.empty()) return errSecParam;
  loadLegacyPKCS12Provider();

  const unsigned char* cursor = data.data();
  auto p12 = owned<PKCS12, PKCS12_free>(
      d2i_PKCS12(nullptr, &cursor, static_cast<long>(data.size())));
  if (!p12) {
    ERR_clear_error();
    return errSecDecode;
  }
  const std::string pass(passphrase);
  const auto password = macPassword(p12.get(), pass);
  if (!password) {
    ERR_clear_error();
    return errSecAuthFailed;
  }

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (!PKCS12_parse(p12.get(), *password, &key, &certificate, &chain)) {
    ERR_clear_error();
    return errSecDecode;
  }
  auto ownedKey = owned<EVP_PKEY, EVP_PKEY_free>(key);
  auto ownedCertificate = owned<X509, X509_free>(certificate);
  std::vector<std::shared_ptr<X509>> ownedChain;
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    ownedChain.push_back(owned<X509, X509_free>(sk_X509_value(chain, i)));
  }
  sk_X509_free(chain);  // the certificates themselves are owned above
  ERR_clear_error();

  if (!ownedKey && !ownedCertificate && ownedChain.empty()) return errSecSuccess;
  PKCS12ImportItem item;
  if (ownedKey && ownedCertificate && X509_check_private_key(certificate, key) == 1) {
    auto impl = std::make_shared<SecIdentity::Impl>();
    impl->key = std::move(ownedKey);
    impl->certificate = std::move(ownedCertificate);
    impl->chain = std::move(ownedChain);
    item.identity = std::make_shared<SecIdentity>(std::move(impl));
  }
  ERR_clear_error();
  items.push_back(std::move(item));
  return errSecSuccess;
}

}  // namespace tessaryn::platform
