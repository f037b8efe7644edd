// Drives one session's frame reassembly with a stream cut into random chunks. A stream of whole
// frames must come out frame for frame, with nothing kept and nothing logged; any stream
// (frames with garbage between them and frames cut short, or raw bytes) must never crash,
// never keep more than one frame's worth of bytes, and never deliver a frame that does not
// stand whole, in order, in the stream.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "tessaryn/link/frame_reassembler.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/message_builder.h"
#include "tessaryn/link/vintra_message.h"

namespace {

using tessaryn::Bytes;
using tessaryn::ByteSpan;
using tessaryn::ErrorCode;
using tessaryn::MessageType;
using tessaryn::OPCode;
using tessaryn::VintraMessage;

void check(bool condition) {
  if (!condition) std::abort();
}

std::atomic<std::size_t> logLines{0};

struct SentFrame {
  Bytes bytes;
  MessageType type;
  OPCode opCode;
  ErrorCode errorCode;
  std::optional<Bytes> payload;
};

SentFrame makeFrame(FuzzedDataProvider& input) {
  static constexpr MessageType kTypes[] = {MessageType::response, MessageType::notification,
                                           MessageType::request};
  const auto& opCodes = tessaryn::EnumCases<OPCode>::all;
  SentFrame frame;
  frame.type = input.PickValueInArray(kTypes);
  frame.opCode = opCodes[input.ConsumeIntegralInRange<std::size_t>(0, opCodes.size() - 1)].value;
  const std::uint8_t status = input.ConsumeIntegral<std::uint8_t>();
  frame.errorCode = tessaryn::fromErrorCode<ErrorCode>(status);
  const auto code = static_cast<std::uint16_t>(frame.opCode);
  frame.bytes = {static_cast<std::uint8_t>(frame.type), static_cast<std::uint8_t>(code & 0xFF),
                 static_cast<std::uint8_t>(code >> 8), status};
  if (frame.type == MessageType::request) {
    // The case's request frames are five bytes; the count byte is not read.
    frame.bytes.push_back(input.ConsumeIntegral<std::uint8_t>());
    return frame;
  }
  const std::uint8_t count = input.ConsumeIntegral<std::uint8_t>();
  Bytes payload = input.ConsumeBytes<std::uint8_t>(count);
  payload.resize(count, 0x5A);  // the input may have run out
  frame.bytes.push_back(count);
  frame.bytes.insert(frame.bytes.end(), payload.begin(), payload.end());
  if (count > 0) frame.payload = std::move(payload);
  return frame;
}

bool sameMessage(const VintraMessage& message, const SentFrame& sent) {
  return message.type == sent.type && message.opCode == sent.opCode &&
         message.errorCode == sent.errorCode && message.data() == sent.payload;
}

// The length of the frame `message` would be if it stood at `position` of the stream, or 0.
std::size_t frameAt(ByteSpan stream, std::size_t position, const VintraMessage& message) {
  const ByteSpan rest = stream.subspan(position);
  if (rest.size() < tessaryn::MessageBuilder::responseHeaderSize) return 0;
  const auto code = static_cast<std::uint16_t>(message.opCode);
  if (rest[0] != static_cast<std::uint8_t>(message.type) || rest[1] != (code & 0xFF) ||
      rest[2] != (code >> 8) || tessaryn::fromErrorCode<ErrorCode>(rest[3]) != message.errorCode) {
    return 0;
  }
  if (message.type == MessageType::request) return message.data() ? 0 : 5;
  const std::size_t count = message.data() ? message.data()->size() : 0;
  if (count == 0 && message.data()) return 0;  // an empty payload is never delivered
  if (rest[4] != count || rest.size() < 5 + count) return 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (rest[5 + i] != (*message.data())[i]) return 0;
  }
  return 5 + count;
}

// Feeds the stream in random chunks and gives every message delivered.
std::vector<std::shared_ptr<VintraMessage>> reassemble(FuzzedDataProvider& input,
                                                       const Bytes& stream) {
  tessaryn::FrameReassembler reassembler;
  std::vector<std::shared_ptr<VintraMessage>> delivered;
  std::size_t position = 0;
  while (position < stream.size()) {
    std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 300);
    if (input.remaining_bytes() == 0) length = stream.size() - position;
    length = std::min(length, stream.size() - position);
    auto messages = reassembler.append(ByteSpan(stream).subspan(position, length));
    position += length;
    check(reassembler.pendingByteCount() <= tessaryn::FrameReassembler::kMaxPendingBytes);
    for (auto& message : messages) {
      check(message != nullptr);
      delivered.push_back(std::move(message));
    }
  }
  return delivered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool loggingCounted = [] {
    tessaryn::printCategory = tessaryn::PrintCategory::Error;
    tessaryn::setLogWriter([](std::string_view) { ++logLines; });
    return true;
  }();
  (void)loggingCounted;

  FuzzedDataProvider input(data, size);
  const int mode = input.ConsumeIntegralInRange(0, 2);
  logLines = 0;

  if (mode == 0) {
    // Whole frames only: each comes out once, in order, and nothing is dropped or logged.
    std::vector<SentFrame> sent;
    Bytes stream;
    const std::size_t frames = input.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < frames; ++i) {
      sent.push_back(makeFrame(input));
      stream.insert(stream.end(), sent.back().bytes.begin(), sent.back().bytes.end());
    }
    const auto delivered = reassemble(input, stream);
    check(delivered.size() == sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) check(sameMessage(*delivered[i], sent[i]));
    check(logLines == 0);
    return 0;
  }

  Bytes stream;
  if (mode == 1) {
    // Frames with garbage between them, some cut short.
    const std::size_t frames = input.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < frames; ++i) {
      Bytes garbage = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 6));
      stream.insert(stream.end(), garbage.begin(), garbage.end());
      SentFrame frame = makeFrame(input);
      if (input.ConsumeBool()) {
        frame.bytes.resize(input.ConsumeIntegralInRange<std::size_t>(0, frame.bytes.size()));
      }
      stream.insert(stream.end(), frame.bytes.begin(), frame.bytes.end());
    }
  } else {
    stream = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 2048));
  }

  const auto delivered = reassemble(input, stream);
  // Every frame delivered stands whole in the stream, after the one delivered before it.
  std::size_t cursor = 0;
  for (const auto& message : delivered) {
    std::size_t length = 0;
    while (cursor < stream.size() && (length = frameAt(stream, cursor, *message)) == 0) ++cursor;
    check(length > 0);
    cursor += length;
  }
  return 0;
}
