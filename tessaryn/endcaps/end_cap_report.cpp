// The two end-cap power requests and the reading of their reply.
#include "tessaryn/endcaps/end_cap_report.h"

#include <utility>

#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/link/op_code.h"

namespace tessaryn {

// Builds the two end-cap power requests and turns their replies into a status or an error. The
// report makes the message, and the router sends it through the requester and wraps the caller's
// completion. Setting passes on only the error, while reading also requires a payload of exactly
// two bytes.
EndCapRouter::EndCapRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

void EndCapRouter::setEndCapStatus(std::shared_ptr<VintraMessage> requestMessage,
                                   EndCapSetCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage),
              [completion = std::move(completionHandler)](std::optional<tessaryn::platform::NSError> error) {
                // An empty std::function throws when called, so a caller that wants no answer may
                // pass none.
                if (completion) completion(std::move(error));
              });
}

void EndCapRouter::getEndCapStatus(std::shared_ptr<VintraMessage> requestMessage,
                                   EndCapGetCompletion completionHandler) {
  requester_->send(std::move(requestMessage), [completion = std::move(completionHandler)](
                                                  std::shared_ptr<VintraMessage> reply,
                                                  std::optional<tessaryn::platform::NSError> error) {
    if (!completion) return;
    // The error is handled before the payload is looked at, so a failed request keeps its own
    // error instead of becoming invalidData.
    if (error) return completion(std::nullopt, std::move(error));
    const auto payload = payloadOf(reply);
    // The missing payload is tested first because size() needs a value. No payload is logged as 0
    // bytes, and three bytes are refused just as one is.
    if (!payload || payload->size() != 2) {
      // Reading a short or long reply as "off" would tell the caller something
      // the case never said.
      print(PrintCategory::Error, "End-cap power reply of " +
                                      std::to_string(payload ? payload->size() : 0) +
                                      " bytes, expected 2");
      return completion(std::nullopt, makeNSError(HwCommunicationErrorCode::invalidData));
    }
    // Byte 0 is end cap A and byte 1 is end cap B, the order setEndCapStatus also writes.
    completion(EndCapStatus{powerCondition((*payload)[0]), powerCondition((*payload)[1])},
               std::nullopt);
  });
}

EndCapReport::EndCapReport() : EndCapReport(std::make_shared<HardwareCommunicator>()) {}

// The router's constructor is private and open only to RequesterAccess, so the report cannot
// construct it directly.
EndCapReport::EndCapReport(std::shared_ptr<HardwareRequester> requester)
    : router_(RequesterAccess::make<EndCapRouter>(std::move(requester))) {}

void EndCapReport::setEndCapStatus(EndCapStatus status, EndCapSetCompletion completionHandler) {
  // Both bytes are sent each time, so a caller switching one end cap must put noChange in the
  // other; a default EndCapStatus would turn both off.
  Bytes payload{rawValue(status.endCapAStatus), rawValue(status.endCapBStatus)};
  router_.setEndCapStatus(
      std::make_shared<VintraMessage>(OPCode::OPC_ENDCAP_PWR, std::move(payload)),
      std::move(completionHandler));
}

void EndCapReport::getEndCapStatus(EndCapGetCompletion completionHandler) {
  router_.getEndCapStatus(std::make_shared<VintraMessage>(OPCode::OPC_ENDCAP_PWR_CND, std::nullopt),
                          std::move(completionHandler));
}

}  // namespace tessaryn
