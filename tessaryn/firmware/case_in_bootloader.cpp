// A case found in its bootloader runs no image to say which location holds a whole one, and
// neither the store (another app may have updated the case since) nor recognising an image
// read back can say it either. So nothing is erased until the case shows it: it is pointed at
// each location in turn and reset, and the first one it starts is the image kept, as for any
// case that runs one. Running the image the framework carries, it needs nothing more. Only a
// case that starts neither location holds no image to lose, and has location 1 written.
#include <utility>

#include "tessaryn/firmware/detail/updater_core.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn::detail {

void UpdaterCore::bringBackFromBootloader(const std::shared_ptr<Run>& run) {
  run->running = ProgramLocation::bootLoader;
  // Which location will be written is known only once the case has shown what it starts:
  // both images must be there before the case is touched.
  for (auto location : {ProgramLocation::location1, ProgramLocation::location2}) {
    if (auto problem = imageProblem(FirmwareReader(location), location)) {
      print(PrintCategory::Error, "FirmwareUpdater: " + *problem + "; nothing was erased.");
      return finish(run, makeNSError(FwUpdateErrorCode::invalidParameter));
    }
  }
  print(PrintCategory::HwCommunication,
        "FirmwareUpdater: the case sits in its bootloader; it is brought back to an image it "
        "starts before anything is erased");
  readWhatLocationHolds(run, ProgramLocation::location1, [this, run] {
    readWhatLocationHolds(run, ProgramLocation::location2, [this, run] { tryNextLocation(run); });
  });
}

void UpdaterCore::readWhatLocationHolds(const std::shared_ptr<Run>& run, ProgramLocation location,
                                        std::function<void()> then) {
  if (!mayContinue(run)) return;
  readBack(run, location, std::make_shared<FirmwareReader>(location), nullptr,
           resume(run, [this, run, location, then = std::move(then)](ReadBack read) {
             if (!mayContinue(run)) return;
             if (read.error) return finish(run, std::move(read.error));
             run->images.readBack(location, read.whole);
             then();
           }));
}

void UpdaterCore::tryNextLocation(const std::shared_ptr<Run>& run) {
  const auto next = run->images.nextToTry();
  if (!next) {
    print(PrintCategory::HwCommunication,
          "FirmwareUpdater: the case starts neither location, so holds no image to keep; " +
              locationName(ProgramLocation::location1) + " is written");
    return writeWithNothingToKeep(run);
  }
  print(PrintCategory::HwCommunication,
        "FirmwareUpdater: the case is pointed at " + locationName(*next) +
            (run->images.holdsCarriedImage(*next) ? ", which holds the image carried," : "") +
            " and reset, to see whether it starts it");
  restartInto(run, *next, RestartFor::tryLocation);
}

void UpdaterCore::triedLocation(const std::shared_ptr<Run>& run, ProgramLocation runs) {
  if (!programLocationAddress(runs)) return tryNextLocation(run);
  print(PrintCategory::HwCommunication,
        "FirmwareUpdater: the case started " + locationName(runs) + " and runs it");
  run->running = runs;
  run->images.seenRunning(runs);
  if (run->images.holdsCarriedImage(runs)) {
    print(PrintCategory::HwCommunication,
          "FirmwareUpdater: that is the image the framework carries; nothing is left to write");
    return finish(run, std::nullopt);
  }
  writeTheOtherLocation(run);
}

}  // namespace tessaryn::detail
