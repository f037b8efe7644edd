/// @file
/// The safe-driver journey: every platform location update while a journey runs is turned into
/// a speed in the settings' unit and drives two countdowns. Staying at or above the block speed
/// for the block hold time asks the server to block the device; staying below the release speed
/// for the release hold time asks it to release the device. The blocked state is kept in the
/// keychain ("Tessaryn.SD.safeDriverDeviceBlocked") as well, so it survives a restart. Every
/// step ends in a report to the one report handler; while a countdown runs, a one-second timer
/// reports the time left.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "tessaryn/location/safe_driver_settings.h"
#include "tessaryn/location/ts_location_manager.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Runs safe-driver journeys: by each location update's speed it has the server block or
/// release the device. The settings' thresholds decide; each step is reported to one handler.
///
/// Thread safety: start, stop and the handler registration may be called from any thread; the
/// journey itself (location updates, the timer, the server's answers, reports) runs on the main
/// run loop, and stop's work and completion move there too.
class TESSARYN_EXPORT SafeDriverValidator
    : public std::enable_shared_from_this<SafeDriverValidator> {
 public:
  /// The identifier under which the validator follows location updates.
  static constexpr std::string_view LocationUpdaterIdentifier = "LocationUpdaterIdentifier";

  /// Receives each step's report, or none with the server's error when a block or release was
  /// refused (SafeDriverServices lists them), on the main run loop.
  using ReportHandler = std::function<void(std::optional<SafeDriverModel> report,
                                           std::optional<tessaryn::platform::NSError> error)>;
  /// The settings in force now (the manager's); a step without settings, or with the feature
  /// switched off, does nothing.
  using SettingsSource = std::function<std::optional<SafeDriverSettings>()>;

  /// A validator over these parts, with no journey running; its state starts blocked when the
  /// keychain records the device as blocked.
  static std::shared_ptr<SafeDriverValidator> create(
      SettingsSource settings, std::shared_ptr<TSLocationManager> locationManager,
      std::shared_ptr<SafeDriverServer> server);

  /// Registers the journey's location observer (which switches continuous updates on); then
  /// `completion` gets no error on the main queue, after the call has returned. Starting a
  /// running journey replaces its observer.
  void startSafeDriverJourney(SafeDriverErrorCompletion completion = {});
  /// Replaces the report handler (an empty one clears it); every report delivered from now on,
  /// queued ones included, goes to it.
  void registerForSafeDriverJourneyNotifications(ReportHandler handler = {});
  /// Removes the report handler; reports already queued for it are not delivered.
  void deRegisterForSafeDriverJourneyNotifications();
  /// Ends the journey: the countdown timer stops at once. A device that the keychain records as
  /// blocked is released through the server first; when that fails the journey goes on, the
  /// device stays blocked (state and keychain alike) and `completion` gets the error. Otherwise
  /// the observer is removed and no report of this journey arrives any more. `completion` runs
  /// on the main run loop, after the call has returned; its error is the server's, as
  /// SafeDriverServices gives it.
  void stopSafeDriverJourney(SafeDriverErrorCompletion completion);

  /// Whether the device is blocked, as the journey last set it. Main run loop only.
  SafeDriverState safeDriverState() const { return safeDriverState_; }
  /// Whether a countdown (to block or to release) runs. Main run loop only.
  bool isCountdownRunning() const { return static_cast<bool>(thresholdCrossedTimer_); }
  /// Whether a journey runs. Main run loop only.
  bool isJourneyRunning() const { return journeyRunning_; }

  /// The constructor's key, which only create() uses: make validators with create().
  struct Private {};
  /// Use create().
  SafeDriverValidator(Private, SettingsSource settings,
                      std::shared_ptr<TSLocationManager> locationManager,
                      std::shared_ptr<SafeDriverServer> server);

 private:
  enum class CurrentState { normal, underRisk };
  enum class SpeedClass { low, middle, high };

  void locationDidUpdate(tessaryn::platform::CLLocationManager& manager);
  void validate(float speed, const SafeDriverSettings& settings);
  void updateRemainingTime();
  void startCountdown();
  void blockCheck(float v, const SafeDriverSettings& settings);
  void releaseCheck(float v, const SafeDriverSettings& settings);
  void stopThresholdCrossedTimer();
  void setBlocked(bool blocked);
  /// Queues the report on the main loop; it reaches the handler only while this journey runs.
  void sendReport(SafeDriverModel report, std::optional<tessaryn::platform::NSError> error = {});
  ReportHandler reportHandler() const;

  static void shouldSafeDriverDeviceBlocked(bool blocked);
  static bool isSafeDriverDeviceBlocked();

  const SettingsSource settings_;
  const std::shared_ptr<TSLocationManager> locationManager_;
  const std::shared_ptr<SafeDriverServer> server_;

  mutable std::mutex handlerMutex_;
  ReportHandler completionHandler_;

  /// Main run loop only.
  std::shared_ptr<tessaryn::platform::Timer> thresholdCrossedTimer_;
  double thresholdCrossedStartTime_ = 0;
  SafeDriverState safeDriverState_;
  CurrentState currentState_ = CurrentState::normal;
  bool journeyRunning_ = false;
  /// Changes whenever a journey starts or ends: reports and server answers of an earlier
  /// journey are dropped.
  std::uint64_t journey_ = 0;
};

}  // namespace tessaryn
