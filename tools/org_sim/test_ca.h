// A throw-away certificate authority for the organisation server simulator: a CA key and
// certificate, generated or loaded from PEM files, and a server certificate it signs for the
// loopback names (127.0.0.1, ::1, localhost).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;

namespace org_sim {

// Thread safety: immutable once made; any thread.
class TestCa {
 public:
  // A fresh CA valid from an hour ago for 30 days.
  static std::shared_ptr<TestCa> generate();
  // The CA of these PEM files (certificate and its private key); throws std::runtime_error.
  static std::shared_ptr<TestCa> load(const std::filesystem::path& certificate,
                                      const std::filesystem::path& privateKey);
  ~TestCa();

  std::string certificatePem() const;
  std::string privateKeyPem() const;
  // Writes ca.pem (and, with `withKey`, ca-key.pem, owner-only) into `folder`.
  void write(const std::filesystem::path& folder, bool withKey) const;

  // A server certificate and key for the loopback names, signed by this CA. The caller owns
  // both (X509_free, EVP_PKEY_free).
  std::pair<X509*, EVP_PKEY*> issueServerCertificate() const;
  // A client certificate (for TLS client authentication) and key, signed by this CA. The
  // caller owns both.
  std::pair<X509*, EVP_PKEY*> issueClientCertificate(const std::string& commonName) const;

  TestCa(X509* certificate, EVP_PKEY* key) : certificate_(certificate), key_(key) {}

 private:
  X509* certificate_;
  EVP_PKEY* key_;
};

}  // namespace org_sim
