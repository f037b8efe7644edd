// Checking the queue's answer against the case protocol's rules: no answer, an answer
// without a status, and a non-zero status each become an error of the framework's domain.
#include "tessaryn/link/hardware_requester.h"

#include <utility>
#include <variant>

#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/link/tessaryn_error.h"

namespace tessaryn {

namespace {

// Why an answer is not a good reply.
struct InvalidResponse {};
struct InvalidData {};
using VintraResponseError = std::variant<ErrorCode, InvalidResponse, InvalidData>;

std::optional<VintraResponseError> validateResponse(const VintraMessage* response) {
  if (!response) return InvalidResponse{};
  if (!response->errorCode) return InvalidData{};
  if (*response->errorCode != ErrorCode::none) return *response->errorCode;
  return std::nullopt;
}

tessaryn::platform::NSError toNSError(const VintraResponseError& error) {
  struct Visitor {
    tessaryn::platform::NSError operator()(ErrorCode code) const { return makeNSError(code); }
    tessaryn::platform::NSError operator()(InvalidResponse) const {
      return makeNSError(HwCommunicationErrorCode::invalidResponse);
    }
    tessaryn::platform::NSError operator()(InvalidData) const {
      return makeNSError(HwCommunicationErrorCode::invalidData);
    }
  };
  return std::visit(Visitor{}, error);
}

}  // namespace

HardwareCommunicator::HardwareCommunicator() : HardwareCommunicator(TessarynTaskQueue::shared()) {}

HardwareCommunicator::HardwareCommunicator(std::shared_ptr<TessarynTaskQueue> taskQueue)
    : taskQueue_(std::move(taskQueue)) {}

void HardwareCommunicator::send(std::shared_ptr<VintraMessage> requestMessage,
                                RequestCompletion completionHandler) {
  // The queue keeps the completion as it is and checks the reply through this function, so a
  // request costs no wrapper around it.
  taskQueue_->sendVintraMessage(
      std::move(requestMessage), std::move(completionHandler),
      [](const RequestCompletion& completion, std::shared_ptr<VintraMessage> response) {
        if (!completion) return;
        if (auto error = validateResponse(response.get())) {
          completion(nullptr, toNSError(*error));
        } else {
          // Handed on unchanged; its payload may be empty, which the router's decoder copes with.
          completion(std::move(response), std::nullopt);
        }
      },
      session_);
}

std::shared_ptr<HardwareRequester> HardwareCommunicator::boundToCurrentConnection() const {
  auto bound = std::shared_ptr<HardwareCommunicator>(new HardwareCommunicator(taskQueue_));
  bound->session_ = taskQueue_->currentSession();
  return bound;
}

std::optional<ByteSpan> payloadOf(const std::shared_ptr<VintraMessage>& reply) {
  if (!reply || reply->payload().empty()) return std::nullopt;
  return reply->payload();
}

void sendCommand(HardwareRequester& requester, std::shared_ptr<VintraMessage> requestMessage,
                 std::function<void(std::optional<tessaryn::platform::NSError>)> completionHandler) {
  requester.send(std::move(requestMessage),
                 [completion = std::move(completionHandler)](
                     std::shared_ptr<VintraMessage>, std::optional<tessaryn::platform::NSError> error) {
                   if (completion) completion(std::move(error));
                 });
}

}  // namespace tessaryn
