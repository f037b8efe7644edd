// Which program location an update writes, and what each case last started. The location a
// case runs holds a whole image; the store keeps, per case, the location it last started and
// the one an update pointed it at, so that no update, in this process or a later one, erases
// the location holding the image a case would have to go back to.
#include <utility>

#include "tessaryn/database/case_firmware_records.h"
#include "tessaryn/firmware/detail/update_run.h"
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

}  // namespace detail

void FirmwareUpdater::afterLocation(const std::shared_ptr<Run>& run,
                                    std::optional<ProgramLocation> location,
                                    std::optional<NSError> error) {
  if (error || !location) {
    return finish(
        run, error ? std::move(error) : makeNSError(HwCommunicationErrorCode::invalidResponse));
  }
  run->running = *location;
  std::optional<ProgramLocation> lastWhole;
  {
    std::lock_guard lock(mutex_);
    if (programLocationAddress(*location)) lastWholeImage_ = *location;
    lastWhole = lastWholeImage_;
  }
  // A case in its bootloader runs no image to tell which location holds a whole one; the one it
  // last started does, as the store (or, without its identity, this updater) knows it.
  if (!programLocationAddress(*location) && run->identity) {
    if (const auto kept = caseNeeds_->load(*run->identity); kept && kept->lastStarted) {
      lastWhole = kept->lastStarted;
    }
  }
  const auto keep = programLocationAddress(*location) ? *location : lastWhole;
  run->target =
      keep == ProgramLocation::location1 ? ProgramLocation::location2 : ProgramLocation::location1;
  if (keep && keep != *location) {
    print(PrintCategory::HwCommunication,
          "FirmwareUpdater: the case sits in its bootloader; it is pointed back at " +
              locationName(*keep) + ", which holds the image it last started, and " +
              locationName(run->target) + " is written");
    // Pointed back first, and pointed back again should the new image not start.
    run->running = *keep;
  }
  run->reader = std::make_shared<FirmwareReader>(run->target);
  if (auto problem = imageProblem(*run->reader, run->target)) {
    print(PrintCategory::Error, "FirmwareUpdater: " + *problem + "; nothing was erased.");
    return finish(run, makeNSError(FwUpdateErrorCode::invalidParameter));
  }
  if (!mayContinue(run)) return;
  // Known before anything is erased, by this process and any later one: the location that
  // holds the image the case last started is never the one written.
  if (keep && !keepCaseImages(run, keep, keep)) {
    print(PrintCategory::Error,
          "FirmwareUpdater: the store could not keep which image the case last started; "
          "nothing was erased.");
    return finish(run, makeNSError(FwUpdateErrorCode::failed));
  }
  if (!programLocationAddress(run->running)) return eraseAndWrite(run);

  // The bootloader may have been left pointing at the location about to be erased (an update
  // that ended between its switch and its reset): a reset during the erase or the write would
  // start a half-written image. So the case is first pointed at the image it runs.
  setProgramLocation(*run->router, run->running,
                     [weak = weak_from_this(), run](std::optional<NSError> error) {
                       auto self = weak.lock();
                       if (!self) return run->abandon();
                       if (error) return self->finish(run, std::move(error));
                       self->eraseAndWrite(run);
                     });
}

bool FirmwareUpdater::keepCaseImages(const std::shared_ptr<Run>& run,
                                     std::optional<ProgramLocation> lastStarted,
                                     std::optional<ProgramLocation> pointedAt) {
  // A case whose identity is unknown cannot be found again; this updater's memory serves.
  if (!run->identity) return true;
  return caseNeeds_->save(*run->identity, CaseImages{lastStarted, pointedAt});
}

}  // namespace tessaryn
