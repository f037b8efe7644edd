// The MQTT client identity download: GET rest/handShake/getSslCert with the bearer token
// answers the PKCS#12 file, its pass phrase and the broker address, each AES-encrypted under
// the latest key exchange's pair. Everything is decrypted and checked first (the address must
// name a TLS scheme, a host and a port; the file must open with its pass phrase and hold a
// certificate and its key); only then is the file written (owner-only, under a temporary
// name, then renamed over "mqttCertificate.p12" in the certificate folder) and, last, the
// keychain given the path, the pass phrase, "scheme://host" and the port. A refusal keeps the
// previous material as it was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/error.h"

namespace tessaryn {

// The broker address split as the keychain keeps it.
struct BrokerAddress {
  std::string url;   // "scheme://host"
  std::string port;  // decimal, 1 to 65535
};

// Thread safety: any thread. The completion runs once, on the main queue (at once on the
// calling thread when nothing could be sent).
class GetSLLCertificateService {
 public:
  using Completion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

  // No error when the material is stored; 400 without a server address; the request's error;
  // 418 for anything unusable in the reply.
  static void getSSLCerificate(Completion completion);

  // The schemes a broker address may name, all TLS. The publisher removes each of them from
  // the stored "scheme://host" before it hands the host to the client.
  static constexpr std::array<std::string_view, 3> kBrokerSchemes = {"ssl://", "tls://",
                                                                     "mqtts://"};

  // "ssl://host:port", "tls://...", "mqtts://..." with a host of no blanks, slashes or colons
  // and a port from 1 to 65535; no value for anything else.
  static std::optional<BrokerAddress> parseBrokerAddress(std::string_view address);

  // Whether `bytes` are a PKCS#12 file that opens with `passPhrase` and holds a certificate
  // with its private key; the reason otherwise. Files protected with the older ciphers (RC2,
  // 3DES) open too.
  static std::optional<std::string> checkPkcs12(const std::vector<std::uint8_t>& bytes,
                                                std::string_view passPhrase);

  // Writes the file as "mqttCertificate.p12" in the certificate folder: owner-only, under a
  // temporary name first, renamed over the old file once complete, all under the folder's
  // lock (platform::FolderLock). Its path, or no value (logged) when the folder is missing or
  // the write fails; the old file then stays.
  static std::optional<std::filesystem::path> saveCertificate(const std::vector<std::uint8_t>& bytes);
  // The same into `folder`.
  static std::optional<std::filesystem::path> saveCertificate(std::span<const std::uint8_t> bytes,
                                                              const std::filesystem::path& folder);
  // Removes the temporaries of writes that were cut off (a client identity each) from the
  // certificate folder, under its lock; the number removed. The SDK's start calls it.
  static std::size_t removeUnfinishedWrites();

  static constexpr std::string_view kCertificateFileName = "mqttCertificate.p12";

  GetSLLCertificateService() = delete;
};

}  // namespace tessaryn
