// The distance travelled the framework has stored for the connected case, as a host shows it:
// the sum of the stored hops between two moments, without the store's rows behind it.
#pragma once

#include <cstdint>
#include <optional>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

struct TESSARYN_EXPORT StoredDistance {
  double kilometres = 0;
  std::int64_t hops = 0;
};

// The connected case's hops created in [from, to); nothing without a connected case, without
// hops in that range, or when the store cannot be read. A database query: call it from a
// worker queue, not the main one. Thread safety: any thread.
TESSARYN_EXPORT std::optional<StoredDistance> storedDistanceTravelled(tessaryn::platform::Date from,
                                                                      tessaryn::platform::Date to);

}  // namespace tessaryn
