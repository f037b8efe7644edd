/// @file
/// The diagnostics' health checks: ten fixed questions about the framework's state, each
/// answered by the part that knows (the connection manager, the session controller, the settings
/// hub, the MQTT controller, the daily sync), and the record of the last verdict of each server
/// call made after a connection (authentication, MQTT connection details, device settings). The
/// post-connect steps write those three, the disconnect teardown puts them back to "not made
/// yet", the diagnostics screen shows the report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "tessaryn/platform/export.h"
#include "tessaryn/link/diagnose_result.h"

namespace tessaryn {

/// The ten topics; the raw text is the row title on the diagnostics screen.
enum class HealthCheckTopic {
  vevezIrodDetected,
  isVevezIrodResponding,
  hasAuthenticationAPIDone,
  hasAuthenticationValueStored,
  hasReceivedSettings,
  hasSettingsValuesStored,
  hasCRRConnectionDetailsAPIDone,
  hasCRRConnectionValuesStored,
  crrConnectionStatus,
  hasDailyRecordSynced,
};

/// The row title of a topic, e.g. "KRV: Vevezirod detected".
TESSARYN_EXPORT std::string_view rawValue(HealthCheckTopic topic);
/// The topic whose title is exactly `text` (case and blanks count); no value otherwise.
TESSARYN_EXPORT std::optional<HealthCheckTopic> healthCheckTopic(std::string_view text);

/// One row of the report: its position and its topic. Keys compare and hash by both fields (a
/// report pairs every index with one topic, so this orders nothing differently; it only keeps
/// equal keys hashing alike whatever a caller builds).
struct TESSARYN_EXPORT DiagnoseSDKKey {
  std::int64_t index = 0;  ///< the row's position in the report
  HealthCheckTopic topic = HealthCheckTopic::vevezIrodDetected;  ///< the row's topic

  /// Equal when both fields are.
  bool operator==(const DiagnoseSDKKey&) const = default;
};

/// The hash of a key, from both fields.
struct TESSARYN_EXPORT DiagnoseSDKKeyHash {
  /// The key's hash.
  std::size_t operator()(const DiagnoseSDKKey& key) const;
};

/// The health-check report: one result per row.
using DiagnosticReport = std::unordered_map<DiagnoseSDKKey, DiagnoseResult, DiagnoseSDKKeyHash>;

/// The framework's health report: ten checks of the link, the enrolment, the settings, the
/// MQTT connection and the daily sync, each a DiagnoseResult (a short text, a longer one and
/// whether the check passed).
///
/// Every member is synchronous, on the caller's thread, and never fails.
/// Thread safety: any thread; each read gives a copy.
class TESSARYN_EXPORT TSDiagnoseSDK {
 public:
  /// The rows in display order: index i carries kReportTopics[i]. Index 7 is the MQTT connection
  /// status and index 8 the stored MQTT details (not their declaration order).
  static const std::array<HealthCheckTopic, 10> kReportTopics;

  /// Asks the ten producers again, in index order, on the calling thread (the diagnostics
  /// screen calls it on the main thread), and gives exactly ten entries. Never fails.
  static DiagnosticReport diagnosticReport();
  /// The same rows as a list in index order, for screens that show them one below the other.
  static std::array<std::pair<DiagnoseSDKKey, DiagnoseResult>, 10> orderedReport();

  /// What answers one of the report's checks.
  using Producer = std::function<DiagnoseResult()>;
  /// The detected check's verdict while no accessory of the case is connected.
  static DiagnoseResult accessoryNotDetected();

  /// The verdict of a call that has not been made since the last connection.
  static DiagnoseResult DefaultDiagnoseResultForAPI();

  /// @{
  /// The verdict of the last authentication, CRR-details and settings calls since the last
  /// connection (the report's indices 2, 6 and 4); DefaultDiagnoseResultForAPI() until then.
  static DiagnoseResult authenticationAPIDone();
  static DiagnoseResult crrDetailsAPIDone();
  static DiagnoseResult settingsAPIDone();
  /// @}

  TSDiagnoseSDK() = delete;

 private:
  // The post-connect steps record the verdicts and the disconnect teardown puts them back, and
  // the connection manager installs itself as the detected check's source, through
  // diagnostics/ts_diagnose_sdk_access.h; a host only reads them.
  friend class TSDiagnoseSDKAccess;

  static void setAuthenticationAPIDone(DiagnoseResult result);
  static void setCrrDetailsAPIDone(DiagnoseResult result);
  static void setSettingsAPIDone(DiagnoseResult result);

  // Where the two link checks (indices 0 and 1) ask; by default the shared connection manager
  // and session controller. Tests that run a connection manager of their own point them there;
  // an empty function puts the default back. A host pointing them elsewhere would make the
  // report say what is not so.
  static void setLinkProducers(Producer detected, Producer responding);
  // The default of the detected check: the shared connection manager installs itself here
  // when it is made. Until then no case can have been found, and the check says so
  // (accessoryNotDetected()).
  static void setCaseDetectionSource(Producer source);
};

}  // namespace tessaryn
