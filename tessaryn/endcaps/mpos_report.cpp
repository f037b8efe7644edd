// The card reader's connection notification and its end-cap power.
#include "tessaryn/endcaps/mpos_report.h"

#include <string>
#include <utility>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/requester_access.h"

namespace tessaryn {
namespace {

// The reader's end cap, when a case with a reader is connected.
std::optional<EndCapNumber> readerEndCap() {
  // An empty result covers both no connected case and a case without the reader on an end cap;
  // callers cannot tell the two apart.
  const auto vevezIrod = connectedVevezIrod();
  if (!vevezIrod) return std::nullopt;
  return vevezIrod->connectedToEndCap(PeripheralId::idTech4880);
}

}  // namespace

std::optional<MPOSDeviceConnectionDetails> MPOSDeviceConnectionDetails::fromPayload(
    ByteSpan payload) {
  // Guards the fixed reads of bytes 0 to 5 below. Bytes after the sixth are ignored.
  if (payload.size() < kPayloadSize) return std::nullopt;
  const auto status = fromRawValue<MPOSDeviceConnection>(payload[0]);
  if (!status) return std::nullopt;
  MPOSDeviceConnectionDetails details;
  details.connectionStatus_ = *status;
  // The second part of each identifier comes before the first. {1, 0xCD, 0xAB, 0x34, 0x12, 2}
  // gives connected, vendor parts 0xCD (second) and 0xAB (first), product parts 0x34 and 0x12, and
  // back cap 2.
  details.usbVId_SecondPart_ = payload[1];
  details.usbVId_FirstPart_ = payload[2];
  details.usbPId_SecondPart_ = payload[3];
  details.usbPId_FirstPart_ = payload[4];
  details.connectedToBackCap_ = payload[5];
  return details;
}

void MPOSDeviceConnectionNotificationHandler::parseData(const std::optional<Bytes>& data) {
  print(PrintCategory::VivoPay, "In MPOSDeviceConnectionNotificationHandler");
  // Missing data and a payload that does not decode both end as an empty result, so they share the
  // log line below and no event is posted.
  const auto details = data ? MPOSDeviceConnectionDetails::fromPayload(*data) : std::nullopt;
  if (!details) {
    // A short payload, or an unknown status, tells nothing a host could act on.
    print(PrintCategory::Error,
          "MPOSDeviceConnectionNotificationHandler : Notification without data");
    return;
  }
  tessaryn::platform::NotificationCenter::defaultCenter().post(NotificationName::MPOSDeviceConnectionEvent,
                                                     *details);
}

MPOSReport::MPOSReport() : endCapReport_(std::make_shared<EndCapReport>()) {}

MPOSReport::MPOSReport(std::shared_ptr<HardwareRequester> requester)
    : endCapReport_(RequesterAccess::makeShared<EndCapReport>(std::move(requester))) {}

void MPOSReport::setMPOSStatus(
    PowerCondition status,
    std::function<void(std::optional<tessaryn::platform::NSError>)> completionHandler) {
  // Looked up on each call rather than stored, so the request follows the reader to the end cap it
  // is on now.
  const auto endCap = readerEndCap();
  if (!endCap) {
    return detail::answerOnMain(std::move(completionHandler),
                                makeNSError(ErrorCode::deviceNotPresent));
  }
  // The first field is end cap one's, the second end cap two's. With the reader on end cap two the
  // request is {noChange, status}, so the power of whatever is on the other cap is not touched.
  const EndCapStatus request{
      *endCap == EndCapNumber::endCapOne ? status : PowerCondition::noChange,
      *endCap == EndCapNumber::endCapTwo ? status : PowerCondition::noChange};
  endCapReport_->setEndCapStatus(request, std::move(completionHandler));
}

void MPOSReport::getMPOSStatus(StatusCompletion completionHandler) {
  // The read covers both end caps, and the reader's is picked from the answer. The lambda does not
  // capture this report, so it does not depend on the report still existing when the answer comes.
  endCapReport_->getEndCapStatus([completion = std::move(completionHandler)](
                                     std::optional<EndCapStatus> status,
                                     std::optional<tessaryn::platform::NSError> error) {
    if (!completion) return;
    // The reader's end cap as it is now, after the reply.
    const auto endCap = readerEndCap();
    // When the read succeeds but no reader is found, the host gets off with no error, so off alone
    // does not prove that a reader is present and unpowered.
    if (!status || !endCap) return completion(PowerCondition::off, std::move(error));
    completion(*endCap == EndCapNumber::endCapOne ? status->endCapAStatus : status->endCapBStatus,
               std::move(error));
  });
}

}  // namespace tessaryn
