// What an update knows of its case's images, and which location it writes. The location a case
// runs holds a whole image: the update keeps it and writes the other, the case first pointed at
// the one it runs. The store keeps, per case, the location it last started; that only orders
// what a case found in its bootloader is tried with (case_in_bootloader.cpp): what is erased is
// decided by what the case shows, never by what is kept or recognised.
#include <utility>

#include "tessaryn/database/case_firmware_records.h"
#include "tessaryn/firmware/detail/known_images.h"
#include "tessaryn/firmware/detail/updater_core.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {
namespace {

using detail::locationName;
using tessaryn::platform::NSError;

std::optional<std::uint8_t> rawLocation(std::optional<ProgramLocation> location) {
  if (!location) return std::nullopt;
  return rawValue(*location);
}

std::optional<ProgramLocation> storedLocation(std::optional<std::uint8_t> raw) {
  if (!raw) return std::nullopt;
  const auto location = programLocation(*raw);
  if (!programLocationAddress(location)) return std::nullopt;
  return location;
}

ProgramLocation otherLocation(ProgramLocation location) {
  return location == ProgramLocation::location1 ? ProgramLocation::location2
                                                : ProgramLocation::location1;
}

}  // namespace

namespace detail {

std::optional<CaseImages> storedCaseImages(const CaseIdentity& identity) {
  const auto record =
      CaseFirmwareRecords::load(identity.accessorySerialNumber, identity.serialNumber);
  if (!record) return std::nullopt;
  return CaseImages{storedLocation(record->lastStarted), storedLocation(record->pointedAt)};
}

bool storeCaseImages(const CaseIdentity& identity, const CaseImages& images) {
  return CaseFirmwareRecords::save(
      identity.accessorySerialNumber, identity.serialNumber,
      CaseFirmwareRecord{rawLocation(images.lastStarted), rawLocation(images.pointedAt)});
}

// ---- What the update knows of its case's images ----

KnownImages::KnownImages(std::optional<CaseIdentity> identity, Load load, Save save)
    : identity_(std::move(identity)), load_(std::move(load)), save_(std::move(save)) {}

std::size_t KnownImages::slot(ProgramLocation location) {
  return location == ProgramLocation::location1 ? 0 : 1;
}

void KnownImages::keep(const CaseImages& images) {
  // A case whose identity is unknown cannot be found again: nothing is kept for it.
  if (!identity_) return;
  if (!save_(*identity_, images)) {
    print(PrintCategory::Error, "FirmwareUpdater: the store could not keep what the case runs");
  }
}

void KnownImages::seenRunning(ProgramLocation location) {
  keep({location, location});
}

void KnownImages::pointedAt(ProgramLocation running, ProgramLocation target) {
  keep({running, target});
}

void KnownImages::readBack(ProgramLocation location, bool holdsCarriedImage) {
  carried_[slot(location)] = holdsCarriedImage;
}

bool KnownImages::holdsCarriedImage(ProgramLocation location) const {
  return programLocationAddress(location) && carried_[slot(location)];
}

std::optional<ProgramLocation> KnownImages::nextToTry() {
  std::optional<ProgramLocation> lastStarted;
  if (identity_) {
    if (const auto kept = load_(*identity_)) lastStarted = kept->lastStarted;
  }
  const auto untried = [&](ProgramLocation location) { return !tried_[slot(location)]; };
  std::optional<ProgramLocation> next;
  for (auto location : {ProgramLocation::location1, ProgramLocation::location2}) {
    if (!next && untried(location) && holdsCarriedImage(location)) next = location;
  }
  if (!next && lastStarted && untried(*lastStarted)) next = lastStarted;
  for (auto location : {ProgramLocation::location1, ProgramLocation::location2}) {
    if (!next && untried(location)) next = location;
  }
  if (next) tried_[slot(*next)] = true;
  return next;
}

// ---- Which location is written ----

void UpdaterCore::afterLocation(const std::shared_ptr<Run>& run,
                                std::optional<ProgramLocation> location,
                                std::optional<NSError> error) {
  if (error || !location) {
    return finish(
        run, error ? std::move(error) : makeNSError(HwCommunicationErrorCode::invalidResponse));
  }
  // A case that runs no image shows no location holding a whole one: it is brought back to one
  // before anything is erased.
  if (!programLocationAddress(*location)) return bringBackFromBootloader(run);
  run->running = *location;
  run->images.seenRunning(*location);
  writeTheOtherLocation(run);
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

void UpdaterCore::writeTheOtherLocation(const std::shared_ptr<Run>& run) {
  run->target = otherLocation(run->running);
  if (!openImage(run) || !mayContinue(run)) return;
  // The bootloader may have been left pointing at the location about to be erased (an update
  // that ended between its switch and its reset): a reset during the erase or the write would
  // start a half-written image. So the case is first pointed at the image it runs.
  setProgramLocation(*run, run->running, resume(run, [this, run](std::optional<NSError> error) {
    if (error) return finish(run, std::move(error));
    eraseAndWrite(run);
  }));
}

void UpdaterCore::writeWithNothingToKeep(const std::shared_ptr<Run>& run) {
  run->target = ProgramLocation::location1;
  if (!openImage(run)) return;
  eraseAndWrite(run);
}

}  // namespace detail
}  // namespace tessaryn
