// The lower layer of the keychain store: turns one key string into generic-password queries on
// the platform keychain and reports every failure as a KeychainError. Only KeychainWrapper
// uses it; everything else in the framework goes through the wrapper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessaryn/platform/keychain/keychain.h"

namespace tessaryn {

// Thread safety: a value type with no mutable state; any thread, no callbacks. Concurrent
// writes to one key are each a read followed by an update or an add, not one atomic step.
class KeychainService {
 public:
  struct KeychainError {
    enum class Kind { unhandledError, noItemFound, unexpectedItemData };

    Kind kind = Kind::unhandledError;
    // The keychain status, for unhandledError only.
    tessaryn::platform::OSStatus status = 0;

    static KeychainError unhandledError(tessaryn::platform::OSStatus status) {
      return {Kind::unhandledError, status};
    }
    static KeychainError noItemFound() { return {Kind::noItemFound, 0}; }
    static KeychainError unexpectedItemData() { return {Kind::unexpectedItemData, 0}; }

    // "noItemFound", "unexpectedItemData" or "unhandledError(status: -25291)".
    std::string description() const;
    bool operator==(const KeychainError&) const = default;
  };

  // A value, or the error that kept the operation from giving one.
  template <class T>
  class Result {
   public:
    Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    Result(KeychainError error) : storage_(std::in_place_index<1>, error) {}

    bool ok() const { return storage_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    const T& value() const { return std::get<0>(storage_); }
    // Only when !ok().
    const KeychainError& error() const { return std::get<1>(storage_); }

   private:
    std::variant<T, KeychainError> storage_;
  };
  // No value: the operation completed.
  using Status = std::optional<KeychainError>;

  // `keychain` null: the platform's standard keychain, looked up on every call.
  explicit KeychainService(std::string account, std::optional<std::string> accessGroup = {},
                           std::shared_ptr<tessaryn::platform::Keychain> keychain = nullptr);

  const std::string& account() const { return account_; }
  const std::optional<std::string>& accessGroup() const { return accessGroup_; }

  // The stored text; unexpectedItemData when it is not UTF-8.
  Result<std::string> getValue(std::string_view key) const;
  // unexpectedItemData for a value that is not UTF-8 text; nothing is written then.
  Status setValue(std::string_view value, std::string_view key) const;
  // One byte, 0x01 or 0x00.
  Status setBool(bool value, std::string_view key) const;
  // The first byte, any non-zero byte being true; unexpectedItemData for empty data.
  Result<bool> getBool(std::string_view key) const;
  // A missing item counts as deleted.
  Status deleteValue(std::string_view key) const;

 private:
  Status setObject(const std::vector<std::uint8_t>& data, std::string_view key) const;
  Result<std::vector<std::uint8_t>> getObject(std::string_view key) const;
  tessaryn::platform::KeychainQuery keychainQuery(std::string_view key) const;
  std::shared_ptr<tessaryn::platform::Keychain> keychain() const;

  std::string account_;
  std::optional<std::string> accessGroup_;
  std::shared_ptr<tessaryn::platform::Keychain> keychain_;
};

}  // namespace tessaryn
