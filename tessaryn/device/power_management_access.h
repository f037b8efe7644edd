// The framework's own way to power management's timer, which the public PowerManagement keeps
// private: the disconnect teardown stops it, and the tests read it and start from no values.
// Not installed.
#pragma once

#include <memory>

#include "tessaryn/device/power_management.h"
#include "tessaryn/platform/timer.h"

namespace tessaryn {

// Thread safety: as PowerManagement's, any thread.
class PowerManagementAccess {
 public:
  static std::shared_ptr<tessaryn::platform::Timer> batteryTimer(const PowerManagement& power) {
    return power.batteryTimer();
  }
  static void invalidateBatteryTimer(PowerManagement& power) { power.invalidateBatteryTimer(); }
  static void resetForTesting(PowerManagement& power) { power.resetForTesting(); }

  PowerManagementAccess() = delete;
};

}  // namespace tessaryn
