// Every restart of the case, one way: pointed at a location, asked to reset, waited for (known by
// its whole identity; another case connected meanwhile receives nothing), and asked what it runs
// once back. The restart only reports what the case showed: whether it answered the reset,
// whether its session ended and it came back (over another session than the reset's, whatever
// its connection ID), and what it runs. What that means is
// detail/known_images.h's to say (a new connection alone shows nothing: a link that drops and
// comes back gets one too), and what follows is the restart's purpose's: the switch to the image
// written (only that image started is a success), the point-back at the image the case last
// started before the new one failed to start, or a case found in its bootloader tried with a
// location. A reset the case was not seen to take is asked again, up to kResetAsks times in all;
// after that nothing more is concluded, and nothing more erased. The case going away once asked
// to reset may be the restart taking effect, and so may its going away while asked what it runs
// once back: it is waited for again. Before the reset, it ends the update.
#include <utility>

#include "tessaryn/device/vevez_irod_router.h"
#include "tessaryn/firmware/detail/updater_core.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn::detail {
namespace {

using tessaryn::platform::NSError;

// A reset that ended with this error may still have reached the case: the case does not answer
// once it restarts.
bool mayHaveReset(const NSError& error) {
  return error == caseWentAwayError() || error == makeNSError(ErrorCode::requestTimeout) ||
         error == makeNSError(ErrorCode::operationCancelled);
}

std::string describe(const CaseIdentity& identity) {
  return identity.serialNumber + " (accessory " + identity.accessorySerialNumber + ")";
}

}  // namespace

void UpdaterCore::switchToTarget(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return;
  restartInto(run, run->target, RestartFor::newImage);
}

void UpdaterCore::restartInto(const std::shared_ptr<Run>& run, ProgramLocation location,
                              RestartFor purpose) {
  if (!mayContinue(run)) return;
  {
    std::lock_guard lock(run->mutex);
    run->restartFor = purpose;
    run->pointedAt = location;
    run->resetAsks = 0;
  }
  pointAndReset(run);
}

void UpdaterCore::pointAndReset(const std::shared_ptr<Run>& run) {
  RestartFor purpose = RestartFor::newImage;
  ProgramLocation location = ProgramLocation::unknown;
  {
    std::lock_guard lock(run->mutex);
    purpose = run->restartFor;
    location = run->pointedAt;
  }
  pointAt(run, location,
                     resume(run, [this, run, purpose](std::optional<NSError> error) {
                       if (error) return restartRefused(run, std::move(*error));
                       if (!mayContinue(run)) return;
                       if (purpose == RestartFor::newImage) updateStep(kStepResetting);
                       askReset(run);
                     }));
}

void UpdaterCore::askReset(const std::shared_ptr<Run>& run) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(run->mutex);
    run->resetAsked = true;
    run->resetAnswered = false;
    number = ++run->resetNumber;
    ++run->resetAsks;
    run->connectionAtReset = run->caseConnection;
    run->sessionAtReset = caseNeeds_.session();
  }
  RequesterAccess::make<VevezIrodRouter>(run->requester)
      .softwareReset(std::make_shared<VintraMessage>(OPCode::OPC_RESET_CASE, std::nullopt),
                     resume(run, [this, run, number](std::optional<NSError> error) {
                       {
                         std::lock_guard lock(run->mutex);
                         // The answer of a reset already over (the case back and checked before it
                         // came).
                         if (!run->resetAsked || run->resetNumber != number) return;
                         // The case's answer is what shows it took the reset.
                         if (!error) run->resetAnswered = true;
                         // The link dropped under the reset: the case comes back over a new
                         // session, maybe under the same connection.
                         if (error && *error == caseWentAwayError()) run->resetSessionEnded = true;
                       }
                       // Without an answer the reset may well have taken: the case then goes away,
                       // and what it shows when it comes back decides.
                       if (error && !mayHaveReset(*error))
                         return restartRefused(run, std::move(*error));
                       awaitRestart(run);
                     }));
}

