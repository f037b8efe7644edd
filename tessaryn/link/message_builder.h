// The byte layout of the case protocol: the request frames the phone writes and the reply and
// notification frames it reads. Frames carry no sync byte, checksum or terminator; a received
// frame's length is known only from its count byte.
//
// Thread safety: stateless; any thread, concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/link/bytes.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {

// What the parser made of the bytes at the front of its input.
struct ParsedFrame {
  enum class Status {
    // A whole frame: `message` is set and `bytesUsed` bytes belong to it.
    message,
    // The input is the start of a frame whose rest has not arrived; keep it and parse again
    // once `bytesNeeded` bytes are there.
    incomplete,
    // The input does not begin with a frame (unknown type or opcode); nothing can be made of
    // it.
    invalid,
  };

  Status status = Status::invalid;
  std::shared_ptr<VintraMessage> message;
  std::size_t bytesUsed = 0;
  std::size_t bytesNeeded = 0;
};

class MessageBuilder {
 public:
  // Request frame: type, opcode (two bytes), count, then the payload.
  static constexpr std::size_t requestHeaderSize = 4;
  // Reply and notification frame: type, opcode (two bytes), status, count, then the payload.
  static constexpr std::size_t responseHeaderSize = 5;
  // The count is one byte, so a payload holds at most 255 bytes and a frame at most 260.
  static constexpr std::size_t maxPayloadSize = 0xFF;
  static constexpr std::size_t maxResponseFrameSize = responseHeaderSize + maxPayloadSize;

  // The request frame of `message`. No frame for a message that is not a request, nor for a
  // payload (or end-cap message) too long for the one-byte count, which is logged: the case
  // would read such a frame wrongly.
  static std::optional<Bytes> getData(const VintraMessage& message);

  // Reads the frame at the front of `data`. Never reads outside `data`, and never claims more
  // bytes than `data` holds. A frame of type request from the case is taken as its 5 header
  // bytes alone.
  static ParsedFrame getMessage(ByteSpan data);
  // As getMessage(), but writes no log line. For a reader that keeps an incomplete frame until
  // its rest arrives and steps past bytes that cannot begin a frame: a split read is normal
  // there, and the reader logs what it drops itself.
  static ParsedFrame getMessageQuietly(ByteSpan data);

  // How a frame shows in the log: its bytes in hexadecimal, except that the payload of the
  // card reader's data opcodes is withheld (only its length shows): card data must not reach
  // a log line. `frame` is a request frame, or a reply or notification frame when `received`.
  static std::string logText(ByteSpan frame, bool received);
  // The same for a received message, from its fields.
  static std::string logText(const VintraMessage& message);

  // The low eight bits of each integer, in order: 300 gives 0x2C, -1 gives 0xFF.
  static Bytes getDataFromArray(const std::vector<std::int64_t>& intArray);
};

}  // namespace tessaryn
