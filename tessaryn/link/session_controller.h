// The one owner of the byte-stream session to the case: opens it for the accessory the
// connection manager chose, reads everything the case sends in 64-byte pieces and hands each
// read event's bytes on as one chunk, writes the request queue's frames through a buffer that
// drains whenever the stream has space, and keeps the time of the last stream event for the
// link health check.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessaryn/platform/accessory/accessory.h"
#include "tessaryn/platform/accessory/session.h"
#include "tessaryn/platform/accessory/stream.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/link/diagnose_result.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/task_queue.h"

namespace tessaryn {

// What opening the session did.
enum class SessionStatus {
  // A new session was created and both of its streams are opening.
  open,
  // No accessory, or no session or stream could be had.
  notOpen,
  // The session's output stream is open or still opening; nothing was done.
  alreadyOpen,
};

// The accessory the session is opened for, and the protocol string to open it under.
struct TessarynAccessory {
  tessaryn::platform::EAAccessory eaAccessory;
  std::string protocolString;
};

// Receives the bytes of each read event, on the main thread, in stream order; one lives for
// one session (the response observer).
class SessionDataReceiver {
 public:
  virtual ~SessionDataReceiver() = default;
  virtual void didReceiveData(Bytes data) = 0;
  // Runs `work` once every chunk handed over before has been dealt with (the replies in them
  // answered); at once by default.
  virtual void afterReceivedData(std::function<void()> work) { work(); }
  // Names the accessory whose connection the chunks come on, before the first chunk (see
  // handledFrameAccessory()); nothing by default.
  virtual void setAccessory(std::string serialNumber) { (void)serialNumber; }
};

class CaseResponseObserver;

// A response observer as the receiver of a session's chunks.
std::shared_ptr<SessionDataReceiver> makeSessionDataReceiver(
    std::shared_ptr<CaseResponseObserver> observer);

// Thread safety: every member may be called from any thread. Stream events, reads and the
// hand-over of received chunks run on the main run loop; drains of the write buffer run on
// "ConcurrentQueueForWriteData", one at a time. Nothing is called back while a lock of the
// controller is held.
class TSEASessionController final
    : public FrameSink,
      public tessaryn::platform::StreamDelegate,
      public std::enable_shared_from_this<TSEASessionController> {
 public:
  // The size of one read piece.
  static constexpr std::size_t MAX_BUFFER_SIZE = 64;

  // What the controller needs from its neighbours; tests put fakes here.
  struct Dependencies {
    // Opens a session for the accessory (tessaryn::platform::EASession::create by default).
    std::function<tessaryn::platform::AccessoryResult<std::shared_ptr<tessaryn::platform::EASession>>(
        const TessarynAccessory&)>
        makeSession;
    // A fresh receiver for each opened session (a CaseResponseObserver over the shared request
    // queue and notification table by default).
    std::function<std::shared_ptr<SessionDataReceiver>()> makeResponseObserver;
    // Ends the requests of an ended session, queued or written (the shared request queue's
    // TessarynTaskQueue::endSession() by default).
    std::function<void(std::uint64_t session)> endSession;
  };

  // The controller of the process, created on first use; it is the shared request queue's
  // frame sink.
  static const std::shared_ptr<TSEASessionController>& shared();
  // A controller of its own; dependencies left empty take their defaults.
  static std::shared_ptr<TSEASessionController> create(Dependencies dependencies = {});

  // Stores the accessory for the next openSession(); opens nothing.
  void setupController(TessarynAccessory accessory);

  // Opens a session for the stored accessory and schedules its streams on the main run loop.
  // Opening a new session drops the bytes still unwritten for the one before.
  SessionStatus openSession();

  // Ends the session's requests (each ends with caseNotConnected, none is written to a later
  // session), closes both streams and drops the session, its response observer and the bytes
  // not yet written. Does nothing without a session with both streams.
  void closeSession();

  // Called on the main thread when a stream of the open session ends or fails: the session has
  // then ended as closeSession() ends it, and the case's link is gone while the case may still
  // be listed. Given the accessory the session was open to. The connection manager sets it.
  using LinkLostHandler = std::function<void(const tessaryn::platform::EAAccessory& accessory)>;
  void setLinkLostHandler(LinkLostHandler handler);

  // The status of the session's output stream; none without a session or output stream.
  std::optional<tessaryn::platform::StreamStatus> writeStreamStatus() const;

  // Appends one frame to the write buffer and drains it: as a barrier block of the write
  // queue, run on the calling thread once its turn comes (a drain never blocks). The frame
  // belongs to the session open now; without one it is dropped.
  void writeDataToStream(Bytes data) override;
  // The open session's number; 0 without one. Each session opened gets a new one.
  std::uint64_t currentSession() const override;
  // As writeDataToStream(), when `session` is still the open one; else false.
  bool writeFrame(Bytes data, std::uint64_t session) override;

  // Whether a stream event came within the last second.
  DiagnoseResult isVevezIrodResponding() const;

  // Every event of both streams.
  void stream(tessaryn::platform::Stream& stream, tessaryn::platform::StreamEvent event) override;

  std::optional<TessarynAccessory> accessory() const;
  std::shared_ptr<tessaryn::platform::EASession> session() const;

  std::shared_ptr<SessionDataReceiver> caseResponseObserver() const;
  // The bytes not yet taken by the output stream.
  Bytes writeData() const;
  // Seconds since 2001-01-01 UTC of the last stream event; none before the first.
  std::optional<double> lastResponseReceivedFromAccessory() const;
  // "ConcurrentQueueForWriteData", where the drains run.
  tessaryn::platform::DispatchQueue concurrentQueue() const { return concurrentQueue_; }

  // Use shared() or create().
  struct Private {};
  TSEASessionController(Private, Dependencies dependencies);
  TSEASessionController(const TSEASessionController&) = delete;
  TSEASessionController& operator=(const TSEASessionController&) = delete;

 private:
  void readDataFromSession();
  void writeDataToOutputStream();
  // One drain of the write buffer; runs as a barrier block of concurrentQueue_.
  void drain();
  // Ends `session` (the open one, or one being replaced): its requests end once the chunks
  // its receiver already holds are dealt with, so a reply already read still answers.
  void endRequests(std::uint64_t session, const std::shared_ptr<SessionDataReceiver>& receiver);
  // After an end or error event: when a stream of the open session has ended or failed, the
  // session ends and the link-lost handler hears of it.
  void linkLost();

  const Dependencies dependencies_;
  tessaryn::platform::DispatchQueue concurrentQueue_;

  // Lock order: mutex_ before bufferMutex_, never the other way.
  mutable std::mutex mutex_;
  std::optional<TessarynAccessory> accessory_;
  std::shared_ptr<tessaryn::platform::EASession> session_;
  std::shared_ptr<SessionDataReceiver> caseResponseObserver_;
  LinkLostHandler linkLostHandler_;
  std::uint64_t lastSession_ = 0;
  // The open session's number, read without the lock by the request queue.
  std::atomic<std::uint64_t> currentSession_{0};

  mutable std::mutex bufferMutex_;
  Bytes writeData_;
  // The session the buffered bytes belong to.
  std::uint64_t bufferSession_ = 0;

  // NaN until the first event.
  std::atomic<double> lastResponseReceivedFromAccessory_;
};

}  // namespace tessaryn
