// What one update has seen its case show of its two program locations, and the one place that
// decides from it which location may be erased: the location the case last started holds the
// image that stays, until the image written has started in its place; only a case seen to start
// neither location holds none, and has location 1 written. A location counts as not starting
// only once the case was seen to take a reset pointed at it and came back in its bootloader. The
// store's row for the case (by its whole identity; nothing is kept for a case whose identity is
// unknown) keeps the location it last started, which only orders the tries of a case found in
// its bootloader: another app may have updated the case since. Nothing of one case reaches
// another: each update makes its own, for its own case. Included only by the updater's own
// sources; not installed.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "tessaryn/core/case_identity.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/firmware/program_location.h"

namespace tessaryn::detail {

// What the case showed across one restart (pointed at a location, asked to reset, waited for,
// asked what it runs), as the restart saw it and nothing more.
struct RestartShowed {
  // The case answered the reset, without an error.
  bool answered = false;
  // The session the reset was asked on ended, and the case is back over a new one.
  bool cameBack = false;
  // What the case runs now, by its answer to the location query.
  ProgramLocation runs = ProgramLocation::unknown;
};

// What a restart tells of the location the case was pointed at.
enum class RestartVerdict {
  // The case took the reset and runs a firmware location, which holds a whole image.
  started,
  // The case took the reset and came back in its bootloader: the location pointed at does not
  // start.
  didNotStart,
  // The case was not seen to take the reset (no answer, and it runs what it ran): nothing can
  // be concluded, and the reset is asked again.
  nothingShown,
};

// Thread safety: one update's steps, one at a time (each follows the answer before it).
class KnownImages {
 public:
  using Load = std::function<std::optional<CaseImages>(const CaseIdentity&)>;
  using Save = std::function<bool(const CaseIdentity&, const CaseImages&)>;

  KnownImages(std::optional<CaseIdentity> identity, Load load, Save save);

  // ---- What the case showed ----

  // Asked at the start of the update, the case runs `location`: a firmware location (which it
  // started, so holding a whole image), or none (its bootloader, an unknown answer).
  void runsAtStart(ProgramLocation location);
  // What reading `location` back showed: whether it holds, whole, the image the framework
  // carries for it. Orders the tries only.
  void readBack(ProgramLocation location, bool holdsCarriedImage);
  // The case was pointed at `pointedAt` and asked to reset, and showed `showed`: what that
  // tells. A reset counts as taken when the case answered it and came back over a new session,
  // or when it runs something else than before (only a restart changes that); a case that took
  // it and runs its bootloader did not start `pointedAt`.
  RestartVerdict restarted(ProgramLocation pointedAt, const RestartShowed& showed);

  // ---- What follows from it ----

  // The location the case was last seen to start in this update, which holds the image that
  // stays; none while it has shown none.
  std::optional<ProgramLocation> lastStarted() const { return lastStarted_; }
  // The one location the update may erase: the one the case did not last start, or location 1
  // once the case was seen to start neither; none while the case has shown neither.
  std::optional<ProgramLocation> mayErase() const;
  bool holdsCarriedImage(ProgramLocation location) const;
  // The next location to point a case found in its bootloader at, each once: those holding the
  // image the framework carries first, then the one the store says the case last started, then
  // location 1 and location 2. None once every location was tried.
  std::optional<ProgramLocation> nextToTry();

 private:
  static std::size_t slot(ProgramLocation location);
  void started(ProgramLocation location);

  const std::optional<CaseIdentity> identity_;
  const Load load_;
  const Save save_;
  // What the case runs now: a firmware location, or bootLoader for anything else.
  ProgramLocation runs_ = ProgramLocation::bootLoader;
  std::optional<ProgramLocation> lastStarted_;
  std::array<bool, 2> carried_{};
  std::array<bool, 2> tried_{};
  std::array<bool, 2> doesNotStart_{};
};

// What the store keeps of a case's program locations (the framework's store): the defaults of
// FirmwareUpdaterDependencies::loadCaseImages and saveCaseImages.
std::optional<CaseImages> storedCaseImages(const CaseIdentity& identity);
bool storeCaseImages(const CaseIdentity& identity, const CaseImages& images);

}  // namespace tessaryn::detail
