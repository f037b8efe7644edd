// The typed keychain keys and the wrapper's error lines. The shared service is made once,
// from the first access group the source gives, and is immutable afterwards; operations copy
// a reference to it and run without a lock.
#include "tessaryn/webservice/keychain_wrapper.h"

#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/keychain_service.h"

namespace tessaryn {
namespace {

// Maps the typed keys to item names and carries each operation through one service shared by the
// whole process. An operation first obtains that service, then passes it the key's raw value, and
// turns an error into a log line plus false or no value. Log lines name the key at most by its
// case name and leave the stored value out. An access group source has to be installed before the
// first operation can succeed, and replacing it later does not change a service already made.
struct KeyName {
  KeychainWrapper::Keys key;
  std::string_view rawValue;
  std::string_view caseName;
};

// Rows stand in the order of the enumeration, because nameOf uses the key as an index. The raw
// value goes into the keychain query, so changing one leaves items stored under the old string out
// of reach.
constexpr KeyName kKeyNames[] = {
    {KeychainWrapper::Keys::secretKey, "Tessaryn.SSL.secretKey", "secretKey"},
    {KeychainWrapper::Keys::initVector, "Tessaryn.SSL.initVector", "initVector"},
    {KeychainWrapper::Keys::mqttCerP12, "Tessaryn.MQTT.mqttCerP12", "mqttCerP12"},
    {KeychainWrapper::Keys::portNo, "Tessaryn.MQTT.portNo", "portNo"},
    {KeychainWrapper::Keys::mqttUrl, "Tessaryn.MQTT.mqttUrl", "mqttUrl"},
    {KeychainWrapper::Keys::password, "Tessaryn.MQTT.password", "password"},
    {KeychainWrapper::Keys::caseBatteryLow, "Tessaryn.PM.caseBatteryLow", "caseBatteryLow"},
    {KeychainWrapper::Keys::tabletBatteryHigh, "Tessaryn.PM.tabletBatteryHigh",
     "tabletBatteryHigh"},
    {KeychainWrapper::Keys::tabletBatteryLow, "Tessaryn.PM.tabletBatteryLow", "tabletBatteryLow"},
    {KeychainWrapper::Keys::checkPeriod, "Tessaryn.PM.checkPeriod", "checkPeriod"},
    {KeychainWrapper::Keys::safeDriverEnabled, "Tessaryn.SD.safeDriverEnabled",
     "safeDriverEnabled"},
    {KeychainWrapper::Keys::safeDriverDeviceBlocked, "Tessaryn.SD.safeDriverDeviceBlocked",
     "safeDriverDeviceBlocked"},
    {KeychainWrapper::Keys::recordLogs, "Tessaryn.DO.recordLogs", "recordLogs"},
};

// Checks at compile time that row i holds the key numbered i. With the portNo and mqttUrl rows
// swapped, row 3 would hold key 4 and the build would stop.
constexpr bool namesFollowTheEnumeration() {
  for (std::size_t i = 0; i < std::size(kKeyNames); ++i) {
    if (static_cast<std::size_t>(kKeyNames[i].key) != i) return false;
  }
  // The loop sees only rows that exist, so a table missing its last row would pass it; the count
  // catches that. The number is written by hand and changes along with the enumeration.
  return std::size(kKeyNames) == 13;
}
static_assert(namesFollowTheEnumeration());

// There is no bounds check: the key must be a declared enumerator, and the table order is what the
// static_assert below the table vouches for.
const KeyName& nameOf(KeychainWrapper::Keys key) {
  return kKeyNames[static_cast<std::size_t>(key)];
}

// The mutex guards both the source and the service pointer. The service is const, so a thread that
// has copied the pointer can use it after unlocking.
struct SharedState {
  std::mutex mutex;
  KeychainWrapper::AccessGroupSource source;
  std::shared_ptr<const KeychainService> service;
};

// Allocated once and not deleted, so keychain calls made while static objects are being destroyed
// at exit still find a live mutex.
SharedState& keychainState() {
  static auto* shared = new SharedState;
  return *shared;
}

// The service, made on the first call that finds an access group. The source runs outside the
// lock: it reads the host's configuration, which is not ours to call under a lock.
std::shared_ptr<const KeychainService> keychainService() {
  auto& shared = keychainState();
  KeychainWrapper::AccessGroupSource source;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.service) return shared.service;
    // Copied under the lock so that the call below works on its own callable even if another
    // thread replaces the source meanwhile.
    source = shared.source;
  }
  std::optional<std::string> accessGroup = source ? source() : std::nullopt;
  // Nothing is remembered about the miss, so the next operation asks the source again.
  if (!accessGroup) return nullptr;
  std::lock_guard lock(shared.mutex);
  // Tested again because two threads can both have found no service and asked the source. The
  // first to get the lock makes it; the second discards its own access group and returns the same
  // service.
  if (!shared.service) {
    // The key-exchange material is the one keychain value with a field name the logger does
    // not already hide, should a reply carrying it ever be logged.
    registerSecretField("initVector");
    shared.service = std::make_shared<const KeychainService>(std::string(KeychainWrapper::kAccount),
                                                             std::move(accessGroup));
  }
  return shared.service;
}

