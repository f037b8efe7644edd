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

/// What a message to or from the end cap's barcode decoder asks or answers (scan, aim, beep,
/// acknowledge, decoded data, ...): the second byte of a decoder message.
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

/// The flags byte of a decoder message (resend, continued in the next packet, ...).
///
/// Its values are single bits; a byte with two bits set has no case.
enum class ECMessageStatus : std::uint8_t {
  none = 0x00,
  retransmit = 0x01,
  continuationBit = 0x02,
  reserved = 0x04,
  changeType = 0x08,
};

/// Why the barcode decoder refused a message: the cause byte of its negative acknowledgement,
/// and the code of the error a scanner operation's completion then receives.
///
/// Read with fromErrorCode<ECErrorCode>(), so an unknown cause is `unknown`.
enum class ECErrorCode : std::uint8_t {
  checksumFailure = 0x01,      ///< the message's checksum was wrong; it may be sent again
  unexpectedMessage = 0x02,    ///< the decoder did not expect or know the message
  hostDirectiveDenied = 0x06,  ///< the decoder denied the request
  undesiredMessage = 0x0A,     ///< the decoder did not want the message and cancelled it
  unknown = 0x0B,              ///< a cause the framework does not know
};

/// Which shape a decoder message has, as the framework classifies a received one; not on the
/// wire.
enum class ECMessageType {
  request,        ///< built by the phone for the decoder; the kind of every new message
  ack,            ///< a positive or negative acknowledgement from the decoder
  packeted,       ///< one packet of decoded barcode data
  replyRevision,  ///< the decoder's answer to a revision request
  rawData,        ///< bytes the decoder sent outside any message form
  nullChar,       ///< a lone zero byte
};

/// The kind of barcode (symbology) the decoder read: Code 128, another kind, or unknown.
///
/// Read from a data packet with fromType<ECBarCodeType>().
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

/// The cause's raw value widened to a signed integer: the code of the NSError that
/// makeNSError() makes from it. Pure; any thread.
constexpr std::int64_t errorCode(ECErrorCode e) {
  return rawValue(e);
}
/// The cause's fixed English text for people, such as "Checksum failure. (RESEND)"; "Error
/// unknown" for `unknown`. Pure; any thread.
TESSARYN_EXPORT std::string_view errorMessage(ECErrorCode e);

/// The message type's name as declared ("ack", "packeted", ...), for logs. Pure; any thread.
TESSARYN_EXPORT std::string_view caseName(ECMessageType type);
/// Writes the message type's name as caseName() gives it.
TESSARYN_EXPORT std::ostream& operator<<(std::ostream& out, ECMessageType type);

}  // namespace tessaryn
