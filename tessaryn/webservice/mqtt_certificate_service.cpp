// The client identity's download, its checks and where it is kept.
#include "tessaryn/webservice/mqtt_certificate_service.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "tessaryn/database/tessaryn_file_manager.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/detail/openssl_until_exit.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/security/pkcs12.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/data_decryption.h"
#include "tessaryn/webservice/keychain_wrapper.h"
#include "tessaryn/webservice/rsa_key_exchange_service.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

// Files made by older tools need OpenSSL's legacy provider; its absence is said once.
void loadLegacyProvider() {
  // Whichever thread comes first does the loading while the others wait here, so no caller goes on
  // before the attempt is over. The lambda returns normally even when loading fails, so a failed
  // load is not tried again in this process.
  static std::once_flag once;
  std::call_once(once, [] {
    if (!tessaryn::platform::loadLegacyPKCS12Provider()) {
      print(PrintCategory::WebService,
            "OpenSSL's legacy provider is not available; PKCS#12 files with RC2 will not open.");
    }
  });
}

// Accepts printable ASCII without the characters that delimit parts of a URL. Bytes from 0x80 up
// fail on either kind of char: where it is signed they are negative and fail the first test, where
// it is unsigned they fail the second. Refusing brackets rules out IPv6 literals.
bool isHostCharacter(char c) {
  return c > ' ' && c < 0x7F && c != '/' && c != ':' && c != '@' && c != '?' && c != '#' &&
         c != '[' && c != ']';
}

bool storeMaterial(const std::filesystem::path& file, const std::string& passPhrase,
                   const BrokerAddress& broker) {
  bool stored = KeychainWrapper::setValue(file.string(), KeychainWrapper::Keys::mqttCerP12);
  // The call stands left of && so that it runs even after an earlier write failed. If only this
  // one fails, the URL and port are still written and the result is false.
  stored = KeychainWrapper::setValue(passPhrase, KeychainWrapper::Keys::password) && stored;
  stored = KeychainWrapper::setValue(broker.url, KeychainWrapper::Keys::mqttUrl) && stored;
  stored = KeychainWrapper::setValue(broker.port, KeychainWrapper::Keys::portNo) && stored;
  return stored;
}

// Everything the reply's handling needs, decrypted and checked; no value (logged) otherwise.
struct Material {
  std::vector<std::uint8_t> certificate;
  std::string passPhrase;
  BrokerAddress broker;

  // Runs on every way out of the reply's handler, refusals included, so neither the key file nor
  // its pass phrase lingers in freed memory.
  ~Material() {
    wipeBytes(certificate);
    wipeText(passPhrase);
  }
};

// JSON null, a number or a nested object counts as missing. A reply that is not an object has no
// members to find, so it ends the same way instead of throwing.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The reason goes into the log as it stands, so pass fixed wording here, never a decrypted value.
void refuse(const char* why) {
  print(PrintCategory::Error | PrintCategory::WebService,
        std::string("MQTT connection material refused: ") + why + "; the previous material is kept.");
}

// On false, `material` may already be partly filled, for instance with the certificate and pass
// phrase when the broker address is refused. Callers must use it only after true.
bool decryptMaterial(const nlohmann::json& reply, Material& material) {
  const auto p12 = stringMember(reply, "privateP12");
  const auto password = stringMember(reply, "password");
  const auto address = stringMember(reply, "mqttBrokerURL");
  if (!p12 || !password || !address) {
    refuse("a value is missing or not text");
    return false;
  }
  auto exchanged = RSAKeyExchangeService::exchangedMaterial();
  auto key = exchanged ? std::optional<std::string>(std::move(exchanged->secretKey))
                       : std::nullopt;
  auto iv = exchanged ? std::optional<std::string>(std::move(exchanged->initVector))
                      : std::nullopt;
  if (!key || !iv) {
    refuse("no key exchange is stored");
    return false;
  }
  // Each decryption runs only if the one before it gave a value, so the last optional is empty as
  // soon as any step fails.
  auto bytes = DataDecryption::aesDecryptForData(*key, *iv, *p12);
  auto passPhrase = bytes ? DataDecryption::aesDecrypt(*key, *iv, *password) : std::nullopt;
  auto brokerText = passPhrase ? DataDecryption::aesDecrypt(*key, *iv, *address) : std::nullopt;
  // Wiped before the results are looked at, so the returns below need no clean-up of the key pair.
  wipeText(*key);
  wipeText(*iv);
  if (!bytes || !passPhrase || !brokerText) {
    refuse("it does not decrypt");
    // These values have not been moved into `material` yet, so its destructor would not wipe them.
    if (bytes) wipeBytes(*bytes);
    if (passPhrase) wipeText(*passPhrase);
    return false;
  }
  material.certificate = std::move(*bytes);
  material.passPhrase = std::move(*passPhrase);
  registerSecretText("certificate pass phrase", material.passPhrase);
  const auto broker = GetSLLCertificateService::parseBrokerAddress(*brokerText);
  if (!broker) {
    refuse("the broker address needs a TLS scheme, a host and a port");
    return false;
  }
  material.broker = *broker;
  // The sense is inverted: a value is the reason for refusal, and no value means the file passed.
  if (const auto why = GetSLLCertificateService::checkPkcs12(material.certificate, material.passPhrase)) {
    refuse(why->c_str());
    return false;
  }
  return true;
}

}  // namespace

