// The case side of each opcode, written to the payload layouts the phone decodes: texts as
// ASCII, serial numbers as raw bytes, firmware versions one byte per part, part numbers as two
// bytes low byte first, revisions as one byte, polling rates as eight bytes (tenths of a
// second), shock alert conditions as the seven bytes they were set with, the sensor list as
// all identifiers then all states.
#include "tools/case_sim/case_operations.h"

#include <algorithm>
#include <array>

#include "tessaryn/link/byte_conversions.h"

namespace case_sim {
namespace {

using tessaryn::OPCode;

// Answers the requests a phone sends to the simulated case by reading or changing one CaseState.
// answerRequest() offers an opcode to the bootloader, the sensor readings and the shock log in
// turn, then looks it up in kOperations, whose rows pair an opcode with its request length and a
// handler. The length is checked before the handler runs, so handlers index their payload without
// checks of their own. The table must stay sorted by opcode value for the binary search. A reset
// request is only counted by its handler; restartCase() carries out the restart as a separate
// step.
Bytes text(const std::string& value) {
  return Bytes(value.begin(), value.end());
}

Bytes partNumber(std::uint16_t value) {
  const auto bytes = tessaryn::byteValue(value);
  return Bytes(bytes.begin(), bytes.end());
}

Bytes revision(std::uint8_t value) {
  return Bytes{value};
}

// The rate is widened to 64 bits before conversion, so a get answers with eight bytes although the
// matching set takes two. A stored 300 means 30 seconds.
Bytes pollingRate(std::uint16_t tenths) {
  return tessaryn::DataConvertible<std::int64_t>::data(tenths);
}

// Low byte first: 0x2C 0x01 gives 300. The payload must hold at least two bytes, which the rows
// that call this ensure with a request length of 2.
std::uint16_t twoByteValue(ByteView payload) {
  return static_cast<std::uint16_t>(payload[0] | (payload[1] << 8));
}

// Identifiers and states are two runs in the same sensor order, so the state of sensor i lies at
// the number of sensors plus i. Sensors 1 and 2 with states 1 and 0 give 01 02 01 00. Without
// sensors the payload is empty.
Bytes sensorList(CaseState& state, ByteView) {
  Bytes payload;
  for (const auto& sensor : state.profile.sensors) payload.push_back(sensor.id);
  for (const auto& sensor : state.profile.sensors) payload.push_back(sensor.state);
  return payload;
}

// clang-format off
constexpr std::array kOperations = {
    // Each end cap takes 0 (off) or 1 (on); 2 leaves it as it is.
    CaseOperation{OPCode::OPC_ENDCAP_PWR, 2, [](CaseState& s, ByteView p) {
      // The two caps are judged separately, so the payload 1, 2 switches the first on and leaves
      // the second alone. The stored values are the ones the battery record and the power
      // condition reply send back.
      if (p[0] <= 1) s.profile.battery.endCap1Powered = p[0];
      if (p[1] <= 1) s.profile.battery.endCap2Powered = p[1];
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_CHARGE_TABLET, 2, [](CaseState& s, ByteView p) {
      s.phoneChargeSeconds = twoByteValue(p);
      // The charging flag follows the requested time: 0x3C 0x00 stores 60 seconds and sets it to
      // 1, while two zero bytes clear it. The next battery record carries the change.
      s.profile.battery.deviceChargingStatus = s.phoneChargeSeconds != 0 ? 1 : 0;
      return Bytes{};
    }},
    // The end caps' power, as the battery record reports it: 1 on, 0 off.
    CaseOperation{OPCode::OPC_ENDCAP_PWR_CND, 0, [](CaseState& s, ByteView) {
      return Bytes{s.profile.battery.endCap1Powered, s.profile.battery.endCap2Powered};
    }},
    CaseOperation{OPCode::OPC_CASE_BATT_STATUS, 0, [](CaseState& s, ByteView) {
      return batteryRecordBytes(s.profile.battery);
    }},
    // Answered, the case restarts (restartCase(), which the simulator calls once it does).
    CaseOperation{OPCode::OPC_RESET_CASE, 0, [](CaseState& s, ByteView) {
      // Nothing else changes at this point, so until restartCase() runs the case still reports the
      // firmware version it had when the request came.
      ++s.resets;
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_READ_CASE_SRL_NUM, 0, [](CaseState& s, ByteView) {
      // A serial number that cannot be turned into bytes gives an empty payload, still with status
      // none, since a table handler has no way to return an error.
      return serialNumberBytes(s.profile.serialNumber).value_or(Bytes{});
    }},
    CaseOperation{OPCode::OPC_CASE_FRMWRE_VRSN, 0, [](CaseState& s, ByteView) {
      return firmwareVersionBytes(s.profile.firmwareVersion).value_or(Bytes{});
    }},
    // A count of codes (25), then the codes, padding included.
    CaseOperation{OPCode::OPC_SEND_KYBRD_CODE, 26, [](CaseState& s, ByteView p) {
      // The count in the first byte is skipped and not used to shorten the copy. Codes are
      // appended, so two requests leave 50 more entries in arrival order.
      s.peripherals.typedCodes.insert(s.peripherals.typedCodes.end(), p.begin() + 1, p.end());
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_CASE_BATTERY_UPDATE_INTERVAL, 2, [](CaseState& s, ByteView p) {
      s.profile.batteryNotificationInterval = twoByteValue(p);
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_READ_MNFCTRNG_MODL_NUM, 0, [](CaseState& s, ByteView) {
      return text(s.profile.modelNumber);
    }},
    CaseOperation{OPCode::OPC_READ_MNFCTRNG_BATT_PRT_NUM, 0, [](CaseState& s, ByteView) {
      return partNumber(s.profile.batteryPartNumber);
    }},
    CaseOperation{OPCode::OPC_READ_MNFCTRNG_BATT_RVSN_ID, 0, [](CaseState& s, ByteView) {
      return revision(s.profile.batteryRevision);
    }},
    CaseOperation{OPCode::OPC_READ_MAIN_PCB_BRD_PRT_NUM_ID, 0, [](CaseState& s, ByteView) {
      return partNumber(s.profile.mainBoardPartNumber);
    }},
    CaseOperation{OPCode::OPC_READ_MAIN_PCB_RVSN_ID, 0, [](CaseState& s, ByteView) {
      return revision(s.profile.mainBoardRevision);
    }},
    CaseOperation{OPCode::OPC_READ_LED_BOARD_RVSN_ID, 0, [](CaseState& s, ByteView) {
      return revision(s.profile.ledBoardRevision);
    }},
    CaseOperation{OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID, 0, [](CaseState& s, ByteView) {
      return partNumber(s.profile.endCap1PartNumber);
    }},
    CaseOperation{OPCode::OPC_READ_ENDCAP_1_RVSN_ID, 0, [](CaseState& s, ByteView) {
      return revision(s.profile.endCap1Revision);
    }},
    CaseOperation{OPCode::OPC_READ_ENDCAP_2_PRT_NUM_ID, 0, [](CaseState& s, ByteView) {
      return partNumber(s.profile.endCap2PartNumber);
    }},
    CaseOperation{OPCode::OPC_READ_ENDCAP_2_RVSN_ID, 0, [](CaseState& s, ByteView) {
      return revision(s.profile.endCap2Revision);
    }},
    CaseOperation{OPCode::OPC_READ_SENSOR_ID, 0, sensorList},
    CaseOperation{OPCode::OPC_READ_SD_CARD_PRT_NUM, 0, [](CaseState& s, ByteView) {
      return partNumber(s.profile.sdCardPartNumber);
    }},
    CaseOperation{OPCode::OPC_READ_CONNECTOR_PCB_PRT_NUM, 0, [](CaseState& s, ByteView) {
      return partNumber(s.profile.connectorPartNumber);
    }},
    CaseOperation{OPCode::OPC_READ_CONNECTOR_PCB_RVSN_ID, 0, [](CaseState& s, ByteView) {
      return revision(s.profile.connectorRevision);
    }},
    CaseOperation{OPCode::OPC_READ_CASE_SERIAL_NUMBER, 0, [](CaseState& s, ByteView) {
      return serialNumberBytes(s.profile.mainBoardSerialNumber).value_or(Bytes{});
    }},
    CaseOperation{OPCode::OPC_READ_SD_CARD_BARCODE, 0, [](CaseState& s, ByteView) {
      return text(s.profile.sdCardBarcode);
    }},
    CaseOperation{OPCode::OPC_READ_MNFCTRNG_BATT_BARCODE, 0, [](CaseState& s, ByteView) {
      return text(s.profile.batteryBarcode);
    }},
    CaseOperation{OPCode::OPC_READ_ENDCAP_1_BARCODE_NUMBER, 0, [](CaseState& s, ByteView) {
      return text(s.profile.endCap1Barcode);
    }},
    CaseOperation{OPCode::OPC_READ_ENDCAP_2_BARCODE_NUMBER, 0, [](CaseState& s, ByteView) {
      return text(s.profile.endCap2Barcode);
    }},
    CaseOperation{OPCode::OPC_GET_LIST_OF_SENSORS, 0, sensorList},
    CaseOperation{OPCode::OPC_SET_ACCELEROMETER_POLING_RATE, 2, [](CaseState& s, ByteView p) {
      s.profile.accelerometerPollingRate = twoByteValue(p);
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_GET_ACCELEROMETER_POLING_RATE, 0, [](CaseState& s, ByteView) {
      return pollingRate(s.profile.accelerometerPollingRate);
    }},
    CaseOperation{OPCode::OPC_SET_ENVIRONMENTAL_POLLING_RATE, 2, [](CaseState& s, ByteView p) {
      s.profile.environmentPollingRate = twoByteValue(p);
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_GET_ENVIRONMENTAL_POLLING_RATE, 0, [](CaseState& s, ByteView) {
      return pollingRate(s.profile.environmentPollingRate);
    }},
    // The alert conditions the case evaluates itself (case_alerts.h).
    CaseOperation{OPCode::OPC_SET_HEAT_INDEX_ALERT_CONDITION, 9, [](CaseState& s, ByteView p) {
      // The set takes a single nine-byte record, whereas the get below builds its reply from the
      // whole stored condition. The barometric, temperature and humidity rows work the same way on
      // their own conditions.
      setEnvironmentAlertRecord(s.alerts.heatIndex, p);
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_GET_HEAT_INDEX_ALERT_CONDITION, 0, [](CaseState& s, ByteView) {
      return environmentAlertTable(s.alerts.heatIndex);
    }},
    CaseOperation{OPCode::OPC_SET_BAROMETRIC_ALERT_CONDITION, 9, [](CaseState& s, ByteView p) {
      setEnvironmentAlertRecord(s.alerts.barometric, p);
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_GET_BAROMETRIC_ALERT_CONDITION, 0, [](CaseState& s, ByteView) {
      return environmentAlertTable(s.alerts.barometric);
    }},
    CaseOperation{OPCode::OPC_SET_SHOCK_ALERT_CONDITION, 7, [](CaseState& s, ByteView p) {
      // The copy is bounded only by the payload, so the request length of this row must not exceed
      // the size of the array it fills. Changing one means changing the other.
      std::copy(p.begin(), p.end(), s.userShockAlertCondition.begin());
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_GET_SHOCK_ALERT_CONDITION, 0, [](CaseState& s, ByteView) {
      return Bytes(s.userShockAlertCondition.begin(), s.userShockAlertCondition.end());
    }},
    CaseOperation{OPCode::OPC_SET_TESSARYN_SHOCK_ALERT_CONDITION, 7, [](CaseState& s, ByteView p) {
      // Kept apart from the user's condition: setting either one leaves the other as it was, and
      // each get returns the bytes of its own set.
      std::copy(p.begin(), p.end(), s.tessarynShockAlertCondition.begin());
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_GET_TESSARYN_SHOCK_ALERT_CONDITION, 0, [](CaseState& s, ByteView) {
      return Bytes(s.tessarynShockAlertCondition.begin(), s.tessarynShockAlertCondition.end());
    }},
    CaseOperation{OPCode::OPC_SET_TEMPERATURE_ALERT_CONDITION, 9, [](CaseState& s, ByteView p) {
      setEnvironmentAlertRecord(s.alerts.temperature, p);
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_GET_TEMPERATURE_ALERT_CONDITION, 0, [](CaseState& s, ByteView) {
      return environmentAlertTable(s.alerts.temperature);
    }},
    CaseOperation{OPCode::OPC_SET_HUMIDITY_ALERT_CONDITION, 9, [](CaseState& s, ByteView p) {
      setEnvironmentAlertRecord(s.alerts.humidity, p);
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_GET_HUMIDITY_ALERT_CONDITION, 0, [](CaseState& s, ByteView) {
      return environmentAlertTable(s.alerts.humidity);
    }},
    // The enterprise-appliance board (appliance_board.h).
    CaseOperation{OPCode::OPC_GET_EA_CONFIG, 0, [](CaseState& s, ByteView) {
      return boardConfig(s.appliance);
    }},
    CaseOperation{OPCode::OPC_SET_GPIO_OUTPUT_STATES, 6, [](CaseState& s, ByteView p) {
      // The board function supplies the reply payload here, unlike the setters above, which answer
      // with an empty one. The other board setters do the same.
      return setBoardOutputStates(s.appliance, p);
    }},
    CaseOperation{OPCode::OPC_GET_GPIO_STATES, 0, [](CaseState& s, ByteView) {
      return boardGPIOStates(s.appliance);
    }},
    CaseOperation{OPCode::OPC_SET_GPIO_PWM, 23, [](CaseState& s, ByteView p) {
      return setBoardPWM(s.appliance, p);
    }},
    CaseOperation{OPCode::OPC_GET_GPIO_PWM, 0, [](CaseState& s, ByteView) {
      return boardPWM(s.appliance);
    }},
    CaseOperation{OPCode::OPC_SET_GPIO_FLASH_PATTERN, 7, [](CaseState& s, ByteView p) {
      return setBoardFlashPattern(s.appliance, p);
    }},
    CaseOperation{OPCode::OPC_GET_GPIO_FLASH_PATTERN, 1, [](CaseState& s, ByteView p) {
      // The only get in the table that needs a request payload: its one byte is passed on to the
      // board function.
      return boardFlashPattern(s.appliance, p);
    }},
    CaseOperation{OPCode::OPC_SET_ACTION_BUTTON_LED, 6, [](CaseState& s, ByteView p) {
      return setBoardActionLeds(s.appliance, p);
    }},
    CaseOperation{OPCode::OPC_SET_IMU_POLLING_RATE, 2, [](CaseState& s, ByteView p) {
      s.profile.imuPollingRate = twoByteValue(p);
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_GET_IMU_POLLING_RATE, 0, [](CaseState& s, ByteView) {
      return pollingRate(s.profile.imuPollingRate);
    }},
    CaseOperation{OPCode::OPC_SET_IMU_ALERT_CONDITION, 9, [](CaseState& s, ByteView p) {
      std::copy(p.begin(), p.end(), s.alerts.imuCondition.begin());
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_GET_IMU_ALERT_CONDITION, 0, [](CaseState& s, ByteView) {
      return Bytes(s.alerts.imuCondition.begin(), s.alerts.imuCondition.end());
    }},
    // The calibration status follows the reply (case_simulator.cpp).
    CaseOperation{OPCode::OPC_IMU_CALIBRATION, 15, [](CaseState& s, ByteView p) {
      // The three calibration opcodes share this list, in order of arrival. An entry holds just
      // the payload and not the opcode: 15 bytes for the IMU and the acceleration, 7 for the
      // environment.
      s.calibrationRequests.emplace_back(p.begin(), p.end());
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_ACCELERATION_CALIBRATION, 15, [](CaseState& s, ByteView p) {
      s.calibrationRequests.emplace_back(p.begin(), p.end());
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_ENVIRONMENT_CALIBRATION, 7, [](CaseState& s, ByteView p) {
      s.calibrationRequests.emplace_back(p.begin(), p.end());
      return Bytes{};
    }},
    // The decoder and the card reader answer with notifications after this reply
    // (case_peripherals.h).
    CaseOperation{OPCode::OPC_ENDCAP_A_DATA_IN, kAnyLength, [](CaseState&, ByteView) {
      // The payload is left unread and any length is accepted, even none, so this reply only
      // acknowledges the request.
      return Bytes{};
    }},
    CaseOperation{OPCode::OPC_BACKCAP_B_USB_DATA_OUT, kAnyLength, [](CaseState&, ByteView) {
      return Bytes{};
    }},
};
// clang-format on

constexpr bool sortedByValue() {
  // Neighbours are compared with >=, so an opcode entered twice fails the check just as one out of
  // order does.
  for (std::size_t i = 1; i < kOperations.size(); ++i) {
    if (tessaryn::rawValue(kOperations[i - 1].opCode) >=
        tessaryn::rawValue(kOperations[i].opCode)) {
      return false;
    }
  }
  return true;
}
// Checked while compiling, because a misplaced row would otherwise show only at run time, as an
// opcode the binary search in answerRequest() reports as unrecognised.
static_assert(sortedByValue(), "keep the table in the order of the opcodes' values, once each");

}  // namespace

// The span views the constant table itself, so it stays valid for the whole run of the program.
std::span<const CaseOperation> caseOperations() {
  return kOperations;
}

void restartCase(CaseState& state) {
  auto& bootloader = state.bootloader;
  // Must come before the switch, which may overwrite the profile's version. Only the first restart
  // stores it; on later ones the profile may already name the bundled image.
  if (!bootloader.ownFirmwareVersion) bootloader.ownFirmwareVersion = state.profile.firmwareVersion;
  switch (resetBootloader(bootloader)) {
    case StartableImage::ownFirmware:
      // Brings the first version back after a bundled image has run. If the case came with 1.2 and
      // the image is 2.0, selecting a location that was never erased reports 1.2 again.
      state.profile.firmwareVersion = *bootloader.ownFirmwareVersion;
      break;
    case StartableImage::bundledImage:
      state.profile.firmwareVersion = state.profile.bundledFirmwareVersion;
      break;
    case StartableImage::none:
      // The case stays in its bootloader, and the profile keeps the version it had before the
      // restart.
      break;
  }
}

CaseReply answerRequest(CaseState& state, std::uint16_t opCode, ByteView payload) {
  // Bootloader requests leave here with the status the bootloader chose, so their length and
  // parameter checks are not repeated below.
  if (isBootloaderOpCode(opCode)) {
    auto reply = answerBootloaderRequest(state.bootloader, opCode, payload);
    return {reply.status, std::move(reply.payload)};
  }
  // The function returns whether the opcode was one of its own and fills `reading` if so. A false
  // result lets the request go on to the next group.
  if (CaseReply reading; answerSensorReading(state, opCode, payload, reading)) return reading;
  if (isShockLogOpCode(opCode)) {
    // Shock log opcodes have no row in the table, so the length check the table would give them is
    // made here: their requests carry no payload.
    if (!payload.empty()) return {tessaryn::ErrorCode::invalidPayloadLength, {}};
    return {tessaryn::ErrorCode::none, answerShockLogRequest(state.shockLog, opCode)};
  }
  // Finds the first row whose value is not below the opcode. That can be the match, the next
  // higher opcode or the end of the table, so the test that follows checks for the end before it
  // reads the row.
  const auto operation = std::lower_bound(kOperations.begin(), kOperations.end(), opCode,
                                          [](const CaseOperation& row, std::uint16_t value) {
                                            return tessaryn::rawValue(row.opCode) < value;
                                          });
  if (operation == kOperations.end() || tessaryn::rawValue(operation->opCode) != opCode) {
    return {tessaryn::ErrorCode::unrecognisedOpCode, {}};
  }
  // A request of the wrong length is refused before its handler runs, so it leaves the state
  // unchanged. A two-byte set sent with three bytes is refused too, not cut.
  if (operation->requestLength != kAnyLength && payload.size() != operation->requestLength) {
    return {tessaryn::ErrorCode::invalidPayloadLength, {}};
  }
  return {tessaryn::ErrorCode::none, operation->answer(state, payload)};
}

// The order is the layout of the record: charge first, the phone's charging flag at offset 4, the
// end caps at 5 and 6. Moving a field changes what the phone decodes.
Bytes batteryRecordBytes(const BatteryRecord& battery) {
  return {battery.percentage,           battery.fraction,
          battery.chargerStatus,        battery.caseChargingStatus,
          battery.deviceChargingStatus, battery.endCap1Powered,
          battery.endCap2Powered};
}

}  // namespace case_sim
