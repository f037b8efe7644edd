// Carries the six bootloader commands for the firmware updater: bootloader version, running
// program location, choice of the location to run, erase of a location, and reading and
// writing one memory block. The updater builds every request; the router sends it through the
// request path, decodes the reply and calls the caller's completion once. The updater's own
// (a host asks the bootloader's version through FirmwareUpdater); not installed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/firmware/program_location.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/link/bytes.h"

namespace tessaryn {

class HardwareRequester;
class VintraMessage;

/// The program location, or none with the error.
using ProgramLocationCompletion =
    std::function<void(std::optional<ProgramLocation>, std::optional<tessaryn::platform::NSError>)>;
/// The block read, or none with the error.
using MemoryBlockCompletion =
    std::function<void(std::optional<Bytes>, std::optional<tessaryn::platform::NSError>)>;
/// No error for any reply the request path accepted; the reply's payload is not read.
using BootloaderCommandCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

/// Sends the firmware updater's bootloader commands to the case and decodes their replies.
///
/// Keeps no state and never reads the opcode or payload of the message it is given; the
/// decoder is fixed by the operation. Errors of the request path pass through unchanged.
/// Thread safety: any thread. Each completion runs once, on the thread the request path answers
/// on (the processing queue for a reply, the main queue for a time-out, a worker thread for a
/// cancelled request), never inside the call.
class FirmwareUpdaterRouter {
 public:
  /// Over the process-wide request queue.
  FirmwareUpdaterRouter();
  virtual ~FirmwareUpdaterRouter() = default;

  /// Each byte in decimal, joined with "."; a reply without payload gives no text and no
  /// error.
  virtual void getFirmwareBootloaderVersion(std::shared_ptr<VintraMessage> requestMessage,
                                            BootloaderVersionCompletion completionHandler);
  /// The first byte as a location (`unknown` for a byte the bootloader does not define). A
  /// reply without payload names no location: it gives the invalid-response error, so no
  /// caller can take it for a location.
  void getProgramLocation(std::shared_ptr<VintraMessage> requestMessage,
                          ProgramLocationCompletion completionHandler);
  /// Sends the prepared set-location request.
  void setProgramLocation(std::shared_ptr<VintraMessage> requestMessage,
                          BootloaderCommandCompletion completionHandler);
  /// Sends the prepared erase request.
  void eraseProgramLocation(std::shared_ptr<VintraMessage> requestMessage,
                            BootloaderCommandCompletion completionHandler);
  /// The block's bytes as the reply carries them; a reply without payload gives none and no
  /// error.
  void readMemoryAddressBlock(std::shared_ptr<VintraMessage> requestMessage,
                              MemoryBlockCompletion completionHandler);
  /// Sends the prepared block write.
  void writeMemoryAddressBlock(std::shared_ptr<VintraMessage> requestMessage,
                               BootloaderCommandCompletion completionHandler);
  /// Sends the prepared reset request.
  void softwareReset(std::shared_ptr<VintraMessage> requestMessage,
                     BootloaderCommandCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit FirmwareUpdaterRouter(std::shared_ptr<HardwareRequester> requester);

  const std::shared_ptr<HardwareRequester> requester_;
};

}  // namespace tessaryn
