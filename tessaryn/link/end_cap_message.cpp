// Length and checksum of an end-cap decoder message.
#include "tessaryn/link/end_cap_message.h"

#include <utility>

#include "tessaryn/link/byte_conversions.h"

namespace tessaryn {

// Stores the fields as given and checks none of them against each other. The data is taken by
// value and moved in. The two length arguments only record what a reader saw: length() and
// checksum() work from the opcode, source, status and data instead.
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
  // Absent and empty data both count as 0, giving 4. With 251 data bytes the result is 255, the
  // most one byte holds; with 252 it would wrap to 0.
  const std::size_t dataCount = data_ ? data_->size() : 0;
  return static_cast<std::uint8_t>(staticLengthOfMessage + dataCount);
}

std::uint16_t EndCapMessage::checksum() const {
  // The bytes must stand in wire order, since the receiving side runs the same sum over the bytes
  // as they arrive.
  Bytes covered{length(), rawValue(opCode_), rawValue(source_), rawValue(status_)};
  if (data_) covered.insert(covered.end(), data_->begin(), data_->end());
  // For example, a sum of 0x1234 is returned as 0x3412, whose low byte 0x12 is then written first.
  const std::uint16_t sum = checksumForEndCap(covered);
  // Swap the halves: the writer's low byte first then carries the high byte first.
  return static_cast<std::uint16_t>((sum >> 8) | (sum << 8));
}

namespace {

// Four header bytes and a two-byte checksum; the failed form below has one cause byte more.
constexpr std::size_t MessageBytesCountForAcknowledgementSuccess = 6;
constexpr std::size_t MessageBytesCountForAcknowledgementFailed = 7;
constexpr std::size_t kRevisionReplyCount = 31;
constexpr std::size_t kChecksumCount = 2;

using Message = std::shared_ptr<const EndCapMessage>;

struct Header {
  ECOPCode opCode;
  ECMessageSource source;
  ECMessageStatus status;
};

// Opcode, source and status from bytes 1 to 3; none when one of them has no case.
std::optional<Header> header(ByteSpan p) {
  // Reads up to index 3 without a size check, so callers must pass a payload whose shape has been
  // matched; the shortest of those has 6 bytes.
  const auto opCode = fromRawValue<ECOPCode>(p[1]);
  const auto source = fromRawValue<ECMessageSource>(p[2]);
  const auto status = fromRawValue<ECMessageStatus>(p[3]);
  if (!opCode || !source || !status) return std::nullopt;
  return Header{*opCode, *source, *status};
}

bool isNullMessage(ByteSpan p) {
  return p.size() == 1 && p[0] == 0x00;
}

bool isAcknowledgementMessage(ByteSpan p) {
  return (p.size() == MessageBytesCountForAcknowledgementSuccess && p[0] == 0x04 && p[1] == 0xD0 &&
          p[2] == 0x00) ||
         (p.size() == MessageBytesCountForAcknowledgementFailed && p[0] == 0x05 && p[1] == 0xD1);
}

// Seven bytes are the header, the symbology byte and the checksum, so a packet without data still
// matches. The size is tested first, which keeps the indexing inside the payload.
bool isPacketMessage(ByteSpan p) {
  return p.size() >= 7 && p[1] == 0xF3 && p[2] == 0x00;
}

bool isReplyRevisionMessage(ByteSpan p) {
  return p.size() == kRevisionReplyCount && p[1] == 0xA4 && p[2] == 0x00;
}

Message nullMessage(ByteSpan) {
  return std::make_shared<EndCapMessage>(ECOPCode::null, ECMessageSource::decoder,
                                         ECMessageStatus::none, std::nullopt, std::nullopt,
                                         ECMessageType::nullChar, ECBarCodeType::unknown, 0, 1);
}

Message acknowledgementMessage(ByteSpan p) {
  const auto h = header(p);
  if (!h) return nullptr;
  std::optional<ECErrorCode> cause;
  if (p.size() == MessageBytesCountForAcknowledgementFailed) {
    // Only the 7-byte form has a cause, which sits directly after the header.
    cause = fromErrorCode<ECErrorCode>(p[4]);
  }
  return std::make_shared<EndCapMessage>(h->opCode, h->source, h->status, cause, std::nullopt,
                                         ECMessageType::ack, ECBarCodeType::unknown, 0,
                                         static_cast<std::int64_t>(p.size()));
}

Message packetMessage(ByteSpan p) {
  const auto h = header(p);
  if (!h) return nullptr;
  // A packet with the continuation bit keeps its checksum at the end of its data.
  const std::size_t trailer = h->status == ECMessageStatus::continuationBit ? 0 : kChecksumCount;
  // Data starts after the symbology byte. A 12-byte packet gives 5 data bytes, or 7 with the
  // continuation bit. The minimum of 7 bytes keeps the range from running backwards.
  Bytes data(p.begin() + 5, p.end() - static_cast<long>(trailer));
  return std::make_shared<EndCapMessage>(
      h->opCode, h->source, h->status, std::nullopt, std::move(data), ECMessageType::packeted,
      fromType<ECBarCodeType>(p[4]), p[0], static_cast<std::int64_t>(p.size()));
}

Message replyRevisionMessage(ByteSpan p) {
  const auto h = header(p);
  if (!h) return nullptr;
  // There is no symbology byte here, so data starts at 4: 31 bytes less 4 and 2 leave 25.
  Bytes data(p.begin() + 4, p.end() - static_cast<long>(kChecksumCount));
  return std::make_shared<EndCapMessage>(
      h->opCode, h->source, h->status, std::nullopt, std::move(data), ECMessageType::replyRevision,
      ECBarCodeType::unknown, p[0], static_cast<std::int64_t>(p.size()));
}

// Takes whatever matched no other shape, an empty payload included. The opcode is filled in as
// decodeData, so only the type tells this message from a real packet.
Message rawDataMessage(ByteSpan p) {
  return std::make_shared<EndCapMessage>(
      ECOPCode::decodeData, ECMessageSource::decoder, ECMessageStatus::none, std::nullopt,
      Bytes(p.begin(), p.end()), ECMessageType::rawData, ECBarCodeType::unknown, 0,
      static_cast<std::int64_t>(p.size()));
}

}  // namespace

// The shapes exclude one another by size or opcode byte. Once one matches, its builder's answer is
// final: a null result does not fall back to raw data. Checksums are not looked at here.
std::shared_ptr<const EndCapMessage> EndCapMessage::endCapMessage(ByteSpan payload) {
  if (isNullMessage(payload)) return nullMessage(payload);
  if (isAcknowledgementMessage(payload)) return acknowledgementMessage(payload);
  if (isPacketMessage(payload)) return packetMessage(payload);
  if (isReplyRevisionMessage(payload)) return replyRevisionMessage(payload);
  return rawDataMessage(payload);
}

bool EndCapMessage::hasValidChecksum(ByteSpan payload) {
  if (payload.size() < kChecksumCount + 1) return false;
  const std::size_t covered = payload.size() - kChecksumCount;
  // The length byte leaves out the checksum: a 12-byte payload must start with 10.
  if (payload[0] != covered) return false;
  const std::uint16_t expected = checksumForEndCap(payload.first(covered));
  // Joined high byte first, so it compares with the plain sum and not with the swapped value
  // checksum() returns.
  const auto received = static_cast<std::uint16_t>((payload[covered] << 8) | payload[covered + 1]);
  return expected == received;
}

}  // namespace tessaryn
