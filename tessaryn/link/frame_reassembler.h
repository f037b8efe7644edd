// Cuts the byte stream of one session into whole frames. A read may end in the middle of a
// frame: the incomplete tail is kept and completed by the next chunk. Bytes that cannot begin
// a frame are dropped one at a time until a frame can start again.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tessaryn/link/bytes.h"
#include "tessaryn/link/message_builder.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {

// Thread safety: one thread at a time (the session's processing queue). No callbacks.
class FrameReassembler {
 public:
  // The tail kept is always shorter than the longest frame, since a frame of that length is
  // whole.
  static constexpr std::size_t kMaxPendingBytes = MessageBuilder::maxResponseFrameSize - 1;

  // Adds one chunk and returns the frames it completes, in stream order. Each dropped run of
  // bytes gives one `Error` line.
  std::vector<std::shared_ptr<VintraMessage>> append(ByteSpan chunk);

  // Bytes kept for a frame whose rest has not arrived.
  std::size_t pendingByteCount() const { return pending_.size(); }

 private:
  Bytes pending_;
};

}  // namespace tessaryn
