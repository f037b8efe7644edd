/// @file
/// The identity record of the connected case: serial number, firmware and bootloader versions,
/// battery text, the main board with the model derived from it, the connector board, SD card
/// and battery pack, and the sensors and peripherals read at connection. It also answers which
/// model the case is, on which end cap a peripheral sits and which opcodes carry a data
/// peripheral's traffic.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/model/case_enums.h"
#include "tessaryn/model/device_details.h"
#include "tessaryn/model/sensor.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
enum class OPCode : std::uint16_t;

/// The case's main board as read at connection: its serial number, part number and revision,
/// and the board type and model configuration derived from them.
///
/// Thread safety (this and the three other board records): immutable values; any thread.
class TESSARYN_EXPORT MainBoard {
 public:
  /// A board with these values; the board type comes from the revision and the configuration
  /// from the part number, each `unknown` for a number it does not know.
  MainBoard(std::string serialNumber, std::int64_t partNumber, std::int64_t revision);
  /// A board with these values and the serial number "NA".
  MainBoard(std::int64_t partNumber, std::int64_t revision);

  /// The board's serial number as the case reports it, or "NA".
  const std::string& serialNumber() const { return serialNumber_; }
  /// The board's part number, as the case reports it.
  std::int64_t partNumber() const { return partNumber_; }
  /// The board's revision number, as the case reports it.
  std::int64_t revision() const { return revision_; }
  /// The board's hardware revision as a type, from the revision number.
  BoardType boardType() const { return boardType_; }
  /// The product model the board is built for, from the part number.
  BoardConfiguration boardConfiguration() const { return boardConfiguration_; }

 private:
  std::string serialNumber_;
  std::int64_t partNumber_;
  std::int64_t revision_;
  BoardType boardType_;
  BoardConfiguration boardConfiguration_;
};

/// The case's connector circuit board as read after connection: its part number and revision.
struct TESSARYN_EXPORT PCBBoard {
  std::int64_t partNumber = 0;  ///< the connector board's part number; 0 when not answered
  std::int64_t revision = 0;  ///< its revision number; 0 when not answered
};

/// The memory card built into the case as read after connection: its part number and barcode
/// (label) number.
struct TESSARYN_EXPORT SDCard {
  std::int64_t partNumber = 0;  ///< the card's part number; 0 when not answered
  std::string barcodeNumber;  ///< its barcode number; empty when not answered
};

/// The case's battery pack as its manufacturing record reads after connection: part number,
/// revision and barcode (label) number.
struct TESSARYN_EXPORT VevezIrodBattery {
  std::int64_t partNumber = 0;  ///< the pack's part number; 0 when not answered
  std::int64_t revision = 0;  ///< its revision number; 0 when not answered
  std::string barcodeNumber;  ///< its barcode number; empty when not answered
};

/// The pair of case-link opcodes that carries a data peripheral's traffic (the scanner's or the
/// card reader's), for the framework's own requests.
struct TESSARYN_EXPORT PeripheralOpCodes {
  OPCode sendOpCode;  ///< what the phone sends the peripheral's data on
  OPCode receiveOpCode;  ///< what the phone receives the peripheral's data on
  /// Equal when both opcodes are.
  bool operator==(const PeripheralOpCodes&) const = default;
};

/// The identity record of the connected case: serial number, model, firmware versions, battery
/// charge, boards, and the sensors and peripherals read at connection.
///
/// TessarynManager::connectedVevezIrod() hands out the connected case's record; the start-up
/// steps fill the later fields as their answers come. Held through std::shared_ptr: the
/// connection manager keeps the record and everyone else reads it from there. Thread safety:
/// any thread. The fields that change after construction (battery text,
/// bootloader version, connector board, SD card, battery pack, sensor details) are read and
/// written under the record's own lock, each read giving a copy.
class TESSARYN_EXPORT VevezIrodDetails {
 public:
  /// A record with these values, as the start-up steps make it at connection: `isActive` is
  /// true and `hasIssue` false then; the bootloader version is set later.
  VevezIrodDetails(std::string batteryStatus, std::string firmwareVersion, std::string serialNumber,
                   std::string modelNumber, bool isActive, bool hasIssue,
                   std::string mainBoardSerialNumber, std::int64_t mainBoardPartNumber,
                   std::int64_t mainBoardRevision,
                   std::string bootloaderFirmwareVersion = std::string());

  VevezIrodDetails(const VevezIrodDetails&) = delete;
  VevezIrodDetails& operator=(const VevezIrodDetails&) = delete;

