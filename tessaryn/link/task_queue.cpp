// The request queue: which request is being written, who waits for which opcode, and the
// three replies the phone makes itself (time-out, cancellation, unframeable request). One
// lock guards the waiter lists together with the request being written, so a reply and a
// time-out of one request can never both answer it.
#include "tessaryn/link/task_queue.h"

#include <charconv>
#include <string>
#include <utility>

#include "tessaryn/link/detail/print_filter.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/timer.h"
#include "tessaryn/link/decimal_text.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/message_builder.h"
#include "tessaryn/platform/run_loop_polling.h"

namespace tessaryn {

namespace {

using detail::writes;

// Set while sendVintraMessage() starts the request it queued on the caller's thread: a
// request that would be answered at once (cancelled meanwhile, or unframeable) must then be
// answered elsewhere, since no completion may run inside the call that queued it.
thread_local bool startingInsideSend = false;

// Lines on the path of every request are only put together when their category is written.
}  // namespace

// --- TessarynOperation ---------------------------------------------------------------------

void TessarynOperation::setExecuting(bool value) {
  std::lock_guard lock(flagMutex_);
  willChangeValue(tessaryn::platform::OperationKey::isExecuting);
  executing_.store(value);
  didChangeValue(tessaryn::platform::OperationKey::isExecuting);
}

void TessarynOperation::setFinished(bool value) {
  std::lock_guard lock(flagMutex_);
  willChangeValue(tessaryn::platform::OperationKey::isFinished);
  finished_.store(value);
  didChangeValue(tessaryn::platform::OperationKey::isFinished);
}

void TessarynOperation::finishTask() {
  if (claimFinish()) markFinished();
}

void TessarynOperation::markFinished() {
  // The queue lets go of the operation when it hears that it finished.
  const auto keepAlive = weak_from_this().lock();
  // The announcements of setExecuting(false) and then setFinished(true), as one step under one
  // lock round instead of two.
  std::lock_guard lock(flagMutex_);
  willChangeValue(tessaryn::platform::OperationKey::isExecuting);
  executing_.store(false);
  didChangeValue(tessaryn::platform::OperationKey::isExecuting);
  willChangeValue(tessaryn::platform::OperationKey::isFinished);
  finished_.store(true);
  didChangeValue(tessaryn::platform::OperationKey::isFinished);
}

bool TessarynOperation::finishWithoutRunning() {
  if (!claimFinish()) return false;
  const auto keepAlive = weak_from_this().lock();
  setFinished(true);
  return true;
}

// --- ReplyWaiter ---------------------------------------------------------------------------

void ReplyWaiter::notConnected(OPCode opCode) const {
  if (check_ == nullptr) {
    return std::get<ResponseCompletion>(completion_)(std::make_shared<VintraMessage>(
        MessageType::response, opCode, ErrorCode::operationCancelled, std::nullopt));
  }
  const auto& completion = std::get<RequestCompletion>(completion_);
  if (completion) completion(nullptr, makeNSError(HwCommunicationErrorCode::caseNotConnected));
}

// --- WriteOperation ------------------------------------------------------------------------

WriteOperation::WriteOperation(std::shared_ptr<VintraMessage> requestMessage,
                               std::shared_ptr<TessarynTaskQueue> queue, std::uint64_t requestId,
                               std::uint64_t session)
    : requestMessage_(std::move(requestMessage)),
      queue_(std::move(queue)),
      requestId_(requestId),
      session_(session),
      createdAt_(tessaryn::platform::now().sinceReferenceDate) {}

WriteOperation::~WriteOperation() {
  // A request dropped before it finished must not leave the main loop awaiting its reply.
  if (awaiting_.load() == Awaiting::awaiting) {
    tessaryn::platform::RunLoopPolling::endAwaitingEvent(tessaryn::platform::RunLoop::main());
  }
}

std::string WriteOperation::name() const {
  if (auto given = Operation::name(); !given.empty()) return given;
  return "Request " + std::string(caseName(requestMessage_->opCode)) + " created at " +
         plainDecimalText(createdAt_);
}

std::shared_ptr<VintraMessage> WriteOperation::reply(ErrorCode errorCode) const {
  return std::make_shared<VintraMessage>(MessageType::response, requestMessage_->opCode, errorCode,
                                         std::nullopt);
}

void WriteOperation::start() {
  const auto self = std::static_pointer_cast<WriteOperation>(shared_from_this());

  const bool cancelled = isCancelled();
  auto frame = cancelled ? std::nullopt : MessageBuilder::getData(*requestMessage_);
  // A request of a session that has ended (its case went away, its link dropped, another
  // case's session is open) is never written: it would reach whichever case is there now.
  const bool sessionEnded = frame && !queue_->sessionOpen(session_);
  if ((!frame || sessionEnded) && startingInsideSend) {
    // Its answer would reach the caller inside sendVintraMessage(): started again on a
    // worker thread instead, where it takes the same branch below.
    tessaryn::platform::DispatchQueue::global().async([self] { self->start(); });
    return;
  }

  if (cancelled) {
    print(PrintCategory::Error, "Operation cannot execute, it is already cancelled: " + name());
    // Answered before finishing, so the cancelled requests behind this one answer after it.
    if (auto waiter = queue_->takeWaiter(*this)) waiter(reply(ErrorCode::operationCancelled));
    finishWithoutRunning();
    return;
  }

  if (sessionEnded) {
    print(PrintCategory::Error,
          "The case connection of the request has ended, not written: " + name());
    if (auto waiter = queue_->takeWaiter(*this)) waiter.notConnected(requestMessage_->opCode);
    finishWithoutRunning();
    return;
  }

  setExecuting(true);
  if (writes(PrintCategory::General)) {
    print(PrintCategory::General, "Operation started : " + name());
  }

  if (!frame) {
    // The case would misread such a frame, and waiting for a reply that cannot come helps
    // nobody: answer now.
    const ErrorCode errorCode = requestMessage_->type == MessageType::request
                                    ? ErrorCode::invalidPayloadLength
                                    : ErrorCode::invalidParameter;
    print(PrintCategory::Error, "Request cannot be framed, not written: " + name());
    if (auto waiter = queue_->takeWaiter(*this)) waiter(reply(errorCode));
    finishTask();
    return;
  }

  // As a one-shot timer on the main loop would: the same shortest interval, the deadline on
  // the platform clock, the time-out itself on the main thread.
  const tessaryn::platform::TimeInterval interval =
      requestMessage_->timeout > tessaryn::platform::Timer::kMinimumInterval
          ? requestMessage_->timeout
          : tessaryn::platform::Timer::kMinimumInterval;  // NaN too
  auto& clock = tessaryn::platform::Clock::current();
  awaiting_.store(Awaiting::awaiting);
  // In place before the frame goes out: no reply can come before it is expected, and the
  // time-out counts from the moment of writing.
  auto sink = queue_->beginWriting(self, clock,
                                   clock.uptime() + tessaryn::platform::toDuration(interval));
  if (!sink) {
    print(PrintCategory::Error, "No session to write to, request not written: " + name());
  } else if (!sink->writeFrame(std::move(*frame), session_)) {
    // The session ended since the check above.
    print(PrintCategory::Error,
          "The case connection of the request has ended, not written: " + name());
    if (startingInsideSend) {
      tessaryn::platform::DispatchQueue::global().async([self] { self->endUnwritten(); });
    } else {
      endUnwritten();
    }
  }
  // The reply's read event comes on the main loop. Told after the write, so that waking the
  // loop to watch for it runs alongside the case's work instead of before it; a reply that
  // came first has ended the wait already, and the two counts still balance.
  tessaryn::platform::RunLoopPolling::beginAwaitingEvent(tessaryn::platform::RunLoop::main());
}

void WriteOperation::endUnwritten() {
  if (!queue_->stopWriting(*this)) return;  // answered already (its session's end)
  auto waiter = queue_->takeWaiter(*this);
  finishTask();
  if (waiter) waiter.notConnected(requestMessage_->opCode);
}

void WriteOperation::timoutOccured() {
  auto waiter = queue_->takeWaiterIfWriting(*this);
  if (!waiter) return;  // the reply came first
  print(PrintCategory::General, "Timeout for " + name());
  finishTask();
  waiter(reply(ErrorCode::requestTimeout));
}

void WriteOperation::finishTask() {
  if (!claimFinish()) return;
  if (awaiting_.exchange(Awaiting::ended) == Awaiting::awaiting) {
    tessaryn::platform::RunLoopPolling::endAwaitingEvent(tessaryn::platform::RunLoop::main());
  }
  if (writes(PrintCategory::General)) {
    print(PrintCategory::General, "Operation finished : " + name());
  }
  markFinished();
}

// --- TessarynTaskQueue ---------------------------------------------------------------------

TessarynTaskQueue::TessarynTaskQueue(Private) : operationQueue_("TessarynWriteDataQueue") {
  operationQueue_.setMaxConcurrentOperationCount(1);
}

const std::shared_ptr<TessarynTaskQueue>& TessarynTaskQueue::shared() {
  // Never destroyed: the case link's threads send through it while the process exits.
  static const auto* queue = new std::shared_ptr<TessarynTaskQueue>(create());
  return *queue;
}

std::shared_ptr<TessarynTaskQueue> TessarynTaskQueue::create() {
  return std::make_shared<TessarynTaskQueue>(Private{});
}

void TessarynTaskQueue::sendVintraMessage(std::shared_ptr<VintraMessage> message,
                                          ResponseCompletion completion) {
  queueRequest(std::move(message), ReplyWaiter(std::move(completion)), std::nullopt);
}

void TessarynTaskQueue::sendVintraMessage(std::shared_ptr<VintraMessage> message,
                                          RequestCompletion completion, ReplyWaiter::Check check,
                                          std::optional<std::uint64_t> session) {
  queueRequest(std::move(message), ReplyWaiter(std::move(completion), check), session);
}

std::uint64_t TessarynTaskQueue::currentSession() const {
  std::lock_guard lock(mutex_);
  const auto sink = frameSink_.lock();
  return sink ? sink->currentSession() : 0;
}

bool TessarynTaskQueue::sessionOpen(std::uint64_t session) const {
  std::shared_ptr<FrameSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = frameSink_.lock();
  }
  return !sink || (session != 0 && sink->currentSession() == session);
}

