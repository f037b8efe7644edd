// The keychain store as the framework uses it: thirteen typed keys for the key-exchange
// material, the MQTT connection material, the power-management thresholds and the
// safe-driver and log-recording switches, kept as generic-password items (account "Tessaryn")
// in the host's app-group access group. Failures are logged in the Error category and the
// caller gets no value (reads) or false (writes and deletes); nothing throws.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn {

// Thread safety: every member may be called from any thread; there are no callbacks. Each
// operation is a self-contained sequence of keychain calls; a write is a read followed by an
// update or an add, not one atomic step.
class KeychainWrapper {
 public:
  // The raw value of each key (the item's service) is "Tessaryn.<group>.<case name>".
  enum class Keys {
    secretKey,                // "Tessaryn.SSL.secretKey"
    initVector,               // "Tessaryn.SSL.initVector"
    mqttCerP12,               // "Tessaryn.MQTT.mqttCerP12"
    portNo,                   // "Tessaryn.MQTT.portNo"
    mqttUrl,                  // "Tessaryn.MQTT.mqttUrl"
    password,                 // "Tessaryn.MQTT.password"
    caseBatteryLow,           // "Tessaryn.PM.caseBatteryLow"
    tabletBatteryHigh,        // "Tessaryn.PM.tabletBatteryHigh"
    tabletBatteryLow,         // "Tessaryn.PM.tabletBatteryLow"
    checkPeriod,              // "Tessaryn.PM.checkPeriod"
    safeDriverEnabled,        // "Tessaryn.SD.safeDriverEnabled"
    safeDriverDeviceBlocked,  // "Tessaryn.SD.safeDriverDeviceBlocked"
    recordLogs,               // "Tessaryn.DO.recordLogs"
  };

  // The keys a wipe deletes: the first eleven, secretKey through safeDriverEnabled. The
  // safe-driver blocked state and the log-recording switch survive a wipe.
  static constexpr std::array<Keys, 11> allValues = {
      Keys::secretKey,        Keys::initVector,  Keys::mqttCerP12,       Keys::portNo,
      Keys::mqttUrl,          Keys::password,    Keys::caseBatteryLow,   Keys::tabletBatteryHigh,
      Keys::tabletBatteryLow, Keys::checkPeriod, Keys::safeDriverEnabled};

  static std::string_view rawValue(Keys key);
  // The case's name, as log lines show it ("secretKey").
  static std::string_view caseName(Keys key);
  // The key whose raw value is exactly `rawValue` (letter case included), or no value.
  static std::optional<Keys> keyFromRawValue(std::string_view rawValue);

  // The account of every item the store touches.
  static constexpr std::string_view kAccount = "Tessaryn";

  // Stores the text; false (and an Error line) when it could not be stored, and then the
  // item keeps what it held.
  static bool setValue(std::string_view value, Keys key);
  // The stored text; no value (and an Error line) when the item is missing or unreadable.
  static std::optional<std::string> getValue(Keys key);
  // Stores one byte, 0x01 for true, 0x00 for false; false when it could not be stored.
  static bool setBool(bool value, Keys key);
  // True when the first stored byte is not zero; no value when missing, empty or unreadable.
  static std::optional<bool> getBool(Keys key);
  // Removes the item; a missing item counts as removed and logs nothing.
  static bool deleteValue(Keys key);
  // Deletes every key of allValues in order, going on past a failure; true when all went.
  static bool wipeAllKeychain();

  // Where the store learns the access group: the SDK entry installs a source that answers
  // the host's app-group identifier once it has been configured. The store's service is
  // made on the first operation that finds an identifier, and kept from then on; until then
  // every operation fails (and logs) rather than write outside the app group.
  using AccessGroupSource = std::function<std::optional<std::string>()>;
  static void setAccessGroupSource(AccessGroupSource source);

  // Forgets the source and the service made from it, so that a test starts afresh.
  static void resetForTesting();

  KeychainWrapper() = delete;
};

}  // namespace tessaryn
