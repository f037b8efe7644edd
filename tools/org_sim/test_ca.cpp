#include "tools/org_sim/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace org_sim {
namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("could not generate a key");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) throw std::runtime_error("could not make a certificate extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

X509* newCertificate(EVP_PKEY* key, const char* commonName) {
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
                             reinterpret_cast<const unsigned char*>("Tessaryn org-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return certificate;
}

std::string toPem(auto writer) {
  BIO* bio = BIO_new(BIO_s_mem());
  writer(bio);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

template <class T>
T* readPem(const std::filesystem::path& path, T* (*reader)(BIO*, T**, pem_password_cb*, void*)) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) throw std::runtime_error("cannot read " + path.string());
  T* value = reader(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!value) throw std::runtime_error("no PEM object in " + path.string());
  return value;
}

}  // namespace

std::shared_ptr<TestCa> TestCa::generate() {
  EVP_PKEY* key = newKey();
  X509* certificate = newCertificate(key, "Tessaryn org-sim test CA");
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
  X509_sign(certificate, key, EVP_sha256());
  return std::make_shared<TestCa>(certificate, key);
}

std::shared_ptr<TestCa> TestCa::load(const std::filesystem::path& certificate,
                                     const std::filesystem::path& privateKey) {
  X509* cert = readPem<X509>(certificate, PEM_read_bio_X509);
  EVP_PKEY* key = nullptr;
  try {
    key = readPem<EVP_PKEY>(privateKey, PEM_read_bio_PrivateKey);
  } catch (...) {
    X509_free(cert);
    throw;
  }
  if (X509_check_private_key(cert, key) != 1) {
    X509_free(cert);
    EVP_PKEY_free(key);
    throw std::runtime_error("the CA key does not belong to the CA certificate");
  }
  return std::make_shared<TestCa>(cert, key);
}

TestCa::~TestCa() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

std::string TestCa::certificatePem() const {
  return toPem([this](BIO* bio) { PEM_write_bio_X509(bio, certificate_); });
}

std::string TestCa::privateKeyPem() const {
  return toPem([this](BIO* bio) {
    PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

void TestCa::write(const std::filesystem::path& folder, bool withKey) const {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "ca.pem") << certificatePem();
  if (withKey) {
    const auto path = folder / "ca-key.pem";
    std::ofstream(path) << privateKeyPem();
    ::chmod(path.c_str(), 0600);
  }
}

std::pair<X509*, EVP_PKEY*> TestCa::issueServerCertificate() const {
  EVP_PKEY* key = newKey();
  X509* certificate = newCertificate(key, "127.0.0.1");
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate_));
  addExtension(certificate, certificate_, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate, certificate_, NID_key_usage, "critical,digitalSignature");
  addExtension(certificate, certificate_, NID_ext_key_usage, "serverAuth");
  addExtension(certificate, certificate_, NID_subject_alt_name,
               "IP:127.0.0.1,IP:::1,DNS:localhost");
  X509_sign(certificate, key_, EVP_sha256());
  return {certificate, key};
}

std::pair<X509*, EVP_PKEY*> TestCa::issueClientCertificate(const std::string& commonName) const {
  EVP_PKEY* key = newKey();
  X509* certificate = newCertificate(key, commonName.c_str());
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate_));
  addExtension(certificate, certificate_, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate, certificate_, NID_key_usage, "critical,digitalSignature");
  addExtension(certificate, certificate_, NID_ext_key_usage, "clientAuth");
  X509_sign(certificate, key_, EVP_sha256());
  return {certificate, key};
}

}  // namespace org_sim
