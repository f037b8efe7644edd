// The device stand-in: a battery level the host sets, read as the platform reads it.
#include "tessaryn/platform/device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/user_defaults.h"
#include "tessaryn/platform/uuid.h"

namespace tessaryn::platform {
namespace {

// Changes only the ASCII letters a to z, independent of the locale: "3f-a" becomes "3F-A", and
// digits, dashes and other bytes pass through as they are.
std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return text;
}

// 8-4-4-4-12 hexadecimal digits: anything else in the defaults is not ours and is replaced.
bool isUUIDText(std::string_view text) {
  // Settles the length first: 32 digits and 4 dashes make 36. Digits of either case pass, since
  // identifierForVendor() raises the case afterwards.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each dash follows its group: 8 digits put the first at index 8, then 8+1+4 = 13, 18 and 23,
    // which leaves indexes 24 to 35 for the last 12 digits.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit() is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

Device& Device::current() {
  static auto* device = new Device;
  return *device;
}

bool Device::isBatteryMonitoringEnabled() const {
  std::lock_guard lock(mutex_);
  return batteryMonitoringEnabled_;
}

void Device::setBatteryMonitoringEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  // Posts nothing and leaves the stored level and state alone, so values set while monitoring was
  // off become readable once it is on.
  batteryMonitoringEnabled_ = enabled;
}

float Device::batteryLevel() const {
  std::lock_guard lock(mutex_);
  if (!batteryMonitoringEnabled_ || !batteryLevel_) return kUnknownBatteryLevel;
  return *batteryLevel_;
}

void Device::setBatteryLevel(std::optional<float> level) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    std::optional<float> next;
    // NaN is sorted out before the clamp, which would let it through; as NaN differs from itself,
    // every later set would then count as a change. 1.7 is stored as 1.0.
    if (level && !std::isnan(*level)) next = std::clamp(*level, 0.0F, 1.0F);
    // Compared after clamping and before the store: 1.2 following 1.0 is no change, while going
    // from a known level to none is one.
    changed = next != batteryLevel_ && batteryMonitoringEnabled_;
    batteryLevel_ = next;
  }
  // Outside the lock: an observer reads the level back.
  if (changed) NotificationCenter::defaultCenter().post(DeviceBatteryLevelDidChangeNotification);
}

BatteryState Device::batteryState() const {
  std::lock_guard lock(mutex_);
  return batteryMonitoringEnabled_ ? batteryState_ : BatteryState::unknown;
}

void Device::setBatteryState(BatteryState state) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = state != batteryState_ && batteryMonitoringEnabled_;
    batteryState_ = state;
  }
  if (changed) NotificationCenter::defaultCenter().post(DeviceBatteryStateDidChangeNotification);
}

DeviceOrientation Device::orientation() const {
  std::lock_guard lock(mutex_);
  return orientation_;
}

void Device::setOrientation(DeviceOrientation orientation) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // Unlike the battery setters, this does not depend on battery monitoring.
    changed = orientation != orientation_;
    orientation_ = orientation;
  }
  if (changed) NotificationCenter::defaultCenter().post(DeviceOrientationDidChangeNotification);
}

UserInterfaceIdiom Device::userInterfaceIdiom() const {
  std::lock_guard lock(mutex_);
  return idiom_;
}

void Device::setUserInterfaceIdiom(UserInterfaceIdiom idiom) {
  std::lock_guard lock(mutex_);
  idiom_ = idiom;
}

std::string Device::systemVersion() const {
  {
    std::lock_guard lock(mutex_);
    if (systemVersion_) return *systemVersion_;
  }
  struct utsname system {};
  if (::uname(&system) != 0) return {};
  return system.release;
}

void Device::setSystemVersion(std::string version) {
  std::lock_guard lock(mutex_);
  systemVersion_ = std::move(version);
}

void Device::reset() {
  // Clears everything under one lock, so no reader sees a half-reset device. No change
  // notification is posted, and the identifier kept in the defaults is not erased.
  std::lock_guard lock(mutex_);
  batteryMonitoringEnabled_ = false;
  batteryLevel_.reset();
  batteryState_ = BatteryState::unknown;
  orientation_ = DeviceOrientation::portrait;
  idiom_ = UserInterfaceIdiom::phone;
  systemVersion_.reset();
  identifierForVendor_.reset();
  keptIdentifier_.reset();
  keptFor_.reset();
  model_.reset();
  name_.reset();
}

std::optional<std::string> Device::identifierForVendor() const {
  std::function<std::optional<std::string>()> source;
  {
    std::lock_guard lock(mutex_);
    if (identifierForVendor_) return identifierForVendor_;
    // A copy, so that setVendorGroupSource() can replace the member while this one is being called
    // without the lock.
    source = vendorGroupSource_;
  }
  // Read outside the lock: the source belongs to the framework and may take locks of its own.
  const auto group = source ? source() : std::nullopt;
  std::lock_guard lock(mutex_);
  // Looked at again because the host may have set an identifier while the lock was released for
  // the source.
  if (identifierForVendor_) return identifierForVendor_;
  // The remembered identifier counts only for the group it was read for; two absent groups compare
  // equal. From here the lock is held to the end, so two threads on first use cannot each make an
  // identifier.
  if (keptIdentifier_ && keptFor_ == group) return keptIdentifier_;
  auto defaults = group ? UserDefaults::suite(*group) : nullptr;
  if (!defaults) defaults = UserDefaults::standard();
  auto kept = defaults->getString(kIdentifierForVendorKey);
  if (!kept || !isUUIDText(*kept)) {
    // A failed write keeps it for this run; the defaults retry at their next change.
    kept = makeUUIDString();
    defaults->set(kIdentifierForVendorKey, *kept);
  }
  // Only the remembered copy is upper-cased here; text already in the defaults stays in the case
  // it was found in.
  keptIdentifier_ = upperCase(std::move(*kept));
  keptFor_ = group;
  return keptIdentifier_;
}

void Device::setVendorGroupSource(std::function<std::optional<std::string>()> source) {
  std::lock_guard lock(mutex_);
  vendorGroupSource_ = std::move(source);
}

void Device::setIdentifierForVendor(std::optional<std::string> identifier) {
  if (identifier) identifier = upperCase(std::move(*identifier));
  std::lock_guard lock(mutex_);
  identifierForVendor_ = std::move(identifier);
}

std::string Device::model() const {
  std::lock_guard lock(mutex_);
  // An empty text set by the host still counts as set and is returned as such.
  return model_.value_or("Linux");
}

void Device::setModel(std::string model) {
  std::lock_guard lock(mutex_);
  model_ = std::move(model);
}

std::string Device::name() const {
  {
    std::lock_guard lock(mutex_);
    if (name_) return *name_;
  }
  // Zero-filled and passed one byte short, so the text stays terminated even if gethostname() cuts
  // a long name without ending it.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

void Device::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

}  // namespace tessaryn::platform
