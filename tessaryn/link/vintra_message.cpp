// Construction of case-protocol messages and the one coupling between their fields.
#include "tessaryn/link/vintra_message.h"

#include <array>
#include <cstring>
#include <utility>

namespace tessaryn {

VintraMessage::VintraMessage(OPCode opCode, std::optional<Bytes> data,
                             tessaryn::platform::TimeInterval timeout)
    : type(MessageType::request), opCode(opCode), timeout(timeout), data_(std::move(data)) {}

VintraMessage::VintraMessage(OPCode opCode, std::shared_ptr<const EndCapMessage> endCapMessage,
                             tessaryn::platform::TimeInterval timeout)
    : type(MessageType::request),
      opCode(opCode),
      timeout(timeout),
      endCapMessage(std::move(endCapMessage)) {}

VintraMessage::VintraMessage(MessageType type, OPCode opCode, std::optional<ErrorCode> errorCode,
                             std::optional<Bytes> data)
    : type(type), opCode(opCode), errorCode(errorCode), data_(std::move(data)) {}

namespace {

// A received message and its payload in one allocation: the parser makes one of these per
// frame, so the payload gets no buffer of its own until someone asks for data().
template <std::size_t Capacity>
class ReceivedMessage final : public VintraMessage {
 public:
  ReceivedMessage(MessageType type, OPCode opCode, ErrorCode errorCode, ByteSpan payload)
      : VintraMessage(type, opCode, errorCode, std::nullopt) {
    std::memcpy(bytes_.data(), payload.data(), payload.size());
    keepReceivedPayload(ByteSpan(bytes_.data(), payload.size()));
  }

 private:
  std::array<std::uint8_t, Capacity> bytes_;
};

// Frames are at most 260 bytes; most replies and notifications carry a few dozen.
constexpr std::size_t kSmallPayload = 16;
constexpr std::size_t kMediumPayload = 64;
constexpr std::size_t kLargestReceivedPayload = 0xFF;

}  // namespace

std::shared_ptr<VintraMessage> VintraMessage::received(MessageType type, OPCode opCode,
                                                       ErrorCode errorCode, ByteSpan payload) {
  if (payload.empty()) {
    return std::make_shared<VintraMessage>(type, opCode, errorCode, std::nullopt);
  }
  if (payload.size() <= kSmallPayload) {
    return std::make_shared<ReceivedMessage<kSmallPayload>>(type, opCode, errorCode, payload);
  }
  if (payload.size() <= kMediumPayload) {
    return std::make_shared<ReceivedMessage<kMediumPayload>>(type, opCode, errorCode, payload);
  }
  if (payload.size() <= kLargestReceivedPayload) {
    return std::make_shared<ReceivedMessage<kLargestReceivedPayload>>(type, opCode, errorCode,
                                                                      payload);
  }
  return std::make_shared<VintraMessage>(type, opCode, errorCode,
                                         Bytes(payload.begin(), payload.end()));
}

VintraMessage::VintraMessage(const VintraMessage& other)
    : type(other.type),
      opCode(other.opCode),
      errorCode(other.errorCode),
      timeout(other.timeout),
      endCapMessage(other.endCapMessage),
      dataCount_(other.dataCount_),
      data_(other.data()) {}

VintraMessage& VintraMessage::operator=(const VintraMessage& other) {
  if (this == &other) return *this;
  type = other.type;
  opCode = other.opCode;
  errorCode = other.errorCode;
  timeout = other.timeout;
  endCapMessage = other.endCapMessage;
  dataCount_ = other.dataCount_;
  data_ = other.data();
  received_ = {};
  return *this;
}

const std::optional<Bytes>& VintraMessage::data() const {
  if (!received_.empty()) {
    std::call_once(copied_, [this] { data_.emplace(received_.begin(), received_.end()); });
  }
  return data_;
}

ByteSpan VintraMessage::payload() const {
  if (!received_.empty()) return received_;
  return data_ ? ByteSpan(*data_) : ByteSpan();
}

void VintraMessage::setData(std::optional<Bytes> data) {
  dataCount_ = data ? static_cast<std::int64_t>(data->size()) : 0;
  received_ = {};
  data_ = std::move(data);
}

}  // namespace tessaryn
