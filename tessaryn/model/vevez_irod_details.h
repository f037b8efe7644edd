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

/// Thread safety (the four board records): immutable values; any thread.
class TESSARYN_EXPORT MainBoard {
 public:
  /// The board type comes from the revision and the configuration from the part number.
  MainBoard(std::string serialNumber, std::int64_t partNumber, std::int64_t revision);
  /// The serial number is then "NA".
  MainBoard(std::int64_t partNumber, std::int64_t revision);

  /// The board's serial number as the case reports it, or "NA".
  const std::string& serialNumber() const { return serialNumber_; }
  /// The board's part number.
  std::int64_t partNumber() const { return partNumber_; }
  /// The board's revision.
  std::int64_t revision() const { return revision_; }
  /// The board type, from the revision.
  BoardType boardType() const { return boardType_; }
  /// The board configuration, from the part number.
  BoardConfiguration boardConfiguration() const { return boardConfiguration_; }

 private:
  std::string serialNumber_;
  std::int64_t partNumber_;
  std::int64_t revision_;
  BoardType boardType_;
  BoardConfiguration boardConfiguration_;
};

/// The connector board.
struct TESSARYN_EXPORT PCBBoard {
  std::int64_t partNumber = 0;  ///< the connector board's part number
  std::int64_t revision = 0;  ///< its revision
};

/// The case's SD card.
struct TESSARYN_EXPORT SDCard {
  std::int64_t partNumber = 0;  ///< the card's part number
  std::string barcodeNumber;  ///< its barcode number, as the case reports it
};

/// The case's battery pack.
struct TESSARYN_EXPORT VevezIrodBattery {
  std::int64_t partNumber = 0;  ///< the pack's part number
  std::int64_t revision = 0;  ///< its revision
  std::string barcodeNumber;  ///< its barcode number, as the case reports it
};

/// The pair of opcodes that carries a data peripheral's traffic.
struct TESSARYN_EXPORT PeripheralOpCodes {
  OPCode sendOpCode;  ///< what the phone sends the peripheral's data on
  OPCode receiveOpCode;  ///< what the phone receives the peripheral's data on
  /// Equal when both opcodes are.
  bool operator==(const PeripheralOpCodes&) const = default;
};

/// Held through std::shared_ptr: the connection manager keeps the connected case's record and
/// everyone else reads it from there.
/// Thread safety: any thread. The fields that change after construction (battery text,
/// bootloader version, connector board, SD card, battery pack, sensor details) are read and
/// written under the record's own lock, each read giving a copy.
class TESSARYN_EXPORT VevezIrodDetails {
 public:
  /// `isActive` is true and `hasIssue` false at connection; the bootloader version is set later.
  VevezIrodDetails(std::string batteryStatus, std::string firmwareVersion, std::string serialNumber,
                   std::string modelNumber, bool isActive, bool hasIssue,
                   std::string mainBoardSerialNumber, std::int64_t mainBoardPartNumber,
                   std::int64_t mainBoardRevision,
                   std::string bootloaderFirmwareVersion = std::string());

  VevezIrodDetails(const VevezIrodDetails&) = delete;
  VevezIrodDetails& operator=(const VevezIrodDetails&) = delete;

  /// The case battery's charge in percent as text, updated with each battery report.
  std::string batteryStatus() const;
  /// Replaces the battery text.
  void setBatteryStatus(std::string value);
  /// The case's firmware version, as reported at connection.
  const std::string& firmwareVersion() const { return firmwareVersion_; }
  /// The case's serial number.
  const std::string& serialNumber() const { return serialNumber_; }
  /// Whether the case is active; true at connection.
  bool isActive() const { return isActive_; }
  /// Whether the case has an issue; false at connection.
  bool hasIssue() const { return hasIssue_; }
  /// The bootloader's firmware version; empty until read.
  std::string bootloaderFirmwareVersion() const;
  /// Sets the bootloader's firmware version.
  void setBootloaderFirmwareVersion(std::string value);
  /// The main board.
  const MainBoard& mainBoard() const { return mainBoard_; }
  /// The connector board, once read.
  std::optional<PCBBoard> pcbBoard() const;
  /// Sets the connector board.
  void setPcbBoard(std::optional<PCBBoard> value);
  /// The SD card, once read.
  std::optional<SDCard> sdCard() const;
  /// Sets the SD card.
  void setSdCard(std::optional<SDCard> value);
  /// The battery pack, once read.
  std::optional<VevezIrodBattery> battery() const;
  /// Sets the battery pack.
  void setBattery(std::optional<VevezIrodBattery> value);
  /// The sensor and peripheral details, once read (SensorReport).
  std::optional<DeviceDetails> vevezirodSensorDetails() const;
  /// Sets the sensor and peripheral details.
  void setVevezirodSensorDetails(std::optional<DeviceDetails> value);

  /// The main board's type.
  BoardType boardType() const { return mainBoard_.boardType(); }
  /// Absent when the reported model-number text matched none of the known models.
  std::optional<VevezIrodModelNumber> vevezIrodModelNumber() const { return vevezIrodModelNumber_; }
  /// From the reported model when it matched, from the main board's configuration otherwise.
  std::string_view modelName() const;
  /// The model-number text: from the reported model when it matched, from the main board's
  /// configuration otherwise.
  std::string_view modelNumber() const;
  /// Empty until the sensor details are set.
  std::vector<Sensor> connectedSensors() const;
  /// Empty until the sensor details are set.
  std::vector<Peripheral> connectedPeripherals() const;

  /// The end cap of the first listed peripheral with that identifier.
  std::optional<EndCapNumber> connectedToEndCap(PeripheralId peripheral) const;
  /// The scanner sends on its end cap's data-in opcode and receives on its data-out opcode; the
  /// card reader sends on the USB data-out opcode and receives on the USB data-in opcode. End
  /// cap 1 takes the A pair, any other end cap the B pair; other peripherals have none.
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
