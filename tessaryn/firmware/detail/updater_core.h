// What stands behind the public FirmwareUpdater: what its updates share (the neighbours, the
// screen controls, the count of block answers, the latest run) and the phases of an update, each
// defined in the source named after it:
//   firmware_updater.cpp    the start, the end and the bootloader commands;
//   known_images.cpp        what the case showed of its images, and the one decision drawn
//                           from it: which location may be erased (detail/known_images.h);
//   case_images.cpp         the start's answer read, and the location that may be erased
//                           written;
//   case_in_bootloader.cpp  a case found in its bootloader brought back to an image it starts;
//   image_transfer.cpp      the erase, the write phase and the verify phase;
//   case_restart.cpp        every restart of the case: pointed at a location, reset, waited
//                           for, asked what it runs, and what it showed handed on;
//   update_progress.cpp     the step texts, the progress bar and the remaining time.
// Included only by the updater's own sources; not installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessaryn/core/case_identity.h"
#include "tessaryn/firmware/bootloader_settings.h"
#include "tessaryn/firmware/detail/known_images.h"
#include "tessaryn/firmware/detail/update_progress.h"
#include "tessaryn/firmware/detail/update_run.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/firmware/firmware_updater_router.h"
#include "tessaryn/firmware/program_location.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/platform/controls.h"
#include "tessaryn/platform/error.h"

namespace tessaryn::detail {

// Thread safety: as FirmwareUpdater's. An update's steps run one after another, each on the
// thread its answer comes on; each holds the public updater while it runs.
class UpdaterCore {
 public:
  UpdaterCore(std::shared_ptr<tessaryn::platform::ProgressView> progressView,
              FirmwareUpdaterDependencies dependencies);
  UpdaterCore(const UpdaterCore&) = delete;
  UpdaterCore& operator=(const UpdaterCore&) = delete;

  // The public updater this core belongs to: the steps hold it, weakly. Set once, by
  // FirmwareUpdater::create(), before any update starts.
  void setOwner(std::weak_ptr<FirmwareUpdater> owner) { owner_ = std::move(owner); }

  // FirmwareUpdater's (firmware_updater.cpp).
  void getFirmwareBootloaderVersion(BootloaderVersionCompletion completionHandler);
  void updateTheFirmware(FirmwareUpdateCompletion completionHandler);

 private:
  // The public updater sets and reads the screen controls, and reads the counts, under mutex_
  // (update_progress.cpp).
  friend class tessaryn::FirmwareUpdater;

  using Run = UpdateRun;
  using PhaseCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

  // The one opening of every step of `run`: the public updater `owner`, held while the step
  // runs; none, and the step must not run, once the run has ended, or once the updater was
  // released (the run then ends with `operationCancelled`).
  static std::shared_ptr<FirmwareUpdater> hold(const std::weak_ptr<FirmwareUpdater>& owner,
                                               Run& run) {
    auto held = owner.lock();
    if (!held) {
      run.abandon();
      return nullptr;
    }
    if (run.hasEnded()) return nullptr;
    return held;
  }
  // The one way a step goes on from an answer (or a pause): `step(answer...)` runs under hold().
  template <class Step>
  auto resume(const std::shared_ptr<Run>& run, Step step) const {
    return [owner = owner_, run, step = std::move(step)](auto&&... answer) mutable {
      if (const auto held = hold(owner, *run)) step(std::forward<decltype(answer)>(answer)...);
    };
  }

  // The update's case and its end (firmware_updater.cpp).
  // False when `run` has ended, or has now ended because its case is no longer the one the
  // request path reaches: the next step must not be sent.
  bool mayContinue(const std::shared_ptr<Run>& run);
  // The run's case went away (a disconnection posted for it).
  void caseWentAway(const std::shared_ptr<Run>& run);
  // Marks the update done and calls its completion, once; later calls do nothing.
  void finish(const std::shared_ptr<Run>& run, std::optional<tessaryn::platform::NSError> error);

  // The bootloader's commands (firmware_updater.cpp), each over the router of its run, bound
  // to the case connection the update is on.
  void getProgramLocation(const Run& run, ProgramLocationCompletion completionHandler);
  void setProgramLocation(const Run& run, ProgramLocation location,
                          BootloaderCommandCompletion completionHandler);
  // Points the case at `location`: a set-location neither answered nor refused (its request or
  // its answer lost; setting it twice does no harm) is asked again, up to kResetAsks times in
  // all, while the case is still the run's.
  void pointAt(const std::shared_ptr<Run>& run, ProgramLocation location,
               BootloaderCommandCompletion completionHandler, int asked = 1);
  void eraseProgramLocation(const Run& run, ProgramLocation location,
                            BootloaderCommandCompletion completionHandler);
  // The security header, the location's raw value: the set-location and erase payload.
  Bytes locationPayload(ProgramLocation location) const;

