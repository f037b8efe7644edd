// Cuts the byte stream of one session into whole frames. A read may end in the middle of a
// frame: the incomplete tail is kept and completed by the next chunk. Bytes that cannot begin
// a frame are dropped one at a time until a frame can start again. A tail that gets no further
// bytes within the request time-out is given up the same way, so that a header with a corrupt
// count cannot hold back the frames behind it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/message_builder.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {

// Thread safety: one thread at a time (the session's processing queue). No callbacks.
class FrameReassembler {
 public:
  // The tail kept is always shorter than the longest frame, since a frame of that length is
  // whole.
  static constexpr std::size_t kMaxPendingBytes = MessageBuilder::maxResponseFrameSize - 1;

  // How long an incomplete tail waits for its rest: the request time-out, after which no
  // reply it could hold is awaited any more.
  static constexpr tessaryn::platform::TimeInterval kIncompleteTailTimeout = 2.0;

  // Adds one chunk and returns the frames it completes, in stream order. Each dropped run of
  // bytes is logged in the `Error` category: the parser's reason for its first byte, then the
  // bytes.
  std::vector<std::shared_ptr<VintraMessage>> append(ByteSpan chunk);

  // Once the incomplete tail has had no further bytes for kIncompleteTailTimeout on the
  // platform clock, gives it up one byte at a time, logged as append() logs what it drops,
  // and returns the whole frames that stood behind it; the tail is then empty. Before that,
  // or without a tail, changes nothing.
  std::vector<std::shared_ptr<VintraMessage>> giveUpStaleTail();

  // When the tail kept now is to be given up (platform clock uptime); nothing without a tail.
  std::optional<tessaryn::platform::Clock::Duration> tailDeadline() const;

  // Bytes kept for a frame whose rest has not arrived.
  std::size_t pendingByteCount() const { return pending_.size(); }

  // Hands back a list append() or giveUpStaleTail() gave, once read, so that the next one is
  // made in its storage: a list made afresh per chunk cost an allocation per reply.
  void recycle(std::vector<std::shared_ptr<VintraMessage>> messages);

 private:
  std::vector<std::shared_ptr<VintraMessage>> cut(bool givingUpIncomplete);

  Bytes pending_;
  std::vector<std::shared_ptr<VintraMessage>> spare_;
  tessaryn::platform::Clock::Duration lastArrival_{};
};

}  // namespace tessaryn
