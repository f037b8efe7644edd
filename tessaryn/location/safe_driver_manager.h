/// @file
/// The safe-driver feature's entry for the host and for the framework: it holds the settings
/// built from the operation limits of the server's settings (rebuilt at every
/// DeviceSettingsUpdated), owns the one validator that runs journeys, and lets the host read the
/// settings, switch the feature on and off, start and stop a journey and register for journey
/// reports and settings updates. The post-connect step starts a journey at each connection when
/// the keychain switch "Tessaryn.SD.safeDriverEnabled" is on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tessaryn/location/safe_driver_settings.h"
#include "tessaryn/location/safe_driver_validator.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The safe-driver feature's entry: its settings and switch, and the journeys that have the
/// server block the device while the phone moves fast.
///
/// Errors are of "com.tessaryn.error": 419 (SDErrorCode::userNotAuthorised, "User not
/// authorised, please call login again.") without settings or the override right, 418
/// (SDErrorCode::locationDenied) when location access is refused; the server's errors are
/// passed on as SafeDriverServices gives them.
///
/// Thread safety: every operation may be called from any thread; the fields are kept under one
/// lock that is never held while a handler, the validator or the settings hub is called. The
/// settings-update handler and journey reports run on the main queue; start answers on the
/// main queue too, after the call has returned, and so does stop.
class TESSARYN_EXPORT SafeDriverManager : public std::enable_shared_from_this<SafeDriverManager> {
 public:
  /// Receives each rebuilt set of settings, on the main queue.
  using SettingsHandler = std::function<void(const SafeDriverSettings& settings)>;
  /// The current operation limits, if any.
  using OperationLimitsSource = std::function<std::optional<OperationLimits>()>;

  /// What a manager is made of. shared() uses the settings hub, the framework's location
  /// manager, the organisation's server and the location alert on the framework's screens.
  struct Dependencies {
    OperationLimitsSource operationLimits;  ///< where the operation limits come from
    std::function<std::shared_ptr<TSLocationManager>()> locationManager;  ///< the location manager the validator reads
    std::shared_ptr<SafeDriverServer> server;  ///< the server that blocks and releases the device
    /// Shows the alert that location access is refused (main thread).
    std::function<void()> showLocationError;
  };

  /// The SDK's manager, created on first use over the settings hub, the SDK's location manager,
  /// the organisation's server and the location alert; never released.
  static SafeDriverManager& shared();
  /// A manager with these parts (tests).
  static std::shared_ptr<SafeDriverManager> create(Dependencies dependencies);
  ~SafeDriverManager();

  /// The held settings, built from the current operation limits when none are held; none while
  /// the settings hub has no operation limits.
  std::optional<SafeDriverSettings> safeDriverSettings();
  /// Sets the one handler of settings updates, replacing any earlier one (an empty one removes
  /// it): after each DeviceSettingsUpdated that leaves settings, it gets them on the main queue.
  void registerForSettingsUpdateNotification(SettingsHandler handler);

  /// The post-connect step (main thread): with settings whose switch is on, shows the location
  /// alert when location access is denied or restricted, and starts the journey in any case.
  void startSafeDriverJourneyInitially();
  /// Allowed only with the override right: switches the feature on, starts the journey and
  /// answers 418 (SDErrorCode::locationDenied) when location access is denied or restricted,
  /// else no error. Without settings, the right or a validator: 419, nothing changes. The
  /// completion runs on the main queue, after the call has returned.
  void startSafeDriverJourney(SafeDriverErrorCompletion completion);
  /// Sets the one handler of journey reports, as SafeDriverValidator's does: each step's report
  /// on the main run loop while a journey runs. Without a validator (no settings yet) the
  /// handler is not kept: it gets no report and 419 once, on the main queue.
  void registerForSafeDriverJourneyNotifications(SafeDriverValidator::ReportHandler handler);
  /// Removes the journey-report handler; reports already queued for it are not delivered.
  void deRegisterForSafeDriverJourneyNotifications();
  /// Allowed only with the override right: switches the feature off and stops the journey (a
  /// blocked device is released through the server first; its error is passed on). Without
  /// settings, the right or a validator: 419. The completion runs on the main queue, after the
  /// call has returned.
  void stopSafeDriverJourney(SafeDriverErrorCompletion completion);
  /// With the override right: stores the switch in the keychain and in the held settings.
  /// Otherwise nothing happens.
  void shouldEnableSafeDriver(bool enabled);

  /// Drops the held settings, rebuilds them and hands them, when there are any, to the
  /// settings-update handler on the main queue. Run on the poster's thread.
  void deviceSettingsUpdated();

  /// The validator, created the first time settings exist; none before. Its steps read this
  /// manager's settings, so thresholds that change reach a running journey.
  std::shared_ptr<SafeDriverValidator> safeDriverValidator();

  /// The constructor's key, which only create() uses: make managers with create().
  struct Private {};
  /// Use create().
  SafeDriverManager(Private, Dependencies dependencies);

 private:
  std::optional<SafeDriverSettings> getSafeDriverDefaultSettings() const;
  void addDeviceSettingsObservers();
  void showLocationError();

  const Dependencies dependencies_;
  tessaryn::platform::NotificationCenter::Token settingsObserver_ = 0;

  std::mutex mutex_;
  SettingsHandler settingsUpdateCompletionHandler_;
  std::optional<SafeDriverSettings> settings_;
  std::shared_ptr<SafeDriverValidator> safeDriverValidator_;
};

/// The alert that location access is refused, on the visible controller of the framework's
/// screens: "Attention!!!", the 418 message, "Settings" (opens the app's page of the system
/// settings) and "OK". Not shown when no controller is visible. Main thread.
TESSARYN_EXPORT void showSafeDriverLocationAlert();

}  // namespace tessaryn
