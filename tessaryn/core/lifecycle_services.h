// What the connection lifecycle starts, stops and asks of other subsystems: one small interface
// per owner, and the registry that holds them. The registry lives here, below every folder that
// reads it, and starts empty: the entry's build() installs the owners of this build
// (lifecycle/built_in_owners.h). The post-connect steps, the teardown and the push handling reach their owners only through these;
// a step whose owner is missing says so in the log and moves on, so the queue goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "tessaryn/platform/error.h"

namespace tessaryn {

using ErrorCompletion = std::function<void(std::optional<tessaryn::platform::NSError> error)>;

// Each owner's operations may be called from any thread; a completion is called once, on any
// thread. The operations without completion return at once.

// The connection manager: reads the case's details and finishes the case-details step once
// they carry a serial number.
class CaseDetailsOwner {
 public:
  virtual ~CaseDetailsOwner() = default;
  virtual void getVevezIrodDetails() = 0;
};

// The start-up report: reads the sensors and peripherals and finishes the sensor-details step.
class SensorDetailsOwner {
 public:
  virtual ~SensorDetailsOwner() = default;
  virtual void getVevezIrodSensorDetails() = 0;
};

// Sends the polling rates and shock-alert conditions; finishes its step after the last one.
class SensorNotificationsOwner {
 public:
  virtual ~SensorNotificationsOwner() = default;
  virtual void startSensorNotifications() = 0;
};

class PowerManagementOwner {
 public:
  virtual ~PowerManagementOwner() = default;
  virtual void applyDefaultAlgorithm() = 0;
  // Invalidates the repeating check timer when there is one.
  virtual void invalidateBatteryTimer() = 0;
};

// One enrolment flow; a new one is made for every registration step and for the push
// handling, and kept until its completion has run.
class RegistrationFlow {
 public:
  using RegistrationCompletion =
      std::function<void(bool isRegistered, std::optional<tessaryn::platform::NSError> error)>;