void TessarynTaskQueue::endSession(std::uint64_t session) {
  std::shared_ptr<WriteOperation> ended;
  ReplyWaiter waiter;
  {
    std::lock_guard lock(mutex_);
    if (!writing_ || writing_->session() != session) return;
    ended = std::move(writing_);
    waiter = takeWaiterLocked(ended->requestMessage()->opCode, ended->requestId());
  }
  print(PrintCategory::Error,
        "The case connection of the request has ended, no reply comes: " + ended->name());
  // Answered before finishing, so the requests of the session queued behind it answer after it.
  if (waiter) waiter.notConnected(ended->requestMessage()->opCode);
  ended->finishTask();
}

bool TessarynTaskQueue::stopWriting(const WriteOperation& operation) {
  std::lock_guard lock(mutex_);
  if (writing_.get() != &operation) return false;
  writing_.reset();
  return true;
}

void TessarynTaskQueue::queueRequest(std::shared_ptr<VintraMessage> message,
                                     ReplyWaiter completion,
                                     std::optional<std::uint64_t> session) {
  if (!message) {
    print(PrintCategory::Error, "Request without a message, nothing written");
    if (completion) {
      tessaryn::platform::DispatchQueue::global().async(
          [completion = std::move(completion)] { completion(nullptr); });
    }
    return;
  }
  // A request that finds the queue idle is written from here, once the lock is let go:
  // handing it to a worker thread would cost a thread wake-up per request, more than the
  // write itself, which never blocks. Behind a running request it waits its turn as ever.
  struct InsideSend {
    bool outer = std::exchange(startingInsideSend, true);
    ~InsideSend() { startingInsideSend = outer; }
  } insideSend;
  tessaryn::platform::OperationQueue::StartNextHere startHere;
  // Adding the operation and its waiter is one step, so every request's waiter stands in
  // its opcode's list in the order the requests are written.
  std::lock_guard lock(mutex_);
  if (!session) {
    const auto sink = frameSink_.lock();
    session = sink ? sink->currentSession() : 0;
  }
  const std::uint64_t requestId = ++lastRequestId_;
  const OPCode opCode = message->opCode;
  responseCompletionHandler_[opCode].push_back({requestId, std::move(completion)});
  operationQueue_.addOperation(std::make_shared<WriteOperation>(
      std::move(message), shared_from_this(), requestId, *session));
}

