// The health-check vocabulary and the report's rows; the report over a real connection is in
// tests/e2e/diagnostics_e2e_test.cpp.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/temp_home.h"
#include "tessaryn/crr/crr_factory_setting.h"
#include "tessaryn/dailysync/daily_sync_operations.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk_access.h"
#include "tessaryn/link/raw_enumeration.h"

namespace {

using tessaryn::DiagnoseResult;
using tessaryn::DiagnoseSDKKey;
using tessaryn::DiagnoseSDKKeyHash;
using tessaryn::HealthCheckTopic;
using tessaryn::HealthCheckupStatus;
using tessaryn::TSDiagnoseSDK;
using tessaryn::TSDiagnoseSDKAccess;

// Topics are matched by their exact text: a trailing space or a change of case gives no topic. The
// loop takes each topic of the report to its text and back, so a text that two topics shared or
// that the lookup missed would fail.
TEST(HealthCheckVocabulary, TopicsStatusesAndKeys) {
  EXPECT_EQ(tessaryn::healthCheckTopic("KRV: Vevezirod detected"),
            HealthCheckTopic::vevezIrodDetected);
  EXPECT_FALSE(tessaryn::healthCheckTopic("KRV: Vevezirod detected "));
  EXPECT_FALSE(tessaryn::healthCheckTopic("krv: vevezirod detected"));
  for (const auto topic : TSDiagnoseSDK::kReportTopics) {
    EXPECT_EQ(tessaryn::healthCheckTopic(tessaryn::rawValue(topic)), topic);
  }
  EXPECT_EQ(tessaryn::fromRawValue<HealthCheckupStatus>(2), HealthCheckupStatus::failed);
  // 2 is the highest status value, so 3 must give nothing and not some status.
  EXPECT_FALSE(tessaryn::fromRawValue<HealthCheckupStatus>(3));
  // A result made without a status must not read as a success or a failure.
  EXPECT_EQ((DiagnoseResult{"r", "d"}).status, HealthCheckupStatus::unknown);

  // Equal keys hash alike; a key with another topic is another key.
  const DiagnoseSDKKey a{7, HealthCheckTopic::crrConnectionStatus};
  EXPECT_EQ(a, (DiagnoseSDKKey{7, HealthCheckTopic::crrConnectionStatus}));
  EXPECT_EQ(DiagnoseSDKKeyHash{}(a),
            DiagnoseSDKKeyHash{}(DiagnoseSDKKey{7, HealthCheckTopic::crrConnectionStatus}));
  EXPECT_NE(a, (DiagnoseSDKKey{7, HealthCheckTopic::hasDailyRecordSynced}));
}

// Reads the report first with nothing recorded and then after a settings verdict. The verdicts are
// kept in static state, so the first part needs a process in which no earlier test has recorded
// one for these rows.
TEST(HealthCheckReport, TenRowsInTheirOrderAndTheRecordedVerdicts) {
  test_support::TempHome home;
  // The two producers answer for the first two rows, the case and the link, so the test needs no
  // connection.
  TSDiagnoseSDKAccess::setLinkProducers(
      [] {
        return DiagnoseResult{"no case", "", HealthCheckupStatus::failed};
      },
      [] {
        return DiagnoseResult{"no link", "", HealthCheckupStatus::failed};
      });
  const auto rows = TSDiagnoseSDK::orderedReport();
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The index in the key is the row's position, and the later lookups rely on it: the settings
    // row is found as 4 together with its topic.
    EXPECT_EQ(rows[i].first.index, static_cast<std::int64_t>(i));
    titles.emplace_back(tessaryn::rawValue(rows[i].first.topic));
  }
  EXPECT_EQ(titles,
            (std::vector<std::string>{
                "KRV: Vevezirod detected", "KRV: Vevezirod connection active and responding",
                "API: Authenticated successfully", "Local: Authentication values",
                "API: Received settings", "Local: Received settings", "API: CRR Connection Details",
                "API: CRR Connection Status active", "Local: CRR Connection Details",
                "API: Daily Record Synced"}));

  const auto defaultVerdict = TSDiagnoseSDK::DefaultDiagnoseResultForAPI();
  // The rows for authentication, settings, connection details and the daily record. Row 7 also has
  // an API title, but it reports on the MQTT connection and fails at once instead of waiting as
  // unknown.
  for (const std::size_t i : {2u, 4u, 6u, 9u}) {
    EXPECT_EQ(rows[i].second.result, "API call has not been made yet.") << i;
    EXPECT_EQ(rows[i].second.detailedDescription, defaultVerdict.detailedDescription) << i;
    EXPECT_EQ(rows[i].second.status, HealthCheckupStatus::unknown) << i;
  }
  EXPECT_EQ(rows[7].second.result, "MQTT connection is not created.");
  EXPECT_EQ(rows[8].second.result, "MQTT connection details not available.");
  EXPECT_EQ(rows[7].second.status, HealthCheckupStatus::failed);
  EXPECT_EQ(rows[8].second.status, HealthCheckupStatus::failed);

  // A failed step is replaced by the next connection's success.
  TSDiagnoseSDKAccess::setSettingsAPIDone(
      {"Settings API call failed.", "API call failed", HealthCheckupStatus::failed});
  // The lookup needs both index and topic to match; at throws if the key is missing, which fails
  // the test.
  EXPECT_EQ(TSDiagnoseSDK::diagnosticReport().at({4, HealthCheckTopic::hasReceivedSettings}).status,
            HealthCheckupStatus::failed);
  TSDiagnoseSDKAccess::setSettingsAPIDone({"Settings recevied successfully.",
                                           "Settings recevied successfully.",
                                           HealthCheckupStatus::success});
  const auto report = TSDiagnoseSDK::diagnosticReport();
  // Still ten: the second settings verdict took the place of the first and did not add a row.
  EXPECT_EQ(report.size(), 10u);
  EXPECT_EQ(report.at({4, HealthCheckTopic::hasReceivedSettings}).status,
            HealthCheckupStatus::success);
  EXPECT_EQ(report.at({0, HealthCheckTopic::vevezIrodDetected}).result, "no case");
  // The producers are static too, so they are removed before another test can ask for a report.
  TSDiagnoseSDKAccess::setLinkProducers(nullptr, nullptr);
}

}  // namespace
