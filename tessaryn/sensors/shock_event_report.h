/// @file
/// The public entry to the case's shock detection: the stored user-defined shock events, the
/// case's shock alert log, the two shock alert conditions (the user-defined one and the
/// Tessaryn-defined, or permanent, one, which the settings push after each connection and on
/// each settings update) and the observers of user-defined shock events as they complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/export.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/model/shock_event.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;
class VintraMessage;

/// No error for any reply the request path accepted.
using ShockConditionCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;
/// The condition, or none with the error (see the routers' members).
using ShockConfigCompletion = std::function<void(std::optional<ShockEventConfig>,
                                                 std::optional<tessaryn::platform::NSError>)>;
/// The events, or none when no case is connected or the read failed.
using ShockEventsCompletion = std::function<void(std::optional<std::vector<ShockEvent>>)>;
/// Receives the answer to a request for the case's shock alert log: never a list (the events
/// arrive as shock notifications), and no error when the case took the request, else the error.
using ShockLogCompletion = std::function<void(std::optional<std::vector<ShockEvent>>,
                                              std::optional<tessaryn::platform::NSError>)>;

/// The 7-byte condition: enable byte 1 or 0, the magnitude as a little-endian float in the
/// case's own unit, the low 16 bits of the free-fall time, low byte first.
TESSARYN_EXPORT Bytes shockAlertConditionData(bool isEnabled, float magnitude, std::int64_t freefallTime);

/// Sends prepared shock requests to the case and reads their replies; ShockEventReport builds
/// the requests. It keeps no state.
///
/// Thread safety: any thread. Each completion runs once, never inside the call, where the case
/// link answers: the parsing queue with the case's reply, the main queue for a time-out, the
/// write queue for a request cancelled as the session closed. Errors as ShockEventReport's.
class TESSARYN_EXPORT ShockEventRouter {
 public:
  ShockEventRouter();
  /// @{
  /// Sends the prepared set-condition request (user-defined, or the framework's own).
  void setShockAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                              ShockConditionCompletion completionHandler);
  void setPermanentShockAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                       ShockConditionCompletion completionHandler);
  /// @}
  /// @{
  /// Sends the prepared get-condition request and reads the condition from the reply. A reply
  /// without payload gives no condition and no error; one shorter than the seven bytes gives no
  /// condition and invalidData.
  void getShockAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                              ShockConfigCompletion completionHandler);
  void getPermanentShockAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                       ShockConfigCompletion completionHandler);
  /// @}
  /// Sends the prepared request for the case's shock alert log: no error once the case took
  /// it. The reply is logged (HwCommunication); nothing in it is read.
  void getShockAlertLogs(std::shared_ptr<VintraMessage> requestMessage,
                         ShockConditionCompletion completionHandler);
  /// Sends the prepared request that clears the case's shock alert log.
  void flushShockAlertLogs(std::shared_ptr<VintraMessage> requestMessage,
                           ShockConditionCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit ShockEventRouter(std::shared_ptr<HardwareRequester> requester);

  std::shared_ptr<HardwareRequester> requester_;
};

/// The case's shock detection: the stored shock events, the case's alert log, its two shock
/// alert conditions and the shock events as they complete.
///
/// Errors of the calls to the case are the case link's, of "com.tessaryn.error": the case's
/// status as an ErrorCode (0x07 "Device Not Present", say), 0xFD "Request Timeout" when no
/// reply came within 2 s (so also without a connected case), 0xFC when the session closed
/// first; HwCommunicationErrorCode::invalidResponse (3) or invalidData (2) for a reply the SDK
/// cannot read.
///
/// Thread safety: any thread. Every completion is called exactly once, never inside the call.
class TESSARYN_EXPORT ShockEventReport {
 public:
  ShockEventReport();

  /// The connected case's stored user-defined events, newest first with their samples in the
  /// order the case sent them, at most `count` (0: all). Nothing without a connected case or
  /// when the query fails. No request goes to the case: the store is read on a worker queue,
  /// and the completion runs on the main queue.
  void getHistoricalShockEvents(std::size_t count, ShockEventsCompletion completionHandler) const;

  /// OPC_GET_SHOCK_ALERT_LOGS. The case answers, then sends the events of its log as shock
  /// notifications, which are reassembled, stored and observed like live ones. The completion
  /// says whether the case took the request: no list and no error when it did, no list and the
  /// request path's error when it did not. It runs on the main queue.
  void getShockAlertLogs(ShockLogCompletion completionHandler);
  /// Has the case clear its shock alert log (OPC_FLUSH_SHOCK_ALERT_LOGS): no error once the case
  /// took it, else the case link's error; the completion runs on the main queue.
  void flushShockAlertLogs(ShockConditionCompletion completionHandler);

  /// Sets the user-defined shock alert condition (OPC_SET_SHOCK_ALERT_CONDITION): switched on
  /// or off, the magnitude in the case's own unit, the free-fall time (its low 16 bits are
  /// sent). No error once the case took it, else the case link's error; the completion runs on
  /// the main queue.
  void setShockAlertCondition(bool isEnabled, float magnitude, std::int64_t freefallTime,
                              ShockConditionCompletion completionHandler);
  /// Sets the Tessaryn-defined (permanent) shock alert condition
  /// (OPC_SET_TESSARYN_SHOCK_ALERT_CONDITION), with the same values and errors as
  /// setShockAlertCondition(). The completion runs where the case link answers, not moved to
  /// the main queue: the parsing queue for a reply, the main queue for a time-out.
  void setPermanentShockAlertCondition(bool isEnabled, float magnitude, std::int64_t freefallTime,
                                       ShockConditionCompletion completionHandler);
  /// Reads the user-defined shock alert condition (OPC_GET_SHOCK_ALERT_CONDITION): the
  /// condition, or none with the case link's error; none and no error for a reply without
  /// payload; none and invalidData for one shorter than seven bytes. On the main queue.
  void getShockAlertCondition(ShockConfigCompletion completionHandler);
  /// Reads the Tessaryn-defined shock alert condition (OPC_GET_TESSARYN_SHOCK_ALERT_CONDITION),
  /// as getShockAlertCondition() does; the completion runs where the case link answers, as
  /// setPermanentShockAlertCondition()'s does.
  void getPermanentShockAlertCondition(ShockConfigCompletion completionHandler);

  /// Every finished user-defined shock event, on the main queue (Tessaryn-defined events are
  /// never delivered). A second registration with the same identifier replaces the first; the
  /// registration outlives the report.
  static void registerForNotification(std::string identifier,
                                      std::function<void(const ShockEvent&)> completionHandler);
  /// An identifier that is not registered is ignored.
  static void deRegisterForNotification(const std::string& identifier);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit ShockEventReport(std::shared_ptr<HardwareRequester> requester);

  ShockEventRouter shockEventRouter_;
};

}  // namespace tessaryn
