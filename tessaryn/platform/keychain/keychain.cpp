// The keychain stand-in's files: one sealed file per access group, replaced whole on every
// change under an exclusive lock of the folder, and the installation key in a file of its own.
//
// A group file is "TSKC", a format byte, a 12-byte nonce, the AES-256-GCM ciphertext of the
// item list and the 16-byte tag. The group's name and the header are bound in as associated
// data, so a file copied over another group's does not open.
#include "tessaryn/platform/keychain/keychain.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "tessaryn/platform/detail/openssl_until_exit.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/log.h"

namespace tessaryn::platform {

// Keeps items by opening a group's whole sealed file, editing the decoded list in memory, and
// sealing and replacing the file. add, copyMatching, update and remove each pass a lambda to
// withGroup, which gets the key from loadKey, takes the folder lock, runs unseal and decodeItems,
// calls the lambda and, for a write, runs encodeItems and seal. Reading and replacing happen under
// one FolderLock, so a change by another process cannot be lost in between. standard() shares one
// Keychain across the process, and setInstallationKey drops it so that the next call builds one
// with the new key.
struct Keychain::Items {
  std::vector<KeychainItem> items;
};

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kMagic[] = {'T', 'S', 'K', 'C'};
constexpr std::uint8_t kFormat = 1;
// With the sizes below, the fixed parts take 5 + 12 + 16 = 33 bytes; unseal refuses anything
// shorter.
constexpr std::size_t kHeaderSize = sizeof kMagic + 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Plain text of items and keys is wiped from memory before it is freed.
struct WipedBytes {
  Bytes bytes;
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// OPENSSL_cleanse is used because an ordinary memset just before the memory is freed may be
// optimised away. The vector keeps its size.
void wipe(KeychainItem& item) {
  if (!item.data.empty()) OPENSSL_cleanse(item.data.data(), item.data.size());
}

// Named groups get a subfolder, so a group called "default" cannot collide with the file of the
// default group. The identifier is checked before it becomes part of a path.
std::optional<fs::path> groupFile(const fs::path& folder,
                                  const std::optional<std::string>& accessGroup) {
  if (!accessGroup) return folder / "default.keychain";
  if (!isValidGroupIdentifier(*accessGroup)) return std::nullopt;
  return folder / "groups" / (*accessGroup + ".keychain");
}

// The first kHeaderSize bytes double as the file's header: seal writes them out and unseal
// compares them. The rest is authenticated but not stored. Group "ab" gives T S K C, 1, g, a, b.
Bytes associatedData(const std::optional<std::string>& accessGroup) {
  Bytes aad(std::begin(kMagic), std::end(kMagic));
  aad.push_back(kFormat);
  // "d" for the default group, "g" and the name for a named one: the two never collide.
  if (accessGroup) {
    aad.push_back('g');
    aad.insert(aad.end(), accessGroup->begin(), accessGroup->end());
  } else {
    aad.push_back('d');
  }
  return aad;
}

// Four bytes, highest first: 300 becomes 0, 0, 1, 44. A field too long for four bytes would make a
// plain text that seal refuses, so a truncated length does not reach a file.
void putLength(Bytes& out, std::size_t size) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(size >> shift));
  }
}

