// The platform's PKCS#12 import (SecPKCS12Import): reads a client identity (private key,
// certificate and the chain that came with it) from PKCS#12 bytes and their pass phrase, in
// memory only. Files made with older tools (RC2 or triple-DES bags, SHA-1 MACs) are read too:
// OpenSSL 3's legacy provider is loaded, beside the default one, on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/security/os_status.h"

namespace tessaryn::platform {

// The pass phrase does not open the file (its integrity check fails).
inline constexpr OSStatus errSecAuthFailed = -25293;
// errSecDecode (security/os_status.h): the bytes are not a PKCS#12 file, or one whose contents
// cannot be read.

// A private key with its certificate (and any chain certificates the file carried). Opaque
// here; the TLS layer of the platform reaches the key material through its detail header.
// Thread safety: immutable; any thread.
class SecIdentity {
 public:
  struct Impl;
  explicit SecIdentity(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  // The certificate's subject common name, or empty when it has none.
  std::string commonName() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// One imported item; `identity` is null when the file held no key that matches a certificate.
struct PKCS12ImportItem {
  std::shared_ptr<const SecIdentity> identity;
};

// Loads OpenSSL 3's legacy provider beside the default one, once for the process (the import
// does it itself; other readers of PKCS#12 files call it first). False when the legacy provider
// is not available: files protected with RC2 or triple-DES will not open.
// Thread safety: any thread.
bool loadLegacyPKCS12Provider();

// Imports `data` with `passphrase`. errSecSuccess fills `items` (an empty file gives none);
// errSecAuthFailed for a wrong pass phrase; errSecDecode for bytes that are not PKCS#12 or
// cannot be decrypted; errSecParam for empty data. `items` is cleared first.
// Thread safety: any thread.
OSStatus SecPKCS12Import(std::span<const std::uint8_t> data,
                                         std::string_view passphrase,
                                         std::vector<PKCS12ImportItem>& items);

}  // namespace tessaryn::platform
