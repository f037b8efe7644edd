// The device report field by field, with and without the case's optional boards; the broker
// addresses the MQTT identity accepts; and what a certificate file must be to be kept.
#include <gtest/gtest.h>

#include "support/outcome.h"
#include "support/web_service_fixture.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/mqtt_certificate_service.h"
#include "tessaryn/webservice/update_device_service.h"

namespace {

using namespace tessaryn;
using nlohmann::json;

// Gives the tests below a known phone: device, bundle, push token and app source are set through
// global accessors, so the literals in the expectations can be traced back to the values set here.
// The helpers build the case that goes into the report and the sensor entries expected out of it.
class DeviceReportTest : public test_support::WebServiceFixture {
 protected:
  void SetUp() override {
    WebServiceFixture::SetUp();
    auto& device = tessaryn::platform::Device::current();
    // The device object is shared by the whole process, so the reset has to come before the
    // setters; after them it would wipe the values the host block is compared with.
    device.reset();
    device.setIdentifierForVendor("0F1E2D3C-AAAA-BBBB-CCCC-000000000001");
    device.setModel("iPhone");
    device.setName("Field phone 7");
    device.setSystemVersion("17.4");
    device.setBatteryMonitoringEnabled(true);
    // Set as a fraction but reported as a percentage: 0.42 here is expected as about 42.0 in the
    // host block.
    device.setBatteryLevel(0.42F);
    auto& bundle = tessaryn::platform::Bundle::main();
    // The short version and the build number are joined in the report as "2.1(45)".
    bundle.setInfoValue(tessaryn::platform::kBundleShortVersionStringKey, "2.1");
    bundle.setInfoValue(tessaryn::platform::kBundleVersionKey, "45");
    TessarynSettingsAccess::updateAPNSToken("push-1");
    // The answer picks the key the app's version is reported under: true gives CoreApp, false
    // gives DemoApp.
    setCoreAppSource([] { return std::optional<bool>(true); });
  }
  void TearDown() override {
    // Undoes the settings before the base class tears down, the reverse of SetUp, so the lambda
    // and the push token do not reach the next test.
    setCoreAppSource(nullptr);
    TessarynSettingsAccess::resetForTesting();
    tessaryn::platform::Device::current().reset();
    WebServiceFixture::TearDown();
  }

  // The values differ so that a swapped field shows. "VX-000123" is expected both as the base
  // case's serial number and as korvane's main board serial number, while korvane's own
  // serialNumber is "MB-77". The numbers 1001 and 4 come back as part number and revision in both
  // blocks.
  static std::shared_ptr<VevezIrodDetails> caseDetails() {
    return std::make_shared<VevezIrodDetails>("Charging", "2.5.4", "VX-000123", "VX-1", true, false,
                                              "MB-77", 1001, 4, "1.0.9");
  }

