// The case-protocol enumerations: strict and tolerant lookups from wire values, the exact
// texts of every error enumeration, and the NSError they become.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tessaryn/endcaps/end_cap_enums.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {
namespace {

TEST(OPCode, TableHasAllNinetyOneDistinctCodesWithTheirNames) {
  const auto& cases = EnumCases<OPCode>::all;
  ASSERT_EQ(cases.size(), 91u);
  std::set<std::uint16_t> values;
  std::set<std::string_view> names;
  for (const auto& c : cases) {
    values.insert(rawValue(c.value));
    names.insert(c.name);
    EXPECT_EQ(fromRawValue<OPCode>(rawValue(c.value)), c.value) << c.name;
    EXPECT_TRUE(c.name.starts_with("OPC_")) << c.name;
  }
  EXPECT_EQ(values.size(), 91u);
  EXPECT_EQ(names.size(), 91u);
  // Declaration order is the protocol's, not the values'.
  EXPECT_EQ(cases.front().value, OPCode::OPC_ENDCAP_PWR);
  EXPECT_EQ(cases.back().value, OPCode::OPC_WRITE_MMRY_ADDRESS_BLOCK);
}

TEST(OPCode, StrictLookupKnowsOnlyTheTable) {
  struct Case {
    std::uint16_t raw;
    std::optional<OPCode> expected;
  };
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

TEST(OPCode, PrintsAsItsCaseName) {
  std::ostringstream out;
  out << OPCode::OPC_READ_CASE_SRL_NUM << " " << OPCode::OPC_MPOS_Device_Connection_Status;
  EXPECT_EQ(out.str(), "OPC_READ_CASE_SRL_NUM OPC_MPOS_Device_Connection_Status");
}

TEST(WireEnumerations, StrictLookupGivesNoCaseOutsideTheTable) {
  EXPECT_EQ(fromRawValue<MessageType>(0x00), MessageType::request);
  EXPECT_EQ(fromRawValue<MessageType>(0x02), MessageType::notification);
  EXPECT_EQ(fromRawValue<MessageType>(0x03), std::nullopt);

  for (std::uint8_t raw : {0x08, 0xE2, 0xFB}) {
    EXPECT_EQ(fromRawValue<ErrorCode>(raw), std::nullopt) << int(raw);
  }
  EXPECT_EQ(fromRawValue<ErrorCode>(0xFD), ErrorCode::requestTimeout);
  EXPECT_EQ(fromRawValue<HwCommunicationErrorCode>(0xFF), std::nullopt);

  EXPECT_EQ(fromRawValue<ECOPCode>(0x00), ECOPCode::wakeUp);
  EXPECT_EQ(fromRawValue<ECOPCode>(0xFF), ECOPCode::null);
  EXPECT_EQ(fromRawValue<ECOPCode>(0xF3), ECOPCode::decodeData);
  EXPECT_EQ(fromRawValue<ECOPCode>(0xD2), std::nullopt);
  EXPECT_EQ(fromRawValue<ECMessageSource>(0x01), std::nullopt);
  EXPECT_EQ(fromRawValue<ECMessageSource>(0x04), ECMessageSource::vevezIrod);
  // Single bits only, never their combinations.
  EXPECT_EQ(fromRawValue<ECMessageStatus>(0x03), std::nullopt);
  EXPECT_EQ(fromRawValue<ECMessageStatus>(0x08), ECMessageStatus::changeType);
  EXPECT_EQ(fromRawValue<ECBarCodeType>(0x00), std::nullopt);
}

TEST(WireEnumerations, TolerantLookupFallsBackToUnknown) {
  EXPECT_EQ(fromErrorCode<ErrorCode>(0x08), ErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<ErrorCode>(0xE2), ErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<ErrorCode>(0xFB), ErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<ErrorCode>(0xE1), ErrorCode::invalidPayloadLength);
  EXPECT_EQ(fromErrorCode<HwCommunicationErrorCode>(0xFF), HwCommunicationErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<HwCommunicationErrorCode>(0x04),
            HwCommunicationErrorCode::invalidLEDParams);
  EXPECT_EQ(fromErrorCode<ECErrorCode>(0x00), ECErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<ECErrorCode>(0x05), ECErrorCode::unknown);
  EXPECT_EQ(fromErrorCode<ECErrorCode>(0x0A), ECErrorCode::undesiredMessage);
  EXPECT_EQ(fromType<ECBarCodeType>(0x00), ECBarCodeType::unknown);
  EXPECT_EQ(fromType<ECBarCodeType>(0x03), ECBarCodeType::code128);
  EXPECT_EQ(fromErrorCode<FwUpdateErrorCode>(0x04), FwUpdateErrorCode::unknown);
  EXPECT_EQ(errorCode(fromErrorCode<FwUpdateErrorCode>(0x04)), 254);
  EXPECT_EQ(fromErrorCode<HealthCheckupError>(0x00), HealthCheckupError::unknown);
}

// One row per case of every error enumeration: its code and its text, word for word.
struct ErrorRow {
  tessaryn::platform::NSError error;
  std::int64_t code;
  std::string_view message;
};

template <TessarynErrorCode E>
ErrorRow row(E e, std::int64_t code, std::string_view message) {
  return {makeNSError(e), code, message};
}

TEST(TessarynErrorCode, EveryCaseGivesItsCodeAndExactMessage) {
  constexpr std::string_view kCancelled =
      "Request cancelled. This happened because either the case has disconnected or failure in "
      "batch request.";
  constexpr std::string_view kWentWrong = "Something went wrong, please try again.";
  constexpr std::string_view kPleaseWait =
      "Please wait for 2-3 minute then launch diagnose screen again. Do not close the app.";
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
      row(FwUpdateErrorCode::unknown, 0xFE, kWentWrong),

      row(HealthCheckupError::notWorking, 1, "This feature is not working."),
      row(HealthCheckupError::unknown, 2, kPleaseWait),
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(r.error.domain, "com.tessaryn.error");
    EXPECT_EQ(r.error.code, r.code);
    EXPECT_EQ(r.error.localizedDescription, r.message);
  }
}

TEST(TessarynErrorCode, SameCodeFromTwoEnumerationsIsToldApartByItsMessage) {
  const auto busy = makeNSError(ErrorCode::busy);
  const auto invalidData = makeNSError(HwCommunicationErrorCode::invalidData);
  EXPECT_EQ(busy.code, invalidData.code);
  EXPECT_EQ(busy.domain, invalidData.domain);
  EXPECT_NE(busy, invalidData);
}

}  // namespace
}  // namespace tessaryn
