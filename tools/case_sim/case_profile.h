// The simulated case's identity and readings: what it answers to each request and how it
// presents itself in the accessory folder. A profile is a JSON file; every field it leaves out
// keeps the built-in default, a plausible case with firmware "2.5.4".
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/error.h"

namespace case_sim {

// The protocol string the simulated case lists unless its profile says otherwise.
inline constexpr std::string_view kDefaultProtocolString = "com.vintra.smartcase";

// The 7-byte battery status record, byte for byte.
struct BatteryRecord {
  std::uint8_t percentage = 87;
  std::uint8_t fraction = 3;
  std::uint8_t chargerStatus = 4;
  std::uint8_t caseChargingStatus = 1;
  std::uint8_t deviceChargingStatus = 0;
  std::uint8_t endCap1Powered = 1;
  std::uint8_t endCap2Powered = 0;

  bool operator==(const BatteryRecord&) const = default;
};

// One entry of the sensor list: its identifier byte and its state byte (functional state in
// bits 7-6, status in bits 5-0).
struct SensorEntry {
  std::uint8_t id = 0;
  std::uint8_t state = 0;

  bool operator==(const SensorEntry&) const = default;
};

// What the case's sensors read, in the units the case sends: g, degrees per second,
// microtesla, degrees Celsius, percent and bar. The case streams them unchanged.
struct SensorReadings {
  std::array<float, 3> acceleration{0.02f, -0.01f, 0.98f};
  std::array<float, 3> angularVelocity{0.5f, -0.25f, 0.125f};
  std::array<float, 3> direction{22.0f, -5.5f, 41.0f};
  float temperature = 22.5f;
  float humidity = 45.0f;
  float pressure = 1.01325f;
  // Every n-th streamed accelerometer and environment sample is flagged invalid (0: none), its
  // flagged value unusable; the environment's flags take turns: temperature, humidity,
  // pressure. None by default: a healthy case, whose host logs no invalid samples.
  std::uint16_t invalidEvery = 0;

  bool operator==(const SensorReadings&) const = default;
};

struct CaseProfile {
  // How the case appears in the accessory folder (the endpoint is filled in when it starts).
  std::string accessoryName = "Vintra Smart Case";
  std::string manufacturer = "Vintra";
  std::string accessoryModelNumber = "KRV-TB2000XA";
  // None: the simulator's name decides it (accessorySerialNumber() in case_simulator.h), so
  // that simulators started under different names are different accessories.
  std::optional<std::string> accessorySerialNumber;
  std::string hardwareRevision = "2";
  std::vector<std::string> protocolStrings{std::string(kDefaultProtocolString)};

  // Serial numbers as the phone shows them: Base32 texts (A-Z, 2-7) of the bytes the case
  // holds, which it sends least significant byte first.
  std::string serialNumber = "VX25CASE";
  std::string mainBoardSerialNumber = "MB25CASE";
  // Dotted decimal, one byte per part.
  std::string firmwareVersion = "2.5.4";
  // The version of the images the framework carries (its resource folder's image files): what
  // the case reports once it has restarted into one written whole. Dotted decimal.
  std::string bundledFirmwareVersion = "2.5.4";
  std::string modelNumber = "Vintra, iOS, BCS";

  std::uint16_t mainBoardPartNumber = 4660;
  std::uint16_t batteryPartNumber = 5120;
  // The end caps' part numbers are their peripherals' identifiers: an Intermec barcode scanner
  // on end cap 1 and a MagTek card reader on end cap 2.
  std::uint16_t endCap1PartNumber = 0x0020;
  std::uint16_t endCap2PartNumber = 0x0010;
  std::uint16_t connectorPartNumber = 12288;
  std::uint16_t sdCardPartNumber = 16384;

  std::uint8_t mainBoardRevision = 3;
  std::uint8_t batteryRevision = 1;
  std::uint8_t ledBoardRevision = 2;
  std::uint8_t endCap1Revision = 1;
  std::uint8_t endCap2Revision = 1;
  std::uint8_t connectorRevision = 1;

  std::string batteryBarcode = "BAT-25-0001";
  std::string sdCardBarcode = "SD-25-0001";
  std::string endCap1Barcode = "EC1-25-0001";
  std::string endCap2Barcode = "EC2-25-0001";

  BatteryRecord battery;
  std::vector<SensorEntry> sensors{{1, 0x41}, {4, 0x01}, {5, 0x02}, {7, 0x01}};

  // In tenths of a second, as the case keeps them.
  std::uint16_t accelerometerPollingRate = 1;
  std::uint16_t environmentPollingRate = 10;
  std::uint16_t imuPollingRate = 1;
  SensorReadings readings;

  // Seconds between battery-status notifications; 0 sends none on its own.
  std::uint16_t batteryNotificationInterval = 60;
};

// The built-in case.
CaseProfile defaultCaseProfile();

// Reads a profile over the default. Unknown keys, values of the wrong type or out of range,
// texts too long for one reply (255 bytes) and serial numbers that are not Base32 are errors.
tessaryn::platform::AccessoryResult<CaseProfile> parseCaseProfile(std::string_view json);
// A profile file is a regular file of at most kMaxProfileSize bytes, like an accessory
// descriptor; anything else (a device, a FIFO, a huge file) is refused before it is read.
inline constexpr std::size_t kMaxProfileSize = 64 * 1024;
tessaryn::platform::AccessoryResult<CaseProfile> loadCaseProfile(const std::filesystem::path& file);

// The text of a regular file of at most 64 KiB (profiles, scripts); anything else is refused
// with an error that starts with `what`.
tessaryn::platform::AccessoryResult<std::string> readBoundedFile(const std::filesystem::path& file,
                                                                const std::string& what);

// Profiles and scripts are JSON of at most kMaxProfileSize bytes nested at most this deep (the
// deepest either needs is 3 levels); a deeper one is refused before it is read into values.
inline constexpr std::size_t kMaxDocumentDepth = 16;

// A serial number of the case is 1 to kMaxSerialNumberBytes bytes.
inline constexpr std::size_t kMaxSerialNumberBytes = 20;

// The bytes a Base32 serial text stands for, in the order the case sends them; no value for
// a text that is not Base32 of 1 to kMaxSerialNumberBytes whole bytes.
std::optional<std::vector<std::uint8_t>> serialNumberBytes(std::string_view base32);

// One sensor reading as the case sends it, a single-precision number: the value, or no value
// with the reason in `problem`. Profiles and scripts both read readings with it.
std::optional<float> readingValue(const nlohmann::json& value, std::string* problem);

// "2.5.4" as the bytes 2, 5, 4; no value unless every part is a number up to 255.
std::optional<std::vector<std::uint8_t>> firmwareVersionBytes(std::string_view version);

}  // namespace case_sim