void logUnconfigured(KeychainWrapper::Keys key) {
  print(PrintCategory::Error, "Keychain used before the app-group identifier is known, for key: " +
                                  std::string(nameOf(key).caseName));
}

void logUpdateError(const KeychainService::KeychainError& error, KeychainWrapper::Keys key) {
  print(PrintCategory::Error, "Error updating keychain: " + error.description() +
                                  " for key: " + std::string(nameOf(key).caseName));
}

void logReadError(const KeychainService::KeychainError& error, KeychainWrapper::Keys key) {
  print(PrintCategory::Error, "Error reading password from keychain: " + error.description() +
                                  " for key: " + std::string(nameOf(key).caseName));
}

}  // namespace

std::string_view KeychainWrapper::rawValue(Keys key) {
  return nameOf(key).rawValue;
}

std::string_view KeychainWrapper::caseName(Keys key) {
  return nameOf(key).caseName;
}

std::optional<KeychainWrapper::Keys> KeychainWrapper::keyFromRawValue(std::string_view rawValue) {
  for (const auto& name : kKeyNames) {
    if (name.rawValue == rawValue) return name.key;
  }
  return std::nullopt;
}

bool KeychainWrapper::setValue(std::string_view value, Keys key) {
  auto service = keychainService();
  if (!service) {
    logUnconfigured(key);
    return false;
  }
  // The status holds a value only on failure, so entering this branch means the write did not
  // complete.
  if (auto error = service->setValue(value, rawValue(key))) {
    logUpdateError(*error, key);
    return false;
  }
  return true;
}

std::optional<std::string> KeychainWrapper::getValue(Keys key) {
  auto service = keychainService();
  if (!service) {
    logUnconfigured(key);
    return std::nullopt;
  }
  auto value = service->getValue(rawValue(key));
  if (!value) {
    logReadError(value.error(), key);
    return std::nullopt;
  }
  return value.value();
}

bool KeychainWrapper::setBool(bool value, Keys key) {
  auto service = keychainService();
  if (!service) {
    logUnconfigured(key);
    return false;
  }
  if (auto error = service->setBool(value, rawValue(key))) {
    logUpdateError(*error, key);
    return false;
  }
  return true;
}

std::optional<bool> KeychainWrapper::getBool(Keys key) {
  auto service = keychainService();
  if (!service) {
    logUnconfigured(key);
    return std::nullopt;
  }
  auto value = service->getBool(rawValue(key));
  if (!value) {
    logReadError(value.error(), key);
    return std::nullopt;
  }
  return value.value();
}

bool KeychainWrapper::deleteValue(Keys key) {
  auto service = keychainService();
  if (!service) {
    logUnconfigured(key);
    return false;
  }
  if (auto error = service->deleteValue(rawValue(key))) {
    print(PrintCategory::Error, "Error deleting keychain item - " + error->description());
    return false;
  }
  return true;
}

bool KeychainWrapper::wipeAllKeychain() {
  // The delete stands to the left of && so that an earlier failure cannot short-circuit it: if the
  // second key fails, the third is still deleted and the result stays false. With no access group
  // known, each key logs its own line and the wipe returns false.
  bool allDeleted = true;
  for (Keys key : allValues) allDeleted = deleteValue(key) && allDeleted;
  return allDeleted;
}

void KeychainWrapper::setAccessGroupSource(AccessGroupSource source) {
  // Declared before the lock so that it is destroyed after the lock is released. Whatever the old
  // source captured is then torn down outside the mutex, where its destructors may call back into
  // the store without deadlock.
  AccessGroupSource previous;
  std::lock_guard lock(keychainState().mutex);
  previous = std::exchange(keychainState().source, std::move(source));
}

void KeychainWrapper::resetForTesting() {
  AccessGroupSource previous;
  std::lock_guard lock(keychainState().mutex);
  previous = std::exchange(keychainState().source, {});
  // An operation already under way holds its own reference and finishes on the old service; the
  // next one needs a newly installed source.
  keychainState().service.reset();
}

}  // namespace tessaryn
