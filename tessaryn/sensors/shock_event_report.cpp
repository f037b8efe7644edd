// The shock report: stored events, the case's alert log and its two shock alert conditions.
#include "tessaryn/sensors/shock_event_report.h"

#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/model/response_parser.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/sensors/shock_data_notification_handler.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/link/op_code.h"

namespace tessaryn {

namespace {

// Shared by both get-condition calls, since only the opcode already in the request differs. The
// completion has three outcomes: the request path's error without a condition, a condition without
// an error, or neither when the reply came without a payload.
void readCondition(HardwareRequester& requester, std::shared_ptr<VintraMessage> requestMessage,
                   ShockConfigCompletion completionHandler) {
  requester.send(std::move(requestMessage), [completion = std::move(completionHandler)](
                                                std::shared_ptr<VintraMessage> reply,
                                                std::optional<tessaryn::platform::NSError> error) {
    // A host that wants no answer passes an empty completion; calling it would throw on the
    // processing thread and end the process.
    if (!completion) return;
    const auto payload = payloadOf(reply);
    // Error and missing payload share one exit. With an empty reply `error` is still nullopt here,
    // so the caller gets neither value and must not take a missing error as proof of a condition.
    if (error || !payload) return completion(std::nullopt, std::move(error));
    auto condition = ResponseParser::alertCondition(*payload);
    // A payload arrived but could not be read as a condition. The request path reported no error,
    // so one is made here to tell this case apart from an empty reply.
    if (!condition) {
      return completion(std::nullopt, makeNSError(HwCommunicationErrorCode::invalidData));
    }
    completion(condition, std::nullopt);
  });
}

// Wraps a completion so that its answer moves to the main queue. getShockAlertCondition() uses it;
// getPermanentShockAlertCondition() does not, so the two getters answer on different queues.
ShockConfigCompletion configOnMain(ShockConfigCompletion completion) {
  return [completion = std::move(completion)](std::optional<ShockEventConfig> condition,
                                              std::optional<tessaryn::platform::NSError> error) {
    detail::answerOnMain(completion, std::move(condition), std::move(error));
  };
}

}  // namespace

// The order and width of the fields are the wire format: one enable byte, four of magnitude, two
// of time. For example (true, 2.0f, 300) gives 01, 00 00 00 40, 2C 01, as 300 is 0x012C. A time
// outside 16 bits is cut, not rejected: 70000 is 0x11170 and goes out as 70 11.
Bytes shockAlertConditionData(bool isEnabled, float magnitude, std::int64_t freefallTime) {
  Bytes data{static_cast<std::uint8_t>(isEnabled ? 1 : 0)};
  const auto magnitudeBytes = DataConvertible<float>::data(magnitude);
  data.insert(data.end(), magnitudeBytes.begin(), magnitudeBytes.end());
  const auto fallTime = twoBytes(freefallTime);
  data.insert(data.end(), fallTime.begin(), fallTime.end());
  return data;
}

ShockEventRouter::ShockEventRouter() : ShockEventRouter(std::make_shared<HardwareCommunicator>()) {}
// `requester` must not be null: the members dereference it without a check.
ShockEventRouter::ShockEventRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

// The setters and the flush share one path through sendCommand(). What the case does is decided by
// the opcode in `requestMessage`, so a message built for the wrong member would still be sent.
void ShockEventRouter::setShockAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                              ShockConditionCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

void ShockEventRouter::setPermanentShockAlertCondition(
    std::shared_ptr<VintraMessage> requestMessage, ShockConditionCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

void ShockEventRouter::getShockAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                              ShockConfigCompletion completionHandler) {
  readCondition(*requester_, std::move(requestMessage), std::move(completionHandler));
}

void ShockEventRouter::getPermanentShockAlertCondition(
    std::shared_ptr<VintraMessage> requestMessage, ShockConfigCompletion completionHandler) {
  readCondition(*requester_, std::move(requestMessage), std::move(completionHandler));
}

// Unlike the other commands this one calls send() directly, because it wants the reply's bytes for
// the log. The outcome passed on is the request path's error, unchanged.
void ShockEventRouter::getShockAlertLogs(std::shared_ptr<VintraMessage> requestMessage,
                                         ShockConditionCompletion completionHandler) {
  requester_->send(
      std::move(requestMessage),
      [completion = std::move(completionHandler)](
          std::shared_ptr<VintraMessage> reply, std::optional<tessaryn::platform::NSError> error) {
        // The reply pointer can be null, so it is tested before its payload is printed. The
        // completion below runs either way.
        if (reply) {
          print(PrintCategory::HwCommunication,
                "Shock alert logs reply: " + hexString(reply->payload()));
        }
        if (completion) completion(std::move(error));
      });
}

void ShockEventRouter::flushShockAlertLogs(std::shared_ptr<VintraMessage> requestMessage,
                                           ShockConditionCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

ShockEventReport::ShockEventReport() = default;
// The router's constructor that takes a requester is private, so it is reached through
// RequesterAccess, its friend.
ShockEventReport::ShockEventReport(std::shared_ptr<HardwareRequester> requester)
    : shockEventRouter_(RequesterAccess::make<ShockEventRouter>(std::move(requester))) {}

// Goes to the stored rows and not through the router, so it needs no reply from the case.
void ShockEventReport::getHistoricalShockEvents(std::size_t count,
                                                ShockEventsCompletion completionHandler) const {
  MOShockEvent::getHistoricalData(
      count, [completion = std::move(completionHandler)](
                 std::optional<std::vector<ShockEvent>> events) mutable {
        // The lambda is mutable so that the completion can be moved out. That leaves it empty,
        // which fits a query that answers once.
        detail::answerOnMain(std::move(completion), std::move(events));
      });
}

void ShockEventReport::getShockAlertLogs(ShockLogCompletion completionHandler) {
  shockEventRouter_.getShockAlertLogs(
      std::make_shared<VintraMessage>(OPCode::OPC_GET_SHOCK_ALERT_LOGS, std::nullopt),
      [completion =
           std::move(completionHandler)](std::optional<tessaryn::platform::NSError> error) {
        // Adapts the router's error-only completion to the two-argument one. The list is nullopt
        // on success too; the events themselves reach observers through the notification handler.
        detail::answerOnMain(completion, std::nullopt, std::move(error));
      });
}

void ShockEventReport::flushShockAlertLogs(ShockConditionCompletion completionHandler) {
  shockEventRouter_.flushShockAlertLogs(
      std::make_shared<VintraMessage>(OPCode::OPC_FLUSH_SHOCK_ALERT_LOGS, std::nullopt),
      [completion =
           std::move(completionHandler)](std::optional<tessaryn::platform::NSError> error) {
        completeOnMain(completion, std::move(error));
      });
}

void ShockEventReport::getShockAlertCondition(ShockConfigCompletion completionHandler) {
  shockEventRouter_.getShockAlertCondition(
      std::make_shared<VintraMessage>(OPCode::OPC_GET_SHOCK_ALERT_CONDITION, std::nullopt),
      configOnMain(std::move(completionHandler)));
}

// Passes the answer on in whatever queue the router delivers it, with no hop to the main queue. A
// caller that touches main-queue state has to move there itself.
void ShockEventReport::getPermanentShockAlertCondition(ShockConfigCompletion completionHandler) {
  shockEventRouter_.getPermanentShockAlertCondition(
      std::make_shared<VintraMessage>(OPCode::OPC_GET_TESSARYN_SHOCK_ALERT_CONDITION, std::nullopt),
      [completion = std::move(completionHandler)](
          std::optional<ShockEventConfig> condition,
          std::optional<tessaryn::platform::NSError> error) {
        if (completion) completion(condition, std::move(error));
      });
}

void ShockEventReport::registerForNotification(
    std::string identifier, std::function<void(const ShockEvent&)> completionHandler) {
  // The registry belongs to the notification handler and is shared by the whole process, which is
  // why these two members are static and identifiers must be unique across all users of it.
  ShockDataNotificationHandler::observers().registerForNotification(std::move(identifier), 0,
                                                                    std::move(completionHandler));
}

void ShockEventReport::deRegisterForNotification(const std::string& identifier) {
  ShockDataNotificationHandler::observers().deRegisterForNotification(identifier);
}

void ShockEventReport::setShockAlertCondition(bool isEnabled, float magnitude,
                                              std::int64_t freefallTime,
                                              ShockConditionCompletion completionHandler) {
  // The payload is built before the call returns, so the values sent are those passed in, whatever
  // the caller changes later.
  auto message =
      std::make_shared<VintraMessage>(OPCode::OPC_SET_SHOCK_ALERT_CONDITION,
                                      shockAlertConditionData(isEnabled, magnitude, freefallTime));
  shockEventRouter_.setShockAlertCondition(
      std::move(message),
      [completion = std::move(completionHandler)](std::optional<tessaryn::platform::NSError> error) {
        completeOnMain(completion, std::move(error));
      });
}

// Sends the same seven-byte layout as the user-defined setter under another opcode. The completion
// is called directly, so it should not block: it may be running on the queue that parses the
// case's replies.
void ShockEventReport::setPermanentShockAlertCondition(bool isEnabled, float magnitude,
                                                       std::int64_t freefallTime,
                                                       ShockConditionCompletion completionHandler) {
  auto message =
      std::make_shared<VintraMessage>(OPCode::OPC_SET_TESSARYN_SHOCK_ALERT_CONDITION,
                                      shockAlertConditionData(isEnabled, magnitude, freefallTime));
  shockEventRouter_.setPermanentShockAlertCondition(
      std::move(message),
      [completion = std::move(completionHandler)](std::optional<tessaryn::platform::NSError> error) {
        // An empty std::function throws when called, so a caller that wants no answer is filtered
        // out here.
        if (completion) completion(std::move(error));
      });
}

}  // namespace tessaryn
