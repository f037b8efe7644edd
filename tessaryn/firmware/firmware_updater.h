/// @file
/// Installs the firmware image the framework carries into the case's idle program location:
/// the image is written block by block, read back and compared, and only then does the
/// bootloader switch to it and the case reset. Progress, step and remaining-time texts go to
/// optional screen controls the user of the updater hands it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/link/bytes.h"
#include "tessaryn/platform/export.h"
#include "tessaryn/platform/controls.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/firmware/bootloader_settings.h"
#include "tessaryn/firmware/firmware_reader.h"
#include "tessaryn/firmware/firmware_updater_router.h"
#include "tessaryn/firmware/program_location.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;
namespace platform {
class NotificationCenter;
}
// What the updater needs from its neighbours (firmware/firmware_updater_dependencies.h): the
// framework's and the tests' own.
struct FirmwareUpdaterDependencies;

/// No error on success, else the first error of the update.
using FirmwareUpdateCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

/// @{
/// Step texts shown while an update runs.
inline constexpr std::string_view kStepGettingConfiguration = "Getting current configuration";
inline constexpr std::string_view kStepErasing = "Erasing previous firmware";
inline constexpr std::string_view kStepInstalling = "Installing new firmware";
inline constexpr std::string_view kStepVerifying = "Verifying firmware installation";
inline constexpr std::string_view kStepSettingLocation = "Resetting address to new firmware";
inline constexpr std::string_view kStepResetting = "Resetting Tessaryn vevezirod";
inline constexpr std::string_view kStepFailed =
    "Update failed, please wait while we roll back the process";
/// @}

/// Installs the firmware image the framework carries into the case, showing its progress on
/// the screen controls it is given.
///
/// Held through std::shared_ptr (use create()): the steps of an update hold it weakly, and an
/// update whose updater is released ends with `operationCancelled` (252). Errors, all of
/// kTessarynErrorDomain: FwUpdateErrorCode 1 "Invalid Parameter", 2 "Update process is
/// already running. Please try again later.", 3 "Update failed! Please try again.", 4 to 6 as
/// updateTheFirmware() tells (texts in link/error_codes.cpp), and the request path's
/// (EndCapReport lists them).
/// Thread safety: every member may be called from any thread. Completions run on the thread
/// that delivers the last answer (the processing queue for a reply, the main queue for a
/// time-out and for the ends of the write and verify phases), never inside the call that
/// started them and never under a lock of ours. The controls are changed on the main queue.
class TESSARYN_EXPORT FirmwareUpdater : public std::enable_shared_from_this<FirmwareUpdater> {
 public:
  /// Bytes written and read back per request; the last block of an image is padded.
  static constexpr std::int64_t BlockSize = 32;
  /// Seconds between the end of one phase and the next request, on the platform clock.
  static constexpr double kPauseBetweenPhases = 0.5;
  /// Seconds the erase request may take before it times out.
  static constexpr double kEraseTimeout = 5.0;
  /// Seconds the case has, once asked to reset, to come back with a new session.
  static constexpr double kRestartTimeout = 30.0;

  /// A new updater showing its progress on `progressView` (none: no bar).
  static std::shared_ptr<FirmwareUpdater> create(
      std::shared_ptr<tessaryn::platform::ProgressView> progressView = nullptr);

  /// True when a case is connected and the images' version is newer than the case's firmware
  /// (digit runs compare by value, so "02.05.04" equals "2.5.4").
  static bool isNewFirmwareAvailable();

  /// Reads the case bootloader's version: each byte in decimal, joined with "."; none with the
  /// request path's error, unchanged. The completion runs where the request path answers.
  void getFirmwareBootloaderVersion(BootloaderVersionCompletion completionHandler);

