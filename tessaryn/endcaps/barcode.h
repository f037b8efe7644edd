// Forwarding header: moved to tessaryn/model/barcode.h, where the folder that owns it is. Kept so
// that hosts' includes of this path keep working; the framework includes the new path.
#pragma once

#include "tessaryn/model/barcode.h"
