// The process-wide awaited case.
#include "tessaryn/core/awaited_case.h"

namespace tessaryn {

Installed<std::optional<CaseIdentity>>& awaitedCase() {
  // Never destroyed: the connection manager may read it while the process exits.
  static auto* awaited = new Installed<std::optional<CaseIdentity>>();
  return *awaited;
}

}  // namespace tessaryn
