/// @file
/// The status byte of case replies and notifications (`ErrorCode`), the link errors the phone
/// side finds itself (`HwCommunicationErrorCode`), and the firmware-update and health-check
/// errors. Each gives its fixed message and becomes an NSError through makeNSError().
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Read from byte 3 of a received frame with fromErrorCode<ErrorCode>(), so every received
/// message has one. `operationCancelled` and `requestTimeout` are never sent by the case: the
/// phone puts them into the replies it makes for a cancelled or timed-out request.
enum class ErrorCode : std::uint8_t {
  none = 0x00,
  deviceIOError = 0x01,
  busy = 0x02,
  invalidMemoryAddress = 0x03,
  insufficientBattery = 0x04,
  memoryLocationUsed = 0x05,
  invalidParameter = 0x06,
  deviceNotPresent = 0x07,
  unrecognisedOpCode = 0xE0,
  invalidPayloadLength = 0xE1,
  operationCancelled = 0xFC,
  requestTimeout = 0xFD,
  unknown = 0xFF,
};

/// Errors of the link itself, never sent by the case.
enum class HwCommunicationErrorCode : std::uint8_t {
  none = 0x00,
  caseNotConnected = 0x01,
  invalidData = 0x02,
  invalidResponse = 0x03,
  invalidLEDParams = 0x04,
  unknown = 0xFE,
};

/// The firmware update's error codes.
enum class FwUpdateErrorCode : std::uint8_t {
  none = 0x00,
  invalidParameter = 0x01,
  alreadyRunning = 0x02,
  failed = 0x03,
  unknown = 0xFE,
};

/// Nothing in the framework raises these; they are part of the vocabulary hosts may see.
enum class HealthCheckupError : std::uint8_t {
  notWorking = 0x01,
  unknown = 0x02,
};

/// The cases of ErrorCode in declaration order, with their names.
template <>
struct EnumCases<ErrorCode> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ErrorCode, none),
      TESSARYN_ENUM_CASE(ErrorCode, deviceIOError),
      TESSARYN_ENUM_CASE(ErrorCode, busy),
      TESSARYN_ENUM_CASE(ErrorCode, invalidMemoryAddress),
      TESSARYN_ENUM_CASE(ErrorCode, insufficientBattery),
      TESSARYN_ENUM_CASE(ErrorCode, memoryLocationUsed),
      TESSARYN_ENUM_CASE(ErrorCode, invalidParameter),
      TESSARYN_ENUM_CASE(ErrorCode, deviceNotPresent),
      TESSARYN_ENUM_CASE(ErrorCode, unrecognisedOpCode),
      TESSARYN_ENUM_CASE(ErrorCode, invalidPayloadLength),
      TESSARYN_ENUM_CASE(ErrorCode, operationCancelled),
      TESSARYN_ENUM_CASE(ErrorCode, requestTimeout),
      TESSARYN_ENUM_CASE(ErrorCode, unknown),
  };
};

/// The cases of HwCommunicationErrorCode in declaration order, with their names.
template <>
struct EnumCases<HwCommunicationErrorCode> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(HwCommunicationErrorCode, none),
      TESSARYN_ENUM_CASE(HwCommunicationErrorCode, caseNotConnected),
      TESSARYN_ENUM_CASE(HwCommunicationErrorCode, invalidData),
      TESSARYN_ENUM_CASE(HwCommunicationErrorCode, invalidResponse),
      TESSARYN_ENUM_CASE(HwCommunicationErrorCode, invalidLEDParams),
      TESSARYN_ENUM_CASE(HwCommunicationErrorCode, unknown),
  };
};

/// The cases of FwUpdateErrorCode in declaration order, with their names.
template <>
struct EnumCases<FwUpdateErrorCode> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(FwUpdateErrorCode, none),
      TESSARYN_ENUM_CASE(FwUpdateErrorCode, invalidParameter),
      TESSARYN_ENUM_CASE(FwUpdateErrorCode, alreadyRunning),
      TESSARYN_ENUM_CASE(FwUpdateErrorCode, failed),
      TESSARYN_ENUM_CASE(FwUpdateErrorCode, unknown),
  };
};

/// The cases of HealthCheckupError in declaration order, with their names.
template <>
struct EnumCases<HealthCheckupError> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(HealthCheckupError, notWorking),
      TESSARYN_ENUM_CASE(HealthCheckupError, unknown),
  };
};

/// @{
/// The code's number, for an NSError.
constexpr std::int64_t errorCode(ErrorCode e) {
  return rawValue(e);
}
constexpr std::int64_t errorCode(HwCommunicationErrorCode e) {
  return rawValue(e);
}
constexpr std::int64_t errorCode(FwUpdateErrorCode e) {
  return rawValue(e);
}
constexpr std::int64_t errorCode(HealthCheckupError e) {
  return rawValue(e);
}
/// @}

/// @{
/// The code's text for people.
TESSARYN_EXPORT std::string_view errorMessage(ErrorCode e);
TESSARYN_EXPORT std::string_view errorMessage(HwCommunicationErrorCode e);
TESSARYN_EXPORT std::string_view errorMessage(FwUpdateErrorCode e);
TESSARYN_EXPORT std::string_view errorMessage(HealthCheckupError e);
/// @}

}  // namespace tessaryn
