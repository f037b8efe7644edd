// Queueing received chunks and dispatching the frames cut from them.
#include "tessaryn/link/case_response_observer.h"

#include <string>
#include <utility>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/link/message_builder.h"

namespace tessaryn {

namespace {
// More chunks than this waiting means the handlers fall behind the case.
constexpr std::size_t kQueueWarningCount = 5;
}  // namespace

// --- ProcessDataOperation ------------------------------------------------------------------

ProcessDataOperation::ProcessDataOperation(Bytes data,
                                           std::shared_ptr<FrameReassembler> reassembler,
                                           Completion completionHandler)
    : data_(std::move(data)),
      reassembler_(std::move(reassembler)),
      completionHandler_(std::move(completionHandler)) {}

void ProcessDataOperation::start() {
  if (isCancelled()) {
    finishWithoutRunning();
    print(PrintCategory::Error, "Operation cannot execute, it is already cancelled: " + name());
    return;
  }
  setExecuting(true);
  processData();
}

void ProcessDataOperation::processData() {
  vintraMessages_ = reassembler_->append(data_);
  data_.clear();
  if (completionHandler_) completionHandler_(vintraMessages_);
  // Only now may the next chunk be processed.
  finishTask();
}

// --- CaseResponseObserver ------------------------------------------------------------------

CaseResponseObserver::CaseResponseObserver(
    Private, std::shared_ptr<TessarynTaskQueue> taskQueue,
    std::shared_ptr<NotificationHandlerTable> notificationHandlers)
    : taskQueue_(std::move(taskQueue)),
      notificationHandlers_(std::move(notificationHandlers)),
      receivedDataQueue_("ReceivedDataProcessingQueue") {
  receivedDataQueue_.setMaxConcurrentOperationCount(1);
}

std::shared_ptr<CaseResponseObserver> CaseResponseObserver::create() {
  return create(TessarynTaskQueue::shared(), NotificationHandlerTable::shared());
}

std::shared_ptr<CaseResponseObserver> CaseResponseObserver::create(
    std::shared_ptr<TessarynTaskQueue> taskQueue,
    std::shared_ptr<NotificationHandlerTable> notificationHandlers) {
  return std::make_shared<CaseResponseObserver>(Private{}, std::move(taskQueue),
                                                std::move(notificationHandlers));
}

void CaseResponseObserver::didReceiveData(Bytes data) {
  // The completion keeps the observer alive until the chunk has been dispatched.
  auto operation = std::make_shared<ProcessDataOperation>(
      std::move(data), reassembler_,
      [self = shared_from_this()](const std::vector<std::shared_ptr<VintraMessage>>& messages) {
        self->dispatch(messages);
      });
  receivedDataQueue_.addOperation(std::move(operation));

  const std::size_t waiting = receivedDataQueue_.operationCount();
  if (waiting > kQueueWarningCount) {
    print(PrintCategory::PublicRelease,
          "Received data queue operation count: " + std::to_string(waiting));
  }
}

void CaseResponseObserver::dispatch(const std::vector<std::shared_ptr<VintraMessage>>& messages) {
  // Logged frame by frame, once reassembled, so that the card reader's payloads can be
  // withheld; the text is not made when nobody reads it.
  const bool logFrames = printCategory.load().contains(PrintCategory::CaseResponse);
  for (const auto& message : messages) {
    if (logFrames)
      print(PrintCategory::CaseResponse, "Response: " + MessageBuilder::logText(*message));
    if (message->type == MessageType::response) {
      handleResponse(message);
    } else {
      handleNotification(*message);
    }
  }
}

void CaseResponseObserver::handleResponse(const std::shared_ptr<VintraMessage>& message) {
  if (auto waiter = taskQueue_->completionHandler(message->opCode)) waiter(message);
}

void CaseResponseObserver::handleNotification(const VintraMessage& message) {
  if (auto handler = notificationHandlers_->action(message.opCode)) (*handler)(message.data());
}

}  // namespace tessaryn
