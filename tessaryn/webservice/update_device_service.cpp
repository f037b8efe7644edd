// The device report's blocks, live and fixed.
#include "tessaryn/webservice/update_device_service.h"

#include <string>
#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/core/lifecycle_services.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/platform/bundle.h"
#include "tessaryn/platform/device.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/call_end_reading.h"
#include "tessaryn/webservice/web_service_url.h"

namespace tessaryn {
namespace {

using nlohmann::json;

// The fixed sample literals: the same in every report.
constexpr const char* kSampleCapSerialNumber = "356938035643809";
constexpr const char* kSampleCapModelNumber = "VXC100";
constexpr const char* kSampleEndCapModelNumber = "VX-EC-000001";

// Apart from the type id, the values come from the live details. That id is the number 3, whereas
// sample() sends its ids as text, so the two differ in JSON type on the wire.
json caseBlock(const VevezIrodDetails& details) {
  return {{"baseCaseType", {{"id", 3}}},
          {"batteryStatus", details.batteryStatus()},
          {"fwversionNumber", details.firmwareVersion()},
          {"modelNumber", std::string(details.modelNumber())},
          {"partNumber", details.mainBoard().partNumber()},
          {"revision", details.mainBoard().revision()},
          {"serialNumber", details.serialNumber()},
          {"whetherActive", details.isActive()},
          {"whetherHasIssue", details.hasIssue()}};
}

// Takes no details, so nothing here follows the connected case: the battery status of 50 and the
// active flag go out whatever its state.
json sampleCap() {
  return {{"serialNumber", kSampleCapSerialNumber}, {"fwVersion", "0.5"},
          {"partNumber", "2"},                      {"modelNumber", kSampleCapModelNumber},
          {"revision", "1"},                        {"batteryStatus", 50},
          {"whetherHasIssue", false},               {"whetherActive", true}};
}

// {"CoreApp" or "DemoApp": "<short version>(<build>)"} as pretty-printed text; "{}" when the
// bundle lacks either version.
std::string applications() {
  const auto& bundle = tessaryn::platform::Bundle::main();
  const auto shortVersion = bundle.infoValue(tessaryn::platform::kBundleShortVersionStringKey);
  const auto build = bundle.infoValue(tessaryn::platform::kBundleVersionKey);
  if (!shortVersion || !build) return "{}";
  // The double braces make an object with one member, as nlohmann/json reads a list of pairs with
  // string keys as an object. In the core app, version 2.1 with build 45 gives {"CoreApp":
  // "2.1(45)"}.
  const json object = {{hostIsCoreApp() ? "CoreApp" : "DemoApp", *shortVersion + "(" + *build + ")"}};
  try {
    // The result is text, so hostDeviceBlock() embeds it as a JSON string and not as a nested
    // object. By default dump() throws on invalid UTF-8; catching that here keeps a bad version
    // text from ending the whole report.
    return object.dump(2);
  } catch (const json::exception&) {
    return "{}";  // version texts that are not UTF-8
  }
}

json hostDeviceBlock() {
  const auto& device = tessaryn::platform::Device::current();
  // The one vendor identifier fills both serialNumber and imei. Without it both are empty strings,
  // so the keys stay in the report.
  const auto identifier = device.identifierForVendor().value_or("");
  // A missing push token likewise becomes an empty string. Further down, the battery level is
  // scaled from a fraction to a percentage: 0.5 is sent as 50.0.
  return {{"fcmRegId", TessarynSettings::shared().apnsToken().value_or("")},
          {"serialNumber", identifier},
          {"imei", identifier},
          {"deviceModel", modelName()},
          {"brandName", device.model()},
          {"basebandVersion", device.systemVersion()},
          {"osversion", device.systemVersion()},
          {"ostype", std::string(kDeviceOSType)},
          {"batteryStatus", static_cast<double>(device.batteryLevel()) * 100.0},
          {"deviceName", device.name()},
          {"applications", applications()},
          {"whetherActive", true}};
}

// Gives the fixed peripherals one common shape: callers supply the five texts, while revision,
// firmware version and both flags are the same for each. All five parameters have the same type,
// so swapped arguments would compile unnoticed.
json sample(const char* typeId, const char* modelNumber, const char* partNumber,
            const char* serialNumber, const char* name) {
  return {{"peripheralSensorTypes", {{"id", typeId}}},
          {"modelNumber", modelNumber},
          {"partNumber", partNumber},
          {"revision", "1"},
          {"serialNumber", serialNumber},
          {"fwversionNumber", "0.5"},
          {"powerState", true},
          {"whetherActive", true},
          {"peripheralSensor", name}};
}

// The two entries share a model number and differ in type id, part number, serial number and name.
json endCapSamples() {
  return json::array({sample("1", kSampleEndCapModelNumber, "1.1.1", "CAP_BARC_0001", "Barcode Scanner"),
                      sample("2", kSampleEndCapModelNumber, "1.1.2", "CAP_SMAR_0001", "Smartcard Reader")});
}

// The four share type id 13 and part number 1.1.13, so only model number, serial number and name
// tell them apart.
json sensorSamples() {
  return json::array(
      {sample("13", "ENV_ACC_001", "1.1.13", "ENV_ACC_0001", "Accelerometer"),
       sample("13", "ENV_TEM_001", "1.1.13", "ENV_TEM_0001", "Temperature Sensor"),
       sample("13", "ENV_HUM_001", "1.1.13", "ENV_HUM_0001", "Humidity Sensor"),
       sample("13", "ENV_BAR_001", "1.1.13", "ENV_BAR_0001", "Barometric Pressure Sensor")});
}

json hardwareBlock(const VevezIrodDetails& details) {
  // Created as an array because a default json value is null: with no sensors connected the report
  // carries [] and not null. The peripherals list below relies on the same.
  json sensors = json::array();
  for (const auto& sensor : details.connectedSensors()) {
    // The sensor's name is sent as both its name and its type, and the spec number goes out as
    // text.
    sensors.push_back({{"sensorName", std::string(sensor.name())},
                       {"sensorPartNumber", std::string(sensor.modelNumber())},
                       {"sensorManufacturer", std::string(sensor.manufacturer())},
                       {"sensorType", std::string(sensor.name())},
                       {"specNumber", std::to_string(sensor.specNumber())}});
  }
  json peripherals = json::array();
  for (const auto& peripheral : details.connectedPeripherals()) {
    // Revision and spec number are converted to text here, while the battery and board revisions
    // below are passed on unconverted.
    peripherals.push_back({{"backCapPeripheralPartNumber", std::string(peripheral.modelNumber())},
                           {"backCapPeripheralRevisionLevel", std::to_string(peripheral.revision())},
                           {"backCapPeripheralName", std::string(peripheral.name())},
                           {"backCapPeripheralType", std::string(peripheral.name())},
                           {"backCapPeripheralManufacturer", std::string(peripheral.manufacturer())},
                           {"specNumber", std::to_string(peripheral.specNumber())}});
  }
  // Battery, connector and card may each be absent, so they are tested before their fields are
  // read. A 0 then takes the place of each value, and the report keeps the same keys.
  const auto battery = details.battery();
  const auto connector = details.pcbBoard();
  const auto sdCard = details.sdCard();
  return {{"batteryPartNumber", battery ? battery->partNumber : 0},
          {"batteryRevisionLevel", battery ? battery->revision : 0},
          {"bootloaderVersion", details.bootloaderFirmwareVersion()},
          {"firmwareVersion", details.firmwareVersion()},
          {"interfaceBoardPartNumber", connector ? connector->partNumber : 0},
          {"interfaceBoardRevisionLevel", connector ? connector->revision : 0},
          {"mainBoardPartNumber", details.mainBoard().partNumber()},
          {"mainBoardRevisionLevel", details.mainBoard().revision()},
          {"mainBoardSerialNumber", details.serialNumber()},
          {"modelName", std::string(details.modelName())},
          {"modelNumber", std::string(details.modelNumber())},
          {"sdCardPartNumber", sdCard ? sdCard->partNumber : 0},
          {"serialNumber", details.mainBoard().serialNumber()},
          {"environmentalSensorsList", std::move(sensors)},
          {"backCapPeripheralList", std::move(peripherals)}};
}

}  // namespace

// Uses the details it is given, or those of the connected case when the pointer is null; without
// either there is no value.
std::optional<json> UpdateDeviceService::prepareUpdateDeviceRequest(const VevezIrodDetails* details) {
  // Declared outside the branch so that the shared ownership outlives it: `details` becomes a raw
  // pointer to this object and is read until the report is built.
  std::shared_ptr<VevezIrodDetails> connected;
  if (!details) {
    connected = connectedVevezIrod();
    if (!connected) return std::nullopt;
    details = connected.get();
  }
  // Only baseCase and korvane are built from `details`. The single cap is wrapped with json::array
  // because a braced list of one element can be taken for the element itself, which would lose the
  // list.
  return json{{"baseCase", caseBlock(*details)},
              {"capList", json::array({sampleCap()})},
              {"hostDevice", hostDeviceBlock()},
              {"peripheralSensorCap", endCapSamples()},
              {"peripheralSensorBaseCase", sensorSamples()},
              {"korvane", hardwareBlock(*details)}};
}

void UpdateDeviceService::updateDevice(Completion completion, bool turnTaken, CallEnded ended) {
  // Preset so that there is an error to hand on even if serviceUrl should fail without filling one
  // in.
  tessaryn::platform::NSError urlError = makeNSError(WSErrorCode::badRequest);
  const auto url = serviceUrl(WebServiceURL::updateDeviceInfo, {}, &urlError);
  auto report = prepareUpdateDeviceRequest();
  if (!report || !url) {
    // `ended` is answered before `completion`, the order the reply handler keeps too. If both the
    // address and the report are missing, the address error is the one given.
    detail::answerOnMain(std::move(ended), CallEnd::refused);
    detail::answerOnMain(std::move(completion),
                         url ? makeNSError(WSErrorCode::badRequest) : urlError);
    return;
  }
  RequestModel model{*url, std::move(report), std::nullopt, HTTPMethod::post};
  model.turnTaken = turnTaken;
  // Has to come before the send, which moves `model` away.
  auto end = callEndCompletion(model, std::move(ended));
  SecureWebService::sendRequest(
      std::move(model),
      [completion = std::move(completion), end = std::move(end)](
          std::optional<json> value, std::optional<tessaryn::platform::NSError> error) {
        // `error` is passed here first and moved only on the next line; the other way round, `end`
        // would get a moved-from error. The reply's value goes to `end` alone, so the completion
        // learns only of success or failure.
        if (end) end(std::move(value), error);
        if (completion) completion(std::move(error));
      });
}

}  // namespace tessaryn
