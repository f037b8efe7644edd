// The keychain stand-in: generic-password items (service, account, data) kept per access group
// in owner-only files under the SDK's root folder, each file sealed with AES-256-GCM under a
// per-installation key that lives apart from the items.
//
// Layout: <root>/Keychains/groups/<group>.keychain for an access group,
// <root>/Keychains/default.keychain for items stored without one, and the key in
// <root>/KeychainKey/installation.key (or a key the host supplies instead).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/security/os_status.h"

namespace tessaryn::platform {

// Result of a keychain call: OSStatus and errSecSuccess (security/os_status.h). errSecParam:
// the group, service or account cannot name an item (an access group that is not a valid
// group identifier).
// A file could not be read or written; nothing changed.
inline constexpr OSStatus errSecIO = -36;
// No root folder, or no installation key could be had.
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
// errSecDecode: a keychain file that does not open under the installation key (damaged, or
// sealed under another key). It is left as it is.

// Which generic-password item a call is about. An absent access group means the default
// group of this installation.
struct KeychainQuery {
  std::string service;
  std::string account;
  std::optional<std::string> accessGroup;
};

// One stored item: its attributes and its data.
struct KeychainItem {
  std::string service;
  std::string account;
  std::optional<std::string> accessGroup;
  std::vector<std::uint8_t> data;
};

// 256 bits for AES-256-GCM.
using KeychainKey = std::array<std::uint8_t, 32>;

// One state of a group's file: which file it is, its size and its times of change. Every
// writer replaces the file whole with a new one, so an equal stamp is the content seen before;
// a change by any writer, this process or another app of the group, gives another.
struct KeychainFileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;
  bool operator==(const KeychainFileStamp&) const = default;
};

// Thread safety: every member may be called from any thread, and several processes may share
// one folder: each call takes an exclusive lock on the folder for its read-and-replace, and
// every file is replaced atomically. No callbacks.
class Keychain {
 public:
  // The keychain under the current root folder (homeDirectory()), made when first asked for
  // and again whenever the root folder has changed since. Its key is the one given to
  // setInstallationKey(), else the key file, created on first use.
  static std::shared_ptr<Keychain> standard();

  // A key the host supplies, used by standard() from the next keychain it makes; no value
  // goes back to the key file. The key file is then neither read nor created.
  static void setInstallationKey(const std::optional<KeychainKey>& key);

  // Items in `folder`. With `key` given it seals the files; otherwise `keyFile` holds the
  // key, made (owner-only, in an owner-only folder) when it does not exist. A key file that
  // exists but does not hold exactly one key is never replaced: calls fail with
  // errSecNotAvailable instead, so that no item is lost to a new key.
  Keychain(std::filesystem::path folder, std::filesystem::path keyFile);
  Keychain(std::filesystem::path folder, const KeychainKey& key);
  ~Keychain();
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Creates the item; errSecDuplicateItem when one with the same service and account exists
  // in the group.
  OSStatus add(const KeychainQuery& item, std::span<const std::uint8_t> data);
  // The item with the query's service and account in its group; errSecItemNotFound when none.
  OSStatus copyMatching(const KeychainQuery& query, KeychainItem& result);
  // Replaces the data of the matching item; errSecItemNotFound when none.
  OSStatus update(const KeychainQuery& query, std::span<const std::uint8_t> data);
  // Removes the matching item; errSecItemNotFound when none.
  OSStatus remove(const KeychainQuery& query);

  // The stamp of the group's file now, without reading or opening it; none while there is no
  // such file (or no such group). Lets a caller that keeps what it read know when to read again.
  std::optional<KeychainFileStamp> fileStamp(const std::optional<std::string>& accessGroup) const;
  // How many times a group's file has been read and opened with the key in this process, by
  // every keychain: each costs a file read and a decryption of all the group's items.
  static std::uint64_t fileOpenings();

 private:
  struct Items;

  // Loads the group's items under the folder lock, lets `change` read or edit them and, when
  // it answers success and `write` is set, seals and replaces the group's file.
  OSStatus withGroup(const std::optional<std::string>& accessGroup, bool write,
                     const std::function<OSStatus(Items&)>& change);
  OSStatus loadKey(KeychainKey& key);

  const std::filesystem::path folder_;
  const std::optional<std::filesystem::path> keyFile_;
  std::mutex keyMutex_;
  std::optional<KeychainKey> key_;
  // The group files whose stale temporaries this keychain has removed.
  std::mutex sweptMutex_;
  std::set<std::filesystem::path> swept_;
};

}  // namespace tessaryn::platform