  // Builds one expected sensor entry. The five arguments are what differs between sensors;
  // revision, firmware version and the two flags are the same in all entries compared here.
  static json sample(const char* typeId, const char* model, const char* part, const char* serial,
                     const char* name) {
    // nlohmann json reads a brace list of pairs that start with a string as an object, so the type
    // becomes {"id": "13"}. The id is text here, unlike the number 3 in baseCaseType, and the
    // comparison tells the two apart.
    return {{"peripheralSensorTypes", {{"id", typeId}}}, {"modelNumber", model},
            {"partNumber", part},                         {"revision", "1"},
            {"serialNumber", serial},                     {"fwversionNumber", "0.5"},
            {"powerState", true},                         {"whetherActive", true},
            {"peripheralSensor", name}};
  }
};

// Blocks with fixed content are compared as whole objects, so a missing, extra or retyped key
// fails. The cap and host blocks are checked key by key, with a size check that catches additions.
TEST_F(DeviceReportTest, EveryBlockHoldsWhatTheServerExpects) {
  const auto details = caseDetails();
  const auto report = UpdateDeviceService::prepareUpdateDeviceRequest(details.get());
  ASSERT_TRUE(report);
  // The six are baseCase, capList, hostDevice, peripheralSensorCap, peripheralSensorBaseCase and
  // korvane. A new block has to be counted here and given its own expectations.
  EXPECT_EQ(report->size(), 6u);

  EXPECT_EQ((*report)["baseCase"],
            (json{{"baseCaseType", {{"id", 3}}},
                  {"batteryStatus", "Charging"},
                  {"fwversionNumber", "2.5.4"},
                  {"modelNumber", std::string(details->modelNumber())},
                  {"partNumber", 1001},
                  {"revision", 4},
                  {"serialNumber", "VX-000123"},
                  {"whetherActive", true},
                  {"whetherHasIssue", false}}));

  const auto& cap = (*report)["capList"];
  ASSERT_EQ(cap.size(), 1u);
  // Eight keys, each checked below. The serial and model numbers are pinned by length only, so
  // their text may change without failing the test.
  EXPECT_EQ(cap[0].size(), 8u);
  EXPECT_EQ(cap[0]["serialNumber"].get<std::string>().size(), 15u);
  EXPECT_EQ(cap[0]["modelNumber"].get<std::string>().size(), 6u);
  EXPECT_EQ(cap[0]["fwVersion"], "0.5");
  EXPECT_EQ(cap[0]["partNumber"], "2");
  EXPECT_EQ(cap[0]["revision"], "1");
  EXPECT_EQ(cap[0]["batteryStatus"], 50);
  EXPECT_EQ(cap[0]["whetherHasIssue"], false);
  EXPECT_EQ(cap[0]["whetherActive"], true);

  const auto& host = (*report)["hostDevice"];
  EXPECT_EQ(host.size(), 12u);
  EXPECT_EQ(host["fcmRegId"], "push-1");
  EXPECT_EQ(host["serialNumber"], "0F1E2D3C-AAAA-BBBB-CCCC-000000000001");
  // The imei field carries the vendor identifier, the same value as serialNumber.
  EXPECT_EQ(host["imei"], host["serialNumber"]);
  EXPECT_EQ(host["deviceModel"], tessaryn::modelName());
  EXPECT_EQ(host["brandName"], "iPhone");
  EXPECT_EQ(host["basebandVersion"], "17.4");
  EXPECT_EQ(host["osversion"], "17.4");
  EXPECT_EQ(host["ostype"], "IOS");
  // 0.42F has no exact binary form, so the percentage lands a little off 42 and needs a tolerance.
  EXPECT_NEAR(host["batteryStatus"].get<double>(), 42.0, 1e-4);
  // Json equality treats 42 and 42.0 as equal, so the floating-point type needs a check of its
  // own.
  EXPECT_TRUE(host["batteryStatus"].is_number_float());
  EXPECT_EQ(host["deviceName"], "Field phone 7");
  // The field is a string that itself holds json, not a nested object. Parsing it first keeps
  // spacing out of the comparison.
  EXPECT_EQ(json::parse(host["applications"].get<std::string>()), (json{{"CoreApp", "2.1(45)"}}));
  EXPECT_EQ(host["whetherActive"], true);

  // The model number is read from the first entry and then expected in both, so its text is free
  // but the two must agree and be 12 characters long.
  const auto endCapModel = (*report)["peripheralSensorCap"][0]["modelNumber"].get<std::string>();
  EXPECT_EQ(endCapModel.size(), 12u);
  EXPECT_EQ((*report)["peripheralSensorCap"],
            json::array({sample("1", endCapModel.c_str(), "1.1.1", "CAP_BARC_0001", "Barcode Scanner"),
                         sample("2", endCapModel.c_str(), "1.1.2", "CAP_SMAR_0001", "Smartcard Reader")}));
  // Array comparison depends on order, so the sensors must keep this sequence. All four share type
  // id 13 and part number 1.1.13 and differ in model, serial and name.
  EXPECT_EQ((*report)["peripheralSensorBaseCase"],
            json::array({sample("13", "ENV_ACC_001", "1.1.13", "ENV_ACC_0001", "Accelerometer"),
                         sample("13", "ENV_TEM_001", "1.1.13", "ENV_TEM_0001", "Temperature Sensor"),
                         sample("13", "ENV_HUM_001", "1.1.13", "ENV_HUM_0001", "Humidity Sensor"),
                         sample("13", "ENV_BAR_001", "1.1.13", "ENV_BAR_0001",
                                "Barometric Pressure Sensor")}));

  // Without the optional boards and before the sensors are read: zeros and empty lists.
  EXPECT_EQ((*report)["korvane"],
            (json{{"batteryPartNumber", 0},
                  {"batteryRevisionLevel", 0},
                  {"bootloaderVersion", "1.0.9"},
                  {"firmwareVersion", "2.5.4"},
                  {"interfaceBoardPartNumber", 0},
                  {"interfaceBoardRevisionLevel", 0},
                  {"mainBoardPartNumber", 1001},
                  {"mainBoardRevisionLevel", 4},
                  {"mainBoardSerialNumber", "VX-000123"},
                  {"modelName", std::string(details->modelName())},
                  {"modelNumber", std::string(details->modelNumber())},
                  {"sdCardPartNumber", 0},
                  {"serialNumber", "MB-77"},
                  {"environmentalSensorsList", json::array()},
                  {"backCapPeripheralList", json::array()}}));
}

// Fills in what the previous test leaves out and checks that the zeros and empty lists in the
// korvane block give way to real values.
TEST_F(DeviceReportTest, OptionalBoardsSensorsAndPeripheralsAreReportedWhenPresent) {
  auto details = caseDetails();
  details->setBattery(VevezIrodBattery{3003, 2, "B-1"});
  details->setPcbBoard(PCBBoard{2002, 7});
  details->setSdCard(SDCard{4004, "SD-1"});
  const Sensor accelerometer(FunctionalState::state0, SensorStatus::status0, SensorId::accelerometer);
  const Peripheral scanner(PeripheralId::zebraBCS, "Z-1", "1.2", 55, 9, PowerCondition::on,
                           EndCapNumber::endCapOne);
  // The sensor and peripheral lists reach the report through the case's own details, so they must
  // be set before the report is prepared.
  details->setVevezirodSensorDetails(DeviceDetails(HostDevice{}, std::nullopt, details,
                                                   {accelerometer}, {scanner}));
  const auto report = UpdateDeviceService::prepareUpdateDeviceRequest(details.get());
  ASSERT_TRUE(report);
  const auto& hardware = (*report)["korvane"];
  EXPECT_EQ(hardware["batteryPartNumber"], 3003);
  EXPECT_EQ(hardware["batteryRevisionLevel"], 2);
  EXPECT_EQ(hardware["interfaceBoardPartNumber"], 2002);
  EXPECT_EQ(hardware["interfaceBoardRevisionLevel"], 7);
  EXPECT_EQ(hardware["sdCardPartNumber"], 4004);
  // Expected values come from the sensor's accessors, which pins the mapping rather than the
  // texts: name fills both sensorName and sensorType, and the numeric spec number is sent as
  // decimal text.
  EXPECT_EQ(hardware["environmentalSensorsList"],
            json::array({{{"sensorName", std::string(accelerometer.name())},
                          {"sensorPartNumber", std::string(accelerometer.modelNumber())},
                          {"sensorManufacturer", std::string(accelerometer.manufacturer())},
                          {"sensorType", std::string(accelerometer.name())},
                          {"specNumber", std::to_string(accelerometer.specNumber())}}}));
  // The scanner's revision, given as the number 9, is expected as the text "9", whereas the board
  // revisions above stay numbers.
  EXPECT_EQ(hardware["backCapPeripheralList"],
            json::array({{{"backCapPeripheralPartNumber", std::string(scanner.modelNumber())},
                          {"backCapPeripheralRevisionLevel", "9"},
                          {"backCapPeripheralName", std::string(scanner.name())},
                          {"backCapPeripheralType", std::string(scanner.name())},
                          {"backCapPeripheralManufacturer", std::string(scanner.manufacturer())},
                          {"specNumber", std::to_string(scanner.specNumber())}}}));
}

TEST_F(DeviceReportTest, MissingValuesStayPresentWithTheirFallbacks) {
  auto& device = tessaryn::platform::Device::current();
  device.setIdentifierForVendor(std::nullopt);
  tessaryn::platform::Bundle::main().setInfoValue(tessaryn::platform::kBundleShortVersionStringKey, "");
  setCoreAppSource([] { return std::optional<bool>(false); });
  const auto details = caseDetails();
  // The report is prepared before the identifier is read back, so the comparison below shows that
  // the identifier sent is the one the device goes on returning.
  auto report = UpdateDeviceService::prepareUpdateDeviceRequest(details.get());
  ASSERT_TRUE(report);
  // Without the host's identifier the phone still has one: made once, kept, sent in one form.
  const auto made = device.identifierForVendor();
  ASSERT_TRUE(made);
  // The usual UUID text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(made->size(), 36u);
  EXPECT_EQ(device.identifierForVendor(), made);
  EXPECT_EQ((*report)["hostDevice"]["serialNumber"], *made);
  EXPECT_EQ((*report)["hostDevice"]["imei"], *made);
  // A bundle without its short version: the applications text is "{}".
  EXPECT_EQ((*report)["hostDevice"]["applications"], "{}");
  // Build number 45 still stands from SetUp and the app source now answers false, so the same call
  // gives DemoApp with "3.0(45)".
  tessaryn::platform::Bundle::main().setInfoValue(tessaryn::platform::kBundleShortVersionStringKey, "3.0");
  report = UpdateDeviceService::prepareUpdateDeviceRequest(details.get());
  EXPECT_EQ(json::parse((*report)["hostDevice"]["applications"].get<std::string>()),
            (json{{"DemoApp", "3.0(45)"}}));

  // No connected case: nothing to report, and nothing sent.
  EXPECT_FALSE(UpdateDeviceService::prepareUpdateDeviceRequest());
  test_support::Outcome<std::optional<tessaryn::platform::NSError>> outcome;
  // The refusal arrives through the completion as an error with code 400, so the test waits for
  // the outcome before reading it.
  UpdateDeviceService::updateDevice(outcome.completion());
  const auto [error] = outcome.wait(harness());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 400);
}

