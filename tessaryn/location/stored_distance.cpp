// The host's view of the stored hops: the records' day aggregate reduced to two figures.
#include "tessaryn/location/stored_distance.h"

#include "tessaryn/database/distance_travelled_records.h"

namespace tessaryn {

std::optional<StoredDistance> storedDistanceTravelled(tessaryn::platform::Date from,
                                                      tessaryn::platform::Date to) {
  const auto details = MODistanceTravelled::getDistanceTravelledDetails(from, to);
  if (!details) return std::nullopt;
  return StoredDistance{details->totalDistance, details->entriesCount};
}

}  // namespace tessaryn
