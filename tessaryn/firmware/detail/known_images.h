// What one update knows of its case's two program locations, and the one place that learns or
// keeps it: the store's row for the case (by its whole identity; nothing is kept for a case
// whose identity is unknown), what reading each location back showed, and which locations were
// tried on a case found in its bootloader. Nothing of one case reaches another: each update
// makes its own, for its own case. Included only by the updater's own sources; not installed.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "tessaryn/core/case_identity.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/firmware/program_location.h"

namespace tessaryn::detail {

// Thread safety: one update's steps, one at a time (each follows the answer before it).
class KnownImages {
 public:
  using Load = std::function<std::optional<CaseImages>(const CaseIdentity&)>;
  using Save = std::function<bool(const CaseIdentity&, const CaseImages&)>;

  KnownImages(std::optional<CaseIdentity> identity, Load load, Save save);

  // The case was seen running `location`, a firmware location: it holds a whole image, the one
  // the case last started.
  void seenRunning(ProgramLocation location);
  // The case, running `running` (a firmware location), is pointed at `target` for its next
  // start.
  void pointedAt(ProgramLocation running, ProgramLocation target);

  // What reading `location` back showed: whether it holds, whole, the image the framework
  // carries for it.
  void readBack(ProgramLocation location, bool holdsCarriedImage);
  bool holdsCarriedImage(ProgramLocation location) const;
  // The next location to point a case found in its bootloader at, each once: those holding the
  // image the framework carries first, then the one the store says the case last started, then
  // location 1 and location 2. None once every location was tried.
  std::optional<ProgramLocation> nextToTry();

 private:
  static std::size_t slot(ProgramLocation location);
  void keep(const CaseImages& images);

  const std::optional<CaseIdentity> identity_;
  const Load load_;
  const Save save_;
  std::array<bool, 2> carried_{};
  std::array<bool, 2> tried_{};
};

}  // namespace tessaryn::detail