void UpdaterCore::restartRefused(const std::shared_ptr<Run>& run, NSError error) {
  RestartFor purpose = RestartFor::newImage;
  ProgramLocation foundIn = ProgramLocation::unknown;
  {
    std::lock_guard lock(run->mutex);
    purpose = run->restartFor;
    foundIn = run->foundIn;
  }
  run->askOver();
  switch (purpose) {
    case RestartFor::newImage:
      return rollBack(run, std::move(error));
    case RestartFor::previousImage:
      print(PrintCategory::Error,
            "FirmwareUpdater: the case could not be returned to " +
                locationName(run->images.lastStarted().value_or(ProgramLocation::unknown)) + ": " +
                error.localizedDescription);
      return finish(run, notStartedError(foundIn));
    case RestartFor::tryLocation:
      print(PrintCategory::Error,
            "FirmwareUpdater: the case in its bootloader could not be pointed at a location or "
            "reset: " +
                error.localizedDescription + "; nothing was erased.");
      return finish(run, std::move(error));
  }
}

bool UpdaterCore::restartTookTheCase(const std::shared_ptr<Run>& run) {
  bool resetAsked = false;
  bool checking = false;
  bool awaiting = false;
  {
    std::lock_guard lock(run->mutex);
    resetAsked = run->resetAsked;
    checking = run->checkingRestart;
    awaiting = run->awaitingRestart;
    if (resetAsked && !checking) run->resetSessionEnded = true;
  }
  if (!resetAsked) return false;
  if (checking) return checkInterrupted(run);
  // The connection the case had before its restart going away.
  if (!awaiting) {
    print(PrintCategory::HwCommunication, "FirmwareUpdater: the case restarts");
    awaitRestart(run);
  }
  return true;
}

bool UpdaterCore::checkInterrupted(const std::shared_ptr<Run>& run) {
  {
    std::lock_guard lock(run->mutex);
    // Already waited for again (the query's end and the case's disconnection both tell it).
    if (!run->checkingRestart) return run->awaitingRestart;
    if (run->checksInterrupted >= kResetAsks) return false;
    ++run->checksInterrupted;
    ++run->checkNumber;
    run->checkingRestart = false;
  }
  print(PrintCategory::HwCommunication,
        "FirmwareUpdater: the case went away while asked what it runs after its reset; it is "
        "waited for again");
  awaitRestart(run);
  return true;
}

void UpdaterCore::awaitRestart(const std::shared_ptr<Run>& run) {
  std::uint64_t wait = 0;
  bool tell = false;
  {
    std::lock_guard lock(run->mutex);
    if (run->ended || run->awaitingRestart || run->checkingRestart) return;
    run->awaitingRestart = true;
    wait = ++run->restartWait;
    tell = run->identity && !run->caseAwaited;
    if (tell) run->caseAwaited = true;
  }
  // The connection manager connects this case again as soon as it is listed, even when it
  // connected another one while this one restarted.
  if (tell) run->awaitCase(*run->identity);
  tessaryn::platform::DispatchQueue::main().asyncAfter(
      FirmwareUpdater::kRestartTimeout,
      resume(run, [this, run, wait] { restartTimedOut(run, wait); }));
}

bool UpdaterCore::isRunsCase(const std::shared_ptr<Run>& run) const {
  if (run->identity) return caseNeeds_.identity() == run->identity;
  const auto now = caseConnection_();
  return now && now != run->connection();
}

void UpdaterCore::caseAnnounced(const std::shared_ptr<Run>& run) {
  bool sameConnectionCounts = false;
  const auto session = caseNeeds_.session();
  {
    std::lock_guard lock(run->mutex);
    if (run->ended || !run->resetAsked || run->checkingRestart) return;
    // Another session than the reset's is open: that one ended, whoever ended it.
    sameConnectionCounts = run->resetSessionEnded || session != run->sessionAtReset;
  }
  if (!isRunsCase(run)) {
    print(PrintCategory::HwCommunication,
          "FirmwareUpdater: another case was connected while the update waits for its own; "
          "nothing is sent to it");
    return;
  }
  // The case announced over the session its reset was asked on (the host app made active
  // again, say) has not restarted yet.
  if (!sameConnectionCounts && caseConnection_() == run->connection()) return;
  print(PrintCategory::HwCommunication,
        "FirmwareUpdater: the case is back" +
            (run->identity ? ": " + describe(*run->identity) : std::string()));
  caseBack(run);
}

