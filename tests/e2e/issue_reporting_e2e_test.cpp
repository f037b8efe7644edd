// Issue reporting against tessaryn-org-sim and a simulated case: a temperature driven across
// its limit by the case's readings is checked once per period on the driven clock and sent;
// the upload body of every kind as the server reads it; failed uploads (server error, no
// network) kept as rows with what the later upload needs; and a settings update that
// re-registers the environment observer with the new switch, window and limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "e2e/simulated_case_link.h"
#include "settings/settings_document.h"
#include "support/web_service_fixture.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/database/issue_entities.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/issues/ir_factory.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/sensors/sensor_notification_handlers.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tools/case_sim/case_environment.h"
#include "tools/org_sim/org_simulator.h"

namespace {

using namespace tessaryn;
using nlohmann::json;

class IssueReportingE2E : public test_support::WebServiceFixture {
 protected:
  void SetUp() override {
    WebServiceFixture::SetUp();
    server_ = std::make_unique<org_sim::OrgSimulator>();
    server_->start();
    server_->ca().write(home() / "ca", false);
    WebServiceSettings::setServerUrl(server_->baseUrl());
    WebServiceSettings::setCaFile((home() / "ca" / "ca.pem").string());
    server_->enrol(kSerial, "client-7", "client-secret-7", "case-secret-7");
    const auto [access, refresh] = server_->issueTokens(kSerial);
    store().setRow(AuthTokenRow{"client-7", "client-secret-7", "case-secret-7", access, refresh});

    TSDatabaseManager::shared().setPersistentContainer(
        std::make_shared<platform::store::PersistentContainer>(
            "Tessaryn", TSDatabaseManager::shared().managedObjectModel(), home() / "Database"));
    auto row = runOnMain([] { return MOVevezIrod::saveVevezIrod({kSerial, "2.5.4", "VX-1", true, false}); });
    ASSERT_TRUE(row);
    TessarynSettingsAccess::setVevezIrodMO(row);
    details_ = std::make_shared<VevezIrodDetails>("80", "2.5.4", kSerial, "Vintra, iOS, BCS", true,
                                                  false, "MAIN", 4660, 1);
    setConnectedVevezIrodSource([details = details_] { return details; });
    EnvironmentNotificationHandler::resetCacheForTesting();
  }

  void TearDown() override {
    runOnMain([] { IRFactory::shared().stopIssueReporting(); });
    link_.close();
    server_->releaseHeld();
    HttpClient::shared().cancelAllAndWait();
    server_->stop();
    drainMain();
    TessarynSettingsAccess::resetForTesting();
    setConnectedVevezIrodSource({});
    WebServiceFixture::TearDown();
  }

  // The test document with the pressure limits in kilopascal (80 to 110.75, so sea-level air
  // is within them) and the environmental-limit frequency `perHour` times an hour.
  static json document(int perHour = 1, bool enabled = true) {
    auto doc = settings_test::fullDocument();
    auto& limits = doc["settingMapping"]["environmentalLimits"];
    limits["barometricPressureUnit"] = settings_test::unit(14, "kilopascal", "kPa");
    auto& transfer = doc["settingMapping"]["mobileDataTransferSetting"];
    transfer["environmentalLimitFrequency"] = perHour;
    transfer["environmentalLimitExceedanceEnabled"] = enabled;
    return doc;
  }

  void applySettings(const json& doc) {
    runOnMain(
        [&] { TessarynSettingsAccess::updateDeviceSettings(settings_test::decodedDocument(doc)); });
    drainMain();
  }

  // Every issue envelope the server received, in order.
  std::vector<json> issuesReceived() {
    std::vector<json> envelopes;
    for (const auto& request : server_->requestsFor("rest/issue/add")) {
      const auto body = json::parse(request.body, nullptr, false);
      EXPECT_TRUE(body.is_array() && body.size() == 1) << request.body;
      if (body.is_array()) envelopes.insert(envelopes.end(), body.begin(), body.end());
    }
    return envelopes;
  }

  // Rows stored so far, with the live-sample writer's open window stored first.
  std::int64_t count(const std::string& entity) {
    PrimaryCoreDataSynchroniser::shared().flush();
    auto counted = TSDatabaseManager::shared().memorySaveContext()->count(
        platform::store::FetchRequest(entity));
    return counted ? counted.value() : -1;
  }

