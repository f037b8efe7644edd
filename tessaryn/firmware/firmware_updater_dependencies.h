// What the firmware updater needs from its neighbours, which the start-up report and the tests
// set to their own and hand to RequesterAccess::create<FirmwareUpdater>(): the request path is
// the case link's own, so a host has none to give. Not installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tessaryn/firmware/bootloader_settings.h"

namespace tessaryn {

class HardwareRequester;
namespace platform {
class NotificationCenter;
}

struct FirmwareUpdaterDependencies {
  // The request path (the process-wide queue's by default).
  std::shared_ptr<HardwareRequester> requester;
  // Cancels every queued request after the first failed block (the process-wide queue's by
  // default).
  std::function<void()> cancelAllOperations;
  // The bootloader's security header; read from the resource folder's bootloader.json by
  // default.
  std::optional<SecurityHeader> securityHeader;
  // The connection ID of the accessory the request path's session is open to now; none without
  // a session (the process-wide session controller's by default). An update is tied to the case
  // it started on: a step never goes to another one.
  std::function<std::optional<std::uint64_t>()> caseConnection;
  // Where the accessories' disconnections are posted (the default centre by default); must
  // outlive the updater.
  platform::NotificationCenter* notificationCenter = nullptr;
};

}  // namespace tessaryn