std::optional<BrokerAddress> GetSLLCertificateService::parseBrokerAddress(std::string_view address) {
  const auto separator = address.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const auto scheme = address.substr(0, separator + 3);
  if (std::find(kBrokerSchemes.begin(), kBrokerSchemes.end(), scheme) == kBrokerSchemes.end()) {
    return std::nullopt;
  }
  const auto rest = address.substr(separator + 3);
  // The first colon splits host from port. A second colon, or a path after the port, lands in the
  // port text and fails the digit test.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto host = rest.substr(0, colon);
  const auto port = rest.substr(colon + 1);
  for (char c : host) {
    if (!isHostCharacter(c)) return std::nullopt;
  }
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
  // test.
  if (port.empty() || port.size() > 5) return std::nullopt;
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  // Rebuilding the port from its number drops leading zeros: "08883" is kept as "8883".
  return BrokerAddress{std::string(address.substr(0, separator + 3 + colon)), std::to_string(value)};
}

std::optional<std::string> GetSLLCertificateService::checkPkcs12(
    const std::vector<std::uint8_t>& bytes, std::string_view passPhrase) {
  loadLegacyProvider();
  // OpenSSL's parse call expects text ending in a null character, which a string_view does not
  // promise.
  const std::string pass(passPhrase);
  std::optional<std::string> why;
  // The BIO reads straight from `bytes` without copying, so the vector must stay unchanged until
  // the BIO is freed.
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  PKCS12* p12 = bio ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  // The order gives each failure its own reason: the MAC is checked before parsing, so a wrong
  // pass phrase is told apart from contents that cannot be read.
  if (!p12) {
    why = "the file is not PKCS#12";
  } else if (!PKCS12_verify_mac(p12, pass.c_str(), static_cast<int>(pass.size()))) {
    why = "the pass phrase does not open the file";
  } else if (!PKCS12_parse(p12, pass.c_str(), &key, &certificate, &chain)) {
    why = "the file's contents cannot be read";
  } else if (!key || !certificate) {
    why = "the file lacks the client certificate or its key";
  } else if (X509_check_private_key(certificate, key) != 1) {
    why = "the key does not belong to the certificate";
  }
  // Reached on every outcome. Whatever was not produced is still null, which these free functions
  // accept.
  EVP_PKEY_free(key);
  X509_free(certificate);
  sk_X509_pop_free(chain, X509_free);
  PKCS12_free(p12);
  BIO_free(bio);
  // Failed checks leave entries in this thread's OpenSSL error queue, where later OpenSSL work
  // could take them for its own.
  ERR_clear_error();
  return why;
}

std::optional<std::filesystem::path> GetSLLCertificateService::saveCertificate(
    const std::vector<std::uint8_t>& bytes) {
  const auto folder = TessarynFileManager::CertificateDirectory();
  if (!folder) {
    print(PrintCategory::Error, "The certificate folder is not available.");
    return std::nullopt;
  }
  return saveCertificate(bytes, std::filesystem::path(*folder));
}

std::optional<std::filesystem::path> GetSLLCertificateService::saveCertificate(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& folder) {
  const std::filesystem::path target = folder / kCertificateFileName;
  // Under the folder's lock, which the clean-up at start takes too: a temporary seen then is
  // one a killed write left, never one being written.
  const tessaryn::platform::FolderLock lock(folder);
  std::error_code error;
  if (!lock.locked()) {
    // An error code of 0 would read as success below and return the path of a file never written,
    // so EIO stands in when errno is 0.
    error = {errno != 0 ? errno : EIO, std::generic_category()};
  } else {
    // Owner-only from its first byte, so the key is never readable by others, not even while
    // it is being written.
    error = tessaryn::platform::writeFileAtomically(target, bytes, tessaryn::platform::kOwnerOnlyFile);
  }
  if (error) {
    print(PrintCategory::Error, "The certificate could not be written: " + error.message());
    return std::nullopt;
  }
  return target;
}

std::size_t GetSLLCertificateService::removeUnfinishedWrites() {
  const auto folder = TessarynFileManager::CertificateDirectory();
  if (!folder) return 0;
  const tessaryn::platform::FolderLock lock(*folder);
  // Without the lock a temporary might belong to a write still going on, so nothing is removed.
  if (!lock.locked()) return 0;
  return tessaryn::platform::removeStaleTemporaries(std::filesystem::path(*folder) / kCertificateFileName);
}

void GetSLLCertificateService::getSSLCerificate(Completion completion) {
  SecureWebService::getObject(
      WebServiceURL::getSSlCertificateService,
      [](const nlohmann::json& value) -> std::optional<tessaryn::platform::NSError> {
        Material material;
        if (!decryptMaterial(value, material)) return makeNSError(WSErrorCode::badResponse);
        // Written before the keychain is touched: if this fails, the stored path, pass phrase and
        // broker still describe the previous file.
        const auto file = saveCertificate(material.certificate);
        if (!file) return makeNSError(WSErrorCode::badResponse);
        // The keychain last: it names a file that is complete and checked.
        if (!storeMaterial(*file, material.passPhrase, material.broker)) {
          print(PrintCategory::Error | PrintCategory::WebService,
                "The MQTT connection material could not all be stored in the keychain.");
        }
        return std::nullopt;
      },
      std::move(completion));
}

}  // namespace tessaryn
