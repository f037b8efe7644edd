// The case's side of the framing: it reads request frames (type, opcode low byte first, count,
// payload) and writes reply and notification frames (type, opcode, status, count, payload).
// The case keeps what it has read until a request is whole, and skips bytes that cannot start
// a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace case_sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kRequestType = 0x00;
inline constexpr std::uint8_t kResponseType = 0x01;
inline constexpr std::uint8_t kNotificationType = 0x02;

struct RequestFrame {
  std::uint16_t opCode = 0;
  Bytes payload;
  // The frame as it arrived.
  Bytes bytes;

  bool operator==(const RequestFrame&) const = default;
};

// Thread safety: one reader per connection, used from one thread at a time.
class RequestReader {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // The next whole request, if one has arrived.
  std::optional<RequestFrame> next();
  // Bytes dropped because they could not start a request.
  std::size_t skippedBytes() const { return skipped_; }

 private:
  Bytes buffer_;
  std::size_t skipped_ = 0;
};

// A reply or notification frame; the payload is cut to 255 bytes, the most a count can say.
Bytes caseFrame(std::uint8_t type, std::uint16_t opCode, std::uint8_t status,
                std::span<const std::uint8_t> payload);

}  // namespace case_sim
