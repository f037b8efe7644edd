// Certificates for the tools' loopback TLS, shared by the organisation server simulator and the
// test broker: a throw-away CA, generated or loaded from PEM files, that signs server and client
// certificates, and the PEM and PKCS#12 forms the tools hand out. Every key is P-256 and every
// certificate is valid from an hour ago for 30 days.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;

namespace test_pki {

struct FreeCertificate {
  void operator()(X509* certificate) const;
};
struct FreeKey {
  void operator()(EVP_PKEY* key) const;
};

// A certificate and its private key.
struct Identity {
  std::unique_ptr<X509, FreeCertificate> certificate;
  std::unique_ptr<EVP_PKEY, FreeKey> key;
};

std::string certificatePem(const X509* certificate);
std::string privateKeyPem(const EVP_PKEY* key);

// `identity` as a PKCS#12 file under `friendlyName`, protected by `passphrase`: AES-256 with a
// SHA-256 MAC, or with `legacy` the older algorithms many issued files still use (RC2-40 for
// the certificate, triple-DES for the key, a SHA-1 MAC). Throws std::runtime_error when
// OpenSSL refuses.
std::vector<std::uint8_t> pkcs12(const Identity& identity, const std::string& friendlyName,
                                 const std::string& passphrase, bool legacy);

// Thread safety: immutable once made; any thread.
class Authority {
 public:
  // A fresh self-signed CA named `commonName`. `organisation` names the tool in the subject of
  // the CA and of every certificate it issues.
  static Authority generate(const std::string& organisation, const std::string& commonName);
  // The CA of these PEM files (certificate and its private key); throws std::runtime_error.
  static Authority load(const std::string& organisation, const std::filesystem::path& certificate,
                        const std::filesystem::path& privateKey);

  std::string certificatePem() const;
  std::string privateKeyPem() const;

  // A server certificate for `subjectAltNames` (OpenSSL's form: "IP:127.0.0.1,DNS:localhost").
  Identity issueServer(const std::string& commonName, const std::string& subjectAltNames) const;
  // A client certificate (for TLS client authentication).
  Identity issueClient(const std::string& commonName) const;

 private:
  Authority(std::string organisation, Identity ca)
      : organisation_(std::move(organisation)), ca_(std::move(ca)) {}
  // Signed for `extendedKeyUsage`, with `subjectAltNames` unless empty.
  Identity issue(const std::string& commonName, const char* extendedKeyUsage,
                 const std::string& subjectAltNames) const;

  std::string organisation_;
  Identity ca_;
};

}  // namespace test_pki
