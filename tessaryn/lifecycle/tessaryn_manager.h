/// @file
/// The host app's way into the framework. The host builds a TessarynConfig and calls
/// TessarynManager::build() once on its main thread: the framework then stores the
/// configuration that every part reads, creates the connection lifecycle, asks for the case's
/// session, shows its own window in the core app and runs the first-run clean-up. The manager
/// also holds the process-wide statics other parts read, among them the connected case.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/core/tessaryn_config.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

class ConnectionManager;
class TessarynReachability;
class TSEASessionController;
class MPOSBypassManager;
class TessarynManagerAccess;
struct TessarynWindow;

/// The host's way into the framework: build() once at start, then the connected case.
///
/// Every member is synchronous and calls nothing back; what follows build() (the case
/// connecting, its enrolment) shows in the notifications (NotificationName).
/// Thread safety: build() and the diagnostics on the main thread; the other statics may be read
/// and written from any thread.
class TESSARYN_EXPORT TessarynManager {
 public:
  /// The window level the platform gives alerts; the framework's window sits just above.
  static constexpr double kAlertWindowLevel = 2000;
  /// The storyboard of the framework's screens.
  static constexpr std::string_view kStoryboardName = "Tessaryn";
  /// The scene the framework's window shows first.
  static constexpr std::string_view kRootViewControllerIdentifier = "RootViewController";
  /// The user-defaults flag that marks the framework's first run as done.
  static constexpr std::string_view kHasRunBeforeKey = "hasRunBefore";

  /// Brings the framework up with the host's configuration; `dataSource` is kept weakly and may
  /// be null. Call once, on the main thread, at start; a later call replaces the configuration
  /// and asks for the session again. The configuration and the host's folders are checked
  /// first (checkConfiguration()), then the store is opened (one that cannot be written, on a
  /// full disk say, is homeUnavailable): when the framework cannot start, the returned error
  /// says why with the system's own cause, one line is logged in the Error category, and
  /// nothing else starts (the call may be repeated with a better configuration). No value:
  /// the framework is up, and the rest shows in the notifications.
  static std::optional<tessaryn::platform::NSError> build(
      TessarynConfig configuration, const std::shared_ptr<PeripheralDetailDataSource>& dataSource);

  /// Opens the diagnostics' "Version Info" alert (TSDiagnoseHardware) in the core app, with the
  /// debug tools for `dev` only; does nothing in other hosts, or while the alert is up. Before
  /// build() it logs an Error line and does nothing. Main thread only.
  static void launchDiagnosticOptions(BuildConfiguration environment);
  /// The same with the environment's raw value; an unknown value is logged and counts as LIVE
  /// (the debug tools stay closed).
  static void launchDiagnosticOptions(std::int64_t environment);
  /// Records the phone's push-notification token, on the caller's thread: the host device's
  /// row in the store gets it, the settings hub caches it (TessarynSettings::apnsToken()) and,
  /// in the core app whose steps after the connection have finished, those steps run again
  /// from the enrolment, in the background; their outcome goes to the log.
  static void setAPNSToken(const std::string& token);
  /// Acts on a push payload from the organisation's server, by the text at aps.data.type:
  /// "Device_Enrolled" (posts the internal EnrollDeviceNotification, true when the payload's
  /// serial number is the stored case's), "Unenroll_Device" (unenrols the phone, unless the
  /// payload names another case), "LiveFeed" and "DeviceLocationLiveFeed" (stream the sensors
  /// or the location for message.time milliseconds), "Settings_Bulk_Notification" (downloads
  /// the case's settings again). Anything else is ignored; every payload is logged. Runs on
  /// the caller's thread; the server calls it starts complete later, reporting to the log.
  static void validatePushNotification(const nlohmann::json& userInfo);

  /// The connected case's details (serial number, model, versions), or null while no case is
  /// connected; posted as AccessoryConnected when they arrive.
  static std::shared_ptr<VevezIrodDetails> connectedVevezIrod();
  /// The card-reader bridge, which registers itself here when it is made; null before.
  static std::shared_ptr<MPOSBypassManager> mPOSBypassManager();

  /// The one manager, made on first use (with the session controller and the connection
  /// manager) and never destroyed.
  static TessarynManager& shared();

  /// The framework's own window in the core app; null elsewhere and until it is shown.
  std::shared_ptr<const TessarynWindow> tessarynWindow() const;
  /// The host's data source handed to build(); null once the host has released it.
  std::shared_ptr<PeripheralDetailDataSource> peripheralDetailDataSource() const;
  /// Replaces the host's data source, kept weakly (build() sets it first).
  void setPeripheralDetailDataSource(const std::shared_ptr<PeripheralDetailDataSource>& source);

  TessarynManager(const TessarynManager&) = delete;
  TessarynManager& operator=(const TessarynManager&) = delete;

 private:
  // The framework reaches the configuration, the reachability watcher, the connection
  // lifecycle and the session, and tests the start-up's window and first-run steps, through
  // lifecycle/tessaryn_manager_access.h; a host has no use for them (build() runs the steps).
  friend class TessarynManagerAccess;

  TessarynManager();

  // The host's configuration; null until build() stored one.
  static std::shared_ptr<const TessarynConfig> tessarynConfig();
  // What build() does first; also for tests that need a configuration without the rest.
  static void setTessarynConfig(std::shared_ptr<const TessarynConfig> configuration);
  // The web-service host's watcher; null until build() set it.
  static TessarynReachability* reachability();
  // Registers the card-reader bridge: done by the bridge itself when it is made, so the one in
  // use is always one the host made around its handler.
  static void setMPOSBypassManager(std::shared_ptr<MPOSBypassManager> manager);

  // Shows the framework's window: the "RootViewController" scene of the storyboard "Tessaryn"
  // at the alert level + 1, key and visible. Kept for the process's life once shown. Main
  // thread; build() calls it in the core app.
  void setupTessarynRootWindow();
  // Marks every stored case inactive (at every start) and, on the first run only, wipes the
  // framework's keychain items and records that the first run is done. build() calls it.
  void firstRunCleanup();

  ConnectionManager& connectionManager() const { return *connectionManager_; }
  const std::shared_ptr<TSEASessionController>& tessarynSession() const { return tessarynSession_; }

  const std::shared_ptr<TSEASessionController> tessarynSession_;
  ConnectionManager* const connectionManager_;

  mutable std::mutex mutex_;
  std::shared_ptr<const TessarynWindow> tessarynWindow_;
  std::weak_ptr<PeripheralDetailDataSource> peripheralDetailDataSource_;
};

}  // namespace tessaryn
