// Every restart of the case, one way: pointed at a location, asked to reset, waited for (known by
// its whole identity; another case connected meanwhile receives nothing), and asked what it runs
// once back. What that answer means is the restart's purpose: the switch to the image written
// (only that image running is a success), the point-back at the image the case ran before the new
// one failed to start, or a case found in its bootloader tried with a location. The case going
// away once asked to reset is the restart taking effect; before that, it ends the update.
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
  if (programLocationAddress(run->running)) run->images.pointedAt(run->running, run->target);
  restartInto(run, run->target, RestartFor::newImage);
}

void UpdaterCore::restartInto(const std::shared_ptr<Run>& run, ProgramLocation location,
                              RestartFor purpose) {
  if (!mayContinue(run)) return;
  {
    std::lock_guard lock(run->mutex);
    run->restartFor = purpose;
  }
  setProgramLocation(*run, location,
                     resume(run, [this, run, purpose](std::optional<NSError> error) {
                       // The set may have reached the case before its answer was lost.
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
    number = ++run->resetNumber;
    run->connectionAtReset = run->caseConnection;
  }
  RequesterAccess::make<VevezIrodRouter>(run->requester)
      .softwareReset(std::make_shared<VintraMessage>(OPCode::OPC_RESET_CASE, std::nullopt),
                     resume(run, [this, run, number](std::optional<NSError> error) {
                       {
                         std::lock_guard lock(run->mutex);
                         // The answer of a reset already over (the case back and checked before it
                         // came).
                         if (!run->resetAsked || run->resetNumber != number) return;
                         // The link dropped under the reset: the case comes back over a new
                         // session, maybe under the same connection.
                         if (error && *error == caseWentAwayError()) run->resetSessionEnded = true;
                       }
                       // Without an answer the reset may well have taken: the case then goes away,
                       // and what it runs when it comes back decides.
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
  run->restartOver();
  switch (purpose) {
    case RestartFor::newImage:
      return rollBack(run, std::move(error));
    case RestartFor::previousImage:
      print(PrintCategory::Error, "FirmwareUpdater: the case could not be returned to " +
                                      locationName(run->running) + ": " +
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
  bool awaiting = false;
  {
    std::lock_guard lock(run->mutex);
    resetAsked = run->resetAsked && !run->checkingRestart;
    awaiting = run->awaitingRestart;
    if (resetAsked) run->resetSessionEnded = true;
  }
  if (!resetAsked) return false;
  // The connection the case had before its restart going away.
  if (!awaiting) {
    print(PrintCategory::HwCommunication, "FirmwareUpdater: the case restarts");
    awaitRestart(run);
  }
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
  {
    std::lock_guard lock(run->mutex);
    if (run->ended || !run->resetAsked || run->checkingRestart) return;
    sameConnectionCounts = run->resetSessionEnded;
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
  {
    std::lock_guard lock(run->mutex);
    run->caseConnection = caseConnection_();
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
  // Still under the old connection (a reset that never restarted it): what runs now decides.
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
  getProgramLocation(*run, resume(run, [this, run](std::optional<ProgramLocation> location,
                                                   std::optional<NSError> error) {
    if (!mayContinue(run)) return;
    const auto runs =
        error ? ProgramLocation::unknown : location.value_or(ProgramLocation::unknown);
    RestartFor purpose = RestartFor::newImage;
    bool resetNotTaken = false;
    {
      std::lock_guard lock(run->mutex);
      purpose = run->restartFor;
      // Back under the connection the reset was asked on: the link dropped before the case took
      // the reset. Asked once more.
      resetNotTaken = run->connectionAtReset && run->caseConnection == run->connectionAtReset &&
                      !run->resetAskedAgain;
      if (resetNotTaken) {
        run->resetAskedAgain = true;
        run->checkingRestart = false;
        run->resetSessionEnded = false;
      }
    }
    const auto askAgain = [&] {
      print(PrintCategory::HwCommunication,
            "FirmwareUpdater: the case did not take the reset before its link dropped; it is "
            "asked again");
      askReset(run);
    };
    switch (purpose) {
      case RestartFor::newImage:
        if (!error && runs == run->target) {
          print(
              PrintCategory::HwCommunication,
              "FirmwareUpdater: the case runs the new firmware from " + locationName(run->target));
          run->images.seenRunning(run->target);
          return finish(run, std::nullopt);
        }
        if (resetNotTaken && runs == run->running) return askAgain();
        print(PrintCategory::Error,
              "FirmwareUpdater: the new firmware did not start; the case runs " +
                  (error ? "(unknown: " + error->localizedDescription + ")" : locationName(runs)));
        run->restartOver();
        return returnToPrevious(run, runs);
      case RestartFor::previousImage:
        if (error) return finish(run, std::move(error));
        print(runs == run->running ? PrintCategory::HwCommunication : PrintCategory::Error,
              "FirmwareUpdater: pointed back and reset, the case runs " + locationName(runs));
        return finish(run, notStartedError(runs));
      case RestartFor::tryLocation: {
        if (error) return finish(run, std::move(error));
        if (resetNotTaken) return askAgain();
        bool seenRestarting = false;
        {
          std::lock_guard lock(run->mutex);
          seenRestarting = run->caseConnection != run->connectionAtReset;
        }
        run->restartOver();
        // A case that never restarted showed nothing of the location tried.
        if (!seenRestarting) {
          print(PrintCategory::Error,
                "FirmwareUpdater: the case in its bootloader was not seen to restart; nothing "
                "was erased.");
          return finish(run, makeNSError(FwUpdateErrorCode::failed));
        }
        return triedLocation(run, runs);
      }
    }
  }));
}

void UpdaterCore::returnToPrevious(const std::shared_ptr<Run>& run, ProgramLocation foundIn) {
  // A case that started neither location before the update has no whole image to go back to.
  if (!programLocationAddress(run->running)) {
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
  run->images.pointedAt(run->running, run->running);
  restartInto(run, run->running, RestartFor::previousImage);
}

void UpdaterCore::rollBack(const std::shared_ptr<Run>& run, NSError error) {
  // A case that runs its bootloader has no whole image to be pointed back at.
  if (!programLocationAddress(run->running) || !mayContinue(run)) {
    return finish(run, std::move(error));
  }
  updateStep(kStepFailed);
  run->images.pointedAt(run->running, run->running);
  setProgramLocation(
      *run, run->running, resume(run, [this, run, error](std::optional<NSError> failed) {
        if (failed) {
          print(PrintCategory::Error, "FirmwareUpdater: the case could not be pointed back at " +
                                          locationName(run->running) + ": " +
                                          failed->localizedDescription);
        }
        finish(run, error);
      }));
}

}  // namespace tessaryn::detail