  // Which location is written (case_images.cpp).
  void afterLocation(const std::shared_ptr<Run>& run, std::optional<ProgramLocation> location,
                     std::optional<tessaryn::platform::NSError> error);
  // Writes the location the case has shown may be erased (run->images.mayErase()), the case
  // first pointed at the image that stays, if there is one.
  void writeWhatMayBeErased(const std::shared_ptr<Run>& run);
  // Opens the image for `run->target`; false, the update ended, when it may not be written.
  bool openImage(const std::shared_ptr<Run>& run);

  // A case found in its bootloader (case_in_bootloader.cpp).
  void bringBackFromBootloader(const std::shared_ptr<Run>& run);
  // Reads `location` back and compares it with the image the framework carries for it, then
  // `then()` runs; the probe has then read `probedAfter` blocks. A request that fails ends the
  // update with its error instead.
  void readWhatLocationHolds(const std::shared_ptr<Run>& run, ProgramLocation location,
                             std::int64_t probedAfter, std::function<void()> then);
  // Points the case at the next location that may hold an image it starts, and resets it.
  void tryNextLocation(const std::shared_ptr<Run>& run);
  // The case tried is back, and `verdict` is what that showed (never nothingShown).
  void triedLocation(const std::shared_ptr<Run>& run, RestartVerdict verdict);

  // Writing the image: the erase, the write and verify phases (image_transfer.cpp).
  // Why the image may not be written to `target`; none when it may.
  std::optional<std::string> imageProblem(const FirmwareReader& reader,
                                          ProgramLocation target) const;
  void eraseAndWrite(const std::shared_ptr<Run>& run);
  // The end of a block phase: a failure ends the update; else `step` shows, and `next` runs
  // after the pause between phases.
  PhaseCompletion thenPause(const std::shared_ptr<Run>& run, std::string_view step,
                            void (UpdaterCore::*next)(const std::shared_ptr<Run>&));
  void verify(const std::shared_ptr<Run>& run);
  // Writes `run`'s image to its target.
  void writeFirmware(const std::shared_ptr<Run>& run, PhaseCompletion completionHandler);
  // Reads `run`'s target back and compares it with its image.
  void verifyFirmware(const std::shared_ptr<Run>& run, PhaseCompletion completionHandler);
  // Reads `location` back and compares it with `reader`'s image, from its start, every block
  // queued at once; the first block that fails or differs ends the queueing and cancels what
  // is still queued. `answered(firstFailure)` runs for each answer (when set), `done` on the
  // main queue once every block sent has answered.
  void readBack(const std::shared_ptr<Run>& run, ProgramLocation location,
                const std::shared_ptr<FirmwareReader>& reader,
                std::function<void(bool firstFailure)> answered,
                std::function<void(ReadBack)> done);
  // Sets totalIterations to 0 when `run` is still this updater's latest.
  void endBlockPhases(const Run& run);

  // Every restart of the case (case_restart.cpp).
  // Points the case at `location`, resets it and waits for it to come back; what it showed then
  // goes where `purpose` says. A reset the case is not seen to take is asked again, up to
  // kResetAsks times in all.
  void restartInto(const std::shared_ptr<Run>& run, ProgramLocation location, RestartFor purpose);
  static constexpr int kResetAsks = 3;
  // Points the case at run->pointedAt and asks it to reset.
  void pointAndReset(const std::shared_ptr<Run>& run);
  // Asks the case to reset, then waits for it.
  void askReset(const std::shared_ptr<Run>& run);
  // The case was pointed, or asked to reset, and said it did not take it.
  void restartRefused(const std::shared_ptr<Run>& run, tessaryn::platform::NSError error);
  // The run's case went away: true when that is its restart, which is then waited for.
  bool restartTookTheCase(const std::shared_ptr<Run>& run);
  // The case went away, or its link dropped, while asked what it runs after its restart: true
  // when it is waited for again (up to kResetAsks times a restart), as at the reset.
  bool checkInterrupted(const std::shared_ptr<Run>& run);
  void awaitRestart(const std::shared_ptr<Run>& run);
  // A case was announced connected: the run's own case back from its reset, or another.
  void caseAnnounced(const std::shared_ptr<Run>& run);
  // True when the case the request path reaches now is the run's.
  bool isRunsCase(const std::shared_ptr<Run>& run) const;
  void caseBack(const std::shared_ptr<Run>& run);
  void restartTimedOut(const std::shared_ptr<Run>& run, std::uint64_t wait);
  // The case is back: asks what it runs, and hands what it showed on (restartShowed()).
  void checkAfterRestart(const std::shared_ptr<Run>& run);
  // What the restart showed (run->images.restarted()), to the step its purpose names: the
  // reset asked again when the case showed nothing and asks are left.
  void restartShowed(const std::shared_ptr<Run>& run, RestartVerdict verdict, ProgramLocation runs);
  // The case showed nothing, asked kResetAsks times: nothing more is concluded or erased.
  void nothingShown(const std::shared_ptr<Run>& run, ProgramLocation runs);
  // The switch to the image written and checked.
  void switchToTarget(const std::shared_ptr<Run>& run);
  // What the case showed after the switch: success only when it started the image written.
  void newImageShown(const std::shared_ptr<Run>& run, RestartVerdict verdict, ProgramLocation runs);
  // The reset failed after the switch, or showed nothing: points the case back at the image it
  // last started, then ends the update with `error`.
  void rollBack(const std::shared_ptr<Run>& run, tessaryn::platform::NSError error);
  // The new image did not start (the case came back running `foundIn`): points the case back
  // at the image it last started, resets it, and waits for it once more.
  void returnToPrevious(const std::shared_ptr<Run>& run, ProgramLocation foundIn);
  // The error that says where a case that did not start the new image is, running `runs`.
  static tessaryn::platform::NSError notStartedError(ProgramLocation runs);