void TessarynTaskQueue::cancelAllOperations() {
  operationQueue_.cancelAllOperations();
}

ReplyWaiter TessarynTaskQueue::takeWaiterLocked(OPCode opCode, std::uint64_t requestId) {
  auto list = responseCompletionHandler_.find(opCode);
  if (list == responseCompletionHandler_.end()) return {};
  auto& waiters = list->second;
  // Requests of one opcode end in the order they were queued, so this is the front one.
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->requestId != requestId) continue;
    ReplyWaiter completion = std::move(it->completion);
    // An emptied list stays for the opcode's next request: the opcodes are a fixed few, and
    // a list made afresh per request cost three allocations.
    waiters.erase(it);
    return completion;
  }
  return {};
}

ReplyWaiter TessarynTaskQueue::takeWaiter(const WriteOperation& operation) {
  std::lock_guard lock(mutex_);
  return takeWaiterLocked(operation.requestMessage()->opCode, operation.requestId());
}

std::shared_ptr<FrameSink> TessarynTaskQueue::beginWriting(
    std::shared_ptr<WriteOperation> operation, tessaryn::platform::Clock& clock,
    tessaryn::platform::Clock::Duration deadline) {
  std::lock_guard lock(mutex_);
  writing_ = std::move(operation);
  writingDeadline_ = deadline;
  armWatchLocked(clock, deadline);
  return frameSink_.lock();
}

