/// @file
/// One message of the Simple Serial Interface that the barcode decoder in the end cap speaks.
/// Outgoing commands ride in a case request (the frame writer puts the header and checksum on
/// the wire); incoming ones arrive as the payload of end-cap notifications.
///
/// Thread safety: immutable after construction; any thread. Shared through std::shared_ptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tessaryn/link/end_cap_enums.h"
#include "tessaryn/link/bytes.h"

namespace tessaryn {

/// One message to or from an end cap's decoder. Thread safety: immutable; any thread.
class EndCapMessage final {
 public:
  /// The header bytes before any data: length, opcode, source, status.
  static constexpr std::uint8_t staticLengthOfMessage = 4;
  /// The length byte counts header and data in one byte.
  static constexpr std::size_t maxDataCount = 0xFF - staticLengthOfMessage;

  /// Commands to the decoder pass source `vevezIrod`, status `none` and leave the rest at
  /// their defaults; the reader of incoming messages fills in the rest.
  EndCapMessage(ECOPCode opCode, ECMessageSource source, ECMessageStatus status,
                std::optional<ECErrorCode> cause = std::nullopt,
                std::optional<Bytes> data = std::nullopt,
                ECMessageType type = ECMessageType::request,
                ECBarCodeType barcodeType = ECBarCodeType::unknown,
                std::int64_t totalMessageLength = 0, std::int64_t messageLength = 0);

  /// The decoder command.
  ECOPCode opCode() const { return opCode_; }
  /// Who sent the message.
  ECMessageSource source() const { return source_; }
  /// The message's status byte.
  ECMessageStatus status() const { return status_; }
  /// Present only for a negative acknowledgement.
  const std::optional<ECErrorCode>& cause() const { return cause_; }
  /// The message's data, if any.
  const std::optional<Bytes>& data() const { return data_; }
  /// What kind of message it is.
  ECMessageType type() const { return type_; }
  /// The symbology of a decoded-data packet; unknown otherwise.
  ECBarCodeType barcodeType() const { return barcodeType_; }
  /// The decoder's own length byte of an incoming packet or revision reply; 0 otherwise.
  std::int64_t totalMessageLength() const { return totalMessageLength_; }
  /// How many bytes of the notification payload this message was read from; 0 when outgoing.
  std::int64_t messageLength() const { return messageLength_; }

  /// What an end-cap notification's payload is: a null, an acknowledgement, a decoded-data
  /// packet, a revision reply or raw data. None when the payload has the shape of an
  /// acknowledgement, packet or revision reply but an opcode, source or status byte without a
  /// case. Never reads outside the payload.
  static std::shared_ptr<const EndCapMessage> endCapMessage(ByteSpan payload);

  /// Whether the payload of a decoded-data packet carries a correct checksum: its last two
  /// bytes, high byte first, are the checksum of every byte before them, and the length byte
  /// counts those bytes.
  static bool hasValidChecksum(ByteSpan payload);

  /// The length byte: header plus data (only the low eight bits of a longer message, which
  /// the frame writer therefore refuses).
  std::uint8_t length() const;

  /// The message's checksum, held so that writing it least significant byte first puts the
  /// checksum on the wire high byte first, as the decoder reads it. It covers every byte
  /// before it: length, opcode, source, status and any data.
  std::uint16_t checksum() const;

 private:
  ECOPCode opCode_;
  ECMessageSource source_;
  ECMessageStatus status_;
  std::optional<ECErrorCode> cause_;
  std::optional<Bytes> data_;
  ECMessageType type_;
  ECBarCodeType barcodeType_;
  std::int64_t totalMessageLength_;
  std::int64_t messageLength_;
};

}  // namespace tessaryn
