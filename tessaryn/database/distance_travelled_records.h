// Distance travelled: one MODistanceTravelled row per hop between two location fixes, and
// the distance of a time range.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/value.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_managed_object.h"

namespace tessaryn {

// A location fix as the hops read it: degrees.
struct LocationCoordinate {
  double latitude = 0;
  double longitude = 0;
};

// One hop of the distance tracker, the distance in kilometres.
struct DistanceTravelled {
  LocationCoordinate fromLocation;
  LocationCoordinate toLocation;
  double distance = 0;
};

// Thread safety: an immutable value; any thread.
struct DistanceTravelledDetails {
  float totalDistance = 0;  // kilometres
  tessaryn::platform::Date createdDate;
  std::int64_t entriesCount = 0;

  // The substitute for a range without rows: no entries.
  DistanceTravelledDetails() = default;
  DistanceTravelledDetails(float totalDistance, tessaryn::platform::Date createdDate)
      : totalDistance(totalDistance), createdDate(createdDate) {}

  static std::optional<DistanceTravelledDetails> fromResponse(
      const tessaryn::platform::store::Dictionary& response);
};

// Thread safety: as tessaryn::platform::store::ManagedObject; the class operations from any thread.
class MODistanceTravelled : public TessarynManagedObject {
 public:
  static constexpr std::string_view entityName = "MODistanceTravelled";

  double distance() const;
  double latitude() const;
  double longitude() const;
  double latitudePrevious() const;
  double longitudePrevious() const;

  // The distance rounded to 10 decimal places; stamped with the insertion time.
  static std::shared_ptr<MODistanceTravelled> insert(const LocationCoordinate& location,
                                                     const LocationCoordinate& previousLocation,
                                                     double distance,
                                                     const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                     tessaryn::platform::store::ManagedObjectContext& context);

  // The connected case's hops created in [fromDate, toDate); nothing without a connected
  // case, without rows, or when the fetch fails.
  static std::optional<DistanceTravelledDetails> getDistanceTravelledDetails(
      tessaryn::platform::Date fromDate, tessaryn::platform::Date toDate);
  // The hops of the case `serialNumber` in [fromDate, toDate): an error when the query
  // fails, no value for a range without rows.
  static tessaryn::platform::store::Result<std::optional<DistanceTravelledDetails>>
  queryDistanceTravelledDetails(const std::string& serialNumber, tessaryn::platform::Date fromDate,
                                tessaryn::platform::Date toDate);
  static DistanceTravelledDetails getDummyDistanceTravelledDetails(tessaryn::platform::Date date);
};

}  // namespace tessaryn