void TessarynTaskQueue::armWatchLocked(tessaryn::platform::Clock& clock,
                                       tessaryn::platform::Clock::Duration deadline) {
  const bool sameClock = watchToken_ && watchClock_ == &clock;
  if (sameClock && watchDeadline_ <= deadline) return;
  // One armed on a clock since replaced (a test's) fires for nobody, if ever.
  if (sameClock) clock.cancel(*watchToken_);
  watchClock_ = &clock;
  watchDeadline_ = deadline;
  const std::uint64_t generation = ++watchGeneration_;
  // The clock never fires inside schedule(), and its fire only posts to the main loop, so
  // scheduling under the lock cannot deadlock.
  watchToken_ = clock.schedule(deadline, [weak = weak_from_this(), generation] {
    tessaryn::platform::RunLoop::main().async([weak, generation] {
      if (auto self = weak.lock()) self->watchFired(generation);
    });
  });
}

void TessarynTaskQueue::watchFired(std::uint64_t generation) {
  std::shared_ptr<WriteOperation> due;
  {
    std::lock_guard lock(mutex_);
    // Replaced by one armed earlier, or on another clock.
    if (generation != watchGeneration_ || !watchToken_) return;
    watchToken_.reset();
    if (!writing_) return;
    if (writingDeadline_ > watchClock_->uptime()) {
      // Armed for a request answered since: the one being written now has time left.
      armWatchLocked(*watchClock_, writingDeadline_);
      return;
    }
    due = writing_;
  }
  due->timoutOccured();
}

ReplyWaiter TessarynTaskQueue::takeWaiterIfWriting(const WriteOperation& operation) {
  std::lock_guard lock(mutex_);
  if (writing_.get() != &operation) return {};
  writing_.reset();
  return takeWaiterLocked(operation.requestMessage()->opCode, operation.requestId());
}

ReplyWaiter TessarynTaskQueue::completionHandler(OPCode opCode) {
  std::shared_ptr<WriteOperation> answered;
  ReplyWaiter waiter;
  {
    std::lock_guard lock(mutex_);
    if (writing_ && writing_->requestMessage()->opCode == opCode) {
      answered = std::move(writing_);
      waiter = takeWaiterLocked(opCode, answered->requestId());
    }
  }
  if (!answered) {
    print(PrintCategory::Error,
          "No completion handler for requested opCode : " + std::string(caseName(opCode)));
    return {};
  }
  {
    // The next request goes out from here, before this one's caller hears its answer: writing
    // it never blocks, and handing it to another thread would cost more than the write.
    tessaryn::platform::OperationQueue::StartNextHere startNextHere;
    answered->finishTask();
  }
  // A caller that passed no completion is answered by nobody; the request still ends here.
  if (!waiter) return ReplyWaiter(ResponseCompletion([](std::shared_ptr<VintraMessage>) {}));
  return waiter;
}

void TessarynTaskQueue::setFrameSink(std::weak_ptr<FrameSink> sink) {
  std::lock_guard lock(mutex_);
  frameSink_ = std::move(sink);
}

std::map<OPCode, std::size_t> TessarynTaskQueue::waitingCallers() const {
  std::lock_guard lock(mutex_);
  std::map<OPCode, std::size_t> counts;
  for (const auto& [opCode, waiters] : responseCompletionHandler_) {
    if (!waiters.empty()) counts[opCode] = waiters.size();
  }
  return counts;
}

}  // namespace tessaryn
