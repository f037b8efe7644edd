// Where the framework finds the connected case's details (TessarynManager.connectedVevezIrod).
// The connection lifecycle owns the record and installs the source; readers such as the
// sensor-list decoder ask for it when they need it and keep no copy.
#pragma once

#include <functional>
#include <memory>

#include "tessaryn/model/vevez_irod_details.h"

namespace tessaryn {

using ConnectedVevezIrodSource = std::function<std::shared_ptr<VevezIrodDetails>()>;

// Without a source, or with an empty one, no case counts as connected.
// Thread safety: any thread.
void setConnectedVevezIrodSource(ConnectedVevezIrodSource source);

// The connected case's details; null when no case is connected.
// Thread safety: any thread; the source runs on the calling thread, outside any lock of ours.
std::shared_ptr<VevezIrodDetails> connectedVevezIrod();

}  // namespace tessaryn
