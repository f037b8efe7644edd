/// @file
/// What the safe-driver feature passes around: the device's blocked state, the thresholds of a
/// journey (built from the operation limits of the server's settings), one journey report for
/// the host, and the two server calls that block and release the device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/model/device_settings.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Whether the server was told the device is in motion.
enum class SafeDriverState : std::int64_t {
  notBlocked = 0,  ///< released, or the server was never told anything
  blocked = 1,     ///< the server was told the device is in motion
};

/// The state whose raw value is `raw` (0 not blocked, 1 blocked); none for any other number.
TESSARYN_EXPORT std::optional<SafeDriverState> safeDriverStateFromRawValue(std::int64_t raw);

/// The thresholds, speed unit and switches of the safe-driver journey, built from the
/// organisation's operation limits.
///
/// A value: the manager holds one, hands copies to the host and the validator reads a fresh
/// copy at each step.
class TESSARYN_EXPORT SafeDriverSettings {
 public:
  /// The unit text that selects kilometres per hour; any other text means miles per hour.
  static constexpr std::string_view SpeedUnitKMPH = "km/hr";
  /// The unit text for miles per hour.
  static constexpr std::string_view SpeedUnitMLPH = "mph";

  /// Reads the two switches itself: the override right from the settings hub's operation
  /// limits (false without them) and the feature switch from the keychain (false when unset).
  SafeDriverSettings(std::string speedUnit, std::string timeThresholdUnit,
                     float blackListSpeedThreshold, double blackListAboveTimeThreshold,
                     float whiteListSpeedThreshold, double whiteListAboveTimeThreshold);
  /// Every field given.
  SafeDriverSettings(std::string speedUnit, std::string timeThresholdUnit,
                     float blackListSpeedThreshold, double blackListAboveTimeThreshold,
                     float whiteListSpeedThreshold, double whiteListAboveTimeThreshold,
                     bool shouldAllowUserToOverrideSettings, bool isSafeDriverEnabled);

  /// The settings of `limits`: "km/hr" for kilometres per hour, else "mph"; hold times in
  /// seconds as given; the override right from the limits, the switch from the keychain.
  static SafeDriverSettings fromOperationLimits(const OperationLimits& limits);

  /// Whether the user may switch the feature on and off.
  bool shouldAllowUserToOverrideSettings() const { return shouldAllowUserToOverrideSettings_; }
  /// Whether the feature is switched on.
  bool isSafeDriverEnabled() const { return isSafeDriverEnabled_; }
  /// Switches the feature in these settings (not in the keychain).
  void setIsSafeDriverEnabled(bool enabled) { isSafeDriverEnabled_ = enabled; }
  /// The speed above which the device counts as in motion, in the speed unit.
  float blackListSpeedThreshold() const { return blackListSpeedThreshold_; }
  /// How long the speed must stay above it before the device is blocked, in seconds.
  double blackListAboveTimeThreshold() const { return blackListAboveTimeThreshold_; }
  /// The speed below which the device counts as at rest, in the speed unit.
  float whiteListSpeedThreshold() const { return whiteListSpeedThreshold_; }
  /// How long the speed must stay below it before the device is released, in seconds.
  double whiteListAboveTimeThreshold() const { return whiteListAboveTimeThreshold_; }
  /// "km/hr", else miles per hour.
  const std::string& speedUnit() const { return speedUnit_; }
  /// The time unit text, as the server sent it.
  const std::string& timeThresholdUnit() const { return timeThresholdUnit_; }

  /// Metres per second in the settings' unit, in single precision: x 3.6 for "km/hr" exactly,
  /// x 2.23694 otherwise.
  float speedInSelectedUnit(float metresPerSecond) const;

 private:
  bool shouldAllowUserToOverrideSettings_;
  bool isSafeDriverEnabled_;
  float blackListSpeedThreshold_;
  double blackListAboveTimeThreshold_;
  float whiteListSpeedThreshold_;
  double whiteListAboveTimeThreshold_;
  std::string speedUnit_;
  std::string timeThresholdUnit_;
};

/// One step of a safe-driver journey as the host sees it: the speed, whether the device is
/// blocked, and the countdown running.
///
/// Times are seconds since the platform's reference date; 0 where no countdown is shown. A
/// refused request's report carries in its countdown's start field the seconds that had passed
/// since that countdown began.
struct TESSARYN_EXPORT SafeDriverModel {
  float currentSpeed = 0;  ///< the current speed in the speed unit
  SafeDriverState currentState = SafeDriverState::notBlocked;  ///< blocked or not
  double whiteListStartTime = 0;  ///< when the release countdown began
  double whiteListTimeRemaining = 0;  ///< seconds left of the release countdown
  double blackListStartTime = 0;  ///< when the block countdown began
  double blackListTimeRemaining = 0;  ///< seconds left of the block countdown

  /// Equal when every field is.
  bool operator==(const SafeDriverModel&) const = default;
};

/// The answer of a safe-driver call: no error on success, else why not.
using SafeDriverErrorCompletion =
    std::function<void(std::optional<tessaryn::platform::NSError> error)>;

/// Tells the organisation's server that the device is in motion (it blocks the device) or no
/// longer is (it releases it).
///
/// Both calls send the bearer token; the reply body is not read: no error means the server
/// accepted. Completions run on the main queue after the call has returned, also when nothing
/// is sent. Errors: of "com.tessaryn.error" when nothing was sent (100 "Please check network.",
/// 419 without credentials, 400 without a usable server URL); of "com.tessaryn.webservice" with
/// the HTTP status (418 when no response came) when the server refused. A 400 or 401 answer
/// first renews the credentials and sends the call once more.
class TESSARYN_EXPORT SafeDriverServices {
 public:
  /// Tells the server the device is in motion: GET rest/safeDriver/deviceInMotion.
  static void blackListUserDevice(SafeDriverErrorCompletion completion);
  /// Tells the server the device is no longer in motion: GET rest/safeDriver/deviceNotInMotion.
  static void whiteListUserDevice(SafeDriverErrorCompletion completion);

  SafeDriverServices() = delete;
};

// The server the safe driver blocks and releases the device through: the organisation's (the
// calls above) unless the framework's tests put a scripted one in its place
// (location/safe_driver_server.h, the framework's own).
class SafeDriverServer;

}  // namespace tessaryn
