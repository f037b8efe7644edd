// What the firmware updater needs from its neighbours, which the start-up report and the tests
// set to their own and hand to RequesterAccess::create<FirmwareUpdater>(): the request path is
// the case link's own, so a host has none to give. Not installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/core/case_identity.h"
#include "tessaryn/firmware/bootloader_settings.h"
#include "tessaryn/firmware/program_location.h"

namespace tessaryn {

class HardwareRequester;
namespace platform {
class NotificationCenter;
}

// What is known of a case's program locations across launches: the location it last started
// (a whole image).
struct CaseImages {
  std::optional<ProgramLocation> lastStarted;
  bool operator==(const CaseImages&) const = default;
};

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
  // The number of the request path's session open now; 0 without one (the process-wide session
  // controller's by default). A session that ended and a case announced again is a case that
  // came back from its reset, whatever its connection ID.
  std::function<std::uint64_t()> caseSession;
  // The identity of the case the request path's session is open to, once read on that session;
  // none before (the process-wide session controller's accessory and the connected case's
  // details by default).
  std::function<std::optional<CaseIdentity>()> caseIdentity;
  // What the store keeps of a case's program locations; none when it keeps nothing (the
  // framework's store by default).
  std::function<std::optional<CaseImages>(const CaseIdentity&)> loadCaseImages;
  // Keeps it, saved before returning; false when it could not be kept.
  std::function<bool(const CaseIdentity&, const CaseImages&)> saveCaseImages;
  // Tells the connection manager which case an update waits for after its reset, by its whole
  // identity; none once it waits no more (core/awaited_case.h's by default).
  std::function<void(std::optional<CaseIdentity> awaited)> awaitCase;
  // Where the accessories' disconnections, and the connected case's announcements, are posted
  // (the default centre by default); must outlive the updater.
  platform::NotificationCenter* notificationCenter = nullptr;
};

}  // namespace tessaryn
