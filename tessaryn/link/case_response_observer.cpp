// Queueing received chunks and dispatching the frames cut from them.
#include "tessaryn/link/case_response_observer.h"

#include <string>
#include <utility>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/message_builder.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {

namespace {
// More chunks than this waiting means the handlers fall behind the case.
constexpr std::size_t kQueueWarningCount = 5;

thread_local const std::string* handledAccessory = nullptr;
}  // namespace

const std::string* handledFrameAccessory() { return handledAccessory; }

// --- ProcessDataOperation ------------------------------------------------------------------

ProcessDataOperation::ProcessDataOperation(Bytes data,
                                           std::shared_ptr<FrameReassembler> reassembler,
                                           Completion completionHandler, Work work)
    : data_(std::move(data)),
      reassembler_(std::move(reassembler)),
      completionHandler_(std::move(completionHandler)),
      work_(work) {}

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
  vintraMessages_ = work_ == Work::append ? reassembler_->append(data_)
                                          : reassembler_->giveUpStaleTail();
  data_.clear();
  if (completionHandler_) completionHandler_(vintraMessages_);
  // Dispatched: the list's storage serves the next chunk.
  reassembler_->recycle(std::move(vintraMessages_));
  vintraMessages_.clear();
  // Only now may the next chunk be processed: on this thread once this returns, when it is
  // already waiting, rather than on another thread woken for it.
  tessaryn::platform::OperationQueue::StartNextAfterThisTask sameThread;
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

std::shared_ptr<FrameReassembler> CaseResponseObserver::reassemblerKeepingThisAlive() {
  // Shares the observer's ownership while it points at the observer's reassembler: the
  // operation then keeps the observer alive until the chunk has been dispatched, and its
  // completion needs only a plain pointer, which a std::function holds without an allocation
  // (one a chunk, so one a case request).
  return std::shared_ptr<FrameReassembler>(shared_from_this(), reassembler_.get());
}

void CaseResponseObserver::didReceiveData(Bytes data) {
  auto operation = std::make_shared<ProcessDataOperation>(
      std::move(data), reassemblerKeepingThisAlive(),
      [this](const std::vector<std::shared_ptr<VintraMessage>>& messages) {
        dispatch(messages);
        watchIncompleteTail();
      });
  receivedDataQueue_.addOperation(std::move(operation));

  const std::size_t waiting = receivedDataQueue_.operationCount();
  if (waiting > kQueueWarningCount) {
    // Under a flood of notifications this would be a line per chunk.
    printRepeated(PrintCategory::PublicRelease, "received data backlog",
                  "Received data queue operation count: " + std::to_string(waiting));
  }
}

void CaseResponseObserver::afterReceivedData(std::function<void()> work) {
  receivedDataQueue_.addOperation(std::move(work));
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

void CaseResponseObserver::watchIncompleteTail() {
  const auto deadline = reassembler_->tailDeadline();
  if (!deadline || tailCheckArmed_.exchange(true)) return;
  const auto wait = tessaryn::platform::toSeconds(*deadline - tessaryn::platform::Clock::current().uptime());
  // A closed session's observer is gone by then; its tail goes with it.
  (void)tessaryn::platform::Timer::scheduledTimer(
      wait > 0 ? wait : 0, false, [weak = weak_from_this()](tessaryn::platform::Timer&) {
        if (auto self = weak.lock()) self->queueStaleTailCheck();
      });
}

void CaseResponseObserver::queueStaleTailCheck() {
  tailCheckArmed_.store(false);
  // Behind any chunk already queued, so a tail those chunks complete is not given up.
  receivedDataQueue_.addOperation(std::make_shared<ProcessDataOperation>(
      Bytes{}, reassemblerKeepingThisAlive(),
      [this](const std::vector<std::shared_ptr<VintraMessage>>& messages) {
        dispatch(messages);
        watchIncompleteTail();
      },
      ProcessDataOperation::Work::giveUpStaleTail));
}

void CaseResponseObserver::handleResponse(const std::shared_ptr<VintraMessage>& message) {
  if (auto waiter = taskQueue_->completionHandler(message->opCode)) waiter(message);
}

void CaseResponseObserver::handleNotification(const VintraMessage& message) {
  auto handler = notificationHandlers_->action(message.opCode);
  if (!handler) return;
  // Restored however the handler ends: the pointer must not outlive this observer's frame.
  struct Naming {
    const std::string* outer;
    ~Naming() { handledAccessory = outer; }
  } naming{std::exchange(handledAccessory, accessory_.empty() ? nullptr : &accessory_)};
  (*handler)(message.data());
}

}  // namespace tessaryn
