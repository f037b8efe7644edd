// Which case a firmware update waits for once it has reset it, by its whole identity: the
// connection manager connects that case as soon as it is listed, in place of another case it
// connected meanwhile, so that the update sees its own case come back. The update sets it;
// the connection manager reads it.
#pragma once

#include <optional>

#include "tessaryn/core/case_identity.h"
#include "tessaryn/core/installed.h"

namespace tessaryn {

// The process-wide one; empty while no update waits.
// Thread safety: any thread.
Installed<std::optional<CaseIdentity>>& awaitedCase();

}  // namespace tessaryn