void UpdaterCore::caseBack(const std::shared_ptr<Run>& run) {
  const auto session = caseNeeds_.session();
  {
    std::lock_guard lock(run->mutex);
    run->caseConnection = caseConnection_();
    // Whether the case came back over a new session is settled the first time it is back: a
    // session that ends later, while it is asked what it runs, is not the reset's.
    if (!run->cameBack) {
      run->cameBack = run->resetSessionEnded || session != run->sessionAtReset ||
                      run->caseConnection != run->connectionAtReset;
    }
    run->checkingRestart = true;
    run->awaitingRestart = false;
  }
  // The requests of the old connection ended with it: what follows belongs to the case's
  // session open now.
  if (auto bound = requester_->boundToCurrentConnection()) {
    run->requester = std::move(bound);
    run->router = RequesterAccess::makeShared<FirmwareUpdaterRouter>(run->requester);
  }
  checkAfterRestart(run);
}

void UpdaterCore::restartTimedOut(const std::shared_ptr<Run>& run, std::uint64_t wait) {
  {
    std::lock_guard lock(run->mutex);
    if (run->ended || !run->awaitingRestart || run->restartWait != wait) return;
  }
  // Still under the old connection, its session never ended (a reset that did not restart it):
  // what it shows now is checked all the same, and shows that the reset was not taken.
  const auto now = caseConnection_();
  if (now && now == run->connection() &&
      (!run->identity || caseNeeds_.identity() == run->identity)) {
    return caseBack(run);
  }
  print(PrintCategory::Error,
        "FirmwareUpdater: the case did not come back within " +
            std::to_string(static_cast<int>(FirmwareUpdater::kRestartTimeout)) + " s of its reset");
  finish(run, caseWentAwayError());
}

NSError UpdaterCore::notStartedError(ProgramLocation runs) {
  if (programLocationAddress(runs)) return makeNSError(FwUpdateErrorCode::newFirmwareDidNotStart);
  return makeNSError(FwUpdateErrorCode::caseInBootloader);
}

void UpdaterCore::checkAfterRestart(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return;
  std::uint64_t check = 0;
  {
    std::lock_guard lock(run->mutex);
    check = ++run->checkNumber;
  }
  getProgramLocation(*run, resume(run, [this, run, check](std::optional<ProgramLocation> location,
                                                          std::optional<NSError> error) {
    {
      std::lock_guard lock(run->mutex);
      // The case went away while this check waited, and is waited for again.
      if (run->checkNumber != check || !run->checkingRestart) return;
    }
    // Its link dropped under the question: the case, restarting or reconnecting, comes back and
    // is asked again; nothing is concluded from a question it never answered.
    if (error && *error == caseWentAwayError() && checkInterrupted(run)) return;
    if (!mayContinue(run)) return;
    RestartFor purpose = RestartFor::newImage;
    ProgramLocation pointedAt = ProgramLocation::unknown;
    RestartShowed showed;
    {
      std::lock_guard lock(run->mutex);
      purpose = run->restartFor;
      pointedAt = run->pointedAt;
      showed.answered = run->resetAnswered;
      showed.cameBack = run->cameBack.value_or(false);
    }
    run->askOver();
    if (error || !location) {
      // What runs is not known: nothing is concluded from it.
      if (purpose == RestartFor::newImage) {
        print(PrintCategory::Error,
              "FirmwareUpdater: the case back from its reset did not say what it runs" +
                  (error ? ": " + error->localizedDescription : std::string()));
        return returnToPrevious(run, ProgramLocation::unknown);
      }
      return finish(
          run, error ? std::move(error) : makeNSError(HwCommunicationErrorCode::invalidResponse));
    }
    showed.runs = *location;
    restartShowed(run, run->images.restarted(pointedAt, showed), *location);
  }));
}

