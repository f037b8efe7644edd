// Construction of case-protocol messages and the one coupling between their fields.
#include "tessaryn/link/vintra_message.h"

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

void VintraMessage::setData(std::optional<Bytes> data) {
  dataCount_ = data ? static_cast<std::int64_t>(data->size()) : 0;
  data_ = std::move(data);
}

}  // namespace tessaryn
