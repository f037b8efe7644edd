// A case found in its bootloader runs no image to say which location holds a whole one, and
// neither the store (another app may have updated the case since) nor recognising an image
// read back can say it either. So nothing is erased until the case shows it: it is pointed at
// each location in turn and reset, and the first one it starts is the image that stays, as for
// any case that runs one. Running the image the framework carries, it needs nothing more. What
// each try showed, and what may be erased because of it, is detail/known_images.h's to decide.
#include <array>
#include <utility>

#include "tessaryn/firmware/detail/updater_core.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn::detail {
namespace {

std::int64_t blocksOf(const FirmwareReader& reader) {
  constexpr auto kBlock = static_cast<std::uint64_t>(FirmwareUpdater::BlockSize);
  return static_cast<std::int64_t>((reader.totalLength() + kBlock - 1) / kBlock);
}

}  // namespace

void UpdaterCore::bringBackFromBootloader(const std::shared_ptr<Run>& run) {
  // Which location will be written is known only once the case has shown what it starts:
  // both images must be there before the case is touched.
  std::array<std::int64_t, 2> blocks{};
  for (auto location : {ProgramLocation::location1, ProgramLocation::location2}) {
    const FirmwareReader reader(location);
    if (auto problem = imageProblem(reader, location)) {
      print(PrintCategory::Error, "FirmwareUpdater: " + *problem + "; nothing was erased.");
      return finish(run, makeNSError(FwUpdateErrorCode::invalidParameter));
    }
    blocks[location == ProgramLocation::location1 ? 0 : 1] = blocksOf(reader);
  }
  print(PrintCategory::HwCommunication,
        "FirmwareUpdater: the case sits in its bootloader; it is brought back to an image it "
        "starts before anything is erased");
  const std::int64_t all = blocks[0] + blocks[1];
  startProbe(*run, all);
  readWhatLocationHolds(run, ProgramLocation::location1, blocks[0], [this, run, all] {
    readWhatLocationHolds(run, ProgramLocation::location2, all,
                          [this, run] { tryNextLocation(run); });
  });
}

void UpdaterCore::readWhatLocationHolds(const std::shared_ptr<Run>& run, ProgramLocation location,
                                        std::int64_t probedAfter, std::function<void()> then) {
  if (!mayContinue(run)) return;
  readBack(
      run, location, std::make_shared<FirmwareReader>(location),
      [this, owner = owner_, run](bool) {
        if (const auto held = owner.lock()) countProbeAnswer(*run);
      },
      resume(run, [this, run, location, probedAfter, then = std::move(then)](ReadBack read) {
        if (!mayContinue(run)) return;
        if (read.error) return finish(run, std::move(read.error));
        countProbeAnswer(*run, probedAfter);
        run->images.readBack(location, read.whole);
        then();
      }));
}

void UpdaterCore::tryNextLocation(const std::shared_ptr<Run>& run) {
  const auto next = run->images.nextToTry();
  if (!next) {
    print(PrintCategory::HwCommunication,
          "FirmwareUpdater: the case starts neither location, so holds no image to keep");
    return writeWhatMayBeErased(run);
  }
  print(PrintCategory::HwCommunication,
        "FirmwareUpdater: the case is pointed at " + locationName(*next) +
            (run->images.holdsCarriedImage(*next) ? ", which holds the image carried," : "") +
            " and reset, to see whether it starts it");
  restartInto(run, *next, RestartFor::tryLocation);
}

void UpdaterCore::triedLocation(const std::shared_ptr<Run>& run, RestartVerdict verdict) {
  if (verdict != RestartVerdict::started) return tryNextLocation(run);
  const auto runs = *run->images.lastStarted();
  print(PrintCategory::HwCommunication,
        "FirmwareUpdater: the case started " + locationName(runs) + " and runs it");
  if (run->images.holdsCarriedImage(runs)) {
    print(PrintCategory::HwCommunication,
          "FirmwareUpdater: that is the image the framework carries; nothing is left to write");
    return finish(run, std::nullopt);
  }
  writeWhatMayBeErased(run);
}

}  // namespace tessaryn::detail
