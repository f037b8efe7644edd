/// @file
/// The settings hub: the per-case state that many parts of the framework read without going to
/// the database or the server themselves. It holds the current case row, the case's settings
/// document (loaded from the store when empty, replaced by each settings download and announced
/// as DeviceSettingsUpdated), the refresh timer that starts the next download, the case's
/// credential row and the host's push token. It talks to neither the server nor the case.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessaryn/platform/export.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/link/diagnose_result.h"
#include "tessaryn/model/device_settings.h"

namespace tessaryn {

class MOAuthToken;
class MOVevezIrod;

/// The connected case's settings as the framework holds them: whether the case is enrolled,
/// the limits of its settings document, the push token and two health checks; read-only for a
/// host. Every member is synchronous on the caller's thread and calls nothing back.
///
/// Thread safety: any thread. Every field is read and written under one lock, and documents are
/// handed out as copies, so a reader never sees the hub's own. No lock is held while the
/// database is read, the update is announced or the timer is armed. The update's notification
/// is posted on the caller's thread; the refresh timer fires on the main run loop.
class TESSARYN_EXPORT TessarynSettings {
 public:
  /// The one hub, created on first use and never released.
  static TessarynSettings& shared();

  TessarynSettings(const TessarynSettings&) = delete;
  TessarynSettings& operator=(const TessarynSettings&) = delete;

  /// Whether the current case row is enrolled with the organisation's server; false without a
  /// current case row. What a host asks once NotificationName::RegistrationStatusChanged (one
  /// of the names a host observes) is posted.
  bool isVevezIrodRegistered() const;

  /// The cached push token, else the active host device's; nothing when neither has one.
  std::optional<std::string> apnsToken();

  /// Copies of the sub-records of the document in memory, which is loaded from the connected
  /// case's stored document when empty; nothing without a document.
  std::optional<MobileDataTransferSetting> mobileDataTransferSettings();
  /// A copy of the operation limits.
  std::optional<OperationLimits> operationalLimits();
  /// A copy of the environmental limits.
  std::optional<EnvironmentalLimits> environmentalLimits();

  /// Health checks for the diagnostics report. The authentication check may load (and create)
  /// the credential row; the settings check looks at the document in memory only.
  DiagnoseResult hasAuthenticatedSuccessfully();
  /// Whether a settings document is in memory.
  DiagnoseResult hasReceivedSettings() const;

 private:
  // The framework reaches the current case row and the credential row through
  // settings/tessaryn_settings_access.h; both are rows of its store, which a host cannot read.
  // The same way it hands over each downloaded document, drops the caches when it stops the
  // cloud work and caches the push token the host gave TessarynManager::setAPNSToken(): a host
  // that wrote them itself would put the hub out of step with the store and the server.
  friend class TessarynSettingsAccess;

  TessarynSettings() = default;

  // The armed refresh timer, or null.
  std::shared_ptr<tessaryn::platform::Timer> deviceSettingCheckTimer() const;
  // Empties the credential-row cache; the framework loads the row again at its next use.
  void resetAuthToken();
  // Caches the push token.
  void updateAPNSToken(std::string token);
  // Takes the downloaded document (already stored by the download), announces it as
  // DeviceSettingsUpdated with the document as object, then re-arms the refresh timer: on
  // Wi-Fi, or on cellular when the document allows it, a repeating timer of the setting-check
  // interval; none when that interval is not a usable period (a frequency of zero or below).
  void updateDeviceSettings(const DeviceSettings& settings);
  // Empties the document in memory; the timer keeps running.
  void resetDeviceSettings();
  // Empties every field and stops the timer.
  void resetForTesting();

  // The current case row (a row of the view context), or null between a disconnection or an
  // accessory set-up and the next saved case details. A plain field: no side effects.
  std::shared_ptr<MOVevezIrod> vevezIrodMO() const;
  void setVevezIrodMO(std::shared_ptr<MOVevezIrod> row);
  // The cached credential row, else the current case's row from the store (created when
  // missing); null without a current case row. An empty answer is not remembered.
  std::shared_ptr<MOAuthToken> authToken();
  // Caches `token` as the credential row.
  void updateAuthToken(std::shared_ptr<MOAuthToken> token);

  std::optional<DeviceSettings> deviceSettings();
  void setupPeriodicSettingsCheck();
  void invalidateSettingCheckTimer();
  static void refreshDeviceSettings();

  mutable std::mutex mutex_;
  std::shared_ptr<tessaryn::platform::Timer> deviceSettingCheckTimer_;
  std::shared_ptr<MOAuthToken> aToken_;
  std::optional<DeviceSettings> settings_;
  std::optional<std::string> token_;
};

}  // namespace tessaryn
