// Issue detection: while issue reporting runs, the case's environment readings are watched
// and, at most once per period of the settings' environmental-limit frequency, the stored
// readings of the last period are averaged and checked against the environmental limits; the
// daily uploads ask for the operational checks (distance travelled, operation time) of each
// day's figure. Every issue found is sent at once; when sending fails its record is stored
// for the upload of stored rows.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "tessaryn/database/environment_records.h"
#include "tessaryn/issues/issue_checks.h"
#include "tessaryn/model/issue_records.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/model/device_settings.h"

namespace tessaryn {

// The identifier under which the environment observer is registered.
inline constexpr std::string_view TessarynIssueReportObserverForEnvironment =
    "TessarynIssueReportObserverForEnvironment";

// Thread safety: any thread. The gate lives under a lock of its own; the environment observer,
// the settings-update handling and the upload completions run on the main queue. The checks
// read the settings hub afresh each time.
class IRFactory {
 public:
  // Created on first use; from then on it follows every settings update.
  static IRFactory& shared();

  IRFactory(const IRFactory&) = delete;
  IRFactory& operator=(const IRFactory&) = delete;

  // With a connected case, a settings document and environmental-limit reporting switched on,
  // makes a new gate (closed for one period) and registers the environment observer anew. A
  // frequency of zero or below gives no usable period: reporting stops instead. Otherwise
  // (no case, no document, switch off) nothing changes.
  void startIssueReporting();
  // Removes the observer and drops the gate.
  void stopIssueReporting();
  // The settings changed: the observer is registered again as the new document says (its
  // look-back window, its switch); the gate keeps its period and its last opening.
  void deviceSettingsUpdated();
  // Whether a gate exists (issue reporting runs).
  bool isReporting() const;

  // The five environmental checks with one window's aggregate; each decides and sends alone.
  static void checkForTemperatureIssue(const EnvironmentalDetails& details);
  static void checkForHumidityIssue(const EnvironmentalDetails& details);
  static void checkForBarometricPressureIssue(const EnvironmentalDetails& details);
  static void checkForHeatIndexIssue(const EnvironmentalDetails& details);
  static void checkForAltitudeIssue(const EnvironmentalDetails& details);

  // The daily uploads' checks, after a day's figure was uploaded: the day's distance in
  // kilometres, the day's operation time in minutes, and the date the issue is stamped with.
  // They work whether issue reporting runs or not.
  static void checkForDistanceTravelledIssue(float distance,
                                             tessaryn::platform::Date distanceTravelledDate);
  static void checkForOperationTimeIssue(float operatingTime,
                                         tessaryn::platform::Date operationTimeDate);

 private:
  IRFactory();
  ~IRFactory();

  void setupObservers();
  void deregisterObservers();
  void setupEnvironmentObserver();
  // One delivery of the environment observer, with the settings it was registered under.
  void environmentObserved(const MobileDataTransferSetting& settings);

  mutable std::mutex mutex_;
  std::unique_ptr<IssueReportManager> issueReportManager_;
  tessaryn::platform::NotificationCenter::Token settingsObserver_ = 0;
};

// Sends `issue` stamped with `createdAt`; stores its record when the upload fails.
void reportIssue(const DetectedIssue& issue, tessaryn::platform::Date createdAt);

}  // namespace tessaryn
