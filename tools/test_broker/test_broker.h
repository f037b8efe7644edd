// A real mosquitto broker for tests, benchmarks and the example: a throw-away CA, a broker
// certificate it signs, client identities as PKCS#12 files, and a mosquitto process on a free
// loopback port with mutual TLS (require_certificate, the certificate's common name as user
// name) and per-client topic ACLs, its configuration written into a folder of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/test_pki/test_pki.h"

namespace test_broker {

// A loopback port nothing listens on now (a connection to it is refused); throws
// std::runtime_error when none can be had.
std::uint16_t freePort();

// Thread safety: immutable once made; any thread.
class CertificateAuthority {
 public:
  // A fresh CA (P-256) valid from an hour ago for 30 days.
  static std::shared_ptr<CertificateAuthority> generate(const std::string& name = "Tessaryn test broker CA");
  // The CA of these PEM files; throws std::runtime_error.
  static std::shared_ptr<CertificateAuthority> load(const std::filesystem::path& certificate,
                                                    const std::filesystem::path& privateKey);
  explicit CertificateAuthority(test_pki::Authority authority) : authority_(std::move(authority)) {}
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  std::string certificatePem() const;
  std::string privateKeyPem() const;

  struct Issued {
    std::string certificatePem;
    std::string privateKeyPem;
  };
  // A server certificate for `subjectAltNames` (OpenSSL's form: "IP:127.0.0.1,DNS:localhost").
  Issued issueServer(const std::string& subjectAltNames) const;
  // A client certificate whose subject common name is `commonName`, as a PKCS#12 file
  // protected by `passphrase`. `legacy` uses the older algorithms many issuers still use
  // (RC2-40 for the certificate, triple-DES for the key, a SHA-1 MAC) instead of AES-256 and
  // SHA-256.
  std::vector<std::uint8_t> issueClientPkcs12(const std::string& commonName,
                                              const std::string& passphrase,
                                              bool legacy = false) const;
  // The same client identity as PEM, for clients that take files (libmosquitto's own TLS).
  Issued issueClient(const std::string& commonName) const;

 private:
  test_pki::Authority authority_;
};

// What one client (by its certificate's common name) may do.
struct AclEntry {
  std::string username;
  std::vector<std::string> write;
  std::vector<std::string> read;
};

// Thread safety: one thread at a time.
class TestBroker {
 public:
  struct Options {
    // Signs the client certificates the broker accepts; null: a fresh CA.
    std::shared_ptr<CertificateAuthority> clientCa;
    // Signs the broker's certificate; null: the client CA.
    std::shared_ptr<CertificateAuthority> serverCa;
    std::string serverNames = "IP:127.0.0.1,IP:::1,DNS:localhost";
    std::vector<AclEntry> acl;
    // Where the configuration, certificates and log go; empty: a fresh temporary folder,
    // removed again with the broker.
    std::filesystem::path folder;
  };

  // Writes the configuration and starts mosquitto; throws std::runtime_error with the
  // broker's log when it cannot start.
  explicit TestBroker(Options options);
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  // Stops the process (SIGTERM, then SIGKILL); start() runs it again on the same port.
  void stop();
  void start();
  bool running() const { return pid_ > 0; }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The PEM file of the CA that signed the broker's certificate: what clients trust.
  std::filesystem::path serverCaFile() const { return folder_ / "server-ca.pem"; }
  const CertificateAuthority& clientCa() const { return *clientCa_; }
  // What mosquitto logged so far.
  std::string log() const;

  // The mosquitto executable: $TESSARYN_MOSQUITTO, else mosquitto on PATH or in /usr/sbin.
  static std::filesystem::path executable();

 private:
  void writeConfiguration();
  bool launch();
  // How many times mosquitto's log says it started and listens ("... running").
  std::size_t startsLogged() const;

  Options options_;
  std::shared_ptr<CertificateAuthority> clientCa_;
  std::filesystem::path folder_;
  bool ownsFolder_ = false;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace test_broker
