// The case's restart into the image written: the switch, the reset, the wait for this case to
// come back (known by its whole identity; another case connected meanwhile receives nothing),
// the check of what it runs, and the point-back at the image it ran before when the new one did
// not start or the reset failed. Only the new image running ends the update as a success.
#include <utility>

#include "tessaryn/device/vevez_irod_router.h"
#include "tessaryn/firmware/detail/update_run.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn {
namespace {

using detail::caseWentAwayError;
using detail::locationName;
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

void FirmwareUpdater::switchToTarget(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return;
  if (programLocationAddress(run->running) &&
      !keepCaseImages(run, run->running, run->target)) {
    print(PrintCategory::Error, "FirmwareUpdater: the store could not keep the switch to " +
                                    locationName(run->target));
  }
  std::weak_ptr<FirmwareUpdater> weak = weak_from_this();
  setProgramLocation(*run->router, run->target, [weak, run](std::optional<NSError> error) {
    auto self = weak.lock();
    if (!self) return run->abandon();
    // The switch may have reached the case before its answer was lost.
    if (error) return self->rollBack(run, std::move(*error));
    if (!self->mayContinue(run)) return;

    self->updateStep(kStepResetting);
    {
      std::lock_guard lock(run->mutex);
      run->resetAsked = true;
      run->connectionAtReset = run->caseConnection;
    }
    self->sendReset(run);
  });
}

void FirmwareUpdater::sendReset(const std::shared_ptr<Run>& run) {
  std::weak_ptr<FirmwareUpdater> weak = weak_from_this();
  RequesterAccess::make<VevezIrodRouter>(run->requester)
      .softwareReset(std::make_shared<VintraMessage>(OPCode::OPC_RESET_CASE, std::nullopt),
                     [weak, run](std::optional<NSError> error) {
                         auto self = weak.lock();
                         if (!self) return run->abandon();
                         // Without an answer the reset may well have taken: the case then goes
                         // away, and what it runs when it comes back decides.
                         if (error && !mayHaveReset(*error)) {
                           return self->rollBack(run, std::move(*error));
                         }
                         if (error && *error == caseWentAwayError()) {
                           // The link dropped under the reset: the case comes back over a new
                           // session, maybe under the same connection.
                           std::lock_guard lock(run->mutex);
                           run->resetSessionEnded = true;
                         }
                         self->awaitRestart(run);
                       });
}

void FirmwareUpdater::awaitRestart(const std::shared_ptr<Run>& run) {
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
  tessaryn::platform::DispatchQueue::main().asyncAfter(kRestartTimeout,
                                                       [weak = weak_from_this(), run, wait] {
                                                         auto self = weak.lock();
                                                         if (!self) return run->abandon();
                                                         self->restartTimedOut(run, wait);
                                                       });
}

bool FirmwareUpdater::isRunsCase(const std::shared_ptr<Run>& run) const {
  if (run->identity) return caseNeeds_->identity() == run->identity;
  const auto now = caseConnection_();
  return now && now != run->connection();
}

void FirmwareUpdater::caseAnnounced(const std::shared_ptr<Run>& run) {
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

void FirmwareUpdater::caseBack(const std::shared_ptr<Run>& run) {
  bool returning = false;
  {
    std::lock_guard lock(run->mutex);
    run->caseConnection = caseConnection_();
    run->checkingRestart = true;
    run->awaitingRestart = false;
    returning = run->returningBack;
  }
  // The requests of the old connection ended with it: what follows belongs to the case's
  // session open now.
  if (auto bound = requester_->boundToCurrentConnection()) {
    run->requester = std::move(bound);
    run->router = RequesterAccess::makeShared<FirmwareUpdaterRouter>(run->requester);
  }
  if (returning) return checkReturned(run);
  checkWhatRuns(run);
}

void FirmwareUpdater::restartTimedOut(const std::shared_ptr<Run>& run, std::uint64_t wait) {
  {
    std::lock_guard lock(run->mutex);
    if (run->ended || !run->awaitingRestart || run->restartWait != wait) return;
  }
  // Still under the old connection (a reset that never restarted it): what runs now decides.
  const auto now = caseConnection_();
  if (now && now == run->connection() &&
      (!run->identity || caseNeeds_->identity() == run->identity)) {
    return caseBack(run);
  }
  print(PrintCategory::Error, "FirmwareUpdater: the case did not come back within " +
                                  std::to_string(static_cast<int>(kRestartTimeout)) +
                                  " s of its reset");
  finish(run, caseWentAwayError());
}

NSError FirmwareUpdater::notStartedError(ProgramLocation runs) {
  if (programLocationAddress(runs)) return makeNSError(FwUpdateErrorCode::newFirmwareDidNotStart);
  return makeNSError(FwUpdateErrorCode::caseInBootloader);
}

void FirmwareUpdater::checkWhatRuns(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return;
  getProgramLocation(*run->router, [weak = weak_from_this(), run](
                                       std::optional<ProgramLocation> location,
                                       std::optional<NSError> error) {
    auto self = weak.lock();
    if (!self) return run->abandon();
    if (!self->mayContinue(run)) return;
    if (!error && location == run->target) {
      print(PrintCategory::HwCommunication,
            "FirmwareUpdater: the case runs the new firmware from " + locationName(run->target));
      {
        std::lock_guard lock(self->mutex_);
        self->lastWholeImage_ = run->target;
      }
      if (!self->keepCaseImages(run, run->target, run->target)) {
        print(PrintCategory::Error,
              "FirmwareUpdater: the store could not keep the image the case now starts");
      }
      return self->finish(run, std::nullopt);
    }
    const auto runs = error ? ProgramLocation::unknown : location.value_or(ProgramLocation::unknown);
    bool askAgain = false;
    {
      std::lock_guard lock(run->mutex);
      // Back under the connection the reset was asked on, on its old image: the link dropped
      // before the case took the reset, and it is still pointed at the new image.
      askAgain = runs == run->running && run->connectionAtReset &&
                 run->caseConnection == run->connectionAtReset && !run->resetAskedAgain;
      if (askAgain) {
        run->resetAskedAgain = true;
        run->checkingRestart = false;
        run->resetSessionEnded = false;
      }
    }
    if (askAgain) {
      print(PrintCategory::HwCommunication,
            "FirmwareUpdater: the case did not take the reset before its link dropped; it is "
            "asked again");
      return self->sendReset(run);
    }
    print(PrintCategory::Error,
          "FirmwareUpdater: the new firmware did not start; the case runs " +
              (error ? "(unknown: " + error->localizedDescription + ")" : locationName(runs)));
    self->returnToPrevious(run, runs);
  });
}

void FirmwareUpdater::returnToPrevious(const std::shared_ptr<Run>& run, ProgramLocation foundIn) {
  // A case that ran its bootloader before the update, and was never seen run an image, has no
  // whole image to go back to.
  if (!programLocationAddress(run->running)) {
    print(PrintCategory::Error,
          "FirmwareUpdater: the case runs " + locationName(foundIn) +
              " and no image it started is known; a whole image will bring it back");
    return finish(run, notStartedError(foundIn));
  }
  updateStep(kStepFailed);
  pointBack(run, [run, foundIn](FirmwareUpdater& self, bool pointed) {
    if (!pointed) {
      print(PrintCategory::Error, "FirmwareUpdater: the case was left running " +
                                      locationName(foundIn));
      return self.finish(run, notStartedError(foundIn));
    }
    if (!self.mayContinue(run)) return;
    {
      std::lock_guard lock(run->mutex);
      run->returningBack = true;
      run->checkingRestart = false;
      run->resetSessionEnded = false;
    }
    RequesterAccess::make<VevezIrodRouter>(run->requester)
        .softwareReset(
            std::make_shared<VintraMessage>(OPCode::OPC_RESET_CASE, std::nullopt),
            [weak = self.weak_from_this(), run, foundIn](std::optional<NSError> error) {
              auto self = weak.lock();
              if (!self) return run->abandon();
              if (error && !mayHaveReset(*error)) {
                print(PrintCategory::Error, "FirmwareUpdater: the case could not be reset to " +
                                                locationName(run->running) + ": " +
                                                error->localizedDescription);
                return self->finish(run, notStartedError(foundIn));
              }
              if (error && *error == caseWentAwayError()) {
                std::lock_guard lock(run->mutex);
                run->resetSessionEnded = true;
              }
              self->awaitRestart(run);
            });
  });
}

void FirmwareUpdater::checkReturned(const std::shared_ptr<Run>& run) {
  if (!mayContinue(run)) return;
  getProgramLocation(*run->router, [weak = weak_from_this(), run](
                                       std::optional<ProgramLocation> location,
                                       std::optional<NSError> error) {
    auto self = weak.lock();
    if (!self) return run->abandon();
    if (!self->mayContinue(run)) return;
    if (error) return self->finish(run, std::move(error));
    const auto runs = location.value_or(ProgramLocation::unknown);
    print(runs == run->running ? PrintCategory::HwCommunication : PrintCategory::Error,
          "FirmwareUpdater: pointed back and reset, the case runs " + locationName(runs));
    self->finish(run, notStartedError(runs));
  });
}

void FirmwareUpdater::pointBack(const std::shared_ptr<Run>& run,
                                std::function<void(FirmwareUpdater& self, bool pointed)> then) {
  setProgramLocation(
      *run->router, run->running,
      [weak = weak_from_this(), run, then = std::move(then)](std::optional<NSError> failed) {
        auto self = weak.lock();
        if (!self) return run->abandon();
        if (failed) {
          print(PrintCategory::Error, "FirmwareUpdater: the case could not be pointed back at " +
                                          locationName(run->running) + ": " +
                                          failed->localizedDescription);
        } else if (!self->keepCaseImages(run, run->running, run->running)) {
          print(PrintCategory::Error, "FirmwareUpdater: the store could not keep the point-back");
        }
        then(*self, !failed);
      });
}

void FirmwareUpdater::rollBack(const std::shared_ptr<Run>& run, NSError error) {
  {
    std::lock_guard lock(run->mutex);
    run->resetAsked = false;
  }
  // A case that runs its bootloader has no whole image to be pointed back at.
  if (!programLocationAddress(run->running) || !mayContinue(run)) {
    return finish(run, std::move(error));
  }
  updateStep(kStepFailed);
  pointBack(run, [run, error = std::move(error)](FirmwareUpdater& self, bool) mutable {
    self.finish(run, std::move(error));
  });
}

}  // namespace tessaryn
