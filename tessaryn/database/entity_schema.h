// The framework's object model, declared in code: the 40 entities of the store, one table
// each. Entities get their attributes from the code that writes them; entities whose writers
// are not built yet carry their bookkeeping attributes and relationships, and gain columns
// when their attributes are declared here (the store adds missing columns on open).
#pragma once

#include <vector>

#include "tessaryn/platform/store/model.h"

namespace tessaryn {

// Every entity, by class name. Thread safety: any thread.
std::vector<tessaryn::platform::store::EntityDescription> tessarynEntityDescriptions();

}  // namespace tessaryn
