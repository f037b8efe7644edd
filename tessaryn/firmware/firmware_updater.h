/// @file
/// Installs the firmware image the framework carries into the case's idle program location:
/// the image is written block by block, read back and compared, and only then does the
/// bootloader switch to it and the case reset. Progress, step and remaining-time texts go to
/// optional screen controls the user of the updater hands it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/link/error_codes.h"
#include "tessaryn/platform/controls.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/export.h"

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
namespace detail {
class UpdaterCore;
}

/// The bootloader's version text, or none with the error.
using BootloaderVersionCompletion =
    std::function<void(std::optional<std::string>, std::optional<tessaryn::platform::NSError>)>;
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
/// already running. Please try again later.", 3 "Update failed! Please try again.", 4, 5 and 6
/// as updateTheFirmware() tells (texts in link/error_codes.cpp), and the request path's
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
  /// `caseInBootloader` (the next update brings it back, as below). A case that does not come
  /// back in time fails it with `caseNotConnected`.
  ///
  /// A restart counts only once the case shows it took the reset: it answered the reset and
  /// came back over a new session (the session it was asked on ended and the case was announced
  /// again, whatever its connection ID), or it runs something else than before. A case that
  /// comes back under a new connection without that (its link dropped before the reset reached
  /// it, as a reconnected accessory gets a new connection ID) showed nothing, and is pointed and
  /// asked to reset again, three times in all; so is a set-location neither answered nor
  /// refused; then the update ends with `imageNotShown` ("The case
  /// did not show which firmware it starts; the firmware it last started was kept. Reconnect
  /// the case and try again."), the case pointed back at the image it last started, if any, and
  /// nothing more erased.
  ///
  /// A case found in its bootloader is brought back to an image it starts before anything is
  /// erased, by what it shows, never by what the updater infers: both locations are read back,
  /// and the case is pointed at each location in turn and reset (one holding, whole, the image
  /// the framework carries first, then the one the store says it last started), until it starts
  /// one. When it starts the image the framework carries, the update has nothing left to do and
  /// succeeds; when it starts another, that one is kept and the other location written as for
  /// any case running an image. Only a case seen to take a reset into each location and come
  /// back in its bootloader (so holding no image to keep) has location 1 written. Both images
  /// must be usable for this (else `invalidParameter`, nothing sent). What the store keeps per
  /// case (the location it last started) only orders these tries. While both locations are
  /// read back the step text stays "Getting current configuration" and the bar follows the
  /// reads, from 0 to 1; the remaining time counts the reads left and a whole update after them.
  ///
  /// At every moment the location the case would start is a whole, checked image: before the
  /// other location is erased the case is pointed back at the one it runs, and when the reset
  /// fails after the switch it is pointed back again. The update belongs to the case it started
  /// on: every request of it is made for that case connection, so when the case goes away, or
  /// its link drops, the update ends at once with `caseNotConnected` ("Smart case is not
  /// connected, please connect the case."), and no request of it reaches another session.
  /// A case that goes away once asked to reset, or whose link drops at the reset or while it is
  /// asked what it runs after it, is restarting: the update waits for it, and says what it
  /// runs once it is back.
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

  /// An update under way ends with `operationCancelled` at its next step.
  ~FirmwareUpdater();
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

  // The update's phases and what they share (firmware/detail/updater_core.h); its steps hold
  // this updater weakly.
  const std::unique_ptr<detail::UpdaterCore> core_;
};

}  // namespace tessaryn