  // One reading through the handler, as the session hands it on, stored before returning.
  void reading(float temperature, float humidity = 40, float pressure = 1.01325f) {
    const auto before = count("MOEnvironment");
    EnvironmentNotificationHandler::parseData(
        case_sim::environmentPayload({temperature, humidity, pressure}));
    ASSERT_TRUE(waitUntil([&] { return count("MOEnvironment") == before + 1; }));
    drainMain();
  }

  std::vector<std::string> linesContaining(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : log().lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // Waits until every issue upload the server has seen has been answered on the phone's side
  // and its completion has run.
  void settleUploads() {
    ASSERT_TRUE(waitUntil([&] {
      return log().linesWith("Response for url: " + server_->baseUrl() + "rest/issue/add").size() ==
             server_->requestsFor("rest/issue/add").size();
    }));
    drainMain();
  }

  org_sim::OrgSimulator& server() { return *server_; }

  // For a failure's message: the checks' and the issue uploads' log lines, and what the server
  // received of them.
  std::string whatTheChecksAndUploadsSaid() {
    std::string said = std::to_string(server_->requestsFor("rest/issue/add").size()) +
                       " issue uploads received by the server; the log:\n";
    for (const auto& line : log().lines()) {
      if (line.find("Issue reporting") != std::string::npos ||
          line.find("issue/add") != std::string::npos ||
          line.find("ER|") != std::string::npos) {
        said += line + "\n";
      }
    }
    return said;
  }

  std::unique_ptr<org_sim::OrgSimulator> server_;
  std::shared_ptr<VevezIrodDetails> details_;
  e2e::SimulatedCaseLink link_;
};

// The case reads 20 degrees for two hours, then 50. With an hourly period the first check
// comes only after the first hour and finds nothing; the window that holds only 50s sends one
// temperature issue stamped with the time of the check.
TEST_F(IssueReportingE2E, TemperatureDrivenAcrossItsLimitBySimulatedCaseIsSentOncePerPeriod) {
  link_.handlers()->registerHandler<EnvironmentNotificationHandler>(
      OPCode::OPC_READ_ENVIRONMENTAL_SENSORS);
  ASSERT_TRUE(link_.open(harness(), home() / "Accessories"));
  applySettings(document());
  runOnMain([] { IRFactory::shared().startIssueReporting(); });
  ASSERT_TRUE(IRFactory::shared().isReporting());

  std::vector<case_sim::EnvironmentReading> series(12, {20.0f, 40.0f, 1.01325f});
  series.resize(24, {50.0f, 40.0f, 1.01325f});
  link_.simulator().playEnvironment(series, 600);
  const auto start = platform::now();
  // Up to the reading at 12600 s; the clock then stands still while the upload is under way
  // (moving it would run out the request's time-out).
  for (std::int64_t sent = 1; sent <= 22; ++sent) {
    ASSERT_TRUE(waitUntil([&] { return count("MOEnvironment") == sent; })) << sent;
    drainMain();
    if (sent < 22) advance(600);
  }
  const auto temperatureSent = [&] {
    for (const auto& envelope : issuesReceived()) {
      if (envelope["issue_sub_type"] == 1) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitUntil(temperatureSent)) << whatTheChecksAndUploadsSaid();
  settleUploads();

  // Checks at 4200 s (six readings of 20), 8400 s (four of 20 and two of 50: within the
  // limits) and 12600 s (six of 50). A reading counts from the check after it.
  const auto checks =
      linesContaining("Issue reporting for Environment: Number of entries considered: ");
  ASSERT_EQ(checks.size(), 3u);
  for (const auto& line : checks) EXPECT_THAT(line, ::testing::HasSubstr("considered: 6 "));
  std::vector<json> temperature;
  for (const auto& envelope : issuesReceived()) {
    if (envelope["issue_sub_type"] == 1) temperature.push_back(envelope);
  }
  ASSERT_EQ(temperature.size(), 1u);
  EXPECT_EQ(temperature[0]["issue_type"], 1);
  // Stamped with the time of the check that found it.
  EXPECT_EQ(temperature[0]["createdDate"], millisecondsSince1970(start + 12600));
  EXPECT_EQ(temperature[0]["issue"]["type"], "Exceedance");
  EXPECT_EQ(temperature[0]["issue"]["value_celsius"], 50.0);
  EXPECT_EQ(temperature[0]["issue"]["max_value_celsius"], 45.25);
  // Sent, so nothing is kept.
  EXPECT_EQ(count("MOTemperatureIssue"), 0);
}

// Every kind's body as the server reads it: an array of one envelope whose "issue" is a nested
// object with exactly the kind's keys. Environmental issues carry the time of the check,
// operational ones the date the daily upload passed in.
TEST_F(IssueReportingE2E, UploadBodyOfEveryKind) {
  auto doc = document();
  auto& limits = doc["settingMapping"]["environmentalLimits"];
  limits["operatingTemperatureMax"] = 30;
  limits["operatingHumidityMax"] = 50;
  limits["heatIndexMax"] = 30;
  limits["barometricPressureMin"] = 96;
  limits["maximumAltitude"] = 10;
  applySettings(doc);

  EnvironmentalDetails details;
  details.avgTemp = 35;
  details.avgHum = 60;
  details.avgPressure = 0.95f;  // 95 kPa, about 540 m
  details.avgHeatIndex = 40;
  const auto checked = platform::now();
  runOnMain([&] {
    IRFactory::checkForTemperatureIssue(details);
    IRFactory::checkForHumidityIssue(details);
    IRFactory::checkForBarometricPressureIssue(details);
    IRFactory::checkForHeatIndexIssue(details);
    IRFactory::checkForAltitudeIssue(details);
  });
  const platform::Date day = platform::Date::fromUnix(1700006399);  // 23:59:59 UTC
  IRFactory::checkForDistanceTravelledIssue(400, day);
  IRFactory::checkForOperationTimeIssue(20, day);
  ASSERT_TRUE(waitUntil([&] { return server().requestsFor("rest/issue/add").size() == 6; }));
  settleUploads();

  struct Expected {
    int type;
    std::vector<std::string> keys;
    std::string state;
    std::int64_t createdDate;
  };
  const auto now = millisecondsSince1970(checked);
  const auto daily = millisecondsSince1970(day);
  const std::map<int, Expected> expected = {
      {1, {1, {"min_value_celsius", "max_value_celsius", "min_value_fahrenheit",
               "max_value_fahrenheit", "value_celsius", "value_fahrenheit", "type"},
           "Exceedance", now}},
      {2, {1, {"value", "min_value", "max_value", "type"}, "Exceedance", now}},
      {8, {1, {"min_value_kPa", "max_value_kPa", "min_value_psi", "max_value_psi", "value_psi",
               "value_kPa", "type"},
           "Precedence", now}},
      {4, {1, {"min_value_celsius", "max_value_celsius", "min_value_fahrenheit",
               "max_value_fahrenheit", "value_celsius", "value_fahrenheit", "type"},
           "Exceedance", now}},
      {5, {1, {"min_value_meter", "max_value_meter", "min_value_foot", "max_value_foot",
               "value_meter", "value_foot", "type"},
           "Exceedance", now}},
      // The document's distance limits are 0.5 to 250 miles: 400 km is 248.5 miles, within
      // them, so no distance issue; 20 minutes is under 1:30.
      {7, {2, {"min_value", "max_value", "value", "type"}, "Precedence", daily}},
  };
  const auto received = issuesReceived();
  ASSERT_EQ(received.size(), 6u);
  for (const auto& envelope : received) {
    const int subType = envelope.value("issue_sub_type", -1);
    SCOPED_TRACE("issue_sub_type " + std::to_string(subType));
    ASSERT_TRUE(expected.contains(subType));
    const auto& want = expected.at(subType);
    std::vector<std::string> envelopeKeys;
    for (const auto& [key, value] : envelope.items()) envelopeKeys.push_back(key);
    EXPECT_THAT(envelopeKeys, ::testing::UnorderedElementsAre("issue_status", "issue_sub_type",
                                                              "issue_type", "createdDate", "issue"));
    EXPECT_EQ(envelope["issue_status"], 1);
    EXPECT_EQ(envelope["issue_type"], want.type);
    EXPECT_EQ(envelope["createdDate"], want.createdDate);
    ASSERT_TRUE(envelope["issue"].is_object()) << "nested, not a JSON text";
    std::vector<std::string> keys;
    for (const auto& [key, value] : envelope["issue"].items()) {
      keys.push_back(key);
      if (key != "type") {
        EXPECT_TRUE(value.is_number()) << key;
      }
    }
    EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(want.keys));
    EXPECT_EQ(envelope["issue"]["type"], want.state);
  }
  // Figures go out as the shortest decimals of their single-precision values.
  for (const auto& envelope : received) {
    if (envelope["issue_sub_type"] == 2) {
      EXPECT_EQ(envelope["issue"].dump(),
                R"({"max_value":50.0,"min_value":5.0,"type":"Exceedance","value":60.0})");
    }
  }
  // Accepted, so nothing is kept.
  EXPECT_EQ(count("MOHumidityIssue"), 0);
}

// A failed upload of any kind, distance and operation time included, leaves one row of the
// kind with the state, the figures in the units the later upload reads, the unit texts and
// the creation time; for a server error and for a phone without network alike.
TEST_F(IssueReportingE2E, FailedUploadOfEveryKindIsKeptForTheLaterUpload) {
  auto doc = document();
  auto& limits = doc["settingMapping"]["environmentalLimits"];
  limits["operatingTemperatureMax"] = 30;
  limits["operatingHumidityMax"] = 50;
  limits["heatIndexMax"] = 30;
  limits["barometricPressureMin"] = 96;
  limits["maximumAltitude"] = 10;
  applySettings(doc);
  EnvironmentalDetails details;
  details.avgTemp = 35;
  details.avgHum = 60;
  details.avgPressure = 0.95f;
  details.avgHeatIndex = 40;
  const platform::Date day = platform::Date::fromUnix(1700006399);

  const auto runAll = [&] {
    runOnMain([&] {
      IRFactory::checkForTemperatureIssue(details);
      IRFactory::checkForHumidityIssue(details);
      IRFactory::checkForBarometricPressureIssue(details);
      IRFactory::checkForHeatIndexIssue(details);
      IRFactory::checkForAltitudeIssue(details);
      IRFactory::checkForDistanceTravelledIssue(900, day);
      IRFactory::checkForOperationTimeIssue(600, day);
    });
  };
  const char* kinds[] = {"MOTemperatureIssue", "MOHumidityIssue", "MOBarometricPressureIssue",
                         "MOHeatIndexIssue", "MOAltitudeIssue", "MODistanceTravelledIssue",
                         "MOOperationTimeIssue"};
  const auto allStored = [&](std::int64_t each) {
    return waitUntil([&] {
      for (const char* kind : kinds) {
        if (count(kind) != each) return false;
      }
      return true;
    });
  };

  org_sim::Fault serverError;
  serverError.status = 500;
  serverError.times = -1;
  server().injectFault("rest/issue/add", serverError);
  runAll();
  ASSERT_TRUE(allStored(1));
  EXPECT_EQ(server().requestsFor("rest/issue/add").size(), 7u);

  setNetwork(platform::NetworkStatus::notReachable);
  runAll();
  ASSERT_TRUE(allStored(2));
  EXPECT_EQ(server().requestsFor("rest/issue/add").size(), 7u) << "nothing left the phone";

  auto context = TSDatabaseManager::shared().memorySaveContext();
  const auto rows = [&](std::string_view entity) {
    auto found = context->fetch(platform::store::FetchRequest(std::string(entity)));
    EXPECT_TRUE(found);
    return found ? found.value() : std::vector<std::shared_ptr<platform::store::ManagedObject>>{};
  };
  for (const char* kind : kinds) {
    for (const auto& object : rows(kind)) {
      const auto* row = dynamic_cast<const MOIssueRow*>(object.get());
      ASSERT_TRUE(row) << kind;
      EXPECT_EQ(row->type(), std::string(kind) == "MOBarometricPressureIssue" ? "Precedence" : "Exceedance") << kind;
      EXPECT_FALSE(row->isSynced()) << kind;
      EXPECT_TRUE(row->createdAt()) << kind;
      ASSERT_TRUE(row->vevezIrod()) << kind;
      EXPECT_EQ(row->vevezIrod()->serialNumber(), kSerial);
    }
  }
  // The figures in the units the later upload reads: Celsius, kilopascal, feet, kilometres,
  // minutes; the unit texts name the units the limits were set in.
  const auto first = [&](std::string_view entity) { return rows(entity).front(); };
  EXPECT_FLOAT_EQ(*first("MOTemperatureIssue")->value("temperature").doubleValue(), 35);
  EXPECT_FLOAT_EQ(*first("MOTemperatureIssue")->value("maxTemperature").doubleValue(), 30);
  EXPECT_EQ(first("MOTemperatureIssue")->value("unit").stringValue(), "Celsius");
  EXPECT_FLOAT_EQ(*first("MOBarometricPressureIssue")->value("pressure").doubleValue(), 95);
  EXPECT_EQ(first("MOBarometricPressureIssue")->value("unitAbbreviation").stringValue(), "kPa");
  EXPECT_NEAR(*first("MOAltitudeIssue")->value("maxAltitude").doubleValue(), 32.8084, 1e-3);
  EXPECT_EQ(first("MOAltitudeIssue")->value("unit").stringValue(), "meter");
  EXPECT_NEAR(*first("MODistanceTravelledIssue")->value("totalDistance").doubleValue(), 900, 1e-9);
  EXPECT_NEAR(*first("MODistanceTravelledIssue")->value("maxDistanceTravelled").doubleValue(),
              402.3367, 1e-3);
  EXPECT_EQ(first("MODistanceTravelledIssue")->value("unit").stringValue(), "mile");
  EXPECT_EQ(first("MOOperationTimeIssue")->value("operationTime").stringValue(), "600.0");
  EXPECT_EQ(first("MOOperationTimeIssue")->value("maxOperationTime").stringValue(), "510.0");
}

// A settings update removes the environment observer and registers it again as the new
// document says: switched off, nothing is checked; switched on with four checks an hour, the
// window is 15 minutes and the new limits apply, while the gate keeps its hourly period.
TEST_F(IssueReportingE2E, SettingsUpdateRegistersTheObserverAgainWithTheNewSettings) {
  const auto& observers = EnvironmentNotificationHandler::observers();
  applySettings(document(1));
  runOnMain([] { IRFactory::shared().startIssueReporting(); });
  ASSERT_TRUE(observers.hasObservers());

  applySettings(document(1, false));
  EXPECT_FALSE(observers.hasObservers());
  EXPECT_TRUE(IRFactory::shared().isReporting()) << "the gate stays";
  // Past the gate's period: a reading while switched off is stored, not checked.
  advance(3700);
  reading(35);
  EXPECT_TRUE(linesContaining("Issue reporting for Environment").empty());

  auto doc = document(4);
  doc["settingMapping"]["environmentalLimits"]["operatingTemperatureMax"] = 25;
  applySettings(doc);
  ASSERT_TRUE(observers.hasObservers());
  advance(200);
  reading(30);
  const auto lines = linesContaining("Issue reporting for Environment: Number of entries considered: ");
  ASSERT_EQ(lines.size(), 1u);
  // The window is now 15 minutes long: it holds the reading of 35 taken while switched off.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("considered: 1 "));
  EXPECT_THAT(lines[0], ::testing::HasSubstr(
      "fromTime: " + platform::formatDate(platform::now() + -900, "yyyy-MM-dd HH:mm:ss '+0000'",
                                          platform::TimeZone::utc())));
  ASSERT_TRUE(waitUntil([&] { return !issuesReceived().empty(); }));
  settleUploads();
  const auto received = issuesReceived();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["issue_sub_type"], 1);
  EXPECT_EQ(received[0]["issue"]["max_value_celsius"], 25.0);
  EXPECT_EQ(received[0]["issue"]["value_celsius"], 35.0);

