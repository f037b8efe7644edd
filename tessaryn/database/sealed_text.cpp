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
#include "tessaryn/platform/clock.h"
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
// next use reads again. A key made here that the keychain could not take (a full disk) is kept
// in memory for the process, whatever the file's stamp, and offered to the keychain again
// before each seal and at most every kStoreRetrySeconds as values are opened, until it takes
// it. Guarded by keyMutex(), which also serialises the first creation of the key within the
// process.
struct KnownKey {
  std::weak_ptr<tessaryn::platform::Keychain> keychain;
  std::optional<tessaryn::platform::KeychainFileStamp> stamp;
  tessaryn::platform::KeychainKey key{};
  bool stored = true;
  tessaryn::platform::Clock::Duration lastTry{};

  void forget() {
    OPENSSL_cleanse(key.data(), key.size());
    keychain.reset();
  }
};

constexpr double kStoreRetrySeconds = 5.0;

std::mutex& keyMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Never destroyed: a thread may seal or open a credential while the process exits.
std::optional<KnownKey>& knownKey() {
  static auto* known = new std::optional<KnownKey>;
  return *known;
}

tessaryn::platform::KeychainQuery sealingKeyQuery() {
  return {std::string(SealedText::kKeychainService), std::string(SealedText::kKeychainAccount),
          std::nullopt};
}

// The stored key; nothing when there is none (`status` says why).
std::optional<tessaryn::platform::KeychainKey> storedSealingKey(
    tessaryn::platform::Keychain& keychain, tessaryn::platform::OSStatus& status) {
  tessaryn::platform::KeychainItem item;
  status = keychain.copyMatching(sealingKeyQuery(), item);
  std::optional<tessaryn::platform::KeychainKey> key;
  if (status == tessaryn::platform::errSecSuccess &&
      item.data.size() == tessaryn::platform::KeychainKey{}.size()) {
    key.emplace();
    std::copy(item.data.begin(), item.data.end(), key->begin());
  } else if (status == tessaryn::platform::errSecSuccess) {
    status = tessaryn::platform::errSecDecode;
  }
  if (!item.data.empty()) OPENSSL_cleanse(item.data.data(), item.data.size());
  return key;
}

// The key from the keychain, made when it has none. A new key the keychain cannot take is
// still the key (`stored` false): the caller keeps it in memory, so that a full disk does not
// stop an enrolment, and stores it later.
std::optional<tessaryn::platform::KeychainKey> readSealingKey(
    tessaryn::platform::Keychain& keychain, bool& stored) {
  stored = true;
  tessaryn::platform::OSStatus status = tessaryn::platform::errSecSuccess;
  if (auto key = storedSealingKey(keychain, status)) return key;
  if (status == tessaryn::platform::errSecItemNotFound) {
    tessaryn::platform::KeychainKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
    status = keychain.add(sealingKeyQuery(), key);
    if (status == tessaryn::platform::errSecSuccess) return key;
    if (status == tessaryn::platform::errSecDuplicateItem) {
      // Another app of the group made one meanwhile: that one is the key.
      OPENSSL_cleanse(key.data(), key.size());
      if (auto theirs = storedSealingKey(keychain, status)) return theirs;
    } else {
      stored = false;
      print(PrintCategory::Error,
            "Credential sealing key could not be stored in the keychain, status " +
                std::to_string(status) +
                "; kept in memory for this process and stored once the keychain takes it");
      return key;
    }
  }
  print(PrintCategory::Error, "Credential sealing key not available from the keychain, status " +
                                  std::to_string(status));
  return std::nullopt;
}

// Offers the key kept in memory to the keychain again; `atOnce`, whenever the last offer was.
// Called under keyMutex().
void storeHeldKey(KnownKey& known, tessaryn::platform::Keychain& keychain, bool atOnce) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  if (!atOnce && now - known.lastTry < tessaryn::platform::toDuration(kStoreRetrySeconds)) return;
  known.lastTry = now;
  auto status = keychain.add(sealingKeyQuery(), known.key);
  if (status == tessaryn::platform::errSecSuccess) {
    known.stored = true;
    known.stamp = keychain.fileStamp(std::nullopt);
    print(PrintCategory::PublicRelease,
          "The credential sealing key kept in memory is stored now");
    return;
  }
  if (status != tessaryn::platform::errSecDuplicateItem) return;
  // Another app of the group stored a key first. Its key is the group's from now on: what this
  // process sealed under its own no longer opens, and the next enrolment asks the server for
  // the credentials again.
  if (auto theirs = storedSealingKey(keychain, status)) {
    OPENSSL_cleanse(known.key.data(), known.key.size());
    known.key = *theirs;
    OPENSSL_cleanse(theirs->data(), theirs->size());
    known.stored = true;
    known.stamp = keychain.fileStamp(std::nullopt);
    print(PrintCategory::Error,
          "Another app stored a credential sealing key first; what this app sealed under the "
          "key it kept in memory no longer opens, and the next enrolment asks for it again");
  }
}

// The key; `sealing`: for a value about to be sealed, which may be stored, so a key kept in
// memory is offered to the keychain first, at once: a value goes to the store sealed under a
// key the keychain refused only while it still refuses it.
std::optional<tessaryn::platform::KeychainKey> sealingKey(bool sealing) {
  const auto keychain = tessaryn::platform::Keychain::standard();
  if (!keychain) return std::nullopt;
  std::lock_guard lock(keyMutex());
  auto& known = knownKey();
  if (known && !known->stored && known->keychain.lock() == keychain) {
    storeHeldKey(*known, *keychain, sealing);
    return known->key;
  }
  // Stamped before the read: a change made while it reads leaves a stamp that no longer
  // matches, and the next use reads again.
  const auto stamp = keychain->fileStamp(std::nullopt);
  if (known && stamp && known->stamp == stamp && known->keychain.lock() == keychain) {
    return known->key;
  }
  if (known) {
    known->forget();
    known.reset();
  }
  bool stored = true;
  auto key = readSealingKey(*keychain, stored);
  if (key && (stamp || !stored)) {
    known = KnownKey{keychain, stamp, *key, stored,
                     tessaryn::platform::Clock::current().uptime()};
  }
  return key;
}

}  // namespace

std::optional<std::string> SealedText::seal(std::string_view plain, std::string_view attribute) {
  const auto key = sealingKey(true);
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
  const auto key = sealingKey(false);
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