template <class Range>
void putField(Bytes& out, const Range& field) {
  putLength(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

// The access group is not written; decodeItems sets it from the group being opened. An empty list
// is four zero bytes, so a group whose last item was removed still has a valid file.
void encodeItems(const std::vector<KeychainItem>& items, Bytes& out) {
  putLength(out, items.size());
  for (const auto& item : items) {
    putField(out, item.service);
    putField(out, item.account);
    putField(out, item.data);
  }
}

// Reads what encodeItems wrote and nothing else: every length is checked against what is left.
class Reader {
 public:
  // Only a view is kept, so the bytes must outlive the reader and the spans that field() returns.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::size_t> length() {
    if (bytes_.size() < 4) return std::nullopt;
    std::size_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | bytes_[i];
    bytes_ = bytes_.subspan(4);
    return value;
  }
  std::optional<std::span<const std::uint8_t>> field() {
    auto size = length();
    // The size is compared with what is left instead of being added to a position, so a huge
    // length cannot overflow. With 10 bytes left, 10 is accepted and 11 refused.
    if (!size || *size > bytes_.size()) return std::nullopt;
    auto value = bytes_.first(*size);
    bytes_ = bytes_.subspan(*size);
    return value;
  }
  bool atEnd() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

bool decodeItems(std::span<const std::uint8_t> bytes, const std::optional<std::string>& group,
                 std::vector<KeychainItem>& items) {
  Reader reader(bytes);
  auto count = reader.length();
  if (!count) return false;
  // The count is not used to reserve memory: one larger than the file can hold just fails at the
  // first field that is missing. Items decoded before a failure stay in the list, and withGroup
  // wipes them.
  for (std::size_t i = 0; i < *count; ++i) {
    auto service = reader.field();
    // After a failed field the later ones are not read, so the single check of data covers all
    // three.
    auto account = service ? reader.field() : std::nullopt;
    auto data = account ? reader.field() : std::nullopt;
    if (!data) return false;
    items.push_back(KeychainItem{std::string(service->begin(), service->end()),
                                 std::string(account->begin(), account->end()), group,
                                 Bytes(data->begin(), data->end())});
  }
  // Bytes left over after the last item make the whole list invalid.
  return reader.atEnd();
}

struct CipherContext {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

int intSize(std::size_t size) {
  return static_cast<int>(size);
}

std::optional<Bytes> seal(const KeychainKey& key, const Bytes& aad,
                          std::span<const std::uint8_t> plain) {
  // OpenSSL takes lengths as int; this limit lies 65535 below the largest 32-bit one.
  if (plain.size() > 0x7fff0000u) return std::nullopt;
  Bytes out(aad.begin(), aad.begin() + kHeaderSize);
  std::uint8_t nonce[kNonceSize];
  // Every sealing draws a new nonce, because AES-GCM loses its protection when a nonce is used
  // twice under one key.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
  out.insert(out.end(), std::begin(nonce), std::end(nonce));

  CipherContext cipher;
  int length = 0;
  // An update with a null output feeds associated data, which must go in before any plain text.
  // The nonce length needs no setting, since 12 bytes is the default for GCM.
  if (cipher.context == nullptr ||
      EVP_EncryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(cipher.context, nullptr, &length, aad.data(), intSize(aad.size())) != 1) {
    return std::nullopt;
  }
  std::size_t start = out.size();
  // GCM output is as long as its input, so the final size is known here: 20 plain bytes give 17 +
  // 20 + 16 = 53.
  out.resize(start + plain.size() + kTagSize);
  if (!plain.empty() && EVP_EncryptUpdate(cipher.context, out.data() + start, &length, plain.data(),
                                          intSize(plain.size())) != 1) {
    return std::nullopt;
  }
  int finalLength = 0;
  // The tag exists only after the final step, so the order of these two calls matters. The final
  // step writes no bytes in GCM, which leaves the space at this pointer for the tag.
  if (EVP_EncryptFinal_ex(cipher.context, out.data() + start + plain.size(), &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + start + plain.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// The plain text, or false when the file is not one of ours or does not open under `key`.
bool unseal(const KeychainKey& key, const Bytes& aad, std::span<const std::uint8_t> sealed,
            WipedBytes& plain) {
  // The length check comes first so that the splits below cannot run past the end. The comparison
  // then turns away another format before any decryption.
  if (sealed.size() < kHeaderSize + kNonceSize + kTagSize ||
      std::memcmp(sealed.data(), aad.data(), kHeaderSize) != 0) {
    return false;
  }
  auto nonce = sealed.subspan(kHeaderSize, kNonceSize);
  auto body = sealed.subspan(kHeaderSize + kNonceSize);
  auto cipherText = body.first(body.size() - kTagSize);
  // Copied because the control call takes a pointer to writable memory, while the sealed bytes are
  // const.
  Bytes tag(body.end() - kTagSize, body.end());

  CipherContext cipher;
  int length = 0;
  if (cipher.context == nullptr ||
      EVP_DecryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) !=
          1 ||
      EVP_DecryptUpdate(cipher.context, nullptr, &length, aad.data(), intSize(aad.size())) != 1) {
    return false;
  }
  // This buffer is filled before the tag has been verified, so its content may be used only when
  // unseal returns true.
  plain.bytes.resize(cipherText.size());
  if (!cipherText.empty() &&
      EVP_DecryptUpdate(cipher.context, plain.bytes.data(), &length, cipherText.data(),
                        intSize(cipherText.size())) != 1) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return false;
  }
  int finalLength = 0;
  // The tag is compared here. A different key, a changed byte or another group's name in the
  // associated data all end as a failure of this call.
  return EVP_DecryptFinal_ex(cipher.context, plain.bytes.data() + plain.bytes.size(),
                             &finalLength) == 1;
}

bool readExactly(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t count = ::read(fd, data, size);
    if (count < 0 && errno == EINTR) continue;
    // Zero means the file ended early, which counts as a failure just as an error does.
    if (count <= 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool writeExactly(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t count = ::write(fd, data, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// Only missing leads to a new key. Everything else that goes wrong is unusable, so an existing
// file is not replaced.
enum class KeyFileState { read, missing, unusable };

KeyFileState readKeyFile(const fs::path& file, KeychainKey& key) {
  // With O_NOFOLLOW a symbolic link in the file's place fails to open and counts as unusable.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? KeyFileState::missing : KeyFileState::unusable;
  struct stat info {};
  // The size must be exactly 32 bytes: a key saved with a trailing newline has 33 and is refused.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size != static_cast<off_t>(key.size()) ||
      !readExactly(fd.get(), key.data(), key.size())) {
    return KeyFileState::unusable;
  }
  return KeyFileState::read;
}

// Makes the key file unless another thread or process got there first. The key is written
// whole to a temporary file and then linked into place, so nobody ever reads half a key, and
// link() never replaces a key that exists. All under the key folder's lock, so that the
// temporary of a maker that was killed can be told from one being written.
std::error_code createKeyFile(const fs::path& file) {
  // The folder has to exist before FolderLock can open it.
  if (auto error = createOwnerOnlyDirectory(file.parent_path())) return error;
  FolderLock lock(file.parent_path());
  if (!lock.locked()) return {errno != 0 ? errno : EIO, std::generic_category()};
  KeychainKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return std::make_error_code(std::errc::io_error);
  }
  // The leading dot, the key file's name and the suffix form the pattern that
  // removeStaleTemporaries looks for beside installation.key. mkostemp fills in the X's in place,
  // so temp then holds the real name.
  std::string temp = (file.parent_path() / ".installation.key.XXXXXX").string();
  std::error_code failure;
  {
    // Cleared so that a failure that sets no errno, such as a write of zero bytes, is reported as
    // EIO and not as some earlier error.
    errno = 0;
    FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
    // The flush comes before the link, so that the final name does not appear before the key's
    // bytes are on disk.
    const bool written = fd.get() >= 0 && ::fchmod(fd.get(), 0600) == 0 &&
                         writeExactly(fd.get(), key.data(), key.size()) && ::fsync(fd.get()) == 0;
    if (!written) failure = {errno != 0 ? errno : EIO, std::generic_category()};
    // An empty name marks that there is no temporary to unlink below.
    if (fd.get() < 0) temp.clear();
  }
  OPENSSL_cleanse(key.data(), key.size());
  // EEXIST counts as success: another maker's key is in place, and loadKey reads that one.
  if (!failure && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    failure = {errno, std::generic_category()};
  }
  // This removes just the temporary name. After a successful link the same file lives on under the
  // key's name.
  if (!temp.empty()) ::unlink(temp.c_str());
  return failure;
}

// The counter is allocated once and not destroyed, so calls made while the process exits still
// find it. The three functions below do the same.
std::atomic<std::uint64_t>& openings() {
  static auto* count = new std::atomic<std::uint64_t>(0);
  return *count;
}

std::mutex& standardMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// This and standardKeychain() are to be used only while standardMutex() is held.
std::optional<KeychainKey>& hostKey() {
  static auto* key = new std::optional<KeychainKey>;
  return *key;
}

std::shared_ptr<Keychain>& standardKeychain() {
  static auto* keychain = new std::shared_ptr<Keychain>;
  return *keychain;
}

}  // namespace

std::shared_ptr<Keychain> Keychain::standard() {
  auto root = homeDirectory();
  if (!root) return nullptr;
  fs::path folder = *root / "Keychains";
  std::lock_guard lock(standardMutex());
  auto& keychain = standardKeychain();
  // Callers that still hold the keychain of an earlier root folder keep it alive through their
  // shared_ptr.
  if (!keychain || keychain->folder() != folder) {
    if (hostKey()) {
      keychain = std::make_shared<Keychain>(folder, *hostKey());
    } else {
      keychain = std::make_shared<Keychain>(folder, *root / "KeychainKey" / "installation.key");
    }
  }
  return keychain;
}

void Keychain::setInstallationKey(const std::optional<KeychainKey>& key) {
  std::lock_guard lock(standardMutex());
  auto& held = hostKey();
  if (held) OPENSSL_cleanse(held->data(), held->size());
  held = key;
  // Only the shared reference goes. A caller that already holds the old keychain continues with
  // the old key.
  standardKeychain().reset();
}

Keychain::Keychain(fs::path folder, fs::path keyFile)
    : folder_(std::move(folder)), keyFile_(std::move(keyFile)) {}

Keychain::Keychain(fs::path folder, const KeychainKey& key)
    : folder_(std::move(folder)), key_(key) {}

Keychain::~Keychain() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

// Hands out a copy of the key, which the caller must wipe. Success is remembered in key_; a
// failure is not, so the next call looks at the key file again.
OSStatus Keychain::loadKey(KeychainKey& key) {
  std::lock_guard lock(keyMutex_);
  if (!key_) {
    // The key's temporary from a maker killed before its link (a copy of a key, maybe the one
    // in use) goes at this keychain's first look, whether or not the key is made now.
    if (keyFile_) {
      std::error_code ignored;
      if (fs::is_directory(keyFile_->parent_path(), ignored)) {
        // This lock must be released before createKeyFile runs, because that function locks the
        // same folder and two locks exclude each other even within one process.
        FolderLock folderLock(keyFile_->parent_path());
        if (folderLock.locked()) removeStaleTemporaries(*keyFile_);
      }
    }
    KeychainKey loaded{};
    // keyFile_ has a value here: the constructor without a key file sets key_, and key_ is not
    // cleared afterwards.
    KeyFileState state = readKeyFile(*keyFile_, loaded);
    std::error_code notCreated;
    if (state == KeyFileState::missing) {
      notCreated = createKeyFile(*keyFile_);
      // The key is read back from the file because another maker may have linked a different one
      // first.
      if (!notCreated) state = readKeyFile(*keyFile_, loaded);
    }
    if (state != KeyFileState::read) {
      OPENSSL_cleanse(loaded.data(), loaded.size());
      // The cause (a full disk, a folder that cannot be written) goes with it.
      NSLog("Keychain: no usable key in " + keyFile_->string() +
            (notCreated ? " (it could not be made: " + notCreated.message() + ")" : std::string()) +
            "; keychain calls fail until it holds the key again");
      return errSecNotAvailable;
    }
    key_ = loaded;
    OPENSSL_cleanse(loaded.data(), loaded.size());
  }
  key = *key_;
  return errSecSuccess;
}

OSStatus Keychain::withGroup(const std::optional<std::string>& accessGroup, bool write,
                             const std::function<OSStatus(Items&)>& change) {
  auto file = groupFile(folder_, accessGroup);
  if (!file) return errSecParam;
  // For a named group this creates the groups subfolder and, as its parent, folder_ itself, which
  // the lock below has to open.
  if (createOwnerOnlyDirectory(file->parent_path())) return errSecIO;

  KeychainKey key{};
  // Declared before the key is loaded, so that every return from here on wipes it.
  struct KeyWiper {
    KeychainKey& key;
    ~KeyWiper() { OPENSSL_cleanse(key.data(), key.size()); }
  } keyWiper{key};
  if (OSStatus status = loadKey(key); status != errSecSuccess) return status;

  // One lock on folder_ covers all groups, so calls on different groups wait for each other. Reads
  // take it too, since the removal of stale temporaries needs every writer shut out.
  FolderLock lock(folder_);
  if (!lock.locked()) return errSecIO;
  {
    // Once per file for this keychain: what earlier processes left is there at its first
    // look, and what one killed later leaves is the next launch's to remove.
    std::lock_guard sweptLock(sweptMutex_);
    if (swept_.insert(*file).second) removeStaleTemporaries(*file);
  }

  Items items;
  // Declared after items and therefore destroyed before it, while the data can still be wiped.
  struct ItemsWiper {
    Items& items;
    ~ItemsWiper() {
      for (auto& item : items.items) wipe(item);
    }
  } itemsWiper{items};

  const Bytes aad = associatedData(accessGroup);
  std::error_code error;
  auto sealed = readFile(*file, error);
  if (sealed) {
    // Counted before unsealing, so a file that fails to open counts as well.
    openings().fetch_add(1, std::memory_order_relaxed);
    WipedBytes plain;
    if (!unseal(key, aad,
                std::span(reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()),
                plain) ||
        !decodeItems(plain.bytes, accessGroup, items.items)) {
      NSLog("Keychain: " + file->string() + " does not open under this installation's key");
      return errSecDecode;
    }
  } else if (error != std::errc::no_such_file_or_directory) {
    // Only a missing file counts as an empty group. If a permission error did too, the next add
    // would replace the stored items with a list of one.
    return errSecIO;
  }

  OSStatus status = change(items);
  // When the lambda fails, its edits vanish with items and the file stays as it was.
  if (status != errSecSuccess || !write) return status;

  WipedBytes plain;
  encodeItems(items.items, plain.bytes);
  auto newFile = seal(key, aad, plain.bytes);
  if (!newFile) return errSecIO;
  if (auto writeError = writeFileAtomically(*file, *newFile, kOwnerOnlyFile)) {
    NSLog("Keychain: cannot write " + file->string() + ": " + writeError.message());
    return errSecIO;
  }
  return errSecSuccess;
}

namespace {

// Access groups are not compared, because the list comes from a single group's file.
auto findItem(std::vector<KeychainItem>& items, const KeychainQuery& query) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->service == query.service && it->account == query.account) return it;
  }
  return items.end();
}

}  // namespace

OSStatus Keychain::add(const KeychainQuery& item, std::span<const std::uint8_t> data) {
  return withGroup(item.accessGroup, true, [&](Items& items) {
    if (findItem(items.items, item) != items.items.end()) return errSecDuplicateItem;
    items.items.push_back(KeychainItem{item.service, item.account, item.accessGroup,
                                       Bytes(data.begin(), data.end())});
    return errSecSuccess;
  });
}

OSStatus Keychain::copyMatching(const KeychainQuery& query, KeychainItem& result) {
  return withGroup(query.accessGroup, false, [&](Items& items) {
    auto found = findItem(items.items, query);
    if (found == items.items.end()) return errSecItemNotFound;
    // The caller receives its own copy of the data, which is not wiped here. On any failure result
    // is left untouched.
    result = *found;
    return errSecSuccess;
  });
}

OSStatus Keychain::update(const KeychainQuery& query, std::span<const std::uint8_t> data) {
  return withGroup(query.accessGroup, true, [&](Items& items) {
    auto found = findItem(items.items, query);
    if (found == items.items.end()) return errSecItemNotFound;
    // Wiped first, because the assignment may move to a larger buffer and free the old one with
    // the secret still in it.
    wipe(*found);
    found->data.assign(data.begin(), data.end());
    return errSecSuccess;
  });
}

std::optional<KeychainFileStamp> Keychain::fileStamp(
    const std::optional<std::string>& accessGroup) const {
  const auto file = groupFile(folder_, accessGroup);
  if (!file) return std::nullopt;
  struct stat info {};
  // No lock or key is needed: files are replaced by rename, so stat sees the old file or the new
  // one. Any stat failure, not just a missing file, gives no value.
  if (::stat(file->c_str(), &info) != 0) return std::nullopt;
  return KeychainFileStamp{static_cast<std::uint64_t>(info.st_dev),
                           static_cast<std::uint64_t>(info.st_ino),
                           static_cast<std::int64_t>(info.st_size),
                           static_cast<std::int64_t>(info.st_mtim.tv_sec),
                           static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                           static_cast<std::int64_t>(info.st_ctim.tv_sec),
                           static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

std::uint64_t Keychain::fileOpenings() {
  return openings().load(std::memory_order_relaxed);
}

OSStatus Keychain::remove(const KeychainQuery& query) {
  return withGroup(query.accessGroup, true, [&](Items& items) {
    auto found = findItem(items.items, query);
    if (found == items.items.end()) return errSecItemNotFound;
    // Wiping must precede the erase, which moves later items down over this one and releases its
    // buffer.
    wipe(*found);
    items.items.erase(found);
    return errSecSuccess;
  });
}

}  // namespace tessaryn::platform
