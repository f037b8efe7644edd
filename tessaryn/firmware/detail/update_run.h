// One firmware update as its phases share it: the run that carries the update's completion and
// the case it belongs to, where its restart stands, what it knows of its case's images, and the
// small helpers every phase uses. Included only by the updater's own sources; not installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tessaryn/core/case_identity.h"
#include "tessaryn/firmware/detail/known_images.h"
#include "tessaryn/firmware/firmware_reader.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/firmware/firmware_updater_router.h"
#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/notification_center.h"

namespace tessaryn::detail {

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

// What reading a location back and comparing it with an image told.
struct ReadBack {
  // The first block that failed, from 0 at the location's start, with the request path's error
  // (none when it came back different); none when every block read came back equal.
  std::optional<std::int64_t> failedBlock;
  std::optional<tessaryn::platform::NSError> error;
  // Every block of the image was read back, equal.
  bool whole = false;
  std::int64_t sent = 0;
  std::int64_t blocks = 0;
};

// What a restart of the case is for, which decides what its answer means.
enum class RestartFor {
  // The switch to the image written: only that image running is a success.
  newImage,
  // Pointed back at the image it ran before the new one failed to start: the update has failed.
  previousImage,
  // A case found in its bootloader, pointed at a location that may hold an image it starts.
  tryLocation,
};

// One update, from its first request to its completion.
struct UpdateRun {
  UpdateRun(std::optional<CaseIdentity> caseIdentity, KnownImages::Load load,
            KnownImages::Save save)
      : identity(caseIdentity), images(std::move(caseIdentity), std::move(load), std::move(save)) {}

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
  // The location the image is written to, once the case has shown it may be erased.
  ProgramLocation target = ProgramLocation::unknown;
  std::shared_ptr<FirmwareReader> reader;
  // Who the case is; none when it was not known at the start (a new connection then counts as
  // the case back).
  const std::optional<CaseIdentity> identity;
  // What the case showed of its program locations, and the one place that decides from it
  // what may be erased.
  KnownImages images;
  // Tells the connection manager which case the update waits for; none once it waits no more.
  std::function<void(std::optional<CaseIdentity>)> awaitCase;

  tessaryn::platform::NotificationCenter* center = nullptr;
  tessaryn::platform::NotificationCenter::Token disconnectToken = 0;
  tessaryn::platform::NotificationCenter::Token connectedToken = 0;

  std::mutex mutex;
  bool ended = false;
  // What the restart under way is for, the location it points the case at, and where the case
  // ran when the new image did not start (what an update pointed back says).
  RestartFor restartFor = RestartFor::newImage;
  ProgramLocation pointedAt = ProgramLocation::unknown;
  ProgramLocation foundIn = ProgramLocation::unknown;
  // The reset has been asked for (the number of the request): the case going away now may be
  // the reset taking effect, and it is waited for; what it shows once back tells.
  bool resetAsked = false;
  std::uint64_t resetNumber = 0;
  // The times the reset of the restart under way was asked, and whether the case answered the
  // latest ask.
  int resetAsks = 0;
  bool resetAnswered = false;
  // Waiting for the case to come back after its reset (the wait's number, for its time-out).
  bool awaitingRestart = false;
  std::uint64_t restartWait = 0;
  // The session the reset was asked on has ended (the case went, its link dropped, or another
  // session opened since): the next announcement of the case is the case back, even under the
  // same connection.
  bool resetSessionEnded = false;
  // The connection and the session the reset was asked on: a case back under that connection,
  // its session never ended, did not come back.
  std::optional<std::uint64_t> connectionAtReset;
  std::uint64_t sessionAtReset = 0;
  // Whether the case, back, came over another session than its reset's; settled when it is
  // first back.
  std::optional<bool> cameBack;
  // The case went away while asked what it runs after its restart, this many times since the
  // reset; each time it is waited for again. The number of the check under way: the answer of
  // one whose case went away is no one's.
  int checksInterrupted = 0;
  std::uint64_t checkNumber = 0;
  // The connection manager was told to wait for the case.
  bool caseAwaited = false;
  // What runs after the restart is being checked.
  bool checkingRestart = false;

  std::optional<std::uint64_t> connection() {
    std::lock_guard lock(mutex);
    return caseConnection;
  }

  // The ask of a reset is over (the case back and checked, or the reset refused): what follows
  // is an update of a running case again, which the case going away ends, or the next ask.
  void askOver() {
    std::lock_guard lock(mutex);
    resetAsked = false;
    resetAnswered = false;
    awaitingRestart = false;
    resetSessionEnded = false;
    connectionAtReset.reset();
    sessionAtReset = 0;
    cameBack.reset();
    checksInterrupted = 0;
    checkingRestart = false;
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
    if (claimEnd()) completion(cancelledError());
  }
};

}  // namespace tessaryn::detail
