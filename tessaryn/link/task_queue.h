/// @file
/// The serial request queue of the case link: requests are written one at a time, and each
/// caller is answered exactly once, with the case's reply or with a reply made on the phone for
/// a time-out, a cancellation or a request that cannot be framed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/operation_queue.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {

/// Where request frames go: the session controller implements it.
/// Called with one whole frame per call: on the thread that queued the request when the queue
/// was idle, else on the thread that ended the request before it or a thread of
/// "TessarynWriteDataQueue". It must not block for long and must not answer the request from
/// inside the call.
///
/// Every request belongs to the session open when it was made: its frame goes to that session
/// or nowhere. A sink tells the queue when a session ends (TessarynTaskQueue::endSession()).
class FrameSink {
 public:
  /// The one session of a sink that has no sessions of its own: it never ends.
  static constexpr std::uint64_t kLastingSession = 1;

  virtual ~FrameSink() = default;
  /// Writes one frame to the case's stream.
  virtual void writeDataToStream(Bytes data) = 0;
  /// The session a request made now belongs to; 0 while none is open. Numbers are never used
  /// again. Must not block: the queue asks under its lock.
  virtual std::uint64_t currentSession() const { return kLastingSession; }
  /// Writes one frame of a request of `session`; writes nothing and gives false when that
  /// session is no longer the open one.
  virtual bool writeFrame(Bytes data, std::uint64_t session) {
    if (session != currentSession()) return false;
    writeDataToStream(std::move(data));
    return true;
  }
};

/// An operation that stays running after start() returns, until it calls finishTask().
/// Thread safety: the flags may change from any thread; each change and its two announcements
/// form one step, and the announcements run on the changing thread.
class TessarynOperation : public tessaryn::platform::Operation {
 public:
  /// Whether the operation runs.
  bool isExecuting() const override { return executing_.load(); }
  /// Whether the operation has ended.
  bool isFinished() const override { return finished_.load(); }

  /// Marks the operation finished and no longer executing. A second call does nothing.
  virtual void finishTask();

 protected:
  TessarynOperation() = default;

  /// Each announces the change ("isExecuting" / "isFinished") just before and just after the
  /// store, also when the value does not change.
  void setExecuting(bool value);
  /// Stores the finished flag, announced as setExecuting() does.
  void setFinished(bool value);

  /// Finishes an operation that never ran: only "isFinished" changes. False when the operation
  /// had already been finished.
  bool finishWithoutRunning();

  /// Claims the one finishing of this operation: true for the first caller only. A subclass
  /// that adds to finishTask() claims first, then calls markFinished().
  bool claimFinish() { return !finishClaimed_.exchange(true); }
  /// The flag changes of finishing; call only after claimFinish() gave true.
  void markFinished();

 private:
  std::mutex flagMutex_;
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> finishClaimed_{false};
};

/// What a waiting caller receives: the reply, never null from this queue.
using ResponseCompletion = std::function<void(std::shared_ptr<VintraMessage>)>;

/// One caller's answer: the reply as the queue has it, or a request path's completion that
/// hears it through the path's own check. The request path hands its completion over as it is,
/// instead of wrapping it in a ResponseCompletion per request.
class ReplyWaiter {
 public:
  /// Turns the queue's reply into the request path's answer and calls `completion` with it.
  using Check = void (*)(const RequestCompletion& completion, std::shared_ptr<VintraMessage> reply);

  /// Answers nobody.
  ReplyWaiter() = default;
  /// Hands the reply to `completion` as it is.
  ReplyWaiter(ResponseCompletion completion) : completion_(std::move(completion)) {}  // NOLINT
  /// Hands the reply to `completion` through `check`.
  ReplyWaiter(RequestCompletion completion, Check check)
      : completion_(std::move(completion)), check_(check) {}

