/// @file
/// The phone as the SDK reads it: its battery level, which the platform reports only while
/// battery monitoring is switched on, and its operating-system version. This host has no phone
/// battery to read: the host (or a test) says what the level is, and until it does the level
/// is not known.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// The phone's charging state as the platform reports it.
enum class BatteryState { unknown = 0, unplugged = 1, charging = 2, full = 3 };
/// How the phone is held (raw values as the platform's).
enum class DeviceOrientation {
  unknown = 0,
  portrait = 1,
  portraitUpsideDown = 2,
  landscapeLeft = 3,
  landscapeRight = 4,
  faceUp = 5,
  faceDown = 6,
};
/// The kind of device the interface is laid out for.
enum class UserInterfaceIdiom { unspecified = -1, phone = 0, pad = 1 };

/// Posted (no object) on the setter's thread when the level changes while battery monitoring
/// is on.
inline constexpr std::string_view DeviceBatteryLevelDidChangeNotification =
    "UIDeviceBatteryLevelDidChangeNotification";
/// Posted (no object) on the setter's thread when the charging state changes while battery
/// monitoring is on.
inline constexpr std::string_view DeviceBatteryStateDidChangeNotification =
    "UIDeviceBatteryStateDidChangeNotification";
/// Posted (no object) on the setter's thread whenever the orientation changes.
inline constexpr std::string_view DeviceOrientationDidChangeNotification =
    "UIDeviceOrientationDidChangeNotification";

/// The phone's battery, orientation, system version, names and vendor identifier, as the SDK
/// reads them. On Linux the host sets what it wants reported; until it does, the system version
/// and the name come from this machine (kernel release, host name).
///
/// Thread safety: every member may be called from any thread. The setters post the change
/// notifications above on the setting thread, outside the device's lock; there are no other
/// callbacks.
class TESSARYN_EXPORT Device {
 public:
  /// What batteryLevel() gives while the level is not known or monitoring is off.
  static constexpr float kUnknownBatteryLevel = -1.0F;

  /// The one phone of the process, never destroyed.
  static Device& current();

  /// Whether battery monitoring is on; off until switched on.
  bool isBatteryMonitoringEnabled() const;
  /// Switches battery monitoring on or off; while off, the level and state read as unknown.
  void setBatteryMonitoringEnabled(bool enabled);

  /// 0.0 (empty) to 1.0 (full) while monitoring is on and the level is known; else -1.0.
  float batteryLevel() const;
  /// What the host's battery reads now; values outside 0.0 to 1.0 are clamped, and no value
  /// (or NaN) makes the level unknown again. A change while monitoring is on is announced.
  void setBatteryLevel(std::optional<float> level);

  /// The charging state while monitoring is on; unknown otherwise.
  BatteryState batteryState() const;
  /// What the host's charging state is now; a change while monitoring is on is announced.
  void setBatteryState(BatteryState state);

  /// How the phone is held: portrait unless the host says otherwise.
  DeviceOrientation orientation() const;
  /// Sets how the phone is held; a change is announced.
  void setOrientation(DeviceOrientation orientation);
  /// The interface idiom: the phone unless the host says otherwise.
  UserInterfaceIdiom userInterfaceIdiom() const;
  /// Sets the interface idiom userInterfaceIdiom() gives; nothing is announced.
  void setUserInterfaceIdiom(UserInterfaceIdiom idiom);

  /// The operating system's version text: this machine's kernel release unless set (empty when
  /// it cannot be read).
  std::string systemVersion() const;
  /// Sets the version text systemVersion() gives.
  void setSystemVersion(std::string version);

  /// The vendor identifier of this installation as UUID text, always present. The host's own
  /// (setIdentifierForVendor) wins; without it, one made on first use and kept in the vendor
  /// group's defaults (owner-only), or in the standard defaults without a group, so that every
  /// launch with the same home and group sends the same one. Upper case whatever case the host
  /// gave, as the platform's UUID text always is: the server tells phones apart by this text,
  /// so every call must send it in one form.
  std::optional<std::string> identifierForVendor() const;
  /// The host's identifier; no value goes back to the kept one.
  void setIdentifierForVendor(std::optional<std::string> identifier);
  /// Which app group's defaults keep the made identifier (read at each use; no value, or a
  /// group whose defaults cannot be made: the standard defaults).
  void setVendorGroupSource(std::function<std::optional<std::string>()> source);
  /// The defaults key under which the made vendor identifier is kept.
  static constexpr std::string_view kIdentifierForVendorKey = "TessarynIdentifierForVendor";

  /// The platform's generic model text, as the server's device records name the phone:
  /// "Linux" unless set.
  std::string model() const;
  /// Sets the model text model() gives.
  void setModel(std::string model);
  /// The device's name, as the server's device records name the phone: this machine's host
  /// name unless set (empty when it cannot be read).
  std::string name() const;
  /// Sets the name name() gives.
  void setName(std::string name);

  /// Back to the start: monitoring off, level and state unknown, portrait on a phone, the
  /// host's own version and names, no host vendor identifier (and none remembered: the next
  /// use reads the kept one again). The vendor group's source stays.
  void reset();

 private:
  Device() = default;

  mutable std::mutex mutex_;
  bool batteryMonitoringEnabled_ = false;
  std::optional<float> batteryLevel_;
  BatteryState batteryState_ = BatteryState::unknown;
  DeviceOrientation orientation_ = DeviceOrientation::portrait;
  UserInterfaceIdiom idiom_ = UserInterfaceIdiom::phone;
  std::optional<std::string> systemVersion_;
  std::optional<std::string> identifierForVendor_;
  std::function<std::optional<std::string>()> vendorGroupSource_;
  /// The kept identifier once read or made, and the group it was read for.
  mutable std::optional<std::string> keptIdentifier_;
  mutable std::optional<std::string> keptFor_;
  std::optional<std::string> model_;
  std::optional<std::string> name_;
};

}  // namespace tessaryn::platform
