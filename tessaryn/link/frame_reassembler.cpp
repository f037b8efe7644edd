// Frame reassembly over the quiet parser: a split frame is normal here and is not logged;
// only bytes that are dropped are, with the parser's reason.
#include "tessaryn/link/frame_reassembler.h"

#include <string>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/platform/clock.h"

namespace tessaryn {

namespace {

void logDropped(ByteSpan dropped, bool gaveUpIncomplete) {
  print(PrintCategory::Error,
        std::string(gaveUpIncomplete
                        ? "Something went wrong while creating message. Gave up an incomplete "
                          "frame that got no further bytes within the request time-out. "
                        : "Something went wrong while creating message. Dropped bytes that "
                          "cannot begin a frame. ") +
            "\nResponse data: " + hexString(dropped));
}

}  // namespace

// The new bytes join the kept tail before cutting, so a frame split over several chunks is parsed
// again from its first byte each time.
std::vector<std::shared_ptr<VintraMessage>> FrameReassembler::append(ByteSpan chunk) {
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  // An empty chunk leaves the arrival time alone, so it cannot prolong the wait of a stale tail.
  if (!chunk.empty()) lastArrival_ = tessaryn::platform::Clock::current().uptime();
  return cut(false);
}

std::vector<std::shared_ptr<VintraMessage>> FrameReassembler::giveUpStaleTail() {
  const auto deadline = tailDeadline();
  // The deadline itself counts as expired: with the last bytes at uptime 10 s, a call at 11.9 s
  // returns nothing and one at 12 s cuts.
  if (!deadline || tessaryn::platform::Clock::current().uptime() < *deadline) return {};
  return cut(true);
}

void FrameReassembler::recycle(std::vector<std::shared_ptr<VintraMessage>> messages) {
  messages.clear();  // the messages go now, whoever else holds them
  // Only a larger storage replaces the spare one, so a small list never displaces a roomier one.
  if (messages.capacity() > spare_.capacity()) spare_ = std::move(messages);
}

std::optional<tessaryn::platform::Clock::Duration> FrameReassembler::tailDeadline() const {
  if (pending_.empty()) return std::nullopt;
  return lastArrival_ + tessaryn::platform::toDuration(kIncompleteTailTimeout);
}

// When giving up, an incomplete frame is skipped like an invalid one, so the loop runs to the end
// of the buffer and no tail remains.
std::vector<std::shared_ptr<VintraMessage>> FrameReassembler::cut(bool givingUpIncomplete) {
  const ByteSpan buffer(pending_);

  std::vector<std::shared_ptr<VintraMessage>> messages = std::move(spare_);
  messages.clear();
  std::size_t position = 0;
  std::size_t droppedFrom = 0;
  bool dropping = false;
  bool gaveUp = false;
  // Must run before `position` moves past a frame: a run begun at 4 and ended at 7 logs the three
  // bytes 4 to 6.
  const auto endDropping = [&] {
    if (!dropping) return;
    logDropped(buffer.subspan(droppedFrom, position - droppedFrom), gaveUp);
    dropping = false;
  };

  while (position < buffer.size()) {
    ParsedFrame frame = MessageBuilder::getMessageQuietly(buffer.subspan(position));
    const bool givenUp = givingUpIncomplete && frame.status == ParsedFrame::Status::incomplete;
    if (frame.status == ParsedFrame::Status::invalid || givenUp) {
      if (!dropping) {
        dropping = true;
        droppedFrom = position;
        // The run's first byte decides the logged wording, even if later bytes fail for the other
        // reason.
        gaveUp = givenUp;
        // The parser logs why these bytes cannot be read, in its own words.
        (void)MessageBuilder::getMessage(buffer.subspan(position));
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

  // `buffer` views `pending_`, so the erase waits until parsing and logging are done.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(position));
  return messages;
}

}  // namespace tessaryn
