// Keychain queries for one account and access group: reads, add-or-update writes and deletes,
// with the platform status folded into KeychainError.
#include "tessaryn/webservice/keychain_service.h"

#include "tessaryn/link/byte_conversions.h"

namespace tessaryn {

// Turns a key string, together with the account and access group held by the object, into a
// platform query and folds the resulting status into a value or a KeychainError. Text and boolean
// reads share getObject and differ only in how they decode its bytes. Text and boolean writes
// share setObject, which itself calls getObject to choose between an update and an add.
std::string KeychainService::KeychainError::description() const {
  switch (kind) {
    case Kind::noItemFound:
      return "noItemFound";
    case Kind::unexpectedItemData:
      return "unexpectedItemData";
    case Kind::unhandledError:
      break;
  }
  return "unhandledError(status: " + std::to_string(status) + ")";
}

KeychainService::KeychainService(std::string account, std::optional<std::string> accessGroup,
                                 std::shared_ptr<tessaryn::platform::Keychain> keychain)
    : account_(std::move(account)),
      accessGroup_(std::move(accessGroup)),
      keychain_(std::move(keychain)) {}

// The result can be null, so each caller tests it and reports errSecNotAvailable before running a
// query.
std::shared_ptr<tessaryn::platform::Keychain> KeychainService::keychain() const {
  return keychain_ ? keychain_ : tessaryn::platform::Keychain::standard();
}

tessaryn::platform::KeychainQuery KeychainService::keychainQuery(std::string_view key) const {
  return tessaryn::platform::KeychainQuery{std::string(key), account_, accessGroup_};
}

KeychainService::Result<std::vector<std::uint8_t>> KeychainService::getObject(
    std::string_view key) const {
  auto store = keychain();
  if (!store) return KeychainError::unhandledError(tessaryn::platform::errSecNotAvailable);
  tessaryn::platform::KeychainItem item;
  tessaryn::platform::OSStatus status = store->copyMatching(keychainQuery(key), item);
  // A missing item is kept apart from the other failures because setObject adds a new item on
  // noItemFound alone.
  if (status == tessaryn::platform::errSecItemNotFound) return KeychainError::noItemFound();
  if (status != tessaryn::platform::errSecSuccess) return KeychainError::unhandledError(status);
  return std::move(item.data);
}

KeychainService::Result<std::string> KeychainService::getValue(std::string_view key) const {
  auto data = getObject(key);
  if (!data) return data.error();
  auto text = DataConvertible<std::string>::init(data.value());
  if (!text) return KeychainError::unexpectedItemData();
  return std::move(*text);
}

KeychainService::Result<bool> KeychainService::getBool(std::string_view key) const {
  auto data = getObject(key);
  if (!data) return data.error();
  // This test has to come before front(), which is undefined on an empty vector. Only the first
  // byte counts: 0xFF reads as true, and the bytes 0x00 0x01 read as false.
  if (data.value().empty()) return KeychainError::unexpectedItemData();
  return data.value().front() != 0;
}

KeychainService::Status KeychainService::setValue(std::string_view value,
                                                  std::string_view key) const {
  std::vector<std::uint8_t> data(value.begin(), value.end());
  // The same conversion that getValue applies on the way out, so text that could not be read back
  // is turned away before the store is touched.
  if (!DataConvertible<std::string>::init(data)) return KeychainError::unexpectedItemData();
  return setObject(data, key);
}

KeychainService::Status KeychainService::setBool(bool value, std::string_view key) const {
  // The braces build a one-byte vector, so an item written here does not meet getBool's empty-data
  // error.
  return setObject({static_cast<std::uint8_t>(value ? 0x01 : 0x00)}, key);
}

KeychainService::Status KeychainService::setObject(const std::vector<std::uint8_t>& data,
                                                   std::string_view key) const {
  auto store = keychain();
  if (!store) return KeychainError::unhandledError(tessaryn::platform::errSecNotAvailable);
  // Whether the item exists is asked with a plain read of its bytes, so that an item holding
  // bytes that are not text (a Boolean written as 0xFF, say) can still be overwritten.
  auto existing = getObject(key);
  tessaryn::platform::OSStatus status;
  if (existing) {
    status = store->update(keychainQuery(key), data);
  } else if (existing.error().kind == KeychainError::Kind::noItemFound) {
    status = store->add(keychainQuery(key), data);
  } else {
    // The read failed for a reason other than absence, so it is unknown whether the item exists;
    // the error goes back and nothing is written.
    return existing.error();
  }
  if (status != tessaryn::platform::errSecSuccess) return KeychainError::unhandledError(status);
  return std::nullopt;
}

KeychainService::Status KeychainService::deleteValue(std::string_view key) const {
  auto store = keychain();
  if (!store) return KeychainError::unhandledError(tessaryn::platform::errSecNotAvailable);
  tessaryn::platform::OSStatus status = store->remove(keychainQuery(key));
  // Accepting errSecItemNotFound lets a delete be repeated, and lets a wipe succeed over keys that
  // were not set.
  if (status != tessaryn::platform::errSecSuccess && status != tessaryn::platform::errSecItemNotFound) {
    return KeychainError::unhandledError(status);
  }
  return std::nullopt;
}

}  // namespace tessaryn
