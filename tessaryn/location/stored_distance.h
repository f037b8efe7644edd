/// @file
/// The distance travelled the framework has stored for the connected case, as a host shows it:
/// the sum of the stored hops between two moments, without the store's rows behind it.
#pragma once

#include <cstdint>
#include <optional>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

/// The stored distance travelled over a range of time, as storedDistanceTravelled() gives it.
/// Thread safety: a plain value.
struct TESSARYN_EXPORT StoredDistance {
  double kilometres = 0;  ///< The hops' distances summed, in kilometres.
  std::int64_t hops = 0;  ///< How many stored hops make up the distance.
};

/// The connected case's hops created in [from, to); nothing without a connected case, without
/// hops in that range, or when the store cannot be read. A database query that blocks the
/// calling thread until it has the answer: call it from a worker queue, not the main one.
/// Thread safety: any thread.
TESSARYN_EXPORT std::optional<StoredDistance> storedDistanceTravelled(tessaryn::platform::Date from,
                                                                      tessaryn::platform::Date to);

}  // namespace tessaryn