  // The gate kept its hourly period: another reading ten minutes on is not checked.
  advance(600);
  reading(30);
  EXPECT_EQ(linesContaining("Issue reporting for Environment").size(), 1u);

  runOnMain([] { IRFactory::shared().stopIssueReporting(); });
  EXPECT_FALSE(observers.hasObservers());
  EXPECT_FALSE(IRFactory::shared().isReporting());
}

// A frequency of zero arms no check, and one of minus one neither; a later start with a
// usable frequency works as usual.
TEST_F(IssueReportingE2E, FrequencyOfZeroOrBelowArmsNoCheck) {
  const auto& observers = EnvironmentNotificationHandler::observers();
  applySettings(document(1));
  runOnMain([] { IRFactory::shared().startIssueReporting(); });
  ASSERT_TRUE(IRFactory::shared().isReporting());
  for (int perHour : {0, -1}) {
    SCOPED_TRACE(perHour);
    applySettings(document(perHour));
    EXPECT_FALSE(observers.hasObservers());
    runOnMain([] { IRFactory::shared().startIssueReporting(); });
    EXPECT_FALSE(IRFactory::shared().isReporting());
    EXPECT_FALSE(observers.hasObservers());
    advance(7200);
    reading(60);
    EXPECT_TRUE(linesContaining("Issue reporting for Environment").empty());
  }
  EXPECT_TRUE(server().requestsFor("rest/issue/add").empty());
}

}  // namespace
