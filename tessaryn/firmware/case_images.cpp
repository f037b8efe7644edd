// Which location an update writes: the one the case has shown may be erased
// (detail/known_images.h decides it, from what the case showed alone). A case that runs an image
// shows it at once: that image stays, and the other location is written, the case first pointed
// at the one it runs. A case found in its bootloader shows nothing until it has been brought
// back to an image it starts (case_in_bootloader.cpp).
#include <utility>

#include "tessaryn/firmware/detail/known_images.h"
#include "tessaryn/firmware/detail/updater_core.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn::detail {

using tessaryn::platform::NSError;

void UpdaterCore::afterLocation(const std::shared_ptr<Run>& run,
                                std::optional<ProgramLocation> location,
                                std::optional<NSError> error) {
  if (error || !location) {
    return finish(
        run, error ? std::move(error) : makeNSError(HwCommunicationErrorCode::invalidResponse));
  }
  run->images.runsAtStart(*location);
  // A case that runs no image shows no location holding a whole one: it is brought back to one
  // before anything is erased.
  if (!run->images.lastStarted()) return bringBackFromBootloader(run);
  writeWhatMayBeErased(run);
}

bool UpdaterCore::openImage(const std::shared_ptr<Run>& run) {
  run->reader = std::make_shared<FirmwareReader>(run->target);
  if (auto problem = imageProblem(*run->reader, run->target)) {
    print(PrintCategory::Error, "FirmwareUpdater: " + *problem + "; nothing was erased.");
    finish(run, makeNSError(FwUpdateErrorCode::invalidParameter));
    return false;
  }
  return true;
}

void UpdaterCore::writeWhatMayBeErased(const std::shared_ptr<Run>& run) {
  const auto target = run->images.mayErase();
  if (!target) {
    // Never reached: each way here follows what the case showed. Should it be, nothing is
    // erased on a guess.
    print(PrintCategory::Error,
          "FirmwareUpdater: the case has not shown which location may be erased; nothing was "
          "erased.");
    return finish(run, makeNSError(FwUpdateErrorCode::imageNotShown));
  }
  run->target = *target;
  if (!openImage(run) || !mayContinue(run)) return;
  const auto stays = run->images.lastStarted();
  // Seen to start neither location, the case holds no image to point it at.
  if (!stays) return eraseAndWrite(run);
  // The bootloader may have been left pointing at the location about to be erased (an update
  // that ended between its switch and its reset): a reset during the erase or the write would
  // start a half-written image. So the case is first pointed at the image that stays.
  pointAt(run, *stays, resume(run, [this, run](std::optional<NSError> error) {
    if (error) return finish(run, std::move(error));
    eraseAndWrite(run);
  }));
}

}  // namespace tessaryn::detail
