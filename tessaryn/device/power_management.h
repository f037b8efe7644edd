/// @file
/// Decides, once per check period, whether the case battery charges the phone for the next
/// period or stops charging it, from the case's battery level, the phone's and whether the
/// phone is charging. The thresholds are the user's (kept in the keychain) or the defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessaryn/platform/export.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/device/vevez_irod_report.h"

namespace tessaryn {

/// The thresholds of the power-saving rules: three battery levels in percent and a check period
/// in minutes.
struct TESSARYN_EXPORT PowerSavingValues {
  /// Below this case level the case never charges the phone.
  std::int64_t caseBatteryLow = 0;
  /// Above this phone level charging stops.
  std::int64_t tabletBatteryHigh = 0;
  /// Below this phone level charging starts.
  std::int64_t tabletBatteryLow = 0;
  /// Minutes between checks; each charge command lasts as long.
  std::int64_t checkPeriod = 0;

  /// The longest period whose seconds fit the 16-bit charge duration.
  static constexpr std::int64_t kMaximumCheckPeriod = 1092;
  /// The basic algorithm sets the high level 5 above a low level of up to 100; a phone never
  /// reads above 100, so such a level only means that fullness never stops the charge.
  static constexpr std::int64_t kMaximumTabletBatteryHigh = 105;

  /// Percentages 0-100 (the phone's high level 0-105) and a period of 1 to kMaximumCheckPeriod
  /// minutes.
  bool isValid() const;
  /// "PowerSavingValues(caseBatteryLow: 20, tabletBatteryHigh: 25, ...)".
  std::string description() const;
  /// Equal when all four values are.
  bool operator==(const PowerSavingValues&) const = default;
};

/// The values in force when the keychain holds none: 20, 25, 20 and 5 minutes.
inline constexpr PowerSavingValues kDefaultPowerSavingValues{20, 25, 20, 5};

/// Decides once per check period whether the case battery charges the phone, from both
/// batteries' levels and the power-saving thresholds, and sends the case its charge command.
///
/// Held through std::shared_ptr (use create() or shared()). Nothing is called back: each
/// check's decision goes to the log (General category); a failed battery read or charge command
/// is not reported, and the next check tries again.
/// Thread safety: every member may be called from any thread. The check timer always runs on
/// the main run loop, whichever thread applied the values; the case's battery answer and the
/// decision come on the main queue. No callback runs under the object's lock.
class TESSARYN_EXPORT PowerManagement : public std::enable_shared_from_this<PowerManagement> {
 public:
  /// The process's one, over the process-wide request path; created on first use and never
  /// destroyed.
  static PowerManagement& shared();
  /// One over `report` instead of the process-wide request path (tests).
  static std::shared_ptr<PowerManagement> create(std::shared_ptr<VevezIrodReport> report);

  /// Stops the check timer.
  ~PowerManagement();
  PowerManagement(const PowerManagement&) = delete;
  PowerManagement& operator=(const PowerManagement&) = delete;

  /// Applies the keychain's values when all four are there, numbers and in range; otherwise
  /// the defaults (values out of range are logged). As applyAlgorithm(): checks at once and
  /// restarts the timer.
  void applyDefaultAlgorithm();
  /// Makes `values` the ones in force, checks at once and restarts the repeating check timer
  /// with their period. Values that are not valid change nothing: false, logged.
  bool applyAlgorithm(const PowerSavingValues& values);
  /// One check: asks the case for its battery and sends it the rules' charge command. Nothing
  /// while no values are in force; nothing when the case gives no battery status.
  void checkBatteryStatus();

  /// The values in force, if any.
  std::optional<PowerSavingValues> powerManagementValues() const;

  /// The keychain's four values: none when one is missing, not a decimal integer, or when
  /// together they are not valid (that case is logged).
  static std::optional<PowerSavingValues> storedValues();
  /// The phone's level in whole percent, from the platform's 0.0-1.0 (-1.0 unknown gives -100).
  static std::int64_t phoneBatteryLevel(float level);
  /// The rules: the seconds to charge the phone for, 0 to stop. `values` must be valid.
  static std::uint16_t chargeDuration(const PowerSavingValues& values, std::int64_t caseLevel,
                                      std::int64_t phoneLevel, bool phoneCharging);

  /// Use create().
  struct Private {};
  /// Use create().
  PowerManagement(Private, std::shared_ptr<VevezIrodReport> report);

 private:
  // The lifecycle's teardown stops the timer, and the tests read it and start over, through
  // device/power_management_access.h; a host has no business with either.
  friend class PowerManagementAccess;

  // The timer's action.
  void runTimedCode();
  // The running check timer, if any.
  std::shared_ptr<tessaryn::platform::Timer> batteryTimer() const;
  // Stops the check timer (at disconnection); the values stay in force.
  void invalidateBatteryTimer();
  // No values and no timer, as at process start.
  void resetForTesting();

  const std::shared_ptr<VevezIrodReport> vevezIrodReport_;

  mutable std::mutex mutex_;
  std::shared_ptr<tessaryn::platform::Timer> batteryTimer_;
  std::optional<PowerSavingValues> powerManagementValues_;
};

}  // namespace tessaryn
