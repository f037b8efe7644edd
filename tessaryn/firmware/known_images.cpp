// What an update has seen its case show, and what may be erased because of it
// (detail/known_images.h). The rule is the one a bootloader that keeps the image it last booted
// follows: that image stays until the new one has started. So a location is given up only when
// the case runs the other, or was seen to take a reset into it and came back in its bootloader:
// a link that drops under the reset, and a case that comes back under a new connection, as a
// reconnected accessory does, show nothing.
#include "tessaryn/firmware/detail/known_images.h"

#include <utility>

#include "tessaryn/database/case_firmware_records.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn::detail {
namespace {

bool isFirmwareLocation(ProgramLocation location) {
  return programLocationAddress(location).has_value();
}

std::optional<ProgramLocation> storedLocation(std::optional<std::uint8_t> raw) {
  if (!raw) return std::nullopt;
  const auto location = programLocation(*raw);
  if (!isFirmwareLocation(location)) return std::nullopt;
  return location;
}

}  // namespace

std::optional<CaseImages> storedCaseImages(const CaseIdentity& identity) {
  const auto record =
      CaseFirmwareRecords::load(identity.accessorySerialNumber, identity.serialNumber);
  if (!record) return std::nullopt;
  return CaseImages{storedLocation(record->lastStarted)};
}

bool storeCaseImages(const CaseIdentity& identity, const CaseImages& images) {
  std::optional<std::uint8_t> lastStarted;
  if (images.lastStarted) lastStarted = rawValue(*images.lastStarted);
  return CaseFirmwareRecords::save(identity.accessorySerialNumber, identity.serialNumber,
                                   CaseFirmwareRecord{lastStarted});
}

KnownImages::KnownImages(std::optional<CaseIdentity> identity, Load load, Save save)
    : identity_(std::move(identity)), load_(std::move(load)), save_(std::move(save)) {}

std::size_t KnownImages::slot(ProgramLocation location) {
  return location == ProgramLocation::location1 ? 0 : 1;
}

void KnownImages::started(ProgramLocation location) {
  runs_ = location;
  lastStarted_ = location;
  doesNotStart_[slot(location)] = false;
  // A case whose identity is unknown cannot be found again: nothing is kept for it.
  if (!identity_) return;
  if (!save_(*identity_, CaseImages{location})) {
    print(PrintCategory::Error, "FirmwareUpdater: the store could not keep what the case runs");
  }
}

void KnownImages::runsAtStart(ProgramLocation location) {
  if (isFirmwareLocation(location)) return started(location);
  runs_ = ProgramLocation::bootLoader;
}

void KnownImages::readBack(ProgramLocation location, bool holdsCarriedImage) {
  carried_[slot(location)] = holdsCarriedImage;
}

RestartVerdict KnownImages::restarted(ProgramLocation pointedAt, const RestartShowed& showed) {
  const auto runs = isFirmwareLocation(showed.runs) ? showed.runs : ProgramLocation::bootLoader;
  // Only a restart changes what the case runs; a case that runs what it ran took the reset
  // only when it answered it and its session ended. A reset answered on a session that never
  // ended did not restart the case, and a session that ended without an answer may be a link
  // that dropped before the reset reached the case, the case coming back as a reconnected
  // accessory does.
  const bool taken = runs != runs_ || (showed.answered && showed.cameBack);
  if (!taken) return RestartVerdict::nothingShown;
  if (isFirmwareLocation(runs)) {
    started(runs);
    return RestartVerdict::started;
  }
  runs_ = ProgramLocation::bootLoader;
  if (isFirmwareLocation(pointedAt)) doesNotStart_[slot(pointedAt)] = true;
  return RestartVerdict::didNotStart;
}

std::optional<ProgramLocation> KnownImages::mayErase() const {
  if (lastStarted_) {
    return *lastStarted_ == ProgramLocation::location1 ? ProgramLocation::location2
                                                       : ProgramLocation::location1;
  }
  // Seen to start neither location, the case holds no image to keep.
  if (doesNotStart_[0] && doesNotStart_[1]) return ProgramLocation::location1;
  return std::nullopt;
}

bool KnownImages::holdsCarriedImage(ProgramLocation location) const {
  return isFirmwareLocation(location) && carried_[slot(location)];
}

std::optional<ProgramLocation> KnownImages::nextToTry() {
  std::optional<ProgramLocation> lastStartedKept;
  if (identity_) {
    const auto kept = load_(*identity_);
    if (kept && kept->lastStarted && isFirmwareLocation(*kept->lastStarted)) {
      lastStartedKept = kept->lastStarted;
    }
  }
  const auto untried = [&](ProgramLocation location) { return !tried_[slot(location)]; };
  std::optional<ProgramLocation> next;
  for (auto location : {ProgramLocation::location1, ProgramLocation::location2}) {
    if (!next && untried(location) && holdsCarriedImage(location)) next = location;
  }
  if (!next && lastStartedKept && untried(*lastStartedKept)) next = lastStartedKept;
  for (auto location : {ProgramLocation::location1, ProgramLocation::location2}) {
    if (!next && untried(location)) next = location;
  }
  if (next) tried_[slot(*next)] = true;
  return next;
}

}  // namespace tessaryn::detail
