// Length and checksum of an end-cap decoder message.
#include "tessaryn/endcaps/end_cap_message.h"

#include <utility>

#include "tessaryn/link/byte_conversions.h"

namespace tessaryn {

// Holds one decoder message's fields and derives from them the length byte and checksum that frame
// it; both are computed afresh on each call.
EndCapMessage::EndCapMessage(ECOPCode opCode, ECMessageSource source, ECMessageStatus status,
                             std::optional<ECErrorCode> cause, std::optional<Bytes> data,
                             ECMessageType type, ECBarCodeType barcodeType,
                             std::int64_t totalMessageLength, std::int64_t messageLength)
    : opCode_(opCode),
      source_(source),
      status_(status),
      cause_(cause),
      data_(std::move(data)),
      type_(type),
      barcodeType_(barcodeType),
      totalMessageLength_(totalMessageLength),
      messageLength_(messageLength) {}

std::uint8_t EndCapMessage::length() const {
  const std::size_t dataCount = data_ ? data_->size() : 0;
  // The sum is narrowed to one byte, so the fixed part plus the data must stay within 255 for the
  // length to be true.
  return static_cast<std::uint8_t>(staticLengthOfMessage + dataCount);
}

std::uint16_t EndCapMessage::checksum() const {
  // The sum covers length, opcode, source and status, in that order, then the data if there is
  // any. For example, a sum of 0x1234 is returned as 0x3412.
  Bytes covered{length(), rawValue(opCode_), rawValue(source_), rawValue(status_)};
  if (data_) covered.insert(covered.end(), data_->begin(), data_->end());
  const std::uint16_t sum = checksumForEndCap(covered);
  // Swap the halves: the writer's low byte first then carries the high byte first.
  return static_cast<std::uint16_t>((sum >> 8) | (sum << 8));
}

}  // namespace tessaryn
