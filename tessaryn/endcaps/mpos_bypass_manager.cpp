// The card-reader bridge, its router and the handler of the reader's reply packets.
#include "tessaryn/endcaps/mpos_bypass_manager.h"

#include <string>
#include <utility>
#include <vector>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/log.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/op_code.h"

namespace tessaryn {
namespace {

// The packet markers of a reply.
constexpr std::uint8_t kWholeReply = 1;
// Markers are compared as whole values, not as bit flags. A marker other than 1, 2 and 4 counts as
// a middle packet: it adds its bytes and neither starts nor ends a reply.
constexpr std::uint8_t kFirstPacket = 2;
constexpr std::uint8_t kLastPacket = 4;

void logVivoPay(const std::string& text) {
  print(PrintCategory::VivoPay, text);
}

tessaryn::platform::NSError noDataError() {
  return tessaryn::platform::NSError{"No Data", 111, "No data received from VivoPay."};
}

// Guards the pointer to the bridge in use, not the bridge, which has its own mutex for its
// handler.
std::mutex currentBridgeMutex;
// Never destroyed: the case link's threads hand the reader's replies to it while the process
// exits.
std::shared_ptr<MPOSBypassManager>& currentBridge() {
  static auto* bridge = new std::shared_ptr<MPOSBypassManager>();
  return *bridge;
}

}  // namespace

// --- Bridge ------------------------------------------------------------------------------------

std::shared_ptr<MPOSBypassManager> MPOSBypassManager::initWithHandler(
    std::shared_ptr<MPOSCardReaderHandler> handler) {
  // A null handler returns before setCurrent(), so the bridge already in use stays in use.
  if (!handler) return nullptr;
  auto bridge = std::make_shared<MPOSBypassManager>(Private{});
  bridge->setHandler(std::move(handler));
  // The handler must be stored first, because setBypass() reads it back. The bridge becomes
  // current only after the handler has adopted it, so no reader reply is routed to it before that.
  bridge->setBypass();
  setCurrent(bridge);
  return bridge;
}

std::shared_ptr<MPOSBypassManager> MPOSBypassManager::current() {
  std::lock_guard lock(currentBridgeMutex);
  return currentBridge();
}

void MPOSBypassManager::setCurrent(std::shared_ptr<MPOSBypassManager> bridge) {
  std::shared_ptr<MPOSBypassManager> previous;
  {
    std::lock_guard lock(currentBridgeMutex);
    previous = std::exchange(currentBridge(), std::move(bridge));
  }
  // A replaced bridge (and the host's handler it holds) is released outside the lock.
}

// Returns its own shared reference, so a caller can go on using the handler after the lock is
// released, even if setHandler() replaces it meanwhile.
std::shared_ptr<MPOSCardReaderHandler> MPOSBypassManager::handler() const {
  std::lock_guard lock(mutex_);
  return handler_;
}

void MPOSBypassManager::setHandler(std::shared_ptr<MPOSCardReaderHandler> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void MPOSBypassManager::setBypass() {
  // Taken through handler(), which has released mutex_ by the time the host's code runs. The
  // handler may therefore call handler() or setHandler() from assignBypassDelegate() without
  // deadlocking.
  const auto target = handler();
  if (!target) return;
  std::weak_ptr<MPOSBypassManager> self = weak_from_this();
  // A synchronous dispatch to the main queue from the main thread would wait for itself, so that
  // case calls directly. From other threads the call blocks until the block has run, which also
  // keeps the by-reference captures valid. A caller must not hold a lock that the main thread
  // needs.
  if (tessaryn::platform::RunLoop::isMainThread()) {
    target->assignBypassDelegate(self);
  } else {
    tessaryn::platform::DispatchQueue::main().sync([&] { target->assignBypassDelegate(self); });
  }
}

void MPOSBypassManager::bypassData(Bytes data) {
  tessaryn::platform::NSLog("TS : MPOSBypassManager : bypassData");
  tessaryn::platform::NSLog("bypassData : " + std::to_string(data.size()));
  MPOSRouter::shared()->sendDataToEndCap(
      std::move(data), [](std::optional<tessaryn::platform::NSError> error) {
        tessaryn::platform::NSLog("bypassData : completionHandler");
        tessaryn::platform::NSLog("error : " + (error ? error->localizedDescription : std::string("nil")));
      });
}

void MPOSBypassManager::dataInOutMonitor(const Bytes& data, bool incoming) {
  tessaryn::platform::NSLog("dataInOutMonitor");
  tessaryn::platform::NSLog(std::string(incoming ? "RESPONSE : " : "REQUEST : ") +
                  std::to_string(data.size()) + " bytes");
}

void MPOSBypassManager::processBypassResponse(Bytes data) {
  tessaryn::platform::NSLog("TS : processBypassResponse : " + std::to_string(data.size()) + " bytes");
  const auto target = handler();
  if (!target) return;
  // The block holds the handler itself, not the bridge, so this reply reaches the handler that was
  // set when it arrived, even if the bridge is replaced before the block runs.
  tessaryn::platform::DispatchQueue::main().async([target, data = std::move(data)]() mutable {
    target->processBypassResponse(std::move(data));
  });
}

// --- Router ------------------------------------------------------------------------------------

const std::shared_ptr<MPOSRouter>& MPOSRouter::shared() {
  // Allocated once and never deleted, so threads still running during process exit can use the
  // router.
  static const auto* router =
      new std::shared_ptr<MPOSRouter>(create(std::make_shared<HardwareCommunicator>()));
  return *router;
}

std::shared_ptr<MPOSRouter> MPOSRouter::create(std::shared_ptr<HardwareRequester> requester) {
  // The constructor is private, so std::make_shared cannot reach it. The observers are added here
  // rather than in the constructor because a weak pointer to the router exists only once a
  // shared_ptr owns it.
  auto router = std::shared_ptr<MPOSRouter>(new MPOSRouter(std::move(requester)));
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  // The observers hold the router weakly. A strong reference in the notification center would keep
  // it alive, and the destructor that removes the observers would never run.
  std::weak_ptr<MPOSRouter> weak = router;
  router->responseToken_ =
      center.addObserver(NotificationName::MPOSResponse, [weak](const tessaryn::platform::Notification& n) {
        if (auto self = weak.lock()) self->handleMPOSResponse(n);
      });
  router->disconnectToken_ = center.addObserver(NotificationName::AccessoryDisconnected,
                                                [weak](const tessaryn::platform::Notification&) {
                                                  if (auto self = weak.lock())
                                                    self->connectionClosed();
                                                });
  return router;
}

MPOSRouter::MPOSRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

MPOSRouter::~MPOSRouter() {
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  center.removeObserver(responseToken_);
  center.removeObserver(disconnectToken_);
}

void MPOSRouter::sendDataToEndCap(Bytes data, MPOSSendCompletion completionHandler) {
  // With the two bytes in front, 253 bytes of data make a payload of 255, the largest a one-byte
  // count can hold; 254 are refused. A refused send takes no send number, so an earlier send that
  // awaits its reply is left alone.
  if (data.size() > kMaxDataCount) {
    // The frame's count is one byte; a cut payload would reach the reader as another request.
    print(PrintCategory::Error,
          "vp request refused: " + std::to_string(data.size()) + " bytes do not fit one frame");
    detail::answerOnMain(std::move(completionHandler), makeNSError(ErrorCode::invalidPayloadLength));
    return;
  }
  logVivoPay("vp request data : " + std::to_string(data.size()) + " bytes");
  // Data {0xAA, 0xBB} goes out as {2, 1, 0xAA, 0xBB}. The marker is always the whole one, since
  // outgoing data is never split.
  Bytes payload{END_POINT_NUMBER_VIVO_PAY, kWholeReply};
  payload.insert(payload.end(), data.begin(), data.end());

  std::uint64_t send = 0;
  {
    std::lock_guard lock(mutex_);
    // Numbered before the request goes out, so the write's answer can tell whether a later send
    // has started. The lock ends before send(), because writeFinished() takes the same mutex.
    send = ++lastSend_;
  }
  requester_->send(
      std::make_shared<VintraMessage>(OPCode::OPC_BACKCAP_B_USB_DATA_OUT, std::move(payload)),
      [weak = weak_from_this(), send, completion = std::move(completionHandler)](
          std::shared_ptr<VintraMessage>, std::optional<tessaryn::platform::NSError> error) mutable {
        // If the router is gone by now, the completion is still answered here, with the write's
        // error or as cancelled, so the caller is not left waiting.
        if (auto self = weak.lock()) {
          self->writeFinished(send, std::move(completion), std::move(error));
        } else if (completion) {
          completion(error ? std::move(error) : makeNSError(ErrorCode::operationCancelled));
        }
      });
}

void MPOSRouter::writeFinished(std::uint64_t send, MPOSSendCompletion completion,
                               std::optional<tessaryn::platform::NSError> error) {
  MPOSSendCompletion replaced;
  {
    std::lock_guard lock(mutex_);
    // A failed write leaves pending_ as it is, so an earlier send whose write succeeded goes on
    // awaiting its reply. For a successful one, take sends 1 and 2: if write 1 is answered after
    // send 2 was numbered, completion 1 is cancelled. If completion 1 was already parked, the
    // answer to write 2 pushes it out.
    if (!error) {
      if (send == lastSend_) {
        replaced = std::exchange(pending_, std::move(completion));
      } else {
        // A later send went out before this one's write was answered: its reply is the one
        // the reader will give.
        replaced = std::move(completion);
      }
    }
  }
  if (error) {
    logVivoPay("vp request failed: " + error->localizedDescription);
    if (completion) completion(std::move(error));
    return;
  }
  // Called after the lock is released, so a completion may start another send, which locks mutex_
  // again.
  if (replaced) replaced(makeNSError(ErrorCode::operationCancelled));
}

MPOSSendCompletion MPOSRouter::takePendingLocked() {
  // Emptying the slot in the same step keeps a reply, a disconnect and an oversized reply from
  // answering the same completion twice. The caller must hold mutex_.
  return std::exchange(pending_, nullptr);
}

void MPOSRouter::handleMPOSResponse(const tessaryn::platform::Notification& notification) {
  // Null when the notification's object is not Bytes. That fails the awaiting send but leaves the
  // bytes gathered so far in place.
  const auto* packet = notification.objectAs<Bytes>();
  if (!packet) {
    logVivoPay("TS : MPOSRouter : No Data");
    MPOSSendCompletion pending;
    {
      std::lock_guard lock(mutex_);
      pending = takePendingLocked();
    }
    if (pending) pending(noDataError());
    return;
  }
  // Must come before the marker is read: on an empty packet, size() - 1 would wrap around to a
  // huge count.
  if (packet->empty()) {
    logVivoPay("handleMPOSResponse : packet without marker dropped");
    return;
  }
  const std::uint8_t marker = (*packet)[0];
  const std::size_t count = packet->size() - 1;
  logVivoPay("handleMPOSResponse : In " + std::to_string(marker) + ", " + std::to_string(count) +
      " bytes");

  std::optional<Bytes> whole;
  MPOSSendCompletion finished;
  std::optional<tessaryn::platform::NSError> failure;
  {
    std::lock_guard lock(mutex_);
    const bool starts = marker == kWholeReply || marker == kFirstPacket;
    const bool ends = marker == kWholeReply || marker == kLastPacket;
    // A starting packet drops whatever an unfinished reply left behind, so a lost last packet
    // cannot join two replies. Packets {2, A}, {3, B}, {4, C} give A B C, while {2, A}, {1, D}
    // give just D.
    if (starts) {
      responseData_.clear();
      discardingReply_ = false;
    }
    if (discardingReply_) {
      // The rest of a reply that outgrew the cap: its tail alone would reach the reader as a
      // reply of its own.
      if (ends) discardingReply_ = false;
      logVivoPay("handleMPOSResponse : rest of an oversized reply dropped");
      return;
    }
    // Checked before the bytes are added, so the buffer never grows past the cap. With 16300 bytes
    // held, a packet of 84 still fits at exactly 16384; one of 85 drops the reply.
    if (responseData_.size() + count > kMaxReplySize) {
      responseData_.clear();
      // If the packet that overflows also ends the reply, nothing is left to skip. Otherwise the
      // packets up to the last one are dropped, while the awaiting send fails right away.
      discardingReply_ = !ends;
      finished = takePendingLocked();
      failure = makeNSError(HwCommunicationErrorCode::invalidResponse);
      print(PrintCategory::Error, "handleMPOSResponse : reply longer than " +
                                      std::to_string(kMaxReplySize) + " bytes dropped");
    } else {
      responseData_.insert(responseData_.end(), packet->begin() + 1, packet->end());
      if (ends) {
        // Every whole reply goes to the reader, awaited or not: a second reply to one send, a
        // reply after its write timed out and a message of the reader's own all matter to it.
        // Only the completion of the awaiting send, if any, is answered, and only once.
        whole = std::exchange(responseData_, Bytes{});
        finished = takePendingLocked();
      }
    }
  }
  if (whole) {
    // Runs outside the lock. The bridge only queues the reply for the main thread, so the
    // completion below can run before the handler has seen the bytes.
    if (auto bridge = MPOSBypassManager::current()) {
      bridge->processBypassResponse(std::move(*whole));
    } else {
      logVivoPay("handleMPOSResponse : no bridge registered, reply dropped");
    }
  }
  // After a whole reply failure is empty, which tells the sender of success. A first or middle
  // packet within the cap leaves finished empty, and nothing is called.
  if (finished) finished(std::move(failure));
}

void MPOSRouter::connectionClosed() {
  MPOSSendCompletion pending;
  {
    std::lock_guard lock(mutex_);
    responseData_.clear();
    // Takes only a completion whose write has been answered. A send still waiting for its write is
    // not in pending_ and is completed through writeFinished().
    pending = takePendingLocked();
  }
  if (pending) pending(makeNSError(ErrorCode::operationCancelled));
}

// --- Reply packets -----------------------------------------------------------------------------

void MPOSResponseNotificationHandler::parseData(const std::optional<Bytes>& data) {
  logVivoPay("MPOSResponseNotificationHandler : ");
  if (!data || data->empty()) {
    logVivoPay("MPOSResponseNotificationHandler : Notification without data");
    return;
  }
  const std::uint8_t endPoint = (*data)[0];
  logVivoPay("firstByteEndPointNumber : " + std::to_string(endPoint));
  // The end point is not compared: a case that names its IN end point (0x82) carries the same
  // reader's replies as one that names 2.
  if (data->size() < 2) {
    logVivoPay("MPOSResponseNotificationHandler : packet without marker dropped");
    return;
  }
  // Drops the end point and keeps the marker in front for handleMPOSResponse(): {0x82, 1, 0x90} is
  // posted as {1, 0x90}.
  tessaryn::platform::NotificationCenter::defaultCenter().post(NotificationName::MPOSResponse,
                                                     Bytes(data->begin() + 1, data->end()));
}

}  // namespace tessaryn
