// What an action-button press starts: the case's barcode scanner, unless a test installs a
// starter of its own. The framework's own seam; not installed, so a host cannot turn presses
// into something else.
#pragma once

#include <memory>

namespace tessaryn {

class ActionButtonScanStarter;

// Replaces the starter; setting none puts the default back.
// Thread safety: any thread.
void setActionButtonScanStarter(std::shared_ptr<ActionButtonScanStarter> starter);

}  // namespace tessaryn
