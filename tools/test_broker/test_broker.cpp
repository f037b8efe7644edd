// The test broker: certificates with OpenSSL, the mosquitto configuration, and the process.
#include "tools/test_broker/test_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

extern char** environ;

namespace test_broker {
namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("could not generate a key");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("could not make a certificate extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

X509* newCertificate(EVP_PKEY* key, const std::string& commonName) {
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tessaryn test broker"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return certificate;
}

template <class Writer>
std::string toPem(Writer writer) {
  BIO* bio = BIO_new(BIO_s_mem());
  writer(bio);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string currentUser() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? entry->pw_name : "root";
}

}  // namespace

// ---- The CA ----

std::shared_ptr<CertificateAuthority> CertificateAuthority::generate(const std::string& name) {
  EVP_PKEY* key = newKey();
  X509* certificate = newCertificate(key, name);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
  X509_sign(certificate, key, EVP_sha256());
  return std::make_shared<CertificateAuthority>(certificate, key);
}

std::shared_ptr<CertificateAuthority> CertificateAuthority::load(
    const std::filesystem::path& certificate, const std::filesystem::path& privateKey) {
  BIO* certificateBio = BIO_new_file(certificate.c_str(), "r");
  X509* cert = certificateBio ? PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(certificateBio);
  BIO* keyBio = BIO_new_file(privateKey.c_str(), "r");
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(keyBio);
  if (!cert || !key || X509_check_private_key(cert, key) != 1) {
    X509_free(cert);
    EVP_PKEY_free(key);
    throw std::runtime_error("no usable CA in " + certificate.string() + " and " + privateKey.string());
  }
  return std::make_shared<CertificateAuthority>(cert, key);
}

CertificateAuthority::~CertificateAuthority() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

std::string CertificateAuthority::certificatePem() const {
  return toPem([this](BIO* bio) { PEM_write_bio_X509(bio, certificate_); });
}

std::string CertificateAuthority::privateKeyPem() const {
  return toPem([this](BIO* bio) {
    PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

CertificateAuthority::Issued CertificateAuthority::issueServer(const std::string& subjectAltNames) const {
  EVP_PKEY* key = newKey();
  X509* certificate = newCertificate(key, "Tessaryn test broker");
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate_));
  addExtension(certificate, certificate_, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate, certificate_, NID_key_usage, "critical,digitalSignature");
  addExtension(certificate, certificate_, NID_ext_key_usage, "serverAuth");
  addExtension(certificate, certificate_, NID_subject_alt_name, subjectAltNames);
  X509_sign(certificate, key_, EVP_sha256());
  Issued issued{toPem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); }),
                toPem([&](BIO* bio) {
                  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
                })};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return issued;
}

namespace {

std::pair<X509*, EVP_PKEY*> clientCertificate(X509* caCertificate, EVP_PKEY* caKey,
                                              const std::string& commonName) {
  EVP_PKEY* key = newKey();
  X509* certificate = newCertificate(key, commonName);
  X509_set_issuer_name(certificate, X509_get_subject_name(caCertificate));
  addExtension(certificate, caCertificate, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate, caCertificate, NID_key_usage, "critical,digitalSignature");
  addExtension(certificate, caCertificate, NID_ext_key_usage, "clientAuth");
  X509_sign(certificate, caKey, EVP_sha256());
  return {certificate, key};
}

}  // namespace

CertificateAuthority::Issued CertificateAuthority::issueClient(const std::string& commonName) const {
  auto [certificate, key] = clientCertificate(certificate_, key_, commonName);
  Issued issued{toPem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); }),
                toPem([&](BIO* bio) {
                  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
                })};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return issued;
}

std::vector<std::uint8_t> CertificateAuthority::issueClientPkcs12(const std::string& commonName,
                                                                  const std::string& passphrase,
                                                                  bool legacy) const {
  auto [certificate, key] = clientCertificate(certificate_, key_, commonName);
  if (legacy) {
    OSSL_PROVIDER_try_load(nullptr, "default", 1);
    OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
  }
  PKCS12* p12 =
      legacy ? PKCS12_create(passphrase.c_str(), commonName.c_str(), key, certificate, nullptr,
                             NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                             NID_pbe_WithSHA1And40BitRC2_CBC, PKCS12_DEFAULT_ITER, 1, 0)
             : PKCS12_create(passphrase.c_str(), commonName.c_str(), key, certificate, nullptr, 0, 0,
                             0, 0, 0);
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!p12) throw std::runtime_error("could not make a PKCS#12 file");
  if (legacy) PKCS12_set_mac(p12, passphrase.c_str(), -1, nullptr, 0, 1, EVP_sha1());
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  if (length <= 0) throw std::runtime_error("could not encode a PKCS#12 file");
  std::vector<std::uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// ---- The broker ----