  /// Runs a whole update; the completion is called exactly once. Refused with `alreadyRunning`
  /// while an update of this updater has not completed (a refusal completes on the main queue,
  /// after the call has returned). Nothing is erased unless the security
  /// header is configured and the image for the target location exists, is not empty and fits
  /// the location (else `invalidParameter`). The location is switched only after every block
  /// was written and read back equal (else the block's error, or `failed`).
  ///
  /// After the reset the update waits, up to kRestartTimeout seconds, for its case to come
  /// back: for the case to be announced connected again (`AccessoryConnected`) with the same
  /// identity (its accessory's serial number and its own) as at the start. Another case
  /// connected meanwhile receives no request of the update. The case back is asked which
  /// location runs, and the update succeeds only when it runs the location just written, so
  /// after the host was told the case is back. A case back in its bootloader or on its old
  /// location is pointed back at the image it last started and reset, and waited for again:
  /// back on that image, the update fails with `newFirmwareDidNotStart` ("The new firmware did
  /// not start; the case was returned to its previous firmware."); left in its bootloader, with
  /// `caseInBootloader` (a whole image will bring it back). A case that does not come back in
  /// time fails it with `caseNotConnected`.
  ///
  /// What each case last started, and what an update pointed it at, is kept in the store per
  /// case, before anything is erased: an update, in this process or a later one, that finds
  /// the case in its bootloader points it back at the image it last started and writes the
  /// other location, so no update erases the location holding that image. When the store cannot
  /// keep it, nothing is erased (`failed`). With nothing kept (a store lost, another app's
  /// update), both locations are read back first: the one holding an image the framework
  /// carries holds the one the case could not start and is written, the case pointed at the
  /// other; an erased location is written, keeping nothing; when neither or both hold such an
  /// image, nothing is erased (`lastWholeImageUnknown`).
  ///
  /// At every moment the location the case would start is a whole, checked image: before the
  /// other location is erased the case is pointed back at the one it runs, and when the reset
  /// fails after the switch it is pointed back again. The update belongs to the case it started
  /// on: every request of it is made for that case connection, so when the case goes away, or
  /// its link drops, the update ends at once with `caseNotConnected` ("Smart case is not
  /// connected, please connect the case."), and no request of it reaches another session.
  /// A case that goes away once asked to reset, or whose link drops at the reset, is
  /// restarting: the update waits for it.
  void updateTheFirmware(FirmwareUpdateCompletion completionHandler);

  /// The progress bar, if any.
  std::shared_ptr<tessaryn::platform::ProgressView> progressView() const;
  /// Sets the progress bar; the bar itself is changed on the main queue.
  void setProgressView(std::shared_ptr<tessaryn::platform::ProgressView> view);
  /// The label that shows the step texts, if any.
  std::shared_ptr<tessaryn::platform::Label> progressStepLabel() const;
  /// Sets the step label.
  void setProgressStepLabel(std::shared_ptr<tessaryn::platform::Label> label);
  /// The label that shows the remaining time, if any.
  std::shared_ptr<tessaryn::platform::Label> estimatedTimeLabel() const;
  /// Sets the remaining-time label.
  void setEstimatedTimeLabel(std::shared_ptr<tessaryn::platform::Label> label);
  /// The expected length of a whole update in seconds (65 at first): its two pauses, its block
  /// writes, the switch and the reset (a block write's time each), and its block reads, each
  /// kReadBackPaceRatio block writes' time. The remaining-time text rests on it only until the
  /// running update has measured its own pace, each block phase its own (a hundredth of the
  /// phase's blocks answered, over at least kPaceMeasuredAfter seconds): the writes and the
  /// steps after the check then follow the write phase's pace, and the reads
  /// kReadBackPaceRatio times it until the verify phase's own pace is measured. The text counts
  /// every step still ahead and rounds up.
  float estimatedTime() const;
  /// Sets the expected length of a whole update in seconds.
  void setEstimatedTime(float seconds);
  /// Seconds of block answers after which a block phase's own pace counts as measured.
  static constexpr double kPaceMeasuredAfter = 0.1;
  /// How many block writes' time a block read back is expected to take before the verify
  /// phase has measured its own pace: a check reads back what the write sent, and is slower.
  static constexpr double kReadBackPaceRatio = 2.5;

  /// Block answers expected (two per block) while the write and verify phases run; else 0.
  std::int64_t totalIterations() const;
  /// Block answers counted so far (only while a progress bar is set).
  std::int64_t processedCount() const;

  /// The remaining-time text for a bar at `progress` of an update expected to take
  /// `estimatedTime` seconds: the seconds left rounded up, "About 1 second remaining." for
  /// one, whole minutes from one minute on.
  static std::string remainingTimeText(float progress, float estimatedTime);

  FirmwareUpdater(const FirmwareUpdater&) = delete;
  FirmwareUpdater& operator=(const FirmwareUpdater&) = delete;

