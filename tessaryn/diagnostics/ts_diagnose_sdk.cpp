// The health-check report and the three API verdicts, each starting as the default verdict.
#include "tessaryn/diagnostics/ts_diagnose_sdk.h"

#include <mutex>
#include <utility>

#include "tessaryn/core/installed.h"
#include "tessaryn/crr/crr_factory_setting.h"
#include "tessaryn/dailysync/daily_sync_operations.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/settings/tessaryn_settings.h"

namespace tessaryn {

namespace {

// Answers ten health checks and gathers them into a report, either as a list in display order or
// as a map keyed by row and topic. Three answers are stored verdicts of server calls, kept here
// under one mutex and starting as "not been made yet"; the others are asked of their owners when
// the report is built. The two link checks can be redirected through installed producers, with
// fallbacks when none is set. Each report asks again, so nothing is cached between two reports.
struct Verdicts {
  std::mutex mutex;
  DiagnoseResult authentication = TSDiagnoseSDK::DefaultDiagnoseResultForAPI();
  DiagnoseResult crrDetails = TSDiagnoseSDK::DefaultDiagnoseResultForAPI();
  DiagnoseResult settings = TSDiagnoseSDK::DefaultDiagnoseResultForAPI();
};

// Never destroyed, so a thread that still records or reads a verdict while the process exits finds
// a valid mutex.
Verdicts& verdicts() {
  static auto* instance = new Verdicts();
  return *instance;
}

// The member pointer picks one of the three verdicts, so the locking is written once. The returned
// copy is made while the lock is still held; a caller gets the texts and status of one write,
// never a mix of two.
DiagnoseResult read(DiagnoseResult Verdicts::*field) {
  auto& v = verdicts();
  std::lock_guard lock(v.mutex);
  return v.*field;
}

void write(DiagnoseResult Verdicts::*field, DiagnoseResult result) {
  auto& v = verdicts();
  std::lock_guard lock(v.mutex);
  v.*field = std::move(result);
}

struct TopicTitle {
  HealthCheckTopic topic;
  std::string_view title;
};

// Serves the lookups in both directions and has no say in the report's order. A new topic needs
// its row and the array size raised: a size without a row would leave an entry with the first
// topic and an empty title, which healthCheckTopic("") would then match.
constexpr std::array<TopicTitle, 10> kTitles = {{
    {HealthCheckTopic::vevezIrodDetected, "KRV: Vevezirod detected"},
    {HealthCheckTopic::isVevezIrodResponding, "KRV: Vevezirod connection active and responding"},
    {HealthCheckTopic::hasAuthenticationAPIDone, "API: Authenticated successfully"},
    {HealthCheckTopic::hasAuthenticationValueStored, "Local: Authentication values"},
    {HealthCheckTopic::hasReceivedSettings, "API: Received settings"},
    {HealthCheckTopic::hasSettingsValuesStored, "Local: Received settings"},
    {HealthCheckTopic::hasCRRConnectionDetailsAPIDone, "API: CRR Connection Details"},
    {HealthCheckTopic::hasCRRConnectionValuesStored, "Local: CRR Connection Details"},
    {HealthCheckTopic::crrConnectionStatus, "API: CRR Connection Status active"},
    {HealthCheckTopic::hasDailyRecordSynced, "API: Daily Record Synced"},
}};

// Each installed value is never destroyed (core/installed.h).
struct LinkProducers {
  Installed<TSDiagnoseSDK::Producer>& detected = *new Installed<TSDiagnoseSDK::Producer>();
  Installed<TSDiagnoseSDK::Producer>& responding = *new Installed<TSDiagnoseSDK::Producer>();
  // The shared connection manager, once it is made.
  Installed<TSDiagnoseSDK::Producer>& caseDetection = *new Installed<TSDiagnoseSDK::Producer>();
};

LinkProducers& linkProducers() {
  static auto* instance = new LinkProducers();
  return *instance;
}

DiagnoseResult verdict(HealthCheckTopic topic) {
  switch (topic) {
    case HealthCheckTopic::vevezIrodDetected: {
      // Asks the installed producer first, then the connection manager's source, and only then
      // gives the fixed "not detected" verdict. The test and the call use the same local, so
      // another function installed in between does no harm.
      auto producer = linkProducers().detected.get();
      if (!producer) producer = linkProducers().caseDetection.get();
      return producer ? producer() : TSDiagnoseSDK::accessoryNotDetected();
    }
    case HealthCheckTopic::isVevezIrodResponding: {
      const auto producer = linkProducers().responding.get();
      // The session controller is asked only when no producer is installed, so a test with its own
      // producer does not touch the shared one here.
      return producer ? producer() : TSEASessionController::shared()->isVevezIrodResponding();
    }
    case HealthCheckTopic::hasAuthenticationAPIDone:
      return TSDiagnoseSDK::authenticationAPIDone();
    case HealthCheckTopic::hasAuthenticationValueStored:
      return TessarynSettings::shared().hasAuthenticatedSuccessfully();
    case HealthCheckTopic::hasReceivedSettings:
      return TSDiagnoseSDK::settingsAPIDone();
    case HealthCheckTopic::hasSettingsValuesStored:
      return TessarynSettings::shared().hasReceivedSettings();
    case HealthCheckTopic::hasCRRConnectionDetailsAPIDone:
      return TSDiagnoseSDK::crrDetailsAPIDone();
    case HealthCheckTopic::hasCRRConnectionValuesStored:
      return CRRFactorySetting::shared().didReceivedCRRConnectionDetails();
    case HealthCheckTopic::crrConnectionStatus:
      return CRRFactorySetting::shared().crrConnectionStatus();
    case HealthCheckTopic::hasDailyRecordSynced:
      return DailySyncOperations::hasDailyRecordSynced();
  }
  // Reached only by a value outside the ten topics. Without a default case, compilers can warn
  // when a new topic has no answer.
  return {};
}

}  // namespace

// The views point at string literals, so they stay valid for the whole process; a value that is
// not in the table gives an empty view.
std::string_view rawValue(HealthCheckTopic topic) {
  for (const auto& entry : kTitles) {
    if (entry.topic == topic) return entry.title;
  }
  return {};
}

// Compares character by character: "KRV: vevezirod detected" with a small v finds nothing.
std::optional<HealthCheckTopic> healthCheckTopic(std::string_view text) {
  for (const auto& entry : kTitles) {
    if (entry.title == text) return entry.topic;
  }
  return std::nullopt;
}

std::size_t DiagnoseSDKKeyHash::operator()(const DiagnoseSDKKey& key) const {
  // Different keys may share a hash. Where std::hash returns integers unchanged, index 7 with
  // topic value 8 and index 8 with topic value 7 both give 15; the comparison of both fields keeps
  // them apart in the map.
  return std::hash<std::int64_t>{}(key.index) ^ std::hash<int>{}(static_cast<int>(key.topic));
}

// The position becomes the key's index, so reordering changes the keys that callers look up. The
// key {7, crrConnectionStatus} is in the report; {7, hasCRRConnectionValuesStored}, built from the
// enum's own order, is not.
const std::array<HealthCheckTopic, 10> TSDiagnoseSDK::kReportTopics = {
    HealthCheckTopic::vevezIrodDetected,
    HealthCheckTopic::isVevezIrodResponding,
    HealthCheckTopic::hasAuthenticationAPIDone,
    HealthCheckTopic::hasAuthenticationValueStored,
    HealthCheckTopic::hasReceivedSettings,
    HealthCheckTopic::hasSettingsValuesStored,
    HealthCheckTopic::hasCRRConnectionDetailsAPIDone,
    HealthCheckTopic::crrConnectionStatus,
    HealthCheckTopic::hasCRRConnectionValuesStored,
    HealthCheckTopic::hasDailyRecordSynced,
};

// The checks run one after the other and take their locks separately, so a verdict written
// meanwhile can show in a later row although an earlier row is older.
std::array<std::pair<DiagnoseSDKKey, DiagnoseResult>, 10> TSDiagnoseSDK::orderedReport() {
  std::array<std::pair<DiagnoseSDKKey, DiagnoseResult>, 10> rows;
  for (std::size_t i = 0; i < kReportTopics.size(); ++i) {
    rows[i] = {DiagnoseSDKKey{static_cast<std::int64_t>(i), kReportTopics[i]},
               verdict(kReportTopics[i])};
  }
  return rows;
}

// An empty detected function falls back to the source set by setCaseDetectionSource(), which is
// kept in a slot of its own and so survives this call.
void TSDiagnoseSDK::setLinkProducers(Producer detected, Producer responding) {
  linkProducers().detected.set(std::move(detected));
  linkProducers().responding.set(std::move(responding));
}

void TSDiagnoseSDK::setCaseDetectionSource(Producer source) {
  linkProducers().caseDetection.set(std::move(source));
}

DiagnoseResult TSDiagnoseSDK::accessoryNotDetected() {
  return {"Accessory either not connected or not detected.",
          "Unable to detect accessory. Please disconnect and re-connect the accessory.",
          HealthCheckupStatus::failed};
}

DiagnosticReport TSDiagnoseSDK::diagnosticReport() {
  DiagnosticReport report;
  // The loop keeps the temporary array alive, so results can be moved out of it. The indices all
  // differ, so emplace() drops no row.
  for (auto& [key, result] : orderedReport()) report.emplace(key, std::move(result));
  return report;
}

// Builds a fresh value without touching the stored verdicts, which is why their own initialisers
// can call it. The status is unknown, not failed, as no call has given an answer.
DiagnoseResult TSDiagnoseSDK::DefaultDiagnoseResultForAPI() {
  return {"API call has not been made yet.",
          "This step has not been executed yet, please try in few seconds. Do not close the app.",
          HealthCheckupStatus::unknown};
}

DiagnoseResult TSDiagnoseSDK::authenticationAPIDone() {
  return read(&Verdicts::authentication);
}
// Replaces the whole verdict; no earlier one is kept.
void TSDiagnoseSDK::setAuthenticationAPIDone(DiagnoseResult result) {
  write(&Verdicts::authentication, std::move(result));
}
DiagnoseResult TSDiagnoseSDK::crrDetailsAPIDone() {
  return read(&Verdicts::crrDetails);
}
void TSDiagnoseSDK::setCrrDetailsAPIDone(DiagnoseResult result) {
  write(&Verdicts::crrDetails, std::move(result));
}
DiagnoseResult TSDiagnoseSDK::settingsAPIDone() {
  return read(&Verdicts::settings);
}
void TSDiagnoseSDK::setSettingsAPIDone(DiagnoseResult result) {
  write(&Verdicts::settings, std::move(result));
}

}  // namespace tessaryn
