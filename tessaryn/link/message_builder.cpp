// Writing request frames and reading reply and notification frames.
#include "tessaryn/link/message_builder.h"

#include <algorithm>
#include <string>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/end_cap_message.h"

namespace tessaryn {

namespace {

// Byte positions in a received frame.
namespace ResponseValidation {
// Offsets for reply and notification frames only. A request frame has no status byte, so its count
// sits at position 3 and its payload starts at 4. dataRangeFrom has to stay equal to
// MessageBuilder::responseHeaderSize, since parseFrame() measures the frame with one and cuts out
// the payload with the other.
constexpr std::size_t messageTypeRange = 0;
constexpr std::size_t opCodeRangeFirst = 1;
constexpr std::size_t opCodeRangeLast = 2;
constexpr std::size_t errorCodeRange = 3;
constexpr std::size_t dataCountRange = 4;
constexpr std::size_t dataRangeFrom = 5;
}  // namespace ResponseValidation

// logText() reads the opcode back from positions 1 and 2, low byte first, so the bytes must be
// appended in that order, straight after the type byte.
void appendOpCode(Bytes& frame, OPCode opCode) {
  const auto bytes = byteValue(rawValue(opCode));
  frame.insert(frame.end(), bytes.begin(), bytes.end());
}

// Nests one message in another: the four request header bytes, then the decoder's own length,
// opcode, source and status, its data and its checksum. `count` covers everything after the count
// byte, so a byte added to or dropped from the pushes below has to change it too.
std::optional<Bytes> endCapFrame(const VintraMessage& message, const EndCapMessage& endCap) {
  const std::size_t dataCount = endCap.data() ? endCap.data()->size() : 0;
  // The decoder message (header, data, two checksum bytes) must fit both its own length byte
  // and the case frame's count.
  const std::size_t count = EndCapMessage::staticLengthOfMessage + dataCount + 2;
  // Has to come before the narrowing cast of `count` below: 256 would be sent as 0.
  if (dataCount > EndCapMessage::maxDataCount || count > MessageBuilder::maxPayloadSize) {
    print(PrintCategory::Error, "End-cap message too long to frame for " +
                                    std::string(caseName(message.opCode)) + ": " +
                                    std::to_string(dataCount) + " data bytes");
    return std::nullopt;
  }
  Bytes frame;
  frame.reserve(MessageBuilder::requestHeaderSize + count);
  frame.push_back(rawValue(MessageType::request));
  appendOpCode(frame, message.opCode);
  frame.push_back(static_cast<std::uint8_t>(count));
  frame.push_back(endCap.length());
  frame.push_back(rawValue(endCap.opCode()));
  frame.push_back(rawValue(endCap.source()));
  frame.push_back(rawValue(endCap.status()));
  if (endCap.data()) frame.insert(frame.end(), endCap.data()->begin(), endCap.data()->end());
  const auto checksum = byteValue(endCap.checksum());
  frame.insert(frame.end(), checksum.begin(), checksum.end());
  return frame;
}

}  // namespace

// Builds one of three frames: header and payload, header and end-cap message, or the bare header.
// A payload that is present but empty still takes the first branch, so an end-cap message beside
// it is not sent.
std::optional<Bytes> MessageBuilder::getData(const VintraMessage& message) {
  if (message.type != MessageType::request) return std::nullopt;

  // A payload wins over an end-cap message when a request has both.
  if (const auto& payload = message.data()) {
    if (payload->size() > maxPayloadSize) {
      print(PrintCategory::Error, "Request payload too long to frame for " +
                                      std::string(caseName(message.opCode)) + ": " +
                                      std::to_string(payload->size()) + " bytes, at most " +
                                      std::to_string(maxPayloadSize));
      return std::nullopt;
    }
    Bytes frame;
    frame.reserve(requestHeaderSize + payload->size());
    frame.push_back(rawValue(MessageType::request));
    appendOpCode(frame, message.opCode);
    // The size check above keeps this exact, as firstByte() keeps just the low eight bits.
    frame.push_back(firstByte(static_cast<std::int64_t>(payload->size())));
    frame.insert(frame.end(), payload->begin(), payload->end());
    return frame;
  }
  if (message.endCapMessage) return endCapFrame(message, *message.endCapMessage);

  Bytes frame{rawValue(MessageType::request)};
  appendOpCode(frame, message.opCode);
  // The count byte is written even with nothing to follow, so the shortest request is four bytes.
  frame.push_back(0);
  return frame;
}

namespace {

// The fault lines are kept out of the parser's own code: it runs once per received frame, and
// the lines almost never.
[[gnu::cold, gnu::noinline]] void logFault(const char* text) {
  print(PrintCategory::Error, text);
}

// Both numbers measure the frame from its type byte: a reply with count 10 of which 8 bytes have
// arrived logs 15 and 8.
[[gnu::cold, gnu::noinline]] void logShortFrame(std::size_t expected, std::size_t available) {
  print(PrintCategory::Error,
        "Read data error - expected data length: " + std::to_string(expected) +
            ", whereas available data length : " + std::to_string(available));
}

// One parser serves both public readers; `logFaults` is settled at compile time, so the quiet one
// contains no logging calls. Empty input passes both early checks and comes out as incomplete,
// with 5 bytes needed.
template <bool logFaults>
ParsedFrame parseFrame(ByteSpan data) {
  using Status = ParsedFrame::Status;
  constexpr std::size_t responseHeaderSize = MessageBuilder::responseHeaderSize;
  // The type and opcode are checked on whatever part of the header has arrived, so that
  // bytes which cannot begin a frame are known at once rather than waited on.
  std::optional<MessageType> type;
  if (data.size() > ResponseValidation::messageTypeRange) {
    type = fromRawValue<MessageType>(data[ResponseValidation::messageTypeRange]);
    if (!type) {
      if constexpr (logFaults) logFault("Invalid message type");
      // bytesUsed is 0 here, so the caller must decide itself how far to step, or it would parse
      // the same bytes again without end.
      return {Status::invalid, nullptr, 0, 0};
    }
  }
  std::optional<OPCode> opCode;
  if (data.size() > ResponseValidation::opCodeRangeLast) {
    // Least significant byte first.
    const auto raw = static_cast<std::uint16_t>(data[ResponseValidation::opCodeRangeFirst] |
                                                data[ResponseValidation::opCodeRangeLast] << 8);
    opCode = fromRawValue<OPCode>(raw);
    if (!opCode) {
      if constexpr (logFaults) logFault("Invalid opCode");
      return {Status::invalid, nullptr, 0, 0};
    }
  }
  // Past this check `type` and `opCode` both hold values, which the dereferences below rely on.
  // The count byte may not be there yet, so only the header is asked for; the next parse may ask
  // for more.
  if (data.size() < responseHeaderSize) {
    if constexpr (logFaults)
      logFault("Invalid response, Either data is nil or not in correct format");
    return {Status::incomplete, nullptr, 0, responseHeaderSize};
  }

  const ErrorCode errorCode = fromErrorCode<ErrorCode>(data[ResponseValidation::errorCodeRange]);
  std::size_t frameLength = responseHeaderSize;
  std::size_t count = 0;
  // A count of 3 makes a frame of 8 bytes. For another type `count` stays 0 and the count byte is
  // ignored.
  if (*type == MessageType::response || *type == MessageType::notification) {
    count = data[ResponseValidation::dataCountRange];
    frameLength = responseHeaderSize + count;
    if (data.size() < frameLength) {
      // The rest of the frame is still on its way; the caller keeps these bytes for it.
      if constexpr (logFaults) logShortFrame(frameLength, data.size());
      // bytesNeeded is the total from the front of the input, not the number still missing.
      return {Status::incomplete, nullptr, 0, frameLength};
    }
  }
  // The payload is cut to `count` bytes, so bytes of a following frame stay out of it, and
  // bytesUsed tells the caller where that frame starts.
  return {Status::message,
          VintraMessage::received(*type, *opCode, errorCode,
                                  data.subspan(ResponseValidation::dataRangeFrom, count)),
          frameLength, frameLength};
}

}  // namespace

ParsedFrame MessageBuilder::getMessage(ByteSpan data) {
  return parseFrame<true>(data);
}

ParsedFrame MessageBuilder::getMessageQuietly(ByteSpan data) {
  return parseFrame<false>(data);
}

Bytes MessageBuilder::getDataFromArray(const std::vector<std::int64_t>& intArray) {
  Bytes bytes;
  bytes.reserve(intArray.size());
  for (std::int64_t value : intArray) bytes.push_back(firstByte(value));
  return bytes;
}

namespace {

// Takes the raw number so that a value naming no opcode falls to the default. An opcode missing
// from this list has its payload logged in full, so a new one that carries card data must be
// added.
bool carriesCardData(std::uint16_t opCode) {
  switch (static_cast<OPCode>(opCode)) {
    case OPCode::OPC_BACKCAP_A_USB_DATA_OUT:
    case OPCode::OPC_BACKCAP_A_USB_DATA_IN:
    case OPCode::OPC_BACKCAP_B_USB_DATA_OUT:
    case OPCode::OPC_BACKCAP_B_USB_DATA_IN:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string MessageBuilder::logText(ByteSpan frame, bool received) {
  // Passing `received` for a request frame would show its first payload byte as if it were header.
  const std::size_t headerSize = received ? responseHeaderSize : requestHeaderSize;
  // The size test must come first, as it guards the reads of bytes 1 and 2. A shorter frame ends
  // before any payload, so it is shown whole.
  if (frame.size() < 3 ||
      !carriesCardData(static_cast<std::uint16_t>(frame[1] | (frame[2] << 8)))) {
    return hexString(frame);
  }
  // A withheld frame may be cut off inside its header, and first() must not ask for more than is
  // there. A whole 12-byte reply shows 5 bytes and reports 7 withheld.
  const std::size_t shown = std::min(headerSize, frame.size());
  return hexString(frame.first(shown)) + " + " + std::to_string(frame.size() - shown) +
         " card-reader bytes withheld";
}

// Rebuilds the received layout and hands it to the other overload, so the withholding rule lives
// in one place. A message without a status shows the value of ErrorCode::none in that position.
std::string MessageBuilder::logText(const VintraMessage& message) {
  const auto opCode = byteValue(rawValue(message.opCode));
  Bytes frame{rawValue(message.type), opCode[0], opCode[1],
              rawValue(message.errorCode.value_or(ErrorCode::none)),
              static_cast<std::uint8_t>(message.data() ? message.data()->size() : 0)};
  if (message.data()) frame.insert(frame.end(), message.data()->begin(), message.data()->end());
  return logText(frame, true);
}

}  // namespace tessaryn