void UpdaterCore::restartShowed(const std::shared_ptr<Run>& run, RestartVerdict verdict,
                                ProgramLocation runs) {
  RestartFor purpose = RestartFor::newImage;
  int asks = 0;
  {
    std::lock_guard lock(run->mutex);
    purpose = run->restartFor;
    asks = run->resetAsks;
  }
  if (verdict == RestartVerdict::nothingShown) {
    if (asks >= kResetAsks) return nothingShown(run, runs);
    print(PrintCategory::HwCommunication,
          "FirmwareUpdater: the case was not seen to take the reset (its link may have dropped "
          "before it reached the case); it is asked again");
    return pointAndReset(run);
  }
  switch (purpose) {
    case RestartFor::newImage:
      return newImageShown(run, verdict, runs);
    case RestartFor::previousImage:
      print(verdict == RestartVerdict::started ? PrintCategory::HwCommunication
                                               : PrintCategory::Error,
            "FirmwareUpdater: pointed back and reset, the case runs " + locationName(runs));
      return finish(run, notStartedError(runs));
    case RestartFor::tryLocation:
      return triedLocation(run, verdict);
  }
}

void UpdaterCore::nothingShown(const std::shared_ptr<Run>& run, ProgramLocation runs) {
  RestartFor purpose = RestartFor::newImage;
  {
    std::lock_guard lock(run->mutex);
    purpose = run->restartFor;
  }
  print(PrintCategory::Error, "FirmwareUpdater: asked " + std::to_string(kResetAsks) +
                                  " times to reset, the case was never seen to take it; it runs " +
                                  locationName(runs) + ", and nothing more was erased.");
  switch (purpose) {
    case RestartFor::newImage:
      return rollBack(run, makeNSError(FwUpdateErrorCode::imageNotShown));
    case RestartFor::previousImage:
      return finish(run, notStartedError(runs));
    case RestartFor::tryLocation:
      return finish(run, makeNSError(FwUpdateErrorCode::imageNotShown));
  }
}

void UpdaterCore::newImageShown(const std::shared_ptr<Run>& run, RestartVerdict verdict,
                                ProgramLocation runs) {
  if (verdict == RestartVerdict::started && runs == run->target) {
    print(PrintCategory::HwCommunication,
          "FirmwareUpdater: the case runs the new firmware from " + locationName(run->target));
    return finish(run, std::nullopt);
  }
  print(PrintCategory::Error,
        "FirmwareUpdater: the new firmware did not start; the case runs " + locationName(runs));
  returnToPrevious(run, runs);
}

void UpdaterCore::returnToPrevious(const std::shared_ptr<Run>& run, ProgramLocation foundIn) {
  const auto stays = run->images.lastStarted();
  // A case that started neither location before the update has no whole image to go back to.
  if (!stays) {
    print(PrintCategory::Error,
          "FirmwareUpdater: the case runs " + locationName(foundIn) +
              " and no image it started is known; a whole image will bring it back");
    return finish(run, notStartedError(foundIn));
  }
  updateStep(kStepFailed);
  {
    std::lock_guard lock(run->mutex);
    run->foundIn = foundIn;
  }
  restartInto(run, *stays, RestartFor::previousImage);
}

void UpdaterCore::rollBack(const std::shared_ptr<Run>& run, NSError error) {
  const auto stays = run->images.lastStarted();
  // A case that started no image in this update has none to be pointed back at.
  if (!stays || !mayContinue(run)) return finish(run, std::move(error));
  updateStep(kStepFailed);
  pointAt(
      run, *stays, resume(run, [this, run, stays, error](std::optional<NSError> failed) {
        if (failed) {
          print(PrintCategory::Error, "FirmwareUpdater: the case could not be pointed back at " +
                                          locationName(*stays) + ": " +
                                          failed->localizedDescription);
        }
        finish(run, error);
      }));
}

}  // namespace tessaryn::detail
