// Forwarding header: moved to tessaryn/core/tessaryn_reachability.h, where the folder that owns it is. Kept so
// that hosts' includes of this path keep working; the framework includes the new path.
#pragma once

#include "tessaryn/core/tessaryn_reachability.h"
