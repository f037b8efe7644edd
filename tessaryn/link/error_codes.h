/// @file
/// The status byte of case replies and notifications (`ErrorCode`), the link errors the phone
/// side finds itself (`HwCommunicationErrorCode`), the firmware-update and health-check errors,
/// and the server calls' own failure that is no server's answer (`ServerCallErrorCode`). Each
/// gives its fixed message and becomes an NSError through makeNSError().
///
/// The same domain, "com.tessaryn.error", also carries the server calls' codes 100, 400, 418,
/// 419 and 420 (`WSErrorCode`) and the safe driver's 418 to 420 (`SDErrorCode`), both in
/// `tessaryn/webservice/web_service_url.h`; there the text tells two errors of one code apart.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// Why the case refused or failed a request: the status byte of its replies and notifications,
/// and the code of the error a request's completion receives when the case reports one.
///
/// Read from byte 3 of a received frame with fromErrorCode<ErrorCode>(), so every received
/// message has one. `operationCancelled` and `requestTimeout` are never sent by the case: the
/// phone puts them into the replies it makes for a cancelled or timed-out request.
enum class ErrorCode : std::uint8_t {
  none = 0x00,                  ///< success; never the code of an error
  deviceIOError = 0x01,         ///< the case reports an input/output fault of its hardware
  busy = 0x02,                  ///< the case reports that it is busy
  invalidMemoryAddress = 0x03,  ///< the case rejects the memory address of the request
  insufficientBattery = 0x04,   ///< the case's battery is too low for the request
  memoryLocationUsed = 0x05,    ///< the case reports the memory location already in use
  invalidParameter = 0x06,      ///< the case rejects a value of the request
  deviceNotPresent = 0x07,      ///< the device the request addresses (a scanner, ...) is absent
  unrecognisedOpCode = 0xE0,    ///< the case does not recognise the request's opcode
  invalidPayloadLength = 0xE1,  ///< the case rejects the length of the request's payload
  /// The request was cancelled on the phone: the case disconnected, or an earlier request of
  /// the same batch failed.
  operationCancelled = 0xFC,
  requestTimeout = 0xFD,  ///< no reply came from the case within the request's time limit
  unknown = 0xFF,         ///< a status byte the framework does not know
};

/// What went wrong on the phone's side of the case link (no case, no reply, a reply that does
/// not decode, a bad argument); never sent by the case.
enum class HwCommunicationErrorCode : std::uint8_t {
  none = 0x00,              ///< success; never the code of an error
  caseNotConnected = 0x01,  ///< no case is connected
  invalidData = 0x02,       ///< a reply came without a status, or its payload does not decode
  invalidResponse = 0x03,   ///< no usable reply came from the case or its accessory
  invalidLEDParams = 0x04,  ///< an LED brightness outside 0-255 was asked for
  unknown = 0xFE,           ///< any other failure of the link
};

/// Why a firmware update was refused or failed, as the update's completion receives it.
enum class FwUpdateErrorCode : std::uint8_t {
  none = 0x00,  ///< success; never the code of an error
  /// The security header or a usable firmware image is missing, or the program location has
  /// no address.
  invalidParameter = 0x01,
  alreadyRunning = 0x02,  ///< another update is running
  failed = 0x03,          ///< the update stopped part way: the image could not be read whole
  /// The case restarted without running the image written (in its bootloader or on its old
  /// location); it was pointed back at the image it ran before.
  newFirmwareDidNotStart = 0x04,
  /// The case was left in its bootloader: it runs no firmware until a whole image is written
  /// and started.
  caseInBootloader = 0x05,
  /// Asked to reset, the case was never seen to take it, so it did not show which firmware it
  /// starts; the firmware it last started was kept.
  imageNotShown = 0x06,
  unknown = 0xFE,  ///< any other failure
};

/// Why a health check of the diagnostics could not give a verdict.
///
/// Nothing in the framework raises these; they are part of the vocabulary hosts may see.
enum class HealthCheckupError : std::uint8_t {
  notWorking = 0x01,  ///< the checked feature does not work
  unknown = 0x02,     ///< the check has no answer yet: wait a few minutes and ask again
};

/// A server call that ended before anything was sent because the framework holds requests back
/// for a while: the server is in trouble (its back-off runs), refuses the case's login (the
/// login's wait runs) or does not know the case (until it is enrolled again). Its own code, so
/// that a host tells it from 420, whose failures ask the host to act ("No push token has been
/// given…"): this one asks nothing of the host, as the framework asks the server again by itself.
/// The error's text begins "Not sent: " and says which of the three holds the call back.
enum class ServerCallErrorCode : std::int64_t {
  notSent = 421,  ///< held back before it was sent; nothing reached the server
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
      TESSARYN_ENUM_CASE(FwUpdateErrorCode, newFirmwareDidNotStart),
      TESSARYN_ENUM_CASE(FwUpdateErrorCode, caseInBootloader),
      TESSARYN_ENUM_CASE(FwUpdateErrorCode, imageNotShown),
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

/// The cases of ServerCallErrorCode in declaration order, with their names.
template <>
struct EnumCases<ServerCallErrorCode> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ServerCallErrorCode, notSent),
  };
};

/// @{
/// The code's raw value widened to a signed integer: the code of the NSError that
/// makeNSError() makes from it. Pure; any thread.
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
constexpr std::int64_t errorCode(ServerCallErrorCode e) {
  return rawValue(e);
}
/// @}

/// @{
/// The code's fixed English text for people, the localized description of the NSError that
/// makeNSError() makes from it ("Device busy.", "Smart case is not connected, please connect the
/// case.", ...); empty for `none`. Hosts may match on these texts: they do not change. Pure;
/// any thread.
TESSARYN_EXPORT std::string_view errorMessage(ErrorCode e);
TESSARYN_EXPORT std::string_view errorMessage(HwCommunicationErrorCode e);
TESSARYN_EXPORT std::string_view errorMessage(FwUpdateErrorCode e);
TESSARYN_EXPORT std::string_view errorMessage(HealthCheckupError e);
TESSARYN_EXPORT std::string_view errorMessage(ServerCallErrorCode e);
/// @}

}  // namespace tessaryn
