// Feeds arbitrary shock notification payloads of both kinds to the shock-event assembler, as
// the two shock handlers do. The input is a run of payloads, each one byte whose low bit picks
// the kind (user-defined or Tessaryn-defined) and whose other bits with the next byte give the
// length, then that many bytes (the last may be cut short). Nothing may read outside a payload,
// a finished event holds no more samples than the packets of its kind carried since its first
// packet, and an event is finished only by a last packet of its own kind.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessaryn/link/log_print.h"
#include "tessaryn/sensors/shock_data_notification_handler.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaryn;
  printCategory = PrintCategory::none;

  ShockEventAssembler assembler;
  // Samples each kind's packets could have carried since that kind's last first packet.
  std::array<std::size_t, 2> carried{};
  std::size_t offset = 0;
  while (offset + 2 <= size) {
    const bool userDefined = (data[offset] & 0x01) == 0;
    const std::size_t length = static_cast<std::size_t>(data[offset] >> 1) << 8 | data[offset + 1];
    offset += 2;
    const std::size_t available = std::min(length, size - offset);
    const ByteSpan payload(data + offset, available);
    offset += available;

    const auto kind =
        userDefined ? ShockEvent::ShockType::userDefined : ShockEvent::ShockType::tessarynDefined;
    auto& mine = carried[userDefined ? 0 : 1];
    const auto other =
        userDefined ? ShockEvent::ShockType::tessarynDefined : ShockEvent::ShockType::userDefined;
    const std::size_t otherBefore = assembler.pendingSamples(other);
    const bool otherOpen = assembler.isAssembling(other);

    const bool isFirst = !payload.empty() && payload[0] == 0x80;
    if (isFirst && payload.size() >= ShockEvent::kHeaderSize) mine = 0;
    mine += payload.size() / ShockData::kPacketSize;

    const auto finished = assembler.receive(payload, kind);
    if (finished) {
      check(payload[0] == 0x40);
      check(finished->shockType() == kind);
      check(finished->shocks.size() <= mine);
      check(!assembler.isAssembling(kind));
    }
    if (assembler.isAssembling(kind)) check(assembler.pendingSamples(kind) <= mine);
    // A packet of one kind leaves the other kind's event alone.
    check(assembler.isAssembling(other) == otherOpen);
    check(assembler.pendingSamples(other) == otherBefore);
  }
  return 0;
}