  /// The case battery's charge in percent as text ("85"), updated with each battery status the
  /// case sends.
  std::string batteryStatus() const;
  /// Replaces the battery text; the framework does so on each battery status.
  void setBatteryStatus(std::string value);
  /// The case's firmware version, as reported at connection.
  const std::string& firmwareVersion() const { return firmwareVersion_; }
  /// The case's serial number, as reported at connection; it keys the case's stored records.
  const std::string& serialNumber() const { return serialNumber_; }
  /// Whether the case is active: true for a record made at connection.
  bool isActive() const { return isActive_; }
  /// Whether the case has an issue: false for a record made at connection.
  bool hasIssue() const { return hasIssue_; }
  /// The version of the case's bootloader firmware; empty until the start-up steps read it.
  std::string bootloaderFirmwareVersion() const;
  /// Sets the bootloader's firmware version; the start-up steps do so once it is read.
  void setBootloaderFirmwareVersion(std::string value);
  /// The case's main board, as read at connection.
  const MainBoard& mainBoard() const { return mainBoard_; }
  /// The connector board; none until the start-up steps have read it.
  std::optional<PCBBoard> pcbBoard() const;
  /// Sets the connector board; the start-up steps do so once all board answers are in.
  void setPcbBoard(std::optional<PCBBoard> value);
  /// The SD card; none until the start-up steps have read it.
  std::optional<SDCard> sdCard() const;
  /// Sets the SD card; the start-up steps do so once all board answers are in.
  void setSdCard(std::optional<SDCard> value);
  /// The battery pack; none until the start-up steps have read it.
  std::optional<VevezIrodBattery> battery() const;
  /// Sets the battery pack; the start-up steps do so once all board answers are in.
  void setBattery(std::optional<VevezIrodBattery> value);
  /// The sensors, peripherals and phone read at connection (SensorReport); none until read.
  std::optional<DeviceDetails> vevezirodSensorDetails() const;
  /// Sets the sensor and peripheral details; the start-up steps do so once SensorReport has
  /// answered.
  void setVevezirodSensorDetails(std::optional<DeviceDetails> value);

  /// The main board's hardware revision as a type.
  BoardType boardType() const { return mainBoard_.boardType(); }
  /// The case's product model from the model-number text it reported; absent when the text
  /// matched none of the known models.
  std::optional<VevezIrodModelNumber> vevezIrodModelNumber() const { return vevezIrodModelNumber_; }
  /// The case's model name for people ("Korvane - Field Service, Apple iOS", ...): from the
  /// reported model when it matched, from the main board's configuration otherwise.
  std::string_view modelName() const;
  /// The case's product number ("KRV-TB1000XA", ...): from the reported model when it matched,
  /// from the main board's configuration otherwise.
  std::string_view modelNumber() const;
  /// The case's sensors, as DeviceDetails::sensors() lists them; empty until the sensor details
  /// are set.
  std::vector<Sensor> connectedSensors() const;
  /// The peripherals on the case's end caps and the enterprise-appliance board, as
  /// DeviceDetails::peripherals() lists them; empty until the sensor details are set.
  std::vector<Peripheral> connectedPeripherals() const;

  /// The end cap the peripheral sits on (the first listed one with that identifier); none
  /// when it is not listed or the sensor details are not set.
  std::optional<EndCapNumber> connectedToEndCap(PeripheralId peripheral) const;
  /// The opcodes that carry the peripheral's data, for its end cap: the Zebra scanner
  /// (zebraBCS) sends on its end cap's data-in opcode and receives on its data-out opcode; the
  /// ID TECH card reader (idTech4880) sends on the USB data-out opcode and receives on the USB
  /// data-in opcode. End cap 1 takes the A pair, any other end cap the B pair. None for other
  /// peripherals and for a peripheral that is not listed.
  std::optional<PeripheralOpCodes> opCode(PeripheralId peripheral) const;

 private:
  const std::string firmwareVersion_;
  const std::string serialNumber_;
  const bool isActive_;
  const bool hasIssue_;
  const MainBoard mainBoard_;
  const std::optional<VevezIrodModelNumber> vevezIrodModelNumber_;

  mutable std::mutex mutex_;
  std::string batteryStatus_;
  std::string bootloaderFirmwareVersion_;
  std::optional<PCBBoard> pcbBoard_;
  std::optional<SDCard> sdCard_;
  std::optional<VevezIrodBattery> battery_;
  std::optional<DeviceDetails> vevezirodSensorDetails_;
};

}  // namespace tessaryn