 private:
  // An updater over the neighbours `dependencies` names in place of the process-wide ones: the
  // framework's and the tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  static std::shared_ptr<FirmwareUpdater> create(
      std::shared_ptr<tessaryn::platform::ProgressView> progressView,
      FirmwareUpdaterDependencies dependencies);
  FirmwareUpdater(std::shared_ptr<tessaryn::platform::ProgressView> progressView,
                  FirmwareUpdaterDependencies dependencies);

  // One update (firmware/detail/update_run.h).
  struct Run;
  using PhaseCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

  // The update's case and its end (firmware_updater.cpp).
  /// False when `run` has ended, or has now ended because its case is no longer the one the
  /// request path reaches: the next step must not be sent.
  bool mayContinue(const std::shared_ptr<Run>& run);
  /// The run's case went away (a disconnection posted for it).
  void caseWentAway(const std::shared_ptr<Run>& run);
  /// Marks the update done and calls its completion, once; later calls do nothing.
  void finish(const std::shared_ptr<Run>& run, std::optional<tessaryn::platform::NSError> error);

  // The bootloader's commands (firmware_updater.cpp). Each over `router`: an update's requests
  // go through the router of its run, bound to the case connection the update started on.
  void getProgramLocation(FirmwareUpdaterRouter& router,
                          ProgramLocationCompletion completionHandler);
  void setProgramLocation(FirmwareUpdaterRouter& router, ProgramLocation location,
                          BootloaderCommandCompletion completionHandler);
  void eraseProgramLocation(FirmwareUpdaterRouter& router, ProgramLocation location,
                            BootloaderCommandCompletion completionHandler);
  /// The security header, the location's raw value: the set-location and erase payload.
  Bytes locationPayload(ProgramLocation location) const;

  // Which location is written, and what each case last started (case_images.cpp). Each step of
  // the sequence holds the updater weakly.
  void afterLocation(const std::shared_ptr<Run>& run, std::optional<ProgramLocation> location,
                     std::optional<tessaryn::platform::NSError> error);
  /// The case runs no image, and neither the store nor this updater knows which location holds
  /// the one it last started: reads both locations back and compares them with the images the
  /// framework carries, then writes the location that tells, or ends the update erasing nothing.
  void findWholeImage(const std::shared_ptr<Run>& run);
  /// What a firmware location holds, as read back.
  enum class LocationHolds { carriedImage, nothing, anotherImage };
  /// Reads `location` back; `then(self, holds)` runs while the updater lives. A request that
  /// fails ends the update with its error instead.
  void readWhatLocationHolds(const std::shared_ptr<Run>& run, ProgramLocation location,
                             std::function<void(FirmwareUpdater& self, LocationHolds holds)> then);
  /// Writes `target`, the case first pointed at `keep` (the location holding the image it last
  /// started; none when no location is known to hold one).
  void writeKeeping(const std::shared_ptr<Run>& run, std::optional<ProgramLocation> keep,
                    ProgramLocation target);
  /// Keeps what `run`'s case holds in the store; false when it could not.
  bool keepCaseImages(const std::shared_ptr<Run>& run, std::optional<ProgramLocation> lastStarted,
                      std::optional<ProgramLocation> pointedAt);

  // Writing the image: the erase, the write and verify phases (image_transfer.cpp).
  struct BlockPhase;
  /// Why the image may not be written to `target`; none when it may.
  std::optional<std::string> imageProblem(const FirmwareReader& reader,
                                          ProgramLocation target) const;
  void eraseAndWrite(const std::shared_ptr<Run>& run);
  /// The end of a block phase: a failure ends the update; else `step` shows, and `next` runs
  /// after the pause between phases.
  PhaseCompletion thenPause(const std::shared_ptr<Run>& run, std::string_view step,
                            void (FirmwareUpdater::*next)(const std::shared_ptr<Run>&));
  void verify(const std::shared_ptr<Run>& run);
  /// Writes `run`'s image to its target.
  void writeFirmware(const std::shared_ptr<Run>& run, PhaseCompletion completionHandler);
  /// Reads `run`'s target back and compares it with its image.
  void verifyFirmware(const std::shared_ptr<Run>& run, PhaseCompletion completionHandler);
  /// What reading a location back told (detail/update_run.h).
  struct ReadBack;
  /// Reads `location` back and compares it with `reader`'s image, from its start, every block
  /// queued at once; the first block that fails or differs ends the queueing and cancels what
  /// is still queued. `answered(firstFailure)` runs for each answer (when set), `done` on the
  /// main queue once every block sent has answered.
  void readBack(const std::shared_ptr<Run>& run, ProgramLocation location,
                const std::shared_ptr<FirmwareReader>& reader,
                std::function<void(bool firstFailure)> answered,
                std::function<void(ReadBack)> done);
  /// Sets totalIterations to 0 when `run` is still this updater's latest.
  void endBlockPhases(const Run& run);

  // The case's restart: the switch, the reset, the wait for this case, the check of what it
  // runs and the point-back (case_restart.cpp).
  void switchToTarget(const std::shared_ptr<Run>& run);
  /// The reset failed after the switch: points the case back at the location it runs, then
  /// ends the update with `error`.
  void rollBack(const std::shared_ptr<Run>& run, tessaryn::platform::NSError error);
  /// Asks the case to reset into the location it was switched to, then waits for it.
  void sendReset(const std::shared_ptr<Run>& run);
  /// The case was asked to reset: waits for it to come back, then checks what it runs.
  void awaitRestart(const std::shared_ptr<Run>& run);
  /// A case was announced connected: the run's own case back from its reset, or another.
  void caseAnnounced(const std::shared_ptr<Run>& run);
  /// True when the case the request path reaches now is the run's.
  bool isRunsCase(const std::shared_ptr<Run>& run) const;
  void caseBack(const std::shared_ptr<Run>& run);
  void restartTimedOut(const std::shared_ptr<Run>& run, std::uint64_t wait);
  void checkWhatRuns(const std::shared_ptr<Run>& run);
  /// The new image did not start (the case came back running `foundIn`): points the case back
  /// at the location it ran, resets it, and waits for it once more.
  void returnToPrevious(const std::shared_ptr<Run>& run, ProgramLocation foundIn);
  /// The case pointed back is back: ends the update saying where it is.
  void checkReturned(const std::shared_ptr<Run>& run);
  /// The error that says where a case that did not start the new image is, running `runs`.
  static tessaryn::platform::NSError notStartedError(ProgramLocation runs);
  /// Points the case back at the location it ran before the update (a failure is logged), then
  /// `then(self, pointed)` runs while the updater lives.
  void pointBack(const std::shared_ptr<Run>& run,
                 std::function<void(FirmwareUpdater& self, bool pointed)> then);

  // What the screen controls show (update_progress.cpp).
  void updateStep(std::string_view message);
  /// Shows `progress` on `view`, and `remaining` seconds on `label`.
  void updateProgress(std::shared_ptr<tessaryn::platform::ProgressView> view,
                      std::shared_ptr<tessaryn::platform::Label> label, float remaining,
                      float progress);
  /// One block of `run` answered: counts it and shows the progress when a bar is set.
  void countBlockAnswer(const Run& run, bool failureRecorded);
  /// The seconds still ahead once an answer of the write phase (`writing`) or the verify phase
  /// of `blocks` blocks was counted; only the blocks left when the write is failing. Under
  /// mutex_.
  double secondsAhead(std::int64_t blocks, bool writing, bool failing) const;

  /// What the remaining-time text says, without making the text: whole minutes above one
  /// minute, else seconds (minutes 0).
  struct RemainingTime {
    std::int64_t minutes = 0;  ///< whole minutes when more than one, 1 for one, else 0
    std::int64_t seconds = 0;  ///< the seconds shown when minutes is 0
    /// Equal when both are.
    bool operator==(const RemainingTime&) const = default;
  };
  /// What the text says for `seconds` left.
  static RemainingTime remainingTime(float seconds);
  static std::string remainingTimeText(RemainingTime remaining);

  /// Progress values waiting for the main queue, oldest first; shared with the main-queue
  /// block that shows them.
  struct PendingProgress {
    /// One progress value to show.
    struct Value {
      std::shared_ptr<tessaryn::platform::ProgressView> view;  ///< the bar to show it on
      std::shared_ptr<tessaryn::platform::Label> label;  ///< the label for the remaining time
      float remaining = 0;                               ///< seconds left
      float progress = 0;  ///< 0 to 1
    };
    /// What the last value sent shows; forgotten when a phase starts, since the screen may
    /// have reset its bar in between.
    struct Shown {
      std::shared_ptr<tessaryn::platform::ProgressView> view;  ///< the bar it was shown on
      std::shared_ptr<tessaryn::platform::Label> label;  ///< the label it was shown on
      int thousandths = 0;  ///< the progress in thousandths
      RemainingTime remaining;  ///< what the remaining-time text says
      /// Equal when every field is.
      bool operator==(const Shown&) const = default;
    };
    std::mutex mutex;
    std::vector<Value> values;
    std::optional<Shown> lastShown;
  };

  const std::shared_ptr<HardwareRequester> requester_;
  const std::shared_ptr<PendingProgress> pendingProgress_ = std::make_shared<PendingProgress>();
  const std::function<void()> cancelAllOperations_;
  const std::shared_ptr<FirmwareUpdaterRouter> firmwareUpdaterRouter_;
  const std::function<std::optional<std::uint64_t>()> caseConnection_;
  // Who the connected case is, what the store keeps of each case's images, and whom the
  // connection manager is told to wait for (firmware_updater_dependencies.h).
  struct CaseNeeds;
  const std::shared_ptr<const CaseNeeds> caseNeeds_;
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
  // The location the case was last seen running (so holding a whole image): what an update of a
  // case found in its bootloader must not erase.
  std::optional<ProgramLocation> lastWholeImage_;
  // Each block phase's pace: when it started and when its last block answer counted came, on
  // the platform clock, and how many were counted.
  struct PhasePace {
    double startedAt = 0;
    double lastAnswerAt = 0;
    std::int64_t answers = 0;
  };
  PhasePace writePace_;
  PhasePace verifyPace_;
};

}  // namespace tessaryn