TEST(BrokerAddress, OnlyATlsSchemeWithAHostAndAPortInRangeIsAccepted) {
  struct Case {
    const char* text;
    // Empty means the text must be refused; otherwise the url keeps scheme and host, and the port
    // is separate text.
    std::optional<BrokerAddress> expected;
  };
  // Ports 1 and 65535 are the accepted ends of the range, with 0 and 65536 just outside. A leading
  // zero is dropped, so "08883" gives "8883". The refused rows each break one rule, such as a
  // second colon, a user name, a space or a path.
  const std::vector<Case> cases = {
      {"ssl://broker.example:8883", BrokerAddress{"ssl://broker.example", "8883"}},
      {"tls://10.0.0.2:1", BrokerAddress{"tls://10.0.0.2", "1"}},
      {"mqtts://b:65535", BrokerAddress{"mqtts://b", "65535"}},
      {"ssl://b:08883", BrokerAddress{"ssl://b", "8883"}},
      {"tcp://b:1883", std::nullopt},
      {"b:8883", std::nullopt},
      {"ssl://:8883", std::nullopt},
      {"ssl://b", std::nullopt},
      {"ssl://b:", std::nullopt},
      {"ssl://b:0", std::nullopt},
      {"ssl://b:65536", std::nullopt},
      {"ssl://b:88x3", std::nullopt},
      {"ssl://a:b:8883", std::nullopt},
      {"ssl://user@b:8883", std::nullopt},
      {"ssl://b c:8883", std::nullopt},
      {"ssl://b/x:8883", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = GetSLLCertificateService::parseBrokerAddress(c.text);
    EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    // A mismatch is already reported above; this guard keeps the field checks from reading an
    // empty optional, and the loop goes on to the next row.
    if (parsed && c.expected) {
      EXPECT_EQ(parsed->url, c.expected->url) << c.text;
      EXPECT_EQ(parsed->port, c.expected->port) << c.text;
    }
  }
}

// A true result means refusal, the opposite sense to the parser's has_value above. The second
// input is not empty, so a check for missing bytes alone would not pass.
TEST(Pkcs12Check, RefusesWhatIsNoIdentity) {
  EXPECT_TRUE(GetSLLCertificateService::checkPkcs12({}, "x"));
  EXPECT_TRUE(GetSLLCertificateService::checkPkcs12(std::vector<std::uint8_t>(64, 0x30), "x"));
}

}  // namespace
