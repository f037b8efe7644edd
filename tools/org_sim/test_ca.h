// A throw-away certificate authority for the organisation server simulator: a CA key and
// certificate, generated or loaded from PEM files, and a server certificate it signs for the
// loopback names (127.0.0.1, ::1, localhost).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tools/test_pki/test_pki.h"

namespace org_sim {

// Thread safety: immutable once made; any thread.
class TestCa {
 public:
  // A fresh CA valid from an hour ago for 30 days.
  static std::shared_ptr<TestCa> generate();
  // The CA of these PEM files (certificate and its private key); throws std::runtime_error.
  static std::shared_ptr<TestCa> load(const std::filesystem::path& certificate,
                                      const std::filesystem::path& privateKey);

  std::string certificatePem() const;
  std::string privateKeyPem() const;
  // Writes ca.pem (and, with `withKey`, ca-key.pem, owner-only) into `folder`.
  void write(const std::filesystem::path& folder, bool withKey) const;

  // A server certificate and key for the loopback names, signed by this CA.
  test_pki::Identity issueServerCertificate() const;
  // A client certificate (for TLS client authentication) and key, signed by this CA.
  test_pki::Identity issueClientCertificate(const std::string& commonName) const;

  explicit TestCa(test_pki::Authority authority) : authority_(std::move(authority)) {}

 private:
  test_pki::Authority authority_;
};

}  // namespace org_sim
