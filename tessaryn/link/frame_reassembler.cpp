// Frame reassembly over the quiet parser: a split frame is normal here and is not logged;
// only bytes that are dropped are.
#include "tessaryn/link/frame_reassembler.h"

#include <string>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/logger.h"

namespace tessaryn {

namespace {

void logDropped(ByteSpan dropped) {
  print(PrintCategory::Error,
        "Something went wrong while creating message. Dropped bytes that cannot begin a "
        "frame. \nResponse data: " +
            hexString(dropped));
}

}  // namespace

std::vector<std::shared_ptr<VintraMessage>> FrameReassembler::append(ByteSpan chunk) {
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  const ByteSpan buffer(pending_);

  std::vector<std::shared_ptr<VintraMessage>> messages;
  std::size_t position = 0;
  std::size_t droppedFrom = 0;
  bool dropping = false;
  const auto endDropping = [&] {
    if (!dropping) return;
    logDropped(buffer.subspan(droppedFrom, position - droppedFrom));
    dropping = false;
  };

  while (position < buffer.size()) {
    ParsedFrame frame = MessageBuilder::getMessageQuietly(buffer.subspan(position));
    if (frame.status == ParsedFrame::Status::invalid) {
      if (!dropping) {
        dropping = true;
        droppedFrom = position;
      }
      ++position;
      continue;
    }
    endDropping();
    if (frame.status == ParsedFrame::Status::incomplete) break;
    messages.push_back(std::move(frame.message));
    position += frame.bytesUsed;
  }
  endDropping();

  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(position));
  return messages;
}

}  // namespace tessaryn
