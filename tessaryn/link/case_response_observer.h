// Everything the case sends arrives here, one chunk per read. Each session's observer cuts its
// chunks into frames on its own one-at-a-time queue "ReceivedDataProcessingQueue": a reply goes
// to the request queue, anything else through the notification table to its handler.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessaryn/platform/operation_queue.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/frame_reassembler.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/link/task_queue.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {

// Cuts one chunk into frames, continuing the frame the previous chunk left unfinished; or,
// without a chunk, gives up a tail that waited too long for its rest.
// Thread safety: runs on its observer's processing queue; the completion runs there too.
class ProcessDataOperation final : public TessarynOperation {
 public:
  using Completion = std::function<void(const std::vector<std::shared_ptr<VintraMessage>>&)>;
  enum class Work { append, giveUpStaleTail };

  ProcessDataOperation(Bytes data, std::shared_ptr<FrameReassembler> reassembler,
                       Completion completionHandler, Work work = Work::append);

  // The chunk, until it has been cut.
  const Bytes& data() const { return data_; }

  void start() override;

 private:
  void processData();

  Bytes data_;
  std::vector<std::shared_ptr<VintraMessage>> vintraMessages_;
  std::shared_ptr<FrameReassembler> reassembler_;
  Completion completionHandler_;
  Work work_;
};

// The receiver of one session. Made at each opening of a session and dropped at its closing;
// chunks already queued are still processed after that.
// Thread safety: didReceiveData() from one thread at a time (the main thread), in stream
// order. Reply waiters and notification handlers run on the processing queue's thread.
class CaseResponseObserver : public std::enable_shared_from_this<CaseResponseObserver> {
 public:
  // Over the process-wide request queue and notification table.
  static std::shared_ptr<CaseResponseObserver> create();
  static std::shared_ptr<CaseResponseObserver> create(
      std::shared_ptr<TessarynTaskQueue> taskQueue,
      std::shared_ptr<NotificationHandlerTable> notificationHandlers);

  // Queues the chunk for processing and returns at once.
  void didReceiveData(Bytes data);
  // Runs `work` on the processing queue once the chunks queued before are processed.
  void afterReceivedData(std::function<void()> work);
  // The serial number of the accessory whose connection this session is; set before the first
  // chunk is handed over.
  void setAccessory(std::string serialNumber) { accessory_ = std::move(serialNumber); }

  const std::shared_ptr<TessarynTaskQueue>& tessarynTaskQueue() const { return taskQueue_; }
  const tessaryn::platform::OperationQueue& receivedDataQueue() const { return receivedDataQueue_; }

  // Use create().
  struct Private {};
  CaseResponseObserver(Private, std::shared_ptr<TessarynTaskQueue> taskQueue,
                       std::shared_ptr<NotificationHandlerTable> notificationHandlers);
  CaseResponseObserver(const CaseResponseObserver&) = delete;
  CaseResponseObserver& operator=(const CaseResponseObserver&) = delete;

 private:
  // The reassembler, held through a reference to this observer.
  std::shared_ptr<FrameReassembler> reassemblerKeepingThisAlive();
  void dispatch(const std::vector<std::shared_ptr<VintraMessage>>& messages);
  // On the processing queue: while an incomplete tail is kept, a timer on the main run loop
  // asks for it to be given up once it has waited the request time-out.
  void watchIncompleteTail();
  void queueStaleTailCheck();
  void handleResponse(const std::shared_ptr<VintraMessage>& message);
  void handleNotification(const VintraMessage& message);

  const std::shared_ptr<TessarynTaskQueue> taskQueue_;
  const std::shared_ptr<NotificationHandlerTable> notificationHandlers_;
  // Reached only by this session's processing operations, one at a time.
  const std::shared_ptr<FrameReassembler> reassembler_ = std::make_shared<FrameReassembler>();
  tessaryn::platform::OperationQueue receivedDataQueue_;
  std::atomic<bool> tailCheckArmed_{false};
  std::string accessory_;
};

// While a notification handler runs: the serial number of the accessory whose connection the
// frame came on (null elsewhere, and when its accessory named none). A frame read before its
// connection ended can be handled after it, when the connection the rest of the framework
// knows is already another or none; what the frame carries still belongs to this accessory.
// Thread safety: of the calling thread.
const std::string* handledFrameAccessory();

}  // namespace tessaryn
