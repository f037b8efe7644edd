// Feeds arbitrary end-cap notification payloads to the decoder-message classifier and the
// barcode assembly, as the scanner's notification handler does. The input is a run of
// payloads, each one length byte then that many bytes (the last may be cut short); every
// second payload the clock moves on by the low bits of its first byte, so time-outs happen
// too. Nothing may read outside a payload, and a finished barcode can hold no more characters
// than were fed in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/link/end_cap_message.h"
#include "tessaryn/link/log_print.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaryn;
  printCategory = PrintCategory::none;

  BarcodeAssembler assembler;
  tessaryn::platform::Date now{700'000'000.0};
  std::size_t fed = 0;
  std::size_t offset = 0;
  int index = 0;
  while (offset < size) {
    const std::size_t length = data[offset++];
    const std::size_t available = std::min(length, size - offset);
    const ByteSpan payload(data + offset, available);
    offset += available;
    fed += payload.size();

    const auto message = EndCapMessage::endCapMessage(payload);
    if (!message) continue;
    check(message->messageLength() == static_cast<std::int64_t>(payload.size()));
    if (message->data()) check(message->data()->size() <= payload.size());
    if (!payload.empty() && ++index % 2 == 0) now.sinceReferenceDate += payload[0] & 0x07;
    if (message->type() != ECMessageType::packeted && message->type() != ECMessageType::rawData) {
      continue;
    }
    const auto outcome = assembler.receive(*message, payload, now, ScanMode::hid);
    check(!(outcome.resend && outcome.acknowledge));
    if (outcome.finished) {
      check(outcome.acknowledge);
      check(outcome.finished->barcode().size() <= fed);
      check(!assembler.isAssembling());
    }
  }
  return 0;
}
