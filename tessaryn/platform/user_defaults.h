/// @file
/// User defaults: a small typed key-value store kept as one JSON file, for the handful of flags
/// the SDK keeps outside the keychain. The standard defaults live in
/// `<root>/Preferences/standard.json`, an app group's suite in
/// `<container>/Library/Preferences/<suite>.json`, both owner-only.
///
/// Thread safety: all members may be called from any thread; there are no callbacks.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// A small typed key-value store kept as one owner-only JSON file: the SDK's flags outside the
/// keychain, and the vendor identifier it makes.
///
/// Every change is written to disk at once by atomic replace, so the file is always either
/// the old or the new state. Handles for the same file within the process share one store;
/// changes made by other processes are not read back while a handle is alive. Errors have the
/// domain "platform.UserDefaults": the system's error number with "Cannot read <file>: ..." or
/// "Cannot write <file>: ...", or code 1 with "Not a defaults file: <file>".
///
/// Thread safety: any thread; no callbacks.
class TESSARYN_EXPORT UserDefaults {
  struct Private {};

 public:
  /// The standard defaults, `<root>/Preferences/standard.json` under the SDK's root folder
  /// ($TESSARYN_HOME, else $XDG_DATA_HOME/tessaryn, else ~/.local/share/tessaryn). Never null:
  /// without a root folder the values are held in memory only and synchronize() reports false.
  static std::shared_ptr<UserDefaults> standard();
  /// The defaults shared by an app group. Null when the suite name is not a valid group
  /// identifier or its container cannot be made.
  static std::shared_ptr<UserDefaults> suite(std::string_view suiteName);

  /// Opens the defaults of `file` (in memory only without one), for standard() and suite():
  /// make defaults with those.
  UserDefaults(Private, std::optional<std::filesystem::path> file);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  /// The backing file; no value for in-memory defaults.
  const std::optional<std::filesystem::path>& file() const { return file_; }

  /// @{
  /// Each setter replaces whatever the key held, of any type, and returns false only when it
  /// refuses the value (key or text not valid UTF-8): nothing changes then. A failed disk
  /// write keeps the value in memory and is retried by the next change or synchronize().
  bool set(std::string_view key, bool value);
  template <std::integral T>
  requires(!std::same_as<T, bool> &&
           (std::is_signed_v<T> || sizeof(T) < 8)) bool set(std::string_view key, T value) {
    return setInteger(key, static_cast<std::int64_t>(value));
  }
  bool set(std::string_view key, double value);
  bool set(std::string_view key, std::string_view value);
  bool set(std::string_view key, const char* value);  ///< false for a null pointer
  bool set(std::string_view key, const std::vector<std::string>& value);
  bool set(std::string_view key, const std::vector<std::uint8_t>& data);
  bool setInteger(std::string_view key, std::int64_t value);
  bool setJSON(std::string_view key, const nlohmann::json& value);
/// @}

  /// @{
  /// No value when the key is absent or holds another type; getDouble also reads integers,
  /// getJSON reads every type except binary data.
  std::optional<bool> getBool(std::string_view key) const;
  std::optional<std::int64_t> getInteger(std::string_view key) const;
  std::optional<double> getDouble(std::string_view key) const;
  std::optional<std::string> getString(std::string_view key) const;
  std::optional<std::vector<std::string>> getStringArray(std::string_view key) const;
  std::optional<std::vector<std::uint8_t>> getData(std::string_view key) const;
  std::optional<nlohmann::json> getJSON(std::string_view key) const;
/// @}

  /// Whether the key holds a value of any type.
  bool contains(std::string_view key) const;
  /// Removes the key's value, if any, and writes the change.
  void remove(std::string_view key);

  /// Writes any change whose write failed earlier, on the calling thread. True when everything
  /// is on disk; false (see lastWriteError()) when the write failed again or there is no file.
  bool synchronize();

  /// Why the file could not be read when the defaults were opened (unreadable or not a
  /// defaults file); the defaults then start empty and the file stays untouched until the
  /// first change replaces it.
  std::optional<NSError> loadError() const;
  /// Why the last write failed; cleared by the next successful write.
  std::optional<NSError> lastWriteError() const;

 private:
  bool store(std::string_view key, nlohmann::json entry);
  const nlohmann::json* entry(std::string_view key, const char* type) const;
  void load();
  void writeLocked();

  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
  bool dirty_ = false;
  std::optional<NSError> loadError_;
  std::optional<NSError> writeError_;
};

}  // namespace tessaryn::platform
