// The device stand-in: a battery level the host sets, read as the platform reads it.
#include "tessaryn/platform/device.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <utility>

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
  std::lock_guard lock(mutex_);
  if (!level || std::isnan(*level)) {
    batteryLevel_.reset();
    return;
  }
  batteryLevel_ = std::clamp(*level, 0.0F, 1.0F);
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
  systemVersion_.reset();
}

}  // namespace tessaryn::platform
