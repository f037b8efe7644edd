// The key material behind a SecIdentity, for the platform's TLS layer only.
#pragma once

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tessaryn/platform/security/pkcs12.h"

namespace tessaryn::platform {

struct SecIdentity::Impl {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> certificate;
  std::vector<std::shared_ptr<X509>> chain;
};

}  // namespace tessaryn::platform
