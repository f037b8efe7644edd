/// @file
/// The card-reader passthrough: the host's card-reader library speaks the reader's own protocol,
/// and the framework only relays its bytes to the reader on the case's back cap and the reader's
/// replies back. `MPOSBypassManager` is the bridge the host creates around its library object,
/// `MPOSRouter` frames outgoing bytes and reassembles replies from notification packets, and
/// `MPOSResponseNotificationHandler` takes the reply packets off the case link.
///
/// Card bytes never reach a log line: lines name the direction, the length and the packet
/// marker only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;

/// The end-point number of the card reader, put in front of every outgoing payload.
inline constexpr std::uint8_t END_POINT_NUMBER_VIVO_PAY = 2;

class MPOSBypassManager;

/// What the host's card-reader library object offers the bridge. The host implements it
/// around the reader maker's library.
class TESSARYN_EXPORT MPOSCardReaderHandler {
 public:
  virtual ~MPOSCardReaderHandler() = default;
  /// The bridge to send the library's outgoing bytes to (bypassData()). Called on the main
  /// thread. The bridge holds the handler, so the handler keeps the bridge weakly.
  virtual void assignBypassDelegate(std::weak_ptr<MPOSBypassManager> bridge) = 0;
  /// One complete reply of the reader, markers and end-point bytes removed. Called on the main
  /// thread, in the order the replies arrived.
  virtual void processBypassResponse(Bytes response) = 0;
};

/// The bridge between the host's card-reader library and the card reader (MPOS) on the case's
/// back cap: it relays the library's bytes to the reader and hands the reader's replies back.
///
/// Thread safety: any thread. setBypass() runs the handler's assignBypassDelegate() on the main
/// thread and waits for it.
class TESSARYN_EXPORT MPOSBypassManager : public std::enable_shared_from_this<MPOSBypassManager> {
 public:
  /// Stores the handler, lets it adopt the bridge and makes the bridge the one in use
  /// (TessarynManager::mPOSBypassManager()), replacing any earlier one. Null for no handler.
  static std::shared_ptr<MPOSBypassManager> initWithHandler(
      std::shared_ptr<MPOSCardReaderHandler> handler);

  /// The bridge in use, which the router hands the reader's replies to; null before one is
  /// made. TessarynManager::mPOSBypassManager() reads this one.
  static std::shared_ptr<MPOSBypassManager> current();

  /// The host's handler of the reader's replies, if any.
  std::shared_ptr<MPOSCardReaderHandler> handler() const;
  /// Replaces the host's handler; it does not adopt the bridge until setBypass().
  void setHandler(std::shared_ptr<MPOSCardReaderHandler> handler);

  /// Asks the handler to adopt this bridge.
  void setBypass();
  /// Sends the library's bytes to the reader, in one request; returns at once. The library
  /// learns of no failure from here: the outcome goes to the system log, and data longer than
  /// MPOSRouter::kMaxDataCount (253 bytes) is not sent.
  void bypassData(Bytes data);
  /// The library's own traffic log: direction and length go to the system log.
  void dataInOutMonitor(const Bytes& data, bool incoming);
  /// Hands one complete reader reply to the handler on the main thread, without waiting.
  void processBypassResponse(Bytes data);

 private:
  // initWithHandler() registers each bridge it makes; the framework's own registration
  // (TessarynManager's, reached through lifecycle/tessaryn_manager_access.h) clears it. A host
  // registers a bridge by making one.
  friend class TessarynManager;

  // Makes `bridge` the one in use; null clears it.
  static void setCurrent(std::shared_ptr<MPOSBypassManager> bridge);

  struct Private {};

 public:
  /// Use initWithHandler().
  explicit MPOSBypassManager(Private) {}

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<MPOSCardReaderHandler> handler_;
};

/// No error for any reply the request path accepted.
using MPOSSendCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

/// Frames the bytes for the reader and gathers its replies. Every reply that comes whole goes to
/// the registered bridge, whether a send awaits it or not (the reader may answer twice, answer
/// after its write timed out, or speak on its own); a send awaits the first whole reply after
/// its write was answered.
/// Thread safety: any thread. The completion of a send is called exactly once: with the write's
/// error (on the thread the request path answers on, the main thread for a refused send), with
/// no error once the reply is whole (on the processing thread), or with operationCancelled when
/// a later send replaces it or the case disconnects.
class TESSARYN_EXPORT MPOSRouter : public std::enable_shared_from_this<MPOSRouter> {
 public:
  /// The one frame's payload holds two bytes before the host's data.
  static constexpr std::size_t kMaxDataCount = 253;
  /// A reply longer than this is not kept; it is dropped and its send fails.
  static constexpr std::size_t kMaxReplySize = 16 * 1024;

  /// The one router, over the process-wide request path, made on first use.
  static const std::shared_ptr<MPOSRouter>& shared();
  ~MPOSRouter();

  /// One OPC_BACKCAP_B_USB_DATA_OUT request with [2, 1] and the data. Data too long for one
  /// frame is refused with invalidPayloadLength and nothing is sent.
  void sendDataToEndCap(Bytes data, MPOSSendCompletion completionHandler);

 private:
  // One reply packet: the internal MPOSResponse notification, whose object is the packet's
  // marker and data.
  void handleMPOSResponse(const tessaryn::platform::Notification& notification);
  // Forgets a partial reply and fails the outstanding send.
  void connectionClosed();

  // A router over `requester` that listens for reply packets and for the case going away: the
  // framework's and the tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  static std::shared_ptr<MPOSRouter> create(std::shared_ptr<HardwareRequester> requester);
  explicit MPOSRouter(std::shared_ptr<HardwareRequester> requester);

  void writeFinished(std::uint64_t send, MPOSSendCompletion completion,
                     std::optional<tessaryn::platform::NSError> error);
  /// Takes the pending completion (if any) under the lock; the caller calls it outside.
  MPOSSendCompletion takePendingLocked();

  std::shared_ptr<HardwareRequester> requester_;
  tessaryn::platform::NotificationCenter::Token responseToken_ = 0;
  tessaryn::platform::NotificationCenter::Token disconnectToken_ = 0;

  std::mutex mutex_;
  Bytes responseData_;
  /// The completion of the send whose reply is awaited, once its write has been answered.
  MPOSSendCompletion pending_;
  std::uint64_t lastSend_ = 0;
  /// Set while the rest of a reply that outgrew kMaxReplySize goes by.
  bool discardingReply_ = false;
};

/// Receives the reader's reply packets (OPC_BACKCAP_A_USB_DATA_IN and
/// OPC_BACKCAP_B_USB_DATA_IN): strips the end point, whichever it is, and posts the rest as the
/// internal MPOSResponse notification.
/// Thread safety: called on the session's processing thread, one packet at a time.
class TESSARYN_EXPORT MPOSResponseNotificationHandler {
 public:
  MPOSResponseNotificationHandler() = delete;

 private:
  // Only the case's notification dispatch decodes what the case sent (through
  // link/notification_handler_table.h); a host that called it would fake a reader reply.
  friend class NotificationHandlerAccess;

  // Strips the end point and posts the rest.
  static void parseData(const std::optional<Bytes>& data);
};

}  // namespace tessaryn
