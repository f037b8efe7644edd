/// @file
/// The framework's default sensor settings and their push to the case. The defaults come from
/// the property list "TessarynSettings" among the framework's resources (platform/resources.h),
/// or, when it is missing
/// or any key is missing or of the wrong type, from the compiled-in fallbacks as a whole. After
/// each connection the push sends the three polling rates and then the two shock alert
/// conditions; each settings update sends the shock conditions again. The shock magnitudes come
/// from the hub's operation limits when it holds a settings document (in the case's unit,
/// unscaled), else from the defaults (kept in thousandths of that unit, divided by 1000).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/export.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/sensors/shock_event_report.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;

/// One shock alert condition the case gets after each connection while the server's settings
/// give none.
struct TESSARYN_EXPORT ShockDefaultSettings {
  bool enable = true;  ///< whether the condition is switched on
  /// Thousandths of the case's shock magnitude unit.
  float magnitude = 0;
  /// The free-fall time, in the case's own unit; the condition sent carries its low 16 bits.
  std::int64_t freeFallTime = 0;
};

/// The sensors' defaults: the polling intervals and the two shock conditions the case gets
/// after each connection.
struct TESSARYN_EXPORT SensorDefaultSettings {
  /// @{
  /// Polling intervals in milliseconds.
  std::int64_t acceleration = 100;
  std::int64_t environment = 1000;
  std::int64_t imu = 100;
  /// @}
  /// @{
  /// The shock conditions: user-defined, and the framework's own.
  ShockDefaultSettings userDefinedShockEvent{true, 1200.0f, 0};
  ShockDefaultSettings tessarynDefinedShockEvent{true, 20000.0f, 0};
  /// @}
};

/// How often the distance travelled samples the location, and how far the phone must move
/// between two samples for the hop to count.
struct TESSARYN_EXPORT DistanceTravelledDefaultSettings {
  /// Milliseconds: a sample every 30 s. (Read as 30 ms, the fallback would sample the location
  /// 33 times a second.)
  std::int64_t timeInterval = 30000;
  std::int64_t minDistance = 12;   ///< metres; a shorter hop is not counted
};

/// The SDK's defaults for the sensors and the distance travelled, from the "TessarynSettings"
/// property list. Default-constructed, the compiled-in fallbacks.
struct TESSARYN_EXPORT TessarynDefaultSettings {
  SensorDefaultSettings sensor;  ///< the sensors' defaults
  DistanceTravelledDefaultSettings distanceTravelled;  ///< the distance-travelled defaults

  /// Every key of the property list (XML or binary), with its type; nothing when the bytes are
  /// not a property list or any key is missing or of another type.
  static std::optional<TessarynDefaultSettings> fromPropertyList(const std::string& bytes);
  /// The property list at the path `file` (a copy of the resource "TessarynSettings.plist"),
  /// read as fromPropertyList() does; the fallbacks without a path, for a file that cannot be
  /// read, or for a list that fromPropertyList() refuses. (A path as text: the standard
  /// filesystem header stays out of the hosts' files.)
  static TessarynDefaultSettings load(const std::optional<std::string>& file);
  /// The resource "TessarynSettings.plist" wherever the framework's resources come from (its
  /// folder, or the copy built into the library), else the fallbacks.
  static TessarynDefaultSettings fromResources();
};

/// The SDK's default sensor settings, and their push to the case after each connection and
/// settings update.
///
/// Thread safety: any thread; the defaults never change after construction. The push's
/// completions are logged on the main queue or the reply queue (see the reports).
class TESSARYN_EXPORT VevezIrodSettings {
 public:
  /// The SDK's instance: made on first use, with the defaults of the resource (fromResources())
  /// and the process-wide case link; it observes settings updates from then on.
  static VevezIrodSettings& shared();

  ~VevezIrodSettings();
  VevezIrodSettings(const VevezIrodSettings&) = delete;
  VevezIrodSettings& operator=(const VevezIrodSettings&) = delete;

  /// The defaults in use.
  const TessarynDefaultSettings& defaultSettings() const { return defaultSettings_; }

  /// @{
  /// Seconds and magnitudes derived from the defaults, in single precision (the distance in
  /// metres, as set).
  float accelerometerDefaultRate() const;
  float environmentalDefaultRate() const;
  double distanceTravelledTimeInterval() const;
  double distanceTravelledMinDistance() const;
  float imuDefaultRate() const;
  float userDefinedDefaultMagnitude() const;
  float tessarynDefinedDefaultMagnitude() const;
  /// @}

  /// Queues the three polling rates and the two shock conditions without waiting; calls
  /// `shockConditionsSent` once the product-defined condition is answered, failed or timed
  /// out (the post-connect step finishes there), on the thread the case link answers on: the
  /// parsing queue for a reply, the main queue for a time-out. Never called inside this call.
  /// Failures are only logged (the General category).
  void startSensorNotifications(std::function<void()> shockConditionsSent = {});
  /// Sends the two shock conditions again, without waiting; called on each
  /// DeviceSettingsUpdated, on the posting thread. Failures are only logged.
  void deviceSettingsUpdated();

  /// Milliseconds per second, for the derived rates.
  static constexpr float millisecondToSecond = 1000.0f;

 private:
  // An instance of its own (tests): these defaults, requests through `requester`. It observes
  // settings updates on the default center until destroyed. Reached through RequesterAccess
  // (link/requester_access.h).
  friend class RequesterAccess;
  VevezIrodSettings(TessarynDefaultSettings defaults, std::shared_ptr<HardwareRequester> requester);

  void setShockAlertConditions(std::function<void()> completionHandler);

  ShockEventReport shockEventReport_;
  AccelerometerReport accelerometerReport_;
  EnvironmentReport environmentReport_;
  IMUReport imuReport_;
  const TessarynDefaultSettings defaultSettings_;
  tessaryn::platform::NotificationCenter::Token observer_ = 0;
};

}  // namespace tessaryn
