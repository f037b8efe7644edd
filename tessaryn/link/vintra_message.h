/// @file
/// The one message that crosses the link to the case: a request built by a report or router,
/// a reply the case sends back, or a notification it sends on its own. The frame writer and
/// parser turn it into bytes and back; the request queue and request path carry it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tessaryn/platform/clock.h"
#include "tessaryn/link/end_cap_message.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

/// The first byte of every frame.
enum class MessageType : std::uint8_t {
  request = 0x00,
  response = 0x01,
  notification = 0x02,
};

/// The cases of MessageType in declaration order, with their names.
template <>
struct EnumCases<MessageType> {
  /// Every case, in declaration order.
  static constexpr std::array all = {
      TESSARYN_ENUM_CASE(MessageType, request),
      TESSARYN_ENUM_CASE(MessageType, response),
      TESSARYN_ENUM_CASE(MessageType, notification),
  };
};

/// Shared between the request queue, the write operation and the waiting caller through
/// std::shared_ptr; nothing changes a message once it is handed on, so it needs no lock.
/// Distinct objects: safe. One object: not changed by two threads at once.
class VintraMessage {
 private:
  static constexpr tessaryn::platform::TimeInterval DefaultTimeout = 2.0;

 public:
  /// A request with an optional payload. Reports and routers build their requests so.
  VintraMessage(OPCode opCode, std::optional<Bytes> data,
                tessaryn::platform::TimeInterval timeout = DefaultTimeout);

  /// A request that carries an end-cap decoder command instead of a payload.
  VintraMessage(OPCode opCode, std::shared_ptr<const EndCapMessage> endCapMessage,
                tessaryn::platform::TimeInterval timeout = DefaultTimeout);

  /// Any kind of message; the parser makes received ones so, and the request queue the replies
  /// that stand for a time-out or a cancellation.
  VintraMessage(MessageType type, OPCode opCode, std::optional<ErrorCode> errorCode,
                std::optional<Bytes> data);

  MessageType type;  ///< request, reply or notification
  OPCode opCode;  ///< what the message is about
  /// The status byte of a reply or notification; empty in requests.
  std::optional<ErrorCode> errorCode;
  /// How long the request queue waits for the reply to this request, in seconds.
  tessaryn::platform::TimeInterval timeout = DefaultTimeout;
  std::shared_ptr<const EndCapMessage> endCapMessage;  ///< the decoder command, if any

  /// A received reply or notification made in one allocation together with its payload, as
  /// the frame parser makes them. An empty payload gives a message without one.
  static std::shared_ptr<VintraMessage> received(MessageType type, OPCode opCode,
                                                 ErrorCode errorCode, ByteSpan payload);

  /// A copy owns its payload, also when the original kept it beside itself.
  VintraMessage(const VintraMessage& other);
  /// Copies `other`, payload included.
  VintraMessage& operator=(const VintraMessage& other);

  /// For a received message the buffer is made on the first call, from any thread.
  const std::optional<Bytes>& data() const;
  /// The payload's bytes without a copy; empty when there is none. Valid while the message
  /// lives and its payload is not replaced.
  ByteSpan payload() const;
  /// Also keeps dataCount: the new payload's length, or 0 when the payload is cleared.
  void setData(std::optional<Bytes> data);

  /// Empty on every new message (the initialisers store the payload without counting it);
  /// set only by setData(). Readers that need the payload's length take it from data().
  std::optional<std::int64_t> dataCount() const { return dataCount_; }

 protected:
  /// For the received-message type that stores the bytes right after the message.
  void keepReceivedPayload(ByteSpan payload) { received_ = payload; }

 private:
  std::optional<std::int64_t> dataCount_;
  /// A received message's payload, stored beside the message; data_ is then made from it on
  /// the first call of data(), under `copied_`.
  ByteSpan received_;
  mutable std::once_flag copied_;
  mutable std::optional<Bytes> data_;
};

}  // namespace tessaryn
