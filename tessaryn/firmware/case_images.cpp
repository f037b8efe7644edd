// Which program location an update writes, and what each case last started. The location a
// case runs holds a whole image; the store keeps, per case, the location it last started and
// the one an update pointed it at, so that no update, in this process or a later one, erases
// the location holding the image a case would have to go back to.
#include <utility>

#include "tessaryn/database/case_firmware_records.h"
#include "tessaryn/firmware/detail/update_run.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/dispatch.h"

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
  // A case that runs no image, with no image it started known: which location holds what is
  // asked of the case itself before anything is erased.
  if (!keep) return findWholeImage(run);
  writeKeeping(run, keep,
               keep == ProgramLocation::location1 ? ProgramLocation::location2
                                                  : ProgramLocation::location1);
}

void FirmwareUpdater::writeKeeping(const std::shared_ptr<Run>& run,
                                   std::optional<ProgramLocation> keep, ProgramLocation target) {
  run->target = target;
  if (keep && keep != run->running) {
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

void FirmwareUpdater::findWholeImage(const std::shared_ptr<Run>& run) {
  print(PrintCategory::HwCommunication,
        "FirmwareUpdater: the case sits in its bootloader and nothing kept says which location "
        "holds the image it last started; both are read back");
  // The case's bootloader stopped at an image it could not start, one an update wrote whole and
  // read back equal: the location that holds an image the framework carries holds that one,
  // and the other the image the case last started. Erased flash holds nothing to keep.
  using Holds = LocationHolds;
  readWhatLocationHolds(run, ProgramLocation::location1, [run](FirmwareUpdater& self, Holds one) {
    self.readWhatLocationHolds(
        run, ProgramLocation::location2, [run, one](FirmwareUpdater& self, Holds two) {
          if (one == Holds::nothing || two == Holds::nothing) {
            return self.writeKeeping(run, std::nullopt,
                                     one == Holds::nothing ? ProgramLocation::location1
                                                           : ProgramLocation::location2);
          }
          if ((one == Holds::carriedImage) != (two == Holds::carriedImage)) {
            const auto failed = one == Holds::carriedImage ? ProgramLocation::location1
                                                           : ProgramLocation::location2;
            const auto kept = failed == ProgramLocation::location1 ? ProgramLocation::location2
                                                                   : ProgramLocation::location1;
            print(PrintCategory::HwCommunication,
                  "FirmwareUpdater: " + locationName(failed) +
                      " holds an image the framework carries, which the case did not start");
            return self.writeKeeping(run, kept, failed);
          }
          print(PrintCategory::Error,
                "FirmwareUpdater: the case sits in its bootloader and which location holds the "
                "image it last started cannot be told (" +
                    std::string(one == Holds::carriedImage ? "both" : "neither") +
                    " hold an image the framework carries); nothing was erased.");
          self.finish(run, makeNSError(FwUpdateErrorCode::lastWholeImageUnknown));
        });
  });
}

void FirmwareUpdater::readWhatLocationHolds(
    const std::shared_ptr<Run>& run, ProgramLocation location,
    std::function<void(FirmwareUpdater& self, LocationHolds holds)> then) {
  if (!mayContinue(run)) return;
  auto reader = std::make_shared<FirmwareReader>(location);
  // Without an image of its own for the location there is nothing to compare it with.
  if (imageProblem(*reader, location)) {
    return tessaryn::platform::DispatchQueue::main().async(
        [weak = weak_from_this(), run, then = std::move(then)] {
          auto self = weak.lock();
          if (!self) return run->abandon();
          if (!self->mayContinue(run)) return;
          then(*self, LocationHolds::anotherImage);
        });
  }
  readBack(run, location, reader, nullptr,
           [weak = weak_from_this(), run, then = std::move(then)](ReadBack read) {
             auto self = weak.lock();
             if (!self) return run->abandon();
             if (!self->mayContinue(run)) return;
             if (read.error) return self->finish(run, std::move(read.error));
             if (read.whole) return then(*self, LocationHolds::carriedImage);
             then(*self, read.failedBlock == 0 && read.erased ? LocationHolds::nothing
                                                              : LocationHolds::anotherImage);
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
