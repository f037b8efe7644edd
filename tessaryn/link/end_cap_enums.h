/// @file
/// The fields of the Simple Serial Interface messages that the barcode decoder in the end cap
/// speaks, tunnelled through case requests and end-cap notifications: opcode, source, status,
/// the cause of a negative acknowledgement, the kind of a received message and the symbology.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The decoder opcode, the second byte of a decoder message.
enum class ECOPCode : std::uint8_t {
  requestRevision = 0xA3,
  replyRevision = 0xA4,
  illuminationOff = 0xC0,
  illuminationOn = 0xC1,
  aimOff = 0xC4,
  aimOn = 0xC5,
  paramSend = 0xC6,
  paramRequest = 0xC7,
  acknowledgementSuccess = 0xD0,
  acknowledgementFailed = 0xD1,
  startSession = 0xE4,
  stopSession = 0xE5,
  beep = 0xE6,
  ledOn = 0xE7,
  ledOff = 0xE8,
  scanEnable = 0xE9,
  scanDisable = 0xEA,
  decodeData = 0xF3,
  sleep = 0xEB,
  wakeUp = 0x00,
  null = 0xFF,
};

/// Who sent a decoder message: the decoder itself, or the phone side through the case.
enum class ECMessageSource : std::uint8_t {
  decoder = 0x00,
  vevezIrod = 0x04,
};

/// The status byte. Its values are single bits; a byte with two bits set has no case.
enum class ECMessageStatus : std::uint8_t {
  none = 0x00,
  retransmit = 0x01,
  continuationBit = 0x02,
  reserved = 0x04,
  changeType = 0x08,
};

/// The cause byte of the decoder's negative acknowledgement; read with
/// fromErrorCode<ECErrorCode>(), so an unknown cause is `unknown`.
enum class ECErrorCode : std::uint8_t {
  checksumFailure = 0x01,
  unexpectedMessage = 0x02,
  hostDirectiveDenied = 0x06,
  undesiredMessage = 0x0A,
  unknown = 0x0B,
};

/// The kind of a decoder message; not on the wire.
enum class ECMessageType {
  request,  ///< built by the phone for the decoder; the kind of every new message
  ack,
  packeted,
  replyRevision,
  rawData,
  nullChar,
};

/// The symbology of a decoded barcode; read with fromType<ECBarCodeType>().
enum class ECBarCodeType : std::uint8_t {
  code128 = 0x03,
  other = 0x04,
  unknown = 0x05,
};

/// The cases of ECOPCode in declaration order, with their names.
template <>
struct EnumCases<ECOPCode> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ECOPCode, requestRevision),
      TESSARYN_ENUM_CASE(ECOPCode, replyRevision),
      TESSARYN_ENUM_CASE(ECOPCode, illuminationOff),
      TESSARYN_ENUM_CASE(ECOPCode, illuminationOn),
      TESSARYN_ENUM_CASE(ECOPCode, aimOff),
      TESSARYN_ENUM_CASE(ECOPCode, aimOn),
      TESSARYN_ENUM_CASE(ECOPCode, paramSend),
      TESSARYN_ENUM_CASE(ECOPCode, paramRequest),
      TESSARYN_ENUM_CASE(ECOPCode, acknowledgementSuccess),
      TESSARYN_ENUM_CASE(ECOPCode, acknowledgementFailed),
      TESSARYN_ENUM_CASE(ECOPCode, startSession),
      TESSARYN_ENUM_CASE(ECOPCode, stopSession),
      TESSARYN_ENUM_CASE(ECOPCode, beep),
      TESSARYN_ENUM_CASE(ECOPCode, ledOn),
      TESSARYN_ENUM_CASE(ECOPCode, ledOff),
      TESSARYN_ENUM_CASE(ECOPCode, scanEnable),
      TESSARYN_ENUM_CASE(ECOPCode, scanDisable),
      TESSARYN_ENUM_CASE(ECOPCode, decodeData),
      TESSARYN_ENUM_CASE(ECOPCode, sleep),
      TESSARYN_ENUM_CASE(ECOPCode, wakeUp),
      TESSARYN_ENUM_CASE(ECOPCode, null),
  };
};

/// The cases of ECMessageSource in declaration order, with their names.
template <>
struct EnumCases<ECMessageSource> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ECMessageSource, decoder),
      TESSARYN_ENUM_CASE(ECMessageSource, vevezIrod),
  };
};

/// The cases of ECMessageStatus in declaration order, with their names.
template <>
struct EnumCases<ECMessageStatus> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ECMessageStatus, none),
      TESSARYN_ENUM_CASE(ECMessageStatus, retransmit),
      TESSARYN_ENUM_CASE(ECMessageStatus, continuationBit),
      TESSARYN_ENUM_CASE(ECMessageStatus, reserved),
      TESSARYN_ENUM_CASE(ECMessageStatus, changeType),
  };
};

/// The cases of ECErrorCode in declaration order, with their names.
template <>
struct EnumCases<ECErrorCode> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ECErrorCode, checksumFailure),
      TESSARYN_ENUM_CASE(ECErrorCode, unexpectedMessage),
      TESSARYN_ENUM_CASE(ECErrorCode, hostDirectiveDenied),
      TESSARYN_ENUM_CASE(ECErrorCode, undesiredMessage),
      TESSARYN_ENUM_CASE(ECErrorCode, unknown),
  };
};

/// The cases of ECBarCodeType in declaration order, with their names.
template <>
struct EnumCases<ECBarCodeType> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(ECBarCodeType, code128),
      TESSARYN_ENUM_CASE(ECBarCodeType, other),
      TESSARYN_ENUM_CASE(ECBarCodeType, unknown),
  };
};

/// The code's number, for an NSError.
constexpr std::int64_t errorCode(ECErrorCode e) {
  return rawValue(e);
}
/// The code's text for people.
TESSARYN_EXPORT std::string_view errorMessage(ECErrorCode e);

/// The message type's name as declared.
TESSARYN_EXPORT std::string_view caseName(ECMessageType type);
/// Writes the message type's name.
TESSARYN_EXPORT std::ostream& operator<<(std::ostream& out, ECMessageType type);

}  // namespace tessaryn
