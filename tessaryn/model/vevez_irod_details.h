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
#include "tessaryn/link/op_code.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Thread safety (the four board records): immutable values; any thread.
class TESSARYN_EXPORT MainBoard {
 public:
  /// The board type comes from the revision and the configuration from the part number.
  MainBoard(std::string serialNumber, std::int64_t partNumber, std::int64_t revision);
  /// The serial number is then "NA".
  MainBoard(std::int64_t partNumber, std::int64_t revision);

  const std::string& serialNumber() const { return serialNumber_; }
  std::int64_t partNumber() const { return partNumber_; }
  std::int64_t revision() const { return revision_; }
  BoardType boardType() const { return boardType_; }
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
  std::int64_t partNumber = 0;
  std::int64_t revision = 0;
};

struct TESSARYN_EXPORT SDCard {
  std::int64_t partNumber = 0;
  std::string barcodeNumber;
};

/// The case's battery pack.
struct TESSARYN_EXPORT VevezIrodBattery {
  std::int64_t partNumber = 0;
  std::int64_t revision = 0;
  std::string barcodeNumber;
};

/// The pair of opcodes that carries a data peripheral's traffic.
struct TESSARYN_EXPORT PeripheralOpCodes {
  OPCode sendOpCode;
  OPCode receiveOpCode;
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

  std::string batteryStatus() const;
  void setBatteryStatus(std::string value);
  const std::string& firmwareVersion() const { return firmwareVersion_; }
  const std::string& serialNumber() const { return serialNumber_; }
  bool isActive() const { return isActive_; }
  bool hasIssue() const { return hasIssue_; }
  std::string bootloaderFirmwareVersion() const;
  void setBootloaderFirmwareVersion(std::string value);
  const MainBoard& mainBoard() const { return mainBoard_; }
  std::optional<PCBBoard> pcbBoard() const;
  void setPcbBoard(std::optional<PCBBoard> value);
  std::optional<SDCard> sdCard() const;
  void setSdCard(std::optional<SDCard> value);
  std::optional<VevezIrodBattery> battery() const;
  void setBattery(std::optional<VevezIrodBattery> value);
  std::optional<DeviceDetails> vevezirodSensorDetails() const;
  void setVevezirodSensorDetails(std::optional<DeviceDetails> value);

  BoardType boardType() const { return mainBoard_.boardType(); }
  /// Absent when the reported model-number text matched none of the known models.
  std::optional<VevezIrodModelNumber> vevezIrodModelNumber() const { return vevezIrodModelNumber_; }
  /// From the reported model when it matched, from the main board's configuration otherwise.
  std::string_view modelName() const;
  std::string_view modelNumber() const;
  /// Empty until the sensor details are set.
  std::vector<Sensor> connectedSensors() const;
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
