// The device stand-in: a battery level the host sets, read as the platform reads it.
#include "tessaryn/platform/device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "tessaryn/platform/notification_center.h"

namespace tessaryn::platform {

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
    if (level && !std::isnan(*level)) next = std::clamp(*level, 0.0F, 1.0F);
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
  std::lock_guard lock(mutex_);
  batteryMonitoringEnabled_ = false;
  batteryLevel_.reset();
  batteryState_ = BatteryState::unknown;
  orientation_ = DeviceOrientation::portrait;
  idiom_ = UserInterfaceIdiom::phone;
  systemVersion_.reset();
  identifierForVendor_.reset();
  model_.reset();
  name_.reset();
}

std::optional<std::string> Device::identifierForVendor() const {
  std::lock_guard lock(mutex_);
  return identifierForVendor_;
}

void Device::setIdentifierForVendor(std::optional<std::string> identifier) {
  if (identifier) {
    std::transform(identifier->begin(), identifier->end(), identifier->begin(), [](char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
  }
  std::lock_guard lock(mutex_);
  identifierForVendor_ = std::move(identifier);
}

std::string Device::model() const {
  std::lock_guard lock(mutex_);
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
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

void Device::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

}  // namespace tessaryn::platform
