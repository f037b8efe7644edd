// Request frames carry no marker but their type byte, so the case resynchronises by dropping
// one byte at a time until a request can start.
#include "tools/case_sim/case_framing.h"

#include <algorithm>

namespace case_sim {

void RequestReader::append(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<RequestFrame> RequestReader::next() {
  const auto start = std::find(buffer_.begin(), buffer_.end(), kRequestType);
  skipped_ += static_cast<std::size_t>(start - buffer_.begin());
  buffer_.erase(buffer_.begin(), start);
  if (buffer_.size() < 4) return std::nullopt;
  const std::size_t length = 4 + buffer_[3];
  if (buffer_.size() < length) return std::nullopt;
  RequestFrame frame;
  frame.opCode = static_cast<std::uint16_t>(buffer_[1] | (buffer_[2] << 8));
  frame.payload.assign(buffer_.begin() + 4, buffer_.begin() + static_cast<long>(length));
  frame.bytes.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
  return frame;
}

Bytes caseFrame(std::uint8_t type, std::uint16_t opCode, std::uint8_t status,
                std::span<const std::uint8_t> payload) {
  const std::size_t count = std::min<std::size_t>(payload.size(), 0xFF);
  // Made at its size: g++ 12 misreads growing the five-byte header (-Warray-bounds).
  Bytes frame(5 + count);
  frame[0] = type;
  frame[1] = static_cast<std::uint8_t>(opCode);
  frame[2] = static_cast<std::uint8_t>(opCode >> 8);
  frame[3] = status;
  frame[4] = static_cast<std::uint8_t>(count);
  std::copy_n(payload.begin(), count, frame.begin() + 5);
  return frame;
}

}  // namespace case_sim