  /// Whether anybody hears the answer.
  explicit operator bool() const {
    return check_ != nullptr ? static_cast<bool>(std::get<RequestCompletion>(completion_))
                             : static_cast<bool>(std::get<ResponseCompletion>(completion_));
  }
  /// Answers with `reply`.
  void operator()(std::shared_ptr<VintraMessage> reply) const {
    if (check_ != nullptr) return check_(std::get<RequestCompletion>(completion_), std::move(reply));
    std::get<ResponseCompletion>(completion_)(std::move(reply));
  }
  /// Answers that the request's session ended: a request path hears `caseNotConnected`; a
  /// caller of the queue itself, which hears only replies, `operationCancelled` for `opCode`.
  void notConnected(OPCode opCode) const;

 private:
  std::variant<ResponseCompletion, RequestCompletion> completion_;
  Check check_ = nullptr;
};

class TessarynTaskQueue;

/// Carries one request: writes its frame and stays running until the reply or the time-out,
/// so the next request is written only after this one has been answered.
/// Thread safety: started by its queue; finished from the processing, main or write thread.
class WriteOperation final : public TessarynOperation {
 public:
  /// An operation that writes `requestMessage` for `queue` as request `requestId`, into
  /// `session` only.
  WriteOperation(std::shared_ptr<VintraMessage> requestMessage,
                 std::shared_ptr<TessarynTaskQueue> queue, std::uint64_t requestId,
                 std::uint64_t session);
  ~WriteOperation() override;

  /// The request it writes.
  const std::shared_ptr<VintraMessage>& requestMessage() const { return requestMessage_; }
  /// The request's number within its queue.
  std::uint64_t requestId() const { return requestId_; }
  /// The session the request belongs to (FrameSink::currentSession() when it was made).
  std::uint64_t session() const { return session_; }

  /// "Request <opcode> created at <seconds since the reference date>", put together only when
  /// asked (for a log line), unless a name was set.
  std::string name() const override;

  void start() override;
  void finishTask() override;

 private:
  friend class TessarynTaskQueue;

  /// Runs on the main thread when the request's time-out has passed.
  void timoutOccured();
  /// A reply made on the phone for this request.
  std::shared_ptr<VintraMessage> reply(ErrorCode errorCode) const;
  /// Its session ended after it was handed to the sink, before the sink took it: answered now
  /// with caseNotConnected, unless something answered it first.
  void endUnwritten();

  const std::shared_ptr<VintraMessage> requestMessage_;
  const std::shared_ptr<TessarynTaskQueue> queue_;
  const std::uint64_t requestId_;
  const std::uint64_t session_;
  const tessaryn::platform::TimeInterval createdAt_;

  /// From its writing to its end the main loop awaits the request's reply.
  enum class Awaiting : std::uint8_t { notYet, awaiting, ended };
  std::atomic<Awaiting> awaiting_{Awaiting::notYet};
};

/// The one queue of requests to the case. Replies are matched by opcode to the request being
/// written now; callers with one opcode are answered in the order they asked.
/// Thread safety: every member may be called from any thread. Completions run on the thread
/// that answers: the processing thread for a reply, the main thread for a time-out, a worker
/// thread ("TessarynWriteDataQueue" or the global queue) for a cancelled or unframeable
/// request; never under a lock of ours and never inside sendVintraMessage().
class TessarynTaskQueue : public std::enable_shared_from_this<TessarynTaskQueue> {
 public:
  /// The process-wide queue, created on first use.
  static const std::shared_ptr<TessarynTaskQueue>& shared();
  /// A queue of its own, for tests and benchmarks.
  static std::shared_ptr<TessarynTaskQueue> create();

  /// Queues the request and returns at once; a request that finds the queue idle is written
  /// before this returns (writing never waits for the case). The completion is called exactly
  /// once later. A
  /// null message is answered, on a global-queue thread, with a null reply, which the request
  /// path reports as no reply.
  void sendVintraMessage(std::shared_ptr<VintraMessage> message, ResponseCompletion completion);
  /// As sendVintraMessage(), for a request path: `completion` hears the reply through `check`.
  /// The request belongs to `session` when one is given, else to the session open now.
  void sendVintraMessage(std::shared_ptr<VintraMessage> message, RequestCompletion completion,
                         ReplyWaiter::Check check, std::optional<std::uint64_t> session = {});

  /// The session a request made now belongs to (the sink's); 0 without a sink or a session.
  std::uint64_t currentSession() const;

