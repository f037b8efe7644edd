// AES-256-GCM sealing of stored secrets, with the key in the keychain.
#include "tessaryn/database/sealed_text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tessaryn/platform/base64.h"
#include "tessaryn/platform/detail/openssl_until_exit.h"
#include "tessaryn/platform/keychain/keychain.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {

namespace {

constexpr std::string_view kPrefix = "sealed.v1:";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Bytes = std::vector<std::uint8_t>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key as last read, with the keychain and the state of its file it was read from: while
// the file stays as it was, the key is the one read (a read costs a decryption of the whole
// keychain file). Another app of the group that changes the file changes its stamp, and the
// next use reads again. Guarded by keyMutex(), which also serialises the first creation of the
// key within the process.
struct KnownKey {
  std::weak_ptr<tessaryn::platform::Keychain> keychain;
  tessaryn::platform::KeychainFileStamp stamp;
  tessaryn::platform::KeychainKey key{};

  void forget() {
    OPENSSL_cleanse(key.data(), key.size());
    keychain.reset();
  }
};

std::mutex& keyMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Never destroyed: a thread may seal or open a credential while the process exits.
std::optional<KnownKey>& knownKey() {
  static auto* known = new std::optional<KnownKey>;
  return *known;
}

std::optional<tessaryn::platform::KeychainKey> readSealingKey(
    tessaryn::platform::Keychain& keychain) {
  const tessaryn::platform::KeychainQuery query{std::string(SealedText::kKeychainService),
                                      std::string(SealedText::kKeychainAccount), std::nullopt};
  tessaryn::platform::KeychainItem item;
  tessaryn::platform::OSStatus status = keychain.copyMatching(query, item);
  if (status == tessaryn::platform::errSecItemNotFound) {
    tessaryn::platform::KeychainKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
    status = keychain.add(query, key);
    if (status == tessaryn::platform::errSecDuplicateItem)
      status = keychain.copyMatching(query, item);
    else if (status == tessaryn::platform::errSecSuccess)
      return key;
  }
  if (status != tessaryn::platform::errSecSuccess || item.data.size() != tessaryn::platform::KeychainKey{}.size()) {
    if (!item.data.empty()) OPENSSL_cleanse(item.data.data(), item.data.size());
    print(PrintCategory::Error, "Credential sealing key not available from the keychain, status " +
                                    std::to_string(status));
    return std::nullopt;
  }
  tessaryn::platform::KeychainKey key{};
  std::copy(item.data.begin(), item.data.end(), key.begin());
  OPENSSL_cleanse(item.data.data(), item.data.size());
  return key;
}

std::optional<tessaryn::platform::KeychainKey> sealingKey() {
  const auto keychain = tessaryn::platform::Keychain::standard();
  if (!keychain) return std::nullopt;
  std::lock_guard lock(keyMutex());
  auto& known = knownKey();
  // Stamped before the read: a change made while it reads leaves a stamp that no longer
  // matches, and the next use reads again.
  const auto stamp = keychain->fileStamp(std::nullopt);
  if (known && stamp && known->stamp == *stamp && known->keychain.lock() == keychain) {
    return known->key;
  }
  if (known) {
    known->forget();
    known.reset();
  }
  auto key = readSealingKey(*keychain);
  if (key && stamp) known = KnownKey{keychain, *stamp, *key};
  return key;
}

}  // namespace

std::optional<std::string> SealedText::seal(std::string_view plain, std::string_view attribute) {
  const auto key = sealingKey();
  if (!key) return std::nullopt;
  Bytes out(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) return std::nullopt;
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  int finalLength = 0;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), out.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(attribute.data()),
                        static_cast<int>(attribute.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), out.data() + kNonceSize, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + kNonceSize + length, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plain.size()) != 1) {
    print(PrintCategory::Error, "Could not seal a credential for storage");
    return std::nullopt;
  }
  return std::string(kPrefix) + tessaryn::platform::base64Encode(out);
}

std::optional<std::string> SealedText::open(std::string_view sealed, std::string_view attribute) {
  const auto fail = [] {
    print(PrintCategory::Error, "A stored credential could not be opened");
    return std::nullopt;
  };
  if (!isSealed(sealed)) return fail();
  const auto bytes = tessaryn::platform::base64Decode(sealed.substr(kPrefix.size()));
  if (!bytes || bytes->size() < kNonceSize + kTagSize) return fail();
  const auto key = sealingKey();
  if (!key) return std::nullopt;
  const std::size_t cipherSize = bytes->size() - kNonceSize - kTagSize;
  std::string plain(cipherSize, '\0');
  Bytes tag(bytes->end() - kTagSize, bytes->end());
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  int finalLength = 0;
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), bytes->data()) !=
          1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(attribute.data()),
                        static_cast<int>(attribute.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        bytes->data() + kNonceSize, static_cast<int>(cipherSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &finalLength) != 1) {
    return fail();
  }
  return plain;
}

bool SealedText::isSealed(std::string_view stored) {
  return stored.starts_with(kPrefix);
}

}  // namespace tessaryn