std::filesystem::path TestBroker::executable() {
  if (const char* path = std::getenv("TESSARYN_MOSQUITTO"); path && *path) return path;
  std::vector<std::filesystem::path> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
      if (!folder.empty()) candidates.emplace_back(std::filesystem::path(folder) / "mosquitto");
    }
  }
  candidates.emplace_back("/usr/sbin/mosquitto");
  candidates.emplace_back("/usr/local/sbin/mosquitto");
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("mosquitto is not installed (scripts/setup installs it)");
}

TestBroker::TestBroker(Options options) : options_(std::move(options)) {
  clientCa_ = options_.clientCa ? options_.clientCa : CertificateAuthority::generate();
  if (options_.folder.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaryn-broker.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the broker");
    folder_ = pattern;
    ownsFolder_ = true;
  } else {
    folder_ = options_.folder;
    std::filesystem::create_directories(folder_);
  }
  ::chmod(folder_.c_str(), 0700);
  writeConfiguration();
  try {
    start();
  } catch (...) {
    if (ownsFolder_) std::filesystem::remove_all(folder_);
    throw;
  }
}

TestBroker::~TestBroker() {
  stop();
  if (ownsFolder_) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

void TestBroker::writeConfiguration() {
  const auto& serverCa = options_.serverCa ? *options_.serverCa : *clientCa_;
  const auto server = serverCa.issueServer(options_.serverNames);
  writeFile(folder_ / "server-ca.pem", serverCa.certificatePem(), 0644);
  writeFile(folder_ / "client-ca.pem", clientCa_->certificatePem(), 0644);
  writeFile(folder_ / "broker.pem", server.certificatePem);
  writeFile(folder_ / "broker-key.pem", server.privateKeyPem);
  std::ostringstream acl;
  for (const auto& entry : options_.acl) {
    acl << "user " << entry.username << "\n";
    for (const auto& topic : entry.write) acl << "topic write " << topic << "\n";
    for (const auto& topic : entry.read) acl << "topic read " << topic << "\n";
    acl << "\n";
  }
  writeFile(folder_ / "acl", acl.str());
}

bool TestBroker::launch() {
  const auto config = folder_ / "mosquitto.conf";
  std::ostringstream text;
  text << "# Written by the Tessaryn test broker; mutual TLS on one loopback port.\n"
       << "per_listener_settings false\n"
       << "allow_anonymous false\n"
       << "persistence false\n"
       << "user " << currentUser() << "\n"
       << "log_dest file " << (folder_ / "mosquitto.log").string() << "\n"
       << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
       << "connection_messages true\n"
       << "acl_file " << (folder_ / "acl").string() << "\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << "cafile " << (folder_ / "client-ca.pem").string() << "\n"
       << "certfile " << (folder_ / "broker.pem").string() << "\n"
       << "keyfile " << (folder_ / "broker-key.pem").string() << "\n"
       << "tls_version tlsv1.2\n"
       << "require_certificate true\n"
       << "use_identity_as_username true\n";
  writeFile(config, text.str());

  const std::string program = executable().string();
  const std::string configText = config.string();
  const std::string output = (folder_ / "mosquitto.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(configText.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + program);
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  throw std::runtime_error("mosquitto did not listen within 10 s:\n" + log());
}

void TestBroker::start() {
  if (running()) return;
  const bool keepPort = port_ != 0;
  // Another process may take the free port between our look and mosquitto's bind: try again
  // on a new one (unless a restart must keep its port).
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!keepPort) port_ = freePort();
    if (launch()) return;
    if (keepPort) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("mosquitto would not start:\n" + log());
}

void TestBroker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::string TestBroker::log() const {
  return readFile(folder_ / "mosquitto.log") + readFile(folder_ / "mosquitto.out");
}

}  // namespace test_broker
