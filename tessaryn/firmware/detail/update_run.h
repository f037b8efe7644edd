// One firmware update as its phases share it: the run that carries the update's completion and
// the case it belongs to, what the updater needs to know of cases, and the small helpers every
// phase uses. Included only by the updater's own sources (firmware_updater.cpp and the phases
// beside it); not installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tessaryn/core/case_identity.h"
#include "tessaryn/firmware/firmware_reader.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/firmware/firmware_updater_router.h"
#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/notification_center.h"

namespace tessaryn {
namespace detail {

inline tessaryn::platform::NSError cancelledError() {
  return makeNSError(ErrorCode::operationCancelled);
}

// Completes outside the call that asked, as every completion of the updater does.
// A refusal names no thread of its own: it comes on the main queue, like every answer the
// framework gives without the case.
inline void completeLater(
    std::function<void(std::optional<tessaryn::platform::NSError>)> completion,
    tessaryn::platform::NSError error) {
  answerOnMain(std::move(completion), std::move(error));
}

inline std::string locationName(ProgramLocation location) {
  return std::string(caseName(location));
}

inline tessaryn::platform::NSError caseWentAwayError() {
  return makeNSError(HwCommunicationErrorCode::caseNotConnected);
}

inline double clockSeconds() {
  return tessaryn::platform::toSeconds(tessaryn::platform::Clock::current().uptime());
}

// What the store keeps of a case's program locations (the framework's store): the defaults of
// FirmwareUpdaterDependencies::loadCaseImages and saveCaseImages.
std::optional<CaseImages> storedCaseImages(const CaseIdentity& identity);
bool storeCaseImages(const CaseIdentity& identity, const CaseImages& images);

}  // namespace detail

// Who the connected case is, what the store keeps of each case's images, and whom the connection
// manager is told to wait for: the dependencies' or the framework's own.
struct FirmwareUpdater::CaseNeeds {
  std::function<std::optional<CaseIdentity>()> identity;
  std::function<std::optional<CaseImages>(const CaseIdentity&)> load;
  std::function<bool(const CaseIdentity&, const CaseImages&)> save;
  std::function<void(std::optional<CaseIdentity>)> awaitCase;
};

// What reading a location back and comparing it with an image told.
struct FirmwareUpdater::ReadBack {
  // The first block that failed, from 0 at the location's start, with the request path's error
  // (none when it came back different); none when every block read came back equal.
  std::optional<std::int64_t> failedBlock;
  std::optional<tessaryn::platform::NSError> error;
  // The failed block came back as erased flash (all 0xFF).
  bool erased = false;
  // Every block of the image was read back, equal.
  bool whole = false;
  std::int64_t sent = 0;
  std::int64_t blocks = 0;
};

// One update, from its first request to its completion.
struct FirmwareUpdater::Run {
  std::uint64_t number = 0;
  FirmwareUpdateCompletion completion;
  // The case the update belongs to; none when no session was known at the start (the request
  // path then answers for itself). A restart moves it to the case's new connection; guarded by
  // `mutex` from then on (connection()).
  std::optional<std::uint64_t> caseConnection;
  // The request path bound to the case connection open at the start, and the router over it:
  // once that connection ends, every request of the update ends unsent.
  std::shared_ptr<HardwareRequester> requester;
  std::shared_ptr<FirmwareUpdaterRouter> router;
  ProgramLocation running = ProgramLocation::unknown;
  ProgramLocation target = ProgramLocation::unknown;
  std::shared_ptr<FirmwareReader> reader;
  // Who the case is; none when it was not known at the start (a new connection then counts as
  // the case back).
  std::optional<CaseIdentity> identity;
  // Tells the connection manager which case the update waits for; none once it waits no more.
  std::function<void(std::optional<CaseIdentity>)> awaitCase;

  tessaryn::platform::NotificationCenter* center = nullptr;
  tessaryn::platform::NotificationCenter::Token disconnectToken = 0;
  tessaryn::platform::NotificationCenter::Token connectedToken = 0;

  std::mutex mutex;
  bool ended = false;
  // The reset has been asked for: the case going away now is the reset taking effect.
  bool resetAsked = false;
  // Waiting for the case to come back after its reset (the wait's number, for its time-out).
  bool awaitingRestart = false;
  std::uint64_t restartWait = 0;
  // The session the reset was asked on has ended (the case went, or its link dropped): the
  // next announcement of the case is the case back, even under the same connection.
  bool resetSessionEnded = false;
  // The connection the reset was asked on; a case back under it never restarted. Asked once
  // more then.
  std::optional<std::uint64_t> connectionAtReset;
  bool resetAskedAgain = false;
  // The connection manager was told to wait for the case.
  bool caseAwaited = false;
  // What runs after the restart is being checked; the case is being pointed back at the
  // image it ran before, and reset.
  bool checkingRestart = false;
  bool returningBack = false;

  std::optional<std::uint64_t> connection() {
    std::lock_guard lock(mutex);
    return caseConnection;
  }

  // Claims the one completion: true for the first caller.
  bool claimEnd() {
    tessaryn::platform::NotificationCenter::Token token = 0;
    tessaryn::platform::NotificationCenter::Token connected = 0;
    bool awaited = false;
    {
      std::lock_guard lock(mutex);
      if (ended) return false;
      ended = true;
      token = std::exchange(disconnectToken, 0);
      connected = std::exchange(connectedToken, 0);
      awaited = std::exchange(caseAwaited, false);
    }
    if (token != 0) center->removeObserver(token);
    if (connected != 0) center->removeObserver(connected);
    if (awaited && awaitCase) awaitCase(std::nullopt);
    return true;
  }
  bool hasEnded() {
    std::lock_guard lock(mutex);
    return ended;
  }
  // Ends the update with `error` without the updater (it was released).
  void abandon() {
    if (claimEnd()) completion(detail::cancelledError());
  }
};

}  // namespace tessaryn
