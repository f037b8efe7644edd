// Feeds arbitrary bytes to the case-frame parser the way the session reader does: frame after
// frame from the front of a buffer. The parser must never read outside its input, never claim
// more bytes than it was given, and describe every frame it returns consistently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessaryn/link/log_print.h"
#include "tessaryn/link/message_builder.h"
#include "tessaryn/link/vintra_message.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessaryn::MessageBuilder;
  using tessaryn::MessageType;
  using Status = tessaryn::ParsedFrame::Status;

  // Parse failures are expected here by the million; keep them off the output.
  tessaryn::printCategory = tessaryn::PrintCategory::none;

  tessaryn::ByteSpan rest(data, size);
  while (!rest.empty()) {
    const tessaryn::ParsedFrame frame = MessageBuilder::getMessage(rest);
    switch (frame.status) {
      case Status::message: {
        check(frame.message != nullptr);
        check(frame.bytesUsed >= MessageBuilder::responseHeaderSize);
        check(frame.bytesUsed <= rest.size());
        check(frame.bytesUsed <= MessageBuilder::maxResponseFrameSize);
        const auto& payload = frame.message->data();
        const std::size_t payloadSize = payload ? payload->size() : 0;
        if (frame.message->type == MessageType::request) {
          check(!payload && frame.bytesUsed == MessageBuilder::responseHeaderSize);
        } else {
          check(payloadSize == rest[4]);
          check(frame.bytesUsed == MessageBuilder::responseHeaderSize + payloadSize);
        }
        check(frame.message->errorCode.has_value());
        rest = rest.subspan(frame.bytesUsed);
        break;
      }
      case Status::incomplete:
        check(frame.message == nullptr && frame.bytesUsed == 0);
        check(frame.bytesNeeded > rest.size());
        check(frame.bytesNeeded <= MessageBuilder::maxResponseFrameSize);
        return 0;
      case Status::invalid:
        check(frame.message == nullptr && frame.bytesUsed == 0);
        // Skip a byte and look again, so the rest of the input is exercised too.
        rest = rest.subspan(1);
        break;
    }
  }
  return 0;
}
