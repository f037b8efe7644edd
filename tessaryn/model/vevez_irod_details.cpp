// The case's identity record and the questions it answers.
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/link/op_code.h"

#include <utility>

namespace tessaryn {

// Keeps the identity of the connected case and answers questions derived from it. What is known at
// connection is fixed in the constructors, where the main board also derives its type and
// configuration; the other fields are filled in later through setters. Those later fields share
// one mutex, which is not recursive, so a method holding it must not call another that locks it.
// Peripheral questions run from the sensor details through connectedToEndCap() to opCode().
MainBoard::MainBoard(std::string serialNumber, std::int64_t partNumber, std::int64_t revision)
    : serialNumber_(std::move(serialNumber)),
      partNumber_(partNumber),
      revision_(revision),
      boardType_(fromRawValueOrFallback<BoardType>(revision)),
      boardConfiguration_(fromRawValueOrFallback<BoardConfiguration>(partNumber)) {}

MainBoard::MainBoard(std::int64_t partNumber, std::int64_t revision)
    : MainBoard("NA", partNumber, revision) {}

// The model text is matched strictly and not kept: an unmatched one leaves the model empty, and
// modelName() and modelNumber() then turn to the main board. No lock is needed here, as no other
// thread can have the record yet.
VevezIrodDetails::VevezIrodDetails(std::string batteryStatus, std::string firmwareVersion,
                                   std::string serialNumber, std::string modelNumber, bool isActive,
                                   bool hasIssue, std::string mainBoardSerialNumber,
                                   std::int64_t mainBoardPartNumber, std::int64_t mainBoardRevision,
                                   std::string bootloaderFirmwareVersion)
    : firmwareVersion_(std::move(firmwareVersion)),
      serialNumber_(std::move(serialNumber)),
      isActive_(isActive),
      hasIssue_(hasIssue),
      mainBoard_(std::move(mainBoardSerialNumber), mainBoardPartNumber, mainBoardRevision),
      vevezIrodModelNumber_(fromRawValue<VevezIrodModelNumber>(modelNumber)),
      batteryStatus_(std::move(batteryStatus)),
      bootloaderFirmwareVersion_(std::move(bootloaderFirmwareVersion)) {}

// The copy is made while the lock is held; a returned reference would let the caller read the
// string while a setter changes it.
std::string VevezIrodDetails::batteryStatus() const {
  std::lock_guard lock(mutex_);
  return batteryStatus_;
}
void VevezIrodDetails::setBatteryStatus(std::string value) {
  std::lock_guard lock(mutex_);
  batteryStatus_ = std::move(value);
}
std::string VevezIrodDetails::bootloaderFirmwareVersion() const {
  std::lock_guard lock(mutex_);
  return bootloaderFirmwareVersion_;
}
void VevezIrodDetails::setBootloaderFirmwareVersion(std::string value) {
  std::lock_guard lock(mutex_);
  bootloaderFirmwareVersion_ = std::move(value);
}
std::optional<PCBBoard> VevezIrodDetails::pcbBoard() const {
  std::lock_guard lock(mutex_);
  return pcbBoard_;
}
// Passing no value clears the board again. Each setter locks on its own, so a reader can see this
// field updated before the SD card or battery.
void VevezIrodDetails::setPcbBoard(std::optional<PCBBoard> value) {
  std::lock_guard lock(mutex_);
  pcbBoard_ = std::move(value);
}
std::optional<SDCard> VevezIrodDetails::sdCard() const {
  std::lock_guard lock(mutex_);
  return sdCard_;
}
void VevezIrodDetails::setSdCard(std::optional<SDCard> value) {
  std::lock_guard lock(mutex_);
  sdCard_ = std::move(value);
}
std::optional<VevezIrodBattery> VevezIrodDetails::battery() const {
  std::lock_guard lock(mutex_);
  return battery_;
}
void VevezIrodDetails::setBattery(std::optional<VevezIrodBattery> value) {
  std::lock_guard lock(mutex_);
  battery_ = std::move(value);
}
std::optional<DeviceDetails> VevezIrodDetails::vevezirodSensorDetails() const {
  std::lock_guard lock(mutex_);
  return vevezirodSensorDetails_;
}
// Replaces the details as a whole, so the sensor, peripheral, end cap and opcode answers all
// change with this one call.
void VevezIrodDetails::setVevezirodSensorDetails(std::optional<DeviceDetails> value) {
  std::lock_guard lock(mutex_);
  vevezirodSensorDetails_ = std::move(value);
}

std::string_view VevezIrodDetails::modelName() const {
  // The namespace qualifier is needed: unqualified, the name would find this member function,
  // which hides the free ones.
  if (vevezIrodModelNumber_) return tessaryn::modelName(*vevezIrodModelNumber_);
  return tessaryn::modelName(mainBoard_.boardConfiguration());
}

// Chooses its source by the same test as modelName(), so name and number describe the same model.
// Both read only const members and take no lock.
std::string_view VevezIrodDetails::modelNumber() const {
  if (vevezIrodModelNumber_) return tessaryn::modelNumber(*vevezIrodModelNumber_);
  return tessaryn::modelNumber(mainBoard_.boardConfiguration());
}

std::vector<Sensor> VevezIrodDetails::connectedSensors() const {
  std::lock_guard lock(mutex_);
  // Reads the field directly, because vevezirodSensorDetails() would lock the mutex already held
  // here.
  if (!vevezirodSensorDetails_) return {};
  return vevezirodSensorDetails_->sensors();
}

std::vector<Peripheral> VevezIrodDetails::connectedPeripherals() const {
  std::lock_guard lock(mutex_);
  if (!vevezirodSensorDetails_) return {};
  return vevezirodSensorDetails_->peripherals();
}

std::optional<EndCapNumber> VevezIrodDetails::connectedToEndCap(PeripheralId peripheral) const {
  std::lock_guard lock(mutex_);
  if (!vevezirodSensorDetails_) return std::nullopt;
  // Walks the list under the lock and stops at the first match; a later entry with the same
  // identifier is not looked at.
  for (const Peripheral& p : vevezirodSensorDetails_->peripherals()) {
    if (p.peripheralId() == peripheral) return p.connectedToEndcapNumber();
  }
  return std::nullopt;
}

std::optional<PeripheralOpCodes> VevezIrodDetails::opCode(PeripheralId peripheral) const {
  // The lock is taken and released inside this call, and the rest works on the local result.
  const std::optional<EndCapNumber> endCap = connectedToEndCap(peripheral);
  if (!endCap) return std::nullopt;
  const bool endCapA = *endCap == EndCapNumber::endCapOne;
  switch (peripheral) {
    case PeripheralId::zebraBCS:
      return endCapA
                 ? PeripheralOpCodes{OPCode::OPC_ENDCAP_A_DATA_IN, OPCode::OPC_ENDCAP_A_DATA_OUT}
                 : PeripheralOpCodes{OPCode::OPC_ENDCAP_B_DATA_IN, OPCode::OPC_ENDCAP_B_DATA_OUT};
    // The direction names run opposite to the scanner's: the first opcode is the one the phone
    // sends on, which is DATA_IN for the scanner but USB_DATA_OUT here. Swapping the pair would
    // reverse the traffic.
    case PeripheralId::idTech4880:
      return endCapA ? PeripheralOpCodes{OPCode::OPC_BACKCAP_A_USB_DATA_OUT,
                                         OPCode::OPC_BACKCAP_A_USB_DATA_IN}
                     : PeripheralOpCodes{OPCode::OPC_BACKCAP_B_USB_DATA_OUT,
                                         OPCode::OPC_BACKCAP_B_USB_DATA_IN};
    // Reached by peripherals that are listed on an end cap but have no data opcodes here.
    default:
      return std::nullopt;
  }
}

}  // namespace tessaryn
