// The case router: one request through the request path, one decoder per operation.
#include "tessaryn/device/vevez_irod_router.h"

#include <utility>

#include "tessaryn/link/error_codes.h"
#include "tessaryn/model/response_parser.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {
VevezIrodRouter::VevezIrodRouter() : VevezIrodRouter(std::make_shared<HardwareCommunicator>()) {}

// The requester is shared, not owned alone: SensorReport gives the same one to its router and to
// its end cap report. It must not be null, as each operation dereferences it.
VevezIrodRouter::VevezIrodRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

// Handles its reply itself instead of using sendAndDecode(), so that it can tell a missing payload
// from one that cannot be decoded. Once the completion is known to be callable, exactly one of the
// three exits below calls it.
void VevezIrodRouter::getVevezIrodBatteryDetails(std::shared_ptr<VintraMessage> requestMessage,
                                                 BatteryDetailsCompletion completionHandler) {
  // Captures only the completion and not the router, so a reply may arrive after the router has
  // been destroyed.
  requester_->send(std::move(requestMessage), [completion = std::move(completionHandler)](
                                                  std::shared_ptr<VintraMessage> reply,
                                                  std::optional<tessaryn::platform::NSError> error) {
    // A host that wants no answer passes an empty completion; calling it would throw on the
    // processing thread and end the process.
    if (!completion) return;
    const auto payload = payloadOf(reply);
    // An error wins even if a payload came with it. A reply with neither error nor payload passes
    // on the empty error, so the caller gets no battery and no error and has to allow for both
    // being absent.
    if (error || !payload) return completion(std::nullopt, std::move(error));
    auto battery = ResponseParser::batteryDetails(*payload);
    // A record cut short is no battery status; say so rather than report
    // made-up values or nothing at all.
    if (!battery) {
      return completion(std::nullopt, makeNSError(HwCommunicationErrorCode::invalidData));
    }
    completion(std::move(battery), std::nullopt);
  });
}

void VevezIrodRouter::getListOfSensors(std::shared_ptr<VintraMessage> requestMessage,
                                       SensorListCompletion completionHandler) {
  // The empty optional is the result handed over on failure, which keeps "no list" distinct from a
  // list with no sensors in it.
  sendAndDecode(
      *requester_, std::move(requestMessage), std::optional<std::vector<Sensor>>{},
      [](ByteSpan payload) { return ResponseParser::listOfSensors(payload); },
      std::move(completionHandler));
}

// Both end caps share getPartNumber(), since the message already names the end cap; a change to
// the decoding there affects both.
void VevezIrodRouter::getEndcapOnePartNumber(std::shared_ptr<VintraMessage> requestMessage,
                                             IntegerCompletion completionHandler) {
  getPartNumber(std::move(requestMessage), std::move(completionHandler));
}

void VevezIrodRouter::getEndcapTwoPartNumber(std::shared_ptr<VintraMessage> requestMessage,
                                             IntegerCompletion completionHandler) {
  getPartNumber(std::move(requestMessage), std::move(completionHandler));
}

// The barcode requests of VevezIrodReport come through here and getEndcapTwoRevision() as well, so
// a change to the revision decoding also changes the barcode numbers.
void VevezIrodRouter::getEndcapOneRevision(std::shared_ptr<VintraMessage> requestMessage,
                                           IntegerCompletion completionHandler) {
  getRevision(std::move(requestMessage), std::move(completionHandler));
}

void VevezIrodRouter::getEndcapTwoRevision(std::shared_ptr<VintraMessage> requestMessage,
                                           IntegerCompletion completionHandler) {
  getRevision(std::move(requestMessage), std::move(completionHandler));
}

void VevezIrodRouter::getPartNumber(std::shared_ptr<VintraMessage> requestMessage,
                                    IntegerCompletion completionHandler) {
  // The fallback is written as a 64-bit zero to match the integer the completion takes. Callers
  // see 0 for a failed read, which SensorReport treats as an end cap without a peripheral.
  sendAndDecode(*requester_, std::move(requestMessage), std::int64_t{0},
                ResponseParser::endcapPartNumber, std::move(completionHandler));
}

void VevezIrodRouter::getRevision(std::shared_ptr<VintraMessage> requestMessage,
                                  IntegerCompletion completionHandler) {
  // The revision decoder may return nothing, so the lambda turns that into 0, the same number a
  // failed request delivers. A caller that looks at the value alone cannot tell these from a
  // revision that really is 0.
  sendAndDecode(
      *requester_, std::move(requestMessage), std::int64_t{0},
      [](ByteSpan payload) -> std::int64_t {
        return ResponseParser::endcapRevision(payload).value_or(0);
      },
      std::move(completionHandler));
}

// Nothing is decoded for a command: its completion takes only an optional error, so any data in
// the reply does not reach the caller.
void VevezIrodRouter::softwareReset(std::shared_ptr<VintraMessage> requestMessage,
                                    CommandCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

// The duration is already inside the message, so no range is checked here; a caller building its
// own message must encode it as VevezIrodReport does.
void VevezIrodRouter::chargeSmartphone(std::shared_ptr<VintraMessage> requestMessage,
                                       CommandCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

// Sets only the interval. The readings that follow do not come back through this completion but go
// to the observers registered through VevezIrodReport.
void VevezIrodRouter::setCaseBatteryStatusUpdateInterval(
    std::shared_ptr<VintraMessage> requestMessage, CommandCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

}  // namespace tessaryn