  virtual ~RegistrationFlow() = default;
  virtual void startRegistrationFlow(RegistrationCompletion completion) = 0;
  virtual void unEnrollDevice(ErrorCompletion completion) = 0;
};

class MQTTCertificateOwner {
 public:
  virtual ~MQTTCertificateOwner() = default;
  virtual void getSSLCerificate(ErrorCompletion completion) = 0;
};

class DeviceSettingsOwner {
 public:
  virtual ~DeviceSettingsOwner() = default;
  // An empty completion is allowed: the settings are then fetched and stored only.
  virtual void getDeviceSettings(ErrorCompletion completion) = 0;
};

class ConfigurableRateRecordsOwner {
 public:
  virtual ~ConfigurableRateRecordsOwner() = default;
  virtual void startCRRObservers() = 0;
  virtual void stopCRRObservers() = 0;
};

class LiveFeedOwner {
 public:
  virtual ~LiveFeedOwner() = default;
  virtual void startLiveFeedForSensors(std::int64_t milliseconds) = 0;
  virtual void startLiveFeedForLocation(std::int64_t milliseconds) = 0;
  virtual void stopLiveOnDisconnect() = 0;
};

class IssueReportingOwner {
 public:
  virtual ~IssueReportingOwner() = default;
  virtual void startIssueReporting() = 0;
  virtual void stopIssueReporting() = 0;
};

class DailySyncOwner {
 public:
  virtual ~DailySyncOwner() = default;
  virtual void startStandardDataDailySync() = 0;
  virtual void resetDailyRecordSynced() = 0;
};

class DistanceTravelledOwner {
 public:
  virtual ~DistanceTravelledOwner() = default;
  virtual void startCalculatingDistanceTravelled() = 0;
  virtual void stopCalculatingDistanceTravelled() = 0;
};

// The battery and hourly location reports to the server.
class ServerReportsOwner {
 public:
  virtual ~ServerReportsOwner() = default;
  virtual void setupBatteryStatusObserver() = 0;
  virtual void setupLocationUpdateObserver() = 0;
  virtual void stopBatteryStatusObserver() = 0;
  virtual void stopLocationUpdateObserver() = 0;
};

// Uploads the rows stored while offline; finishes its step when done (at once when offline).
class OfflineSyncOwner {
 public:
  virtual ~OfflineSyncOwner() = default;
  virtual void syncOfflineDatabase() = 0;
};

// The issues whose upload failed earlier, sent again by the offline flush.
class StoredIssuesOwner {
 public:
  virtual ~StoredIssuesOwner() = default;
  virtual void syncEnvironmentIssues() = 0;
};

class SafeDriverOwner {
 public:
  virtual ~SafeDriverOwner() = default;
  virtual void startSafeDriverJourneyInitially() = 0;
};

class HistoricalCleanupOwner {
 public:
  virtual ~HistoricalCleanupOwner() = default;
  virtual void cleanHistoricalDatabase() = 0;
};

class OperationTimeOwner {
 public:
  virtual ~OperationTimeOwner() = default;
  virtual void stopOperationTimeCalculation() = 0;
};

// What the server gave the phone: the settings hub's cached token and device settings, and
// the stored token and settings rows.
class CloudCredentialsOwner {
 public:
  virtual ~CloudCredentialsOwner() = default;
  virtual void resetCachedAuthToken() = 0;
  virtual void resetCachedDeviceSettings() = 0;
  virtual void resetStoredAuthToken() = 0;
  virtual void resetStoredDeviceSettings() = 0;
};

// The session hand-over between the apps of one app group.
class SessionControlOwner {
 public:
  virtual ~SessionControlOwner() = default;
  virtual void leaveSessionControl() = 0;
};

// The installed owners; an empty member means that owner is not part of this build.
// Thread safety: current(), install() and update() may be called from any thread; current()
// gives a copy, so a caller never holds the registry's lock while it calls an owner.
struct LifecycleServices {
  std::shared_ptr<CaseDetailsOwner> caseDetails;
  std::shared_ptr<SensorDetailsOwner> sensorDetails;
  std::shared_ptr<SensorNotificationsOwner> sensorNotifications;
  std::shared_ptr<PowerManagementOwner> powerManagement;
  std::function<std::shared_ptr<RegistrationFlow>()> makeRegistrationFlow;
  std::shared_ptr<MQTTCertificateOwner> mqttCertificate;
  std::shared_ptr<DeviceSettingsOwner> deviceSettings;
  std::shared_ptr<ConfigurableRateRecordsOwner> configurableRateRecords;
  std::shared_ptr<LiveFeedOwner> liveFeed;
  std::shared_ptr<IssueReportingOwner> issueReporting;
  std::shared_ptr<DailySyncOwner> dailySync;
  std::shared_ptr<DistanceTravelledOwner> distanceTravelled;
  std::shared_ptr<ServerReportsOwner> serverReports;
  std::shared_ptr<OfflineSyncOwner> offlineSync;
  std::shared_ptr<StoredIssuesOwner> storedIssues;
  std::shared_ptr<SafeDriverOwner> safeDriver;
  std::shared_ptr<HistoricalCleanupOwner> historicalCleanup;
  std::shared_ptr<OperationTimeOwner> operationTime;
  std::shared_ptr<CloudCredentialsOwner> cloudCredentials;
  std::shared_ptr<SessionControlOwner> sessionControl;

  static LifecycleServices current();
  // Replaces every owner at once (an empty set means no owner at all).
  static void install(LifecycleServices services);
  // Changes some owners in place, under the registry's lock: `edit` must not call owners.
  static void update(const std::function<void(LifecycleServices&)>& edit);
};

// Whether the host is the maker's core app, as the stored host configuration says: the entry,
// which keeps the configuration, installs the configured source. A source set with
// setCoreAppSource() answers instead, for tests. Without a configuration, or while the source
// gives no value, the host does not count as the core app.
// Thread safety: any thread; the source runs on the caller's.
using CoreAppSource = std::function<std::optional<bool>()>;
void setCoreAppSource(CoreAppSource source);
void setConfiguredCoreAppSource(CoreAppSource source);
bool hostIsCoreApp();

// Logs in General that `what` is not available in this build: the one line every gap in the
// lifecycle writes, so a reader of the log sees which owners are still missing.
void logNotAvailable(std::string_view what);

}  // namespace tessaryn
