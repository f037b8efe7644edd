// The case-protocol enumerations: strict and tolerant lookups from wire values, the exact
// texts of every error enumeration, and the NSError they become.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tessaryn/link/end_cap_enums.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {
namespace {

// The two sets drop duplicates, so sizes of 91 show that no two cases share a value or a name. If
// two rows both held 0x0302, the value set would end at 90 while the table still counted 91.
TEST(OPCode, TableHasAllNinetyOneDistinctCodesWithTheirNames) {
  const auto& cases = EnumCases<OPCode>::all;
  // A wrong count ends the test here, so the calls to front() and back() further down never touch
  // an empty table.
  ASSERT_EQ(cases.size(), 91u);
  std::set<std::uint16_t> values;
  std::set<std::string_view> names;
  for (const auto& c : cases) {
    values.insert(rawValue(c.value));
    names.insert(c.name);
    // The round trip must come back to the same case. With a value used twice, the lookup could
    // return just one of the two cases, and this line would fail for the other.
    EXPECT_EQ(fromRawValue<OPCode>(rawValue(c.value)), c.value) << c.name;
    EXPECT_TRUE(c.name.starts_with("OPC_")) << c.name;
  }
  EXPECT_EQ(values.size(), 91u);
  EXPECT_EQ(names.size(), 91u);
  // Declaration order is the protocol's, not the values'.
  EXPECT_EQ(cases.front().value, OPCode::OPC_ENDCAP_PWR);
  EXPECT_EQ(cases.back().value, OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK);
}

// Every opcode and end-cap opcode with its value, as the protocol's tables give them, in
// declaration order: a mistyped value or name, or a case out of place, shows here.
TEST(OPCode, EveryCaseHasTheProtocolsValueAndName) {
  // The wire value of an opcode is two bytes wide. The name is a view, which is sound here because
  // the rows are filled from string literals that live as long as the program.
  struct Row {
    std::string_view name;
    std::uint16_t value;
  };
  // Rows are matched by position, so a new opcode needs its row at the same place as in the
  // enumeration. Sorting by value would break the match: 0x0217, for example, stands after 0x0229.
  const Row opCodes[] = {
      {"OPC_ENDCAP_PWR", 0x0001},
      {"OPC_CHARGE_TABLET", 0x0002},
      {"OPC_ENDCAP_PWR_CND", 0x0003},
      {"OPC_CASE_BATT_STATUS", 0x0007},
      {"OPC_RESET_CASE", 0x0009},
      {"OPC_READ_CASE_SRL_NUM", 0x000A},
      {"OPC_CASE_FRMWRE_VRSN", 0x000B},
      {"OPC_SEND_KYBRD_CODE", 0x000C},
      {"OPC_CASE_BATTERY_UPDATE_INTERVAL", 0x000E},
      {"OPC_READ_MNFCTRNG_MODL_NUM", 0x0211},
      {"OPC_READ_MAIN_PCB_BRD_PRT_NUM_ID", 0x021B},
      {"OPC_READ_MAIN_PCB_RVSN_ID", 0x021D},
      {"OPC_READ_ENDCAP_1_PRT_NUM_ID", 0x0223},
      {"OPC_READ_ENDCAP_1_RVSN_ID", 0x0225},
      {"OPC_READ_ENDCAP_2_PRT_NUM_ID", 0x0227},
      {"OPC_READ_ENDCAP_2_RVSN_ID", 0x0229},
      {"OPC_READ_MNFCTRNG_BATT_PRT_NUM", 0x0217},
      {"OPC_READ_MNFCTRNG_BATT_RVSN_ID", 0x0219},
      {"OPC_READ_MNFCTRNG_BATT_BARCODE", 0x024D},
      {"OPC_READ_LED_BOARD_RVSN_ID", 0x0221},
      {"OPC_READ_SENSOR_ID", 0x022F},
      {"OPC_READ_CASE_SERIAL_NUMBER", 0x023F},
      {"OPC_READ_ENDCAP_1_BARCODE_NUMBER", 0x025B},
      {"OPC_READ_ENDCAP_2_BARCODE_NUMBER", 0x025D},
      {"OPC_READ_CONNECTOR_PCB_PRT_NUM", 0x0239},
      {"OPC_READ_CONNECTOR_PCB_RVSN_ID", 0x023B},
      {"OPC_READ_SD_CARD_PRT_NUM", 0x0233},
      {"OPC_READ_SD_CARD_BARCODE", 0x024B},
      {"OPC_GET_LIST_OF_SENSORS", 0x0301},
      {"OPC_READ_ACCELEROMETER", 0x0302},
      {"OPC_SET_ACCELEROMETER_POLING_RATE", 0x0303},
      {"OPC_GET_ACCELEROMETER_POLING_RATE", 0x0304},
      {"OPC_READ_MOTION", 0x030A},
      {"OPC_MOTION_EVENT", 0x0341},
      {"OPC_SHOCK_ALERT_EVENT", 0x030F},
      {"OPC_GET_SHOCK_ALERT_LOGS", 0x0310},
      {"OPC_FLUSH_SHOCK_ALERT_LOGS", 0x0311},
      {"OPC_PERMANENT_SHOCK_ALERT_EVENT", 0x031F},
      {"OPC_GET_PERMANENT_SHOCK_ALERT_EVENT", 0x0320},
      {"OPC_SET_SHOCK_ALERT_CONDITION", 0x0331},
      {"OPC_GET_SHOCK_ALERT_CONDITION", 0x0332},
      {"OPC_SET_TESSARYN_SHOCK_ALERT_CONDITION", 0x0333},
      {"OPC_GET_TESSARYN_SHOCK_ALERT_CONDITION", 0x0334},
      {"OPC_SET_TEMPERATURE_ALERT_CONDITION", 0x0336},
      {"OPC_GET_TEMPERATURE_ALERT_CONDITION", 0x0337},
      {"OPC_SET_HUMIDITY_ALERT_CONDITION", 0x0338},
      {"OPC_GET_HUMIDITY_ALERT_CONDITION", 0x0339},
      {"OPC_READ_ENVIRONMENTAL_SENSORS", 0x0312},
      {"OPC_SET_ENVIRONMENTAL_POLLING_RATE", 0x0313},
      {"OPC_GET_ENVIRONMENTAL_POLLING_RATE", 0x0314},
      {"OPC_SET_BAROMETRIC_ALERT_CONDITION", 0x031A},
      {"OPC_GET_BAROMETRIC_ALERT_CONDITION", 0x031B},
      {"OPC_BAROMETRIC_ALERT_EVENT", 0x031C},
      {"OPC_SET_HEAT_INDEX_ALERT_CONDITION", 0x0315},
      {"OPC_GET_HEAT_INDEX_ALERT_CONDITION", 0x0316},
      {"OPC_HEAT_INDEX_ALERT_EVENT", 0x0317},
      {"OPC_GET_EA_CONFIG", 0x0402},
      {"OPC_SET_GPIO_OUTPUT_STATES", 0x0403},
      {"OPC_GET_GPIO_STATES", 0x0404},
      {"OPC_SET_GPIO_PWM", 0x0405},
      {"OPC_GET_GPIO_PWM", 0x0406},
      {"OPC_SET_GPIO_FLASH_PATTERN", 0x0407},
      {"OPC_GET_GPIO_FLASH_PATTERN", 0x0408},
      {"OPC_SET_ACTION_BUTTON_LED", 0x0409},
      {"OPC_GET_ACTION_BUTTON_STATUS", 0x040A},
      {"OPC_SET_IMU_POLLING_RATE", 0x0410},
      {"OPC_GET_IMU_POLLING_RATE", 0x0411},
      {"OPC_READ_IMU_SENSOR_6D", 0x0323},
      {"OPC_READ_IMU_SENSOR_9D", 0x034C},
      {"OPC_SET_IMU_ALERT_CONDITION", 0x041B},
      {"OPC_GET_IMU_ALERT_CONDITION", 0x041C},
      {"OPC_IMU_ALERT_EVENT", 0x041A},
      {"OPC_IMU_CALIBRATION", 0x0427},
      {"OPC_ACCELERATION_CALIBRATION", 0x0428},
      {"OPC_ENVIRONMENT_CALIBRATION", 0x0429},
      {"OPC_CALIBRATION_STATUS", 0x0430},
      {"OPC_ENDCAP_A_DATA_OUT", 0x8001},
      {"OPC_ENDCAP_B_DATA_OUT", 0x8002},
      {"OPC_ENDCAP_A_DATA_IN", 0x8003},
      {"OPC_ENDCAP_B_DATA_IN", 0x8004},
      {"OPC_BACKCAP_A_USB_DATA_OUT", 0x8005},
      {"OPC_BACKCAP_A_USB_DATA_IN", 0x8006},
      {"OPC_BACKCAP_B_USB_DATA_OUT", 0x8007},
      {"OPC_BACKCAP_B_USB_DATA_IN", 0x8008},
      {"OPC_MPOS_Device_Connection_Status", 0x8009},
      {"OPC_GET_BTLDR_VRSN", 0xFF01},
      {"OPC_GET_PRGRM_LOCTN", 0xFF02},
      {"OPC_SET_PRGRM_LOCTN", 0xFF03},
      {"OPC_ERASE_PRGRM_LOCTN", 0xFF04},
      {"OPC_READ_MMRY_ADDRESS_BLOCK", 0xFF05},
      {"OPC_WRITE_MMRY_ADDRESS_BLOCK", 0xFF06},
  };
  const auto& cases = EnumCases<OPCode>::all;
  // The loop runs to cases.size() but also indexes opCodes, so the counts have to agree first.
  // Without this stop, a shorter row list would be read past its end.
  ASSERT_EQ(std::size(opCodes), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A name mismatch is reported by position, since at that point the name itself is in doubt.
    // One opcode inserted out of place shows up as a run of failures beginning at its index.
    EXPECT_EQ(cases[i].name, opCodes[i].name) << "case " << i;
    EXPECT_EQ(rawValue(cases[i].value), opCodes[i].value) << opCodes[i].name;
  }

  // End-cap opcodes are one byte on the wire, which is why they have a row type of their own
  // instead of sharing the two-byte one.
  struct EndCapRow {
    std::string_view name;
    std::uint8_t value;
  };
  // These rows follow declaration order too: sleep (0xEB) comes after decodeData (0xF3), and
  // wakeUp (0x00) is next to last.
  const EndCapRow endCapOpCodes[] = {
      {"requestRevision", 0xA3},
      {"replyRevision", 0xA4},
      {"illuminationOff", 0xC0},
      {"illuminationOn", 0xC1},
      {"aimOff", 0xC4},
      {"aimOn", 0xC5},
      {"paramSend", 0xC6},
      {"paramRequest", 0xC7},
      {"acknowledgementSuccess", 0xD0},
      {"acknowledgementFailed", 0xD1},
      {"startSession", 0xE4},
      {"stopSession", 0xE5},
      {"beep", 0xE6},
      {"ledOn", 0xE7},
      {"ledOff", 0xE8},
      {"scanEnable", 0xE9},
      {"scanDisable", 0xEA},
      {"decodeData", 0xF3},
      {"sleep", 0xEB},
      {"wakeUp", 0x00},
      {"null", 0xFF},
  };
  const auto& endCapCases = EnumCases<ECOPCode>::all;
  // This is the same guard as for the opcodes: the loop below indexes both lists with one counter.
  ASSERT_EQ(std::size(endCapOpCodes), endCapCases.size());
  for (std::size_t i = 0; i < endCapCases.size(); ++i) {
    EXPECT_EQ(endCapCases[i].name, endCapOpCodes[i].name) << "case " << i;
    EXPECT_EQ(rawValue(endCapCases[i].value), endCapOpCodes[i].value) << endCapOpCodes[i].name;
  }
}

TEST(OPCode, StrictLookupKnowsOnlyTheTable) {
  struct Case {
    std::uint16_t raw;
    std::optional<OPCode> expected;
  };
  // The misses are chosen at the edges: 0x0004 lies in the gap between 0x0003 and 0x0007, and
  // 0xFF07 is one past the highest opcode, 0xFF06. The hits take a case from each block of values,
  // including the two separate serial number opcodes 0x000A and 0x023F.
  const Case cases[] = {
      {0x0000, std::nullopt},
      {0x0004, std::nullopt},
      {0xFF07, std::nullopt},
      {0xFFFF, std::nullopt},
      {0x0001, OPCode::OPC_ENDCAP_PWR},
      {0x000A, OPCode::OPC_READ_CASE_SRL_NUM},
      {0x023F, OPCode::OPC_READ_CASE_SERIAL_NUMBER},
      {0x0341, OPCode::OPC_MOTION_EVENT},
      {0x0430, OPCode::OPC_CALIBRATION_STATUS},
      {0x8009, OPCode::OPC_MPOS_Device_Connection_Status},
      {0xFF06, OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromRawValue<OPCode>(c.raw), c.expected) << std::hex << c.raw;
  }
}

// The strict lookup indexes instead of searching; every raw value must still give exactly the
// table's answer.
template <typename E>
void expectLookupMatchesTheTableForEveryRawValue() {
  // A one-byte raw type gives 1u << 8 = 256 values and a two-byte one gives 65536. The counter is
  // wider than the raw type on purpose: a 16-bit counter would wrap from 65535 to 0 and the loop
  // would never end. A four-byte raw type can't be used here, because shifting a 32-bit value by
  // 32 is undefined.
  constexpr std::uint32_t count = 1u << (8 * sizeof(RawValueOf<E>));
  for (std::uint32_t value = 0; value < count; ++value) {
    const auto raw = static_cast<RawValueOf<E>>(value);
    std::optional<E> expected;
    // This plain scan of the table is the reference answer. When no row matches, expected stays
    // empty, so the lookup must also give nothing for each gap between the values.
    for (const auto& c : EnumCases<E>::all) {
      if (rawValue(c.value) == raw) expected = c.value;
    }
    // The first mismatch ends the loop. A broken index could otherwise print tens of thousands of
    // failures for a two-byte enumeration.
    ASSERT_EQ(fromRawValue<E>(raw), expected) << std::hex << value;
  }
}

// A fatal failure inside the helper returns from that call alone, so the enumerations listed after
// it are still checked in the same run.
TEST(WireEnumerations, LookupAgreesWithTheTableForEveryRawValue) {
  expectLookupMatchesTheTableForEveryRawValue<OPCode>();
  expectLookupMatchesTheTableForEveryRawValue<MessageType>();
  expectLookupMatchesTheTableForEveryRawValue<ErrorCode>();
  expectLookupMatchesTheTableForEveryRawValue<ECOPCode>();
  expectLookupMatchesTheTableForEveryRawValue<ECMessageSource>();
}

TEST(OPCode, PrintsAsItsCaseName) {
  std::ostringstream out;
  // The second opcode has lower-case letters in its name, so the comparison also shows that the
  // name is printed unchanged.
  out << OPCode::OPC_READ_CASE_SRL_NUM << " " << OPCode::OPC_MPOS_Device_Connection_Status;
  EXPECT_EQ(out.str(), "OPC_READ_CASE_SRL_NUM OPC_MPOS_Device_Connection_Status");
}

TEST(WireEnumerations, StrictLookupGivesNoCaseOutsideTheTable) {
  // Zero is a real message type, so a caller can't treat a raw 0x00 as "no type"; absence is told
  // by the empty optional alone.
  EXPECT_EQ(fromRawValue<MessageType>(0x00), MessageType::request);
  EXPECT_EQ(fromRawValue<MessageType>(0x02), MessageType::notification);
  EXPECT_EQ(fromRawValue<MessageType>(0x03), std::nullopt);

  // Each value lies right beside a block of known codes: 0x08 follows 0x07, 0xE2 follows 0xE1, and
  // 0xFB comes just before 0xFC.
  for (std::uint8_t raw : {0x08, 0xE2, 0xFB}) {
    // The cast to int makes the message show a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(fromRawValue<ErrorCode>(raw), std::nullopt) << int(raw);
  }
  EXPECT_EQ(fromRawValue<ErrorCode>(0xFD), ErrorCode::requestTimeout);
  // The value of unknown differs between enumerations. It is 0xFF for ErrorCode but 0xFE for
  // HwCommunicationErrorCode, so 0xFF is no case of the latter.
  EXPECT_EQ(fromRawValue<HwCommunicationErrorCode>(0xFF), std::nullopt);

  // Both ends of the byte range, 0x00 and 0xFF, are real end-cap opcodes, so neither can serve as
  // a marker for a missing one. 0xD2, one past acknowledgementFailed, is a gap.
  EXPECT_EQ(fromRawValue<ECOPCode>(0x00), ECOPCode::wakeUp);
  EXPECT_EQ(fromRawValue<ECOPCode>(0xFF), ECOPCode::null);
  EXPECT_EQ(fromRawValue<ECOPCode>(0xF3), ECOPCode::decodeData);
  EXPECT_EQ(fromRawValue<ECOPCode>(0xD2), std::nullopt);
  EXPECT_EQ(fromRawValue<ECMessageSource>(0x01), std::nullopt);
  EXPECT_EQ(fromRawValue<ECMessageSource>(0x04), ECMessageSource::vevezIrod);
  // Single bits only, never their combinations.
  EXPECT_EQ(fromRawValue<ECMessageStatus>(0x03), std::nullopt);
  EXPECT_EQ(fromRawValue<ECMessageStatus>(0x08), ECMessageStatus::changeType);
  // The strict lookup gives nothing for this byte, while fromType turns the same byte into
  // ECBarCodeType::unknown in the next test.
  EXPECT_EQ(fromRawValue<ECBarCodeType>(0x00), std::nullopt);
}

// The bytes that the strict lookup rejects are given here to the tolerant one, which answers with
// the enumeration's own unknown case instead of an empty optional. Known bytes still give their
// exact case.
TEST(WireEnumerations, TolerantLookupFallsBackToUnknown) {
  EXPECT_EQ(fromErrorCode<ErrorCode>(0x08), ErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<ErrorCode>(0xE2), ErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<ErrorCode>(0xFB), ErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<ErrorCode>(0xE1), ErrorCode::invalidPayloadLength);
  EXPECT_EQ(fromErrorCode<HwCommunicationErrorCode>(0xFF), HwCommunicationErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<HwCommunicationErrorCode>(0x04),
            HwCommunicationErrorCode::invalidLEDParams);
  // Zero does not mean success here: ECErrorCode has no none case, so 0x00 becomes unknown,
  // whereas ErrorCode maps 0 to none. 0x05 falls in the gap between 0x02 and 0x06.
  EXPECT_EQ(fromErrorCode<ECErrorCode>(0x00), ECErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<ECErrorCode>(0x05), ECErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<ECErrorCode>(0x0A), ECErrorCode::undesiredMessage);
  EXPECT_EQ(fromType<ECBarCodeType>(0x00), ECBarCodeType::unknown);
  EXPECT_EQ(fromType<ECBarCodeType>(0x03), ECBarCodeType::code128);
  EXPECT_EQ(fromErrorCode<FwUpdateErrorCode>(0x07), FwUpdateErrorCode::unknown);
  // The fallback does not keep the byte that was received: 0x07 went in, and the code that comes
  // out is that of unknown, 254 (0xFE).
  EXPECT_EQ(errorCode(fromErrorCode<FwUpdateErrorCode>(0x07)), 254);
  // The cases of this enumeration start at 1, so 0x00 has no case and falls back to unknown, whose
  // code is 2.
  EXPECT_EQ(fromErrorCode<HealthCheckupError>(0x00), HealthCheckupError::unknown);
}

// One row per case of every error enumeration: its code and its text, word for word.
struct ErrorRow {
  // The error is stored already converted, which lets rows from different enumerations share one
  // array type.
  tessaryn::platform::NSError error;
  // The expected code is written by hand in each row, not read from the enumeration, so a changed
  // enumerator value makes the comparison fail.
  std::int64_t code;
  std::string_view message;
};

// The conversion to NSError happens while the table is being built; the loop over the rows then
// compares plain fields and needs no knowledge of the enumeration.
template <TessarynErrorCode E>
ErrorRow row(E e, std::int64_t code, std::string_view message) {
  return {makeNSError(e), code, message};
}

TEST(TessarynErrorCode, EveryCaseGivesItsCodeAndExactMessage) {
  constexpr std::string_view kCancelled =
      "Request cancelled. This happened because either the case has disconnected or failure in "
      "batch request.";
  // Three rows share this text. Two of them, the unknown cases of HwCommunicationErrorCode and
  // FwUpdateErrorCode, also share the code 0xFE, so their errors agree in all three fields
  // compared below.
  constexpr std::string_view kWentWrong = "Something went wrong, please try again.";
  constexpr std::string_view kPleaseWait =
      "Please wait for 2-3 minute then launch diagnose screen again. Do not close the app.";
  // The codes are those the app sees in NSError, so changing one changes what callers compare
  // against. The none cases carry an empty text, and the row built from the unlisted byte 0xE7
  // must show 0xFF, the code of unknown, and not 0xE7.
  const ErrorRow rows[] = {
      row(ErrorCode::none, 0, ""),
      row(ErrorCode::deviceIOError, 1, "Device IO Error, please check the device."),
      row(ErrorCode::busy, 2, "Device busy."),
      row(ErrorCode::invalidMemoryAddress, 3, "Invalid Memory Address"),
      row(ErrorCode::insufficientBattery, 4, "Insufficient Battery"),
      row(ErrorCode::memoryLocationUsed, 5, "Memory Location Used"),
      row(ErrorCode::invalidParameter, 6, "Invalid Parameter"),
      row(ErrorCode::deviceNotPresent, 7, "Device Not Present"),
      row(ErrorCode::unrecognisedOpCode, 0xE0, "Unrecognised OpCode"),
      row(ErrorCode::invalidPayloadLength, 0xE1, "Invalid Payload Length"),
      row(ErrorCode::operationCancelled, 0xFC, kCancelled),
      row(ErrorCode::requestTimeout, 253, "Request Timeout"),
      row(ErrorCode::unknown, 0xFF, "Error unknown"),
      row(fromErrorCode<ErrorCode>(0xE7), 0xFF, "Error unknown"),

      row(HwCommunicationErrorCode::none, 0, ""),
      row(HwCommunicationErrorCode::caseNotConnected, 1,
          "Smart case is not connected, please connect the case."),
      row(HwCommunicationErrorCode::invalidData, 2, kWentWrong),
      row(HwCommunicationErrorCode::invalidResponse, 3, "No valid data received from accessory."),
      row(HwCommunicationErrorCode::invalidLEDParams, 4,
          "Brightness value must be between 0 to 255."),
      row(HwCommunicationErrorCode::unknown, 0xFE, kWentWrong),

      row(ECErrorCode::checksumFailure, 1, "Checksum failure. (RESEND)"),
      row(ECErrorCode::unexpectedMessage, 2, "Unexpected or Unknown message. (BAD_CONTEXT)"),
      row(ECErrorCode::hostDirectiveDenied, 6, "Host Directive Denied. (DENIED)"),
      row(ECErrorCode::undesiredMessage, 0x0A, "Undesired Message. (CANCEL)"),
      row(ECErrorCode::unknown, 0x0B, "Error unknown"),

      row(FwUpdateErrorCode::none, 0, ""),
      row(FwUpdateErrorCode::invalidParameter, 1, "Invalid Parameter"),
      row(FwUpdateErrorCode::alreadyRunning, 2,
          "Update process is already running. Please try again later."),
      row(FwUpdateErrorCode::failed, 3, "Update failed! Please try again."),
      row(FwUpdateErrorCode::newFirmwareDidNotStart, 4,
          "The new firmware did not start; the case was returned to its previous firmware."),
      row(FwUpdateErrorCode::caseInBootloader, 5,
          "The case is in its bootloader and runs no firmware; updating it with a whole "
          "firmware image will bring it back."),
      row(FwUpdateErrorCode::imageNotShown, 6,
          "The case did not show which firmware it starts; the firmware it last started was "
          "kept. Reconnect the case and try again."),
      row(FwUpdateErrorCode::unknown, 0xFE, kWentWrong),

      row(HealthCheckupError::notWorking, 1, "This feature is not working."),
      row(HealthCheckupError::unknown, 2, kPleaseWait),
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    // The domain is the same for all the enumerations in the table, so it can't tell which of them
    // an error came from.
    EXPECT_EQ(r.error.domain, "com.tessaryn.error");
    EXPECT_EQ(r.error.code, r.code);
    EXPECT_EQ(r.error.localizedDescription, r.message);
  }
}

TEST(TessarynErrorCode, SameCodeFromTwoEnumerationsIsToldApartByItsMessage) {
  const auto busy = makeNSError(ErrorCode::busy);
  const auto invalidData = makeNSError(HwCommunicationErrorCode::invalidData);
  // Both codes are 2 and both domains are equal, so the inequality checked last has to come from
  // another field. The texts differ: "Device busy." against "Something went wrong, please try
  // again."
  EXPECT_EQ(busy.code, invalidData.code);
  EXPECT_EQ(busy.domain, invalidData.domain);
  EXPECT_NE(busy, invalidData);
}

}  // namespace
}  // namespace tessaryn
