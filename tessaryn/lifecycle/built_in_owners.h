// The owners of this build, one per interface of core/lifecycle_services.h. build() installs
// them when the registry holds none; tests take them to change one owner and install the rest.
#pragma once

#include "tessaryn/core/lifecycle_services.h"

namespace tessaryn {

// A new set on every call; nothing is installed.
LifecycleServices builtInOwners();

}  // namespace tessaryn
