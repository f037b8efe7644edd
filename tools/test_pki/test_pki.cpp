/*
 * Makes X.509 identities with OpenSSL and turns them into PEM text or PKCS#12 bytes. An Authority
 * holds a CA certificate with its key, either self-signed here or read from two PEM files, and
 * each identity it issues starts as an unsigned certificate with a fresh key. Extensions are then
 * added and the CA key signs last, because the signature covers everything before it. Raw OpenSSL
 * objects are either handed to the owning pointers of Identity or freed in the function that made
 * them.
 */
#include "tools/test_pki/test_pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <stdexcept>

namespace test_pki {

void FreeCertificate::operator()(X509* certificate) const {
  X509_free(certificate);
}
void FreeKey::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

namespace {

// Parses `value` in OpenSSL's configuration syntax, so a malformed subject alternative name ends
// in the exception. The context supplies the issuer and subject certificates for values computed
// from them, such as "hash", which needs the public key already set. X509_add_ext stores a copy,
// so the extension made here must still be freed.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("could not make a certificate extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A fresh key and an unsigned certificate for it, issued by `issuer` (null: by itself).
Identity newCertificate(const std::string& organisation, const std::string& commonName,
                        const X509* issuer) {
  Identity identity{std::unique_ptr<X509, FreeCertificate>(X509_new()),
                    std::unique_ptr<EVP_PKEY, FreeKey>(EVP_EC_gen("P-256"))};
  if (!identity.key) throw std::runtime_error("could not generate a key");
  X509* certificate = identity.certificate.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // DER integers are signed, so a set top bit would need an extra zero byte in front. Clearing it
  // keeps the serial within 16 bytes: a first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Both limits are offsets in seconds from now. Starting an hour back lets a peer whose clock is
  // somewhat slow accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
  X509_set_pubkey(certificate, identity.key.get());
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(organisation.c_str()), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The name is copied, so a self-issued certificate must have its subject complete by this point.
  X509_set_issuer_name(certificate, X509_get_subject_name(issuer ? issuer : certificate));
  return identity;
}

template <class Writer>
std::string toPem(Writer writer) {
  // The memory BIO owns the buffer `data` points into, so the text is copied out before the BIO is
  // freed.
  BIO* bio = BIO_new(BIO_s_mem());
  writer(bio);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

// Takes either OpenSSL PEM reader, since both share this signature. The caller owns the returned
// object.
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

std::string certificatePem(const X509* certificate) {
  return toPem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
}

std::string privateKeyPem(const EVP_PKEY* key) {
  return toPem(
      [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::vector<std::uint8_t> pkcs12(const Identity& identity, const std::string& friendlyName,
                                 const std::string& passphrase, bool legacy) {
  PKCS12* p12 = nullptr;
  if (legacy) {
    // RC2 lives only in the legacy provider; a provider stays loaded for the whole process, so
    // once is enough. The default one is loaded too, so it still serves everything else.
    static std::once_flag once;
    std::call_once(once, [] {
      OSSL_PROVIDER_try_load(nullptr, "default", 1);
      OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    });
    p12 = PKCS12_create(passphrase.c_str(), friendlyName.c_str(), identity.key.get(),
                        identity.certificate.get(), nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                        NID_pbe_WithSHA1And40BitRC2_CBC, PKCS12_DEFAULT_ITER, 1, 0);
    // Replaces the MAC that PKCS12_create has just made with its default digest by a SHA-1 one.
    // The length -1 means the passphrase ends at its null byte.
    if (p12) PKCS12_set_mac(p12, passphrase.c_str(), -1, nullptr, 0, 1, EVP_sha1());
  } else {
    // The zeros select OpenSSL's default algorithms and iteration counts.
    p12 = PKCS12_create(passphrase.c_str(), friendlyName.c_str(), identity.key.get(),
                        identity.certificate.get(), nullptr, 0, 0, 0, 0, 0);
  }
  if (!p12) {
    // The error queue belongs to the thread; entries left there could be mistaken for the failure
    // of a later TLS call.
    ERR_clear_error();
    throw std::runtime_error("could not make a PKCS#12 file");
  }
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer itself, so it outlives `p12` and needs
  // OPENSSL_free once copied.
  const int length = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  if (length <= 0) throw std::runtime_error("could not encode a PKCS#12 file");
  std::vector<std::uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

Authority Authority::generate(const std::string& organisation, const std::string& commonName) {
  Identity ca = newCertificate(organisation, commonName, nullptr);
  X509* certificate = ca.certificate.get();
  // The CA is its own issuer, so it is passed in both roles.
  addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
  X509_sign(certificate, ca.key.get(), EVP_sha256());
  return Authority(organisation, std::move(ca));
}

Authority Authority::load(const std::string& organisation, const std::filesystem::path& certificate,
                          const std::filesystem::path& privateKey) {
  Identity ca;
  // Each object gets its owner at once, so the certificate is freed if reading the key throws.
  ca.certificate.reset(readPem<X509>(certificate, PEM_read_bio_X509));
  ca.key.reset(readPem<EVP_PKEY>(privateKey, PEM_read_bio_PrivateKey));
  // Compares the key with the certificate's public key. A mismatched pair would sign certificates
  // that fail verification against this CA.
  if (X509_check_private_key(ca.certificate.get(), ca.key.get()) != 1) {
    throw std::runtime_error("the CA key does not belong to the CA certificate");
  }
  return Authority(organisation, std::move(ca));
}

std::string Authority::certificatePem() const {
  return test_pki::certificatePem(ca_.certificate.get());
}

std::string Authority::privateKeyPem() const {
  return test_pki::privateKeyPem(ca_.key.get());
}

// The CA certificate gives the issuer name and the CA key the signature, while the new identity
// keeps its own key. CA:FALSE stops the holder from issuing further certificates.
Identity Authority::issue(const std::string& commonName, const char* extendedKeyUsage,
                          const std::string& subjectAltNames) const {
  Identity issued = newCertificate(organisation_, commonName, ca_.certificate.get());
  X509* certificate = issued.certificate.get();
  X509* issuer = ca_.certificate.get();
  addExtension(certificate, issuer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate, issuer, NID_key_usage, "critical,digitalSignature");
  addExtension(certificate, issuer, NID_ext_key_usage, extendedKeyUsage);
  if (!subjectAltNames.empty())
    addExtension(certificate, issuer, NID_subject_alt_name, subjectAltNames);
  X509_sign(certificate, ca_.key.get(), EVP_sha256());
  return issued;
}

Identity Authority::issueServer(const std::string& commonName,
                                const std::string& subjectAltNames) const {
  return issue(commonName, "serverAuth", subjectAltNames);
}

Identity Authority::issueClient(const std::string& commonName) const {
  // The empty string skips the subject alternative name extension, leaving the common name to
  // identify the client.
  return issue(commonName, "clientAuth", "");
}

}  // namespace test_pki
