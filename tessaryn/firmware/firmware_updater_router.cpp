// The bootloader router: one request through the request path, one decoder per operation.
#include "tessaryn/firmware/firmware_updater_router.h"

#include <utility>

#include "tessaryn/link/error_codes.h"
#include "tessaryn/model/response_parser.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/vintra_message.h"

namespace tessaryn {
// Hands each prepared bootloader request to one shared requester and turns the reply into what the
// caller's completion expects. Plain commands report just an error or none, while the version and
// block reads pass a decoder along with an empty optional as their result type. The program
// location decodes its reply by hand, because there a missing payload must become an error.
// Nothing here enforces an order of commands, so erasing before writing is up to the caller.
FirmwareUpdaterRouter::FirmwareUpdaterRouter()
    : FirmwareUpdaterRouter(std::make_shared<HardwareCommunicator>()) {}

FirmwareUpdaterRouter::FirmwareUpdaterRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

void FirmwareUpdaterRouter::getFirmwareBootloaderVersion(
    std::shared_ptr<VintraMessage> requestMessage, BootloaderVersionCompletion completionHandler) {
  // Bytes 1, 4 and 12 come out as "1.4.12".
  sendAndDecode(*requester_, std::move(requestMessage), std::optional<std::string>{},
                ResponseParser::firmwareVersion, std::move(completionHandler));
}

void FirmwareUpdaterRouter::getProgramLocation(std::shared_ptr<VintraMessage> requestMessage,
                                               ProgramLocationCompletion completionHandler) {
  // The callback captures the completion but not the router, so a late reply never touches a
  // destroyed router.
  requester_->send(std::move(requestMessage), [completion = std::move(completionHandler)](
                                                  std::shared_ptr<VintraMessage> reply,
                                                  std::optional<tessaryn::platform::NSError> error) {
    // A host that wants no answer passes an empty completion; calling it would throw on the
    // processing thread and end the process.
    if (!completion) return;
    if (error) return completion(std::nullopt, std::move(error));
    const auto payload = payloadOf(reply);
    // Read as success, an empty answer would send the updater on to erase a location chosen
    // from nothing.
    if (!payload) {
      return completion(std::nullopt, makeNSError(HwCommunicationErrorCode::invalidResponse));
    }
    // Byte 2 gives location2; byte 7 gives unknown without an error, so callers must still check
    // for it.
    completion(programLocation(payload->front()), std::nullopt);
  });
}

void FirmwareUpdaterRouter::setProgramLocation(std::shared_ptr<VintraMessage> requestMessage,
                                               BootloaderCommandCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

void FirmwareUpdaterRouter::eraseProgramLocation(std::shared_ptr<VintraMessage> requestMessage,
                                                 BootloaderCommandCompletion completionHandler) {
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

void FirmwareUpdaterRouter::readMemoryAddressBlock(std::shared_ptr<VintraMessage> requestMessage,
                                                   MemoryBlockCompletion completionHandler) {
  // The span only views the reply's bytes, so they are copied into a block the caller can keep.
  sendAndDecode(
      *requester_, std::move(requestMessage), std::optional<Bytes>{},
      [](ByteSpan payload) { return Bytes(payload.begin(), payload.end()); },
      std::move(completionHandler));
}

void FirmwareUpdaterRouter::writeMemoryAddressBlock(std::shared_ptr<VintraMessage> requestMessage,
                                                    BootloaderCommandCompletion completionHandler) {
  // No error means the reply was accepted, not that flash holds the block; the updater's verify
  // phase reads it back to find out.
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

void FirmwareUpdaterRouter::softwareReset(std::shared_ptr<VintraMessage> requestMessage,
                                          BootloaderCommandCompletion completionHandler) {
  // An answered reset does not by itself prove a restart; KnownImages::restarted weighs it with
  // what the case shows afterwards.
  sendCommand(*requester_, std::move(requestMessage), std::move(completionHandler));
}

}  // namespace tessaryn