  /// `session` has ended: its request being written ends now, and each of its requests still
  /// queued when its turn comes; none is written. Callers hear caseNotConnected (see
  /// ReplyWaiter::notConnected()), on this thread for the one being written.
  void endSession(std::uint64_t session);

  /// Requests not yet written are answered `operationCancelled` in their turn and never
  /// written; the request being written still ends with its reply or its time-out.
  void cancelAllOperations();

  /// For a reply frame: the waiter of the request being written now, if the reply's opcode is
  /// that request's; the request is then finished. Otherwise logs "No completion handler for
  /// requested opCode : " and the case name, and gives none: a late reply or one for another
  /// request answers nobody.
  ReplyWaiter completionHandler(OPCode opCode);

  /// Where frames are written; the queue does not keep the sink alive. Without a sink a request
  /// is not written and ends with its time-out.
  void setFrameSink(std::weak_ptr<FrameSink> sink);

  /// Callers waiting, per opcode; an opcode is listed only while someone waits for it.
  std::map<OPCode, std::size_t> waitingCallers() const;
  /// The operation queue underneath.
  const tessaryn::platform::OperationQueue& operationQueue() const { return operationQueue_; }

  /// Use shared() or create().
  struct Private {};
  /// Use shared() or create().
  explicit TessarynTaskQueue(Private);
  TessarynTaskQueue(const TessarynTaskQueue&) = delete;
  TessarynTaskQueue& operator=(const TessarynTaskQueue&) = delete;

 private:
  friend class WriteOperation;

  struct Waiter {
    std::uint64_t requestId = 0;
    ReplyWaiter completion;
  };

  /// Removes and returns the waiter of one request; empty when it has none any more.
  ReplyWaiter takeWaiterLocked(OPCode opCode, std::uint64_t requestId);
  ReplyWaiter takeWaiter(const WriteOperation& operation);
  void queueRequest(std::shared_ptr<VintraMessage> message, ReplyWaiter completion,
                    std::optional<std::uint64_t> session);
  /// Whether a request of `session` may be written now: its session is the sink's open one.
  /// With no sink at all, true (the request then ends with its time-out, unwritten).
  bool sessionOpen(std::uint64_t session) const;
  /// Marks the request as the one being written, due to time out at `deadline` on `clock`;
  /// gives the sink to write it to.
  std::shared_ptr<FrameSink> beginWriting(std::shared_ptr<WriteOperation> operation,
                                          tessaryn::platform::Clock& clock,
                                          tessaryn::platform::Clock::Duration deadline);
  /// Under the lock: makes sure the time-out watch fires on `clock` by `deadline`.
  void armWatchLocked(tessaryn::platform::Clock& clock,
                      tessaryn::platform::Clock::Duration deadline);
  /// On the main thread: the watch armed as `generation` has fired.
  void watchFired(std::uint64_t generation);
  /// The waiter of `operation` if it is still the one being written; it then no longer is.
  ReplyWaiter takeWaiterIfWriting(const WriteOperation& operation);
  /// True when `operation` was the one being written; it then no longer is.
  bool stopWriting(const WriteOperation& operation);

  mutable std::mutex mutex_;
  std::map<OPCode, std::deque<Waiter>> responseCompletionHandler_;
  std::shared_ptr<WriteOperation> writing_;
  tessaryn::platform::Clock::Duration writingDeadline_{};
  /// One deadline on the clock watches the time-outs of every request, instead of one armed
  /// and cancelled per request: it is armed for the request being written when none is armed
  /// earlier, and when it fires after that request was answered, it is armed again for the
  /// one being written then, if any. So a request times out at its own deadline, on the main
  /// loop, as ever, and the usual request, answered long before, costs the clock nothing.
  tessaryn::platform::Clock* watchClock_ = nullptr;
  std::optional<tessaryn::platform::ScheduleToken> watchToken_;
  tessaryn::platform::Clock::Duration watchDeadline_{};
  std::uint64_t watchGeneration_ = 0;
  std::weak_ptr<FrameSink> frameSink_;
  std::uint64_t lastRequestId_ = 0;
  tessaryn::platform::OperationQueue operationQueue_;
};

}  // namespace tessaryn