  // What the screen controls show (update_progress.cpp).
  void updateStep(std::string_view message);
  // Shows `progress` on `view`, and `remaining` seconds on `label`.
  void updateProgress(std::shared_ptr<tessaryn::platform::ProgressView> view,
                      std::shared_ptr<tessaryn::platform::Label> label, float remaining,
                      float progress);
  // One block of `run` answered: counts it and shows the progress when a bar is set.
  void countBlockAnswer(const Run& run, bool failureRecorded);
  // A case found in its bootloader is probed: both locations read back, `blocks` blocks in
  // all, under the first step's text. The bar follows those reads.
  void startProbe(const Run& run, std::int64_t blocks);
  // One block of the probe answered; or, with `reached`, the probe's reads up to that block are
  // over (a read-back that ended early, at a block that differed, leaves the rest unread).
  void countProbeAnswer(const Run& run, std::optional<std::int64_t> reached = std::nullopt);
  // The seconds still ahead once an answer of the write phase (`writing`) or the verify phase
  // of `blocks` blocks was counted; only the blocks left when the write is failing. Under
  // mutex_.
  double secondsAhead(std::int64_t blocks, bool writing, bool failing) const;

  // Who the connected case is, what the store keeps of each case's images, and whom the
  // connection manager is told to wait for: the dependencies' or the framework's own.
  struct CaseNeeds {
    std::function<std::optional<CaseIdentity>()> identity;
    KnownImages::Load load;
    KnownImages::Save save;
    std::function<void(std::optional<CaseIdentity>)> awaitCase;
    std::function<std::uint64_t()> session;
  };

  std::weak_ptr<FirmwareUpdater> owner_;
  const std::shared_ptr<HardwareRequester> requester_;
  const std::shared_ptr<PendingProgress> pendingProgress_ = std::make_shared<PendingProgress>();
  const std::function<void()> cancelAllOperations_;
  const std::shared_ptr<FirmwareUpdaterRouter> firmwareUpdaterRouter_;
  const std::function<std::optional<std::uint64_t>()> caseConnection_;
  const CaseNeeds caseNeeds_;
  tessaryn::platform::NotificationCenter& notificationCenter_;
  std::optional<SecurityHeader> securityHeader_;
  std::string settingsProblem_;

  mutable std::mutex mutex_;
  std::shared_ptr<tessaryn::platform::ProgressView> progressView_;
  std::shared_ptr<tessaryn::platform::Label> progressStepLabel_;
  std::shared_ptr<tessaryn::platform::Label> estimatedTimeLabel_;
  float estimatedTime_ = 65.0f;
  std::int64_t processedCount_ = 0;
  std::int64_t totalIterations_ = 0;
  bool running_ = false;
  // The latest update's number: the answers of an ended one (a case that went away) still come
  // in, and must not count for the next.
  std::uint64_t latestRun_ = 0;
  PhasePace writePace_;
  PhasePace verifyPace_;
  // The probe of a case found in its bootloader: its blocks, those answered, and its pace.
  std::int64_t probeBlocks_ = 0;
  std::int64_t probeAnswered_ = 0;
  PhasePace probePace_;
};

}  // namespace tessaryn::detail
