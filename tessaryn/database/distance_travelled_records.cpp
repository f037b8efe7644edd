// Distance-travelled rows and the distance of a range.
#include "tessaryn/database/distance_travelled_records.h"

#include <vector>

#include "tessaryn/database/db_query.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/foundation_extensions.h"

namespace tessaryn {

using tessaryn::platform::store::AttributeType;

// Builds the value from the three keys that distanceColumns() names; a key renamed in one place
// must be renamed in the other, or each result is rejected here. Nothing is partly filled: one
// absent or mistyped entry yields no value.
std::optional<DistanceTravelledDetails> DistanceTravelledDetails::fromResponse(
    const tessaryn::platform::store::Dictionary& response) {
  const auto total = response.find("totalDistance");
  const auto created = response.find("createdDate");
  const auto count = response.find("entriesCount");
  if (total == response.end() || created == response.end() || count == response.end()) {
    return std::nullopt;
  }
  // The total must be held as a double and the count as a 64-bit integer; std::get_if gives null
  // for another alternative rather than converting.
  const auto* kilometres = std::get_if<double>(&total->second.storage());
  // A range without rows has no newest date, so it ends as no value even if a count of 0 is
  // present.
  const auto createdDate = created->second.dateValue();
  const auto* entries = std::get_if<std::int64_t>(&count->second.storage());
  if (!kilometres || !createdDate || !entries) return std::nullopt;
  DistanceTravelledDetails details(static_cast<float>(*kilometres), *createdDate);
  details.entriesCount = *entries;
  return details;
}

// The getters read an absent or mistyped attribute as 0, so a caller cannot tell that from a
// stored 0.
double MODistanceTravelled::distance() const { return value("distance").doubleValue().value_or(0); }
double MODistanceTravelled::latitude() const { return value("latitude").doubleValue().value_or(0); }
double MODistanceTravelled::longitude() const {
  return value("longitude").doubleValue().value_or(0);
}
double MODistanceTravelled::latitudePrevious() const {
  return value("latitudePrevious").doubleValue().value_or(0);
}
double MODistanceTravelled::longitudePrevious() const {
  return value("longitudePrevious").doubleValue().value_or(0);
}

// Creates the row in the caller's context and leaves saving to the caller. The distance is taken
// as given, not worked out from the two coordinates.
std::shared_ptr<MODistanceTravelled> MODistanceTravelled::insert(
    const LocationCoordinate& location, const LocationCoordinate& previousLocation,
    double distance, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MODistanceTravelled>();
  row->setObject("vevezIrod", vevezIrod);
  row->setValue("distance", roundTo(distance, 10));
  row->setValue("latitude", location.latitude);
  row->setValue("longitude", location.longitude);
  // The hop's starting point is kept beside its end, so a row can be read without looking up the
  // one before it.
  row->setValue("latitudePrevious", previousLocation.latitude);
  row->setValue("longitudePrevious", previousLocation.longitude);
  return row;
}

namespace {

// The third field of each column is the key under which fromResponse() looks for the result.
const std::vector<DBQuery>& distanceColumns() {
  using F = DBQuery::Function;
  // Built once, on first use, and deliberately not destroyed, so the returned reference stays
  // valid even while other statics are torn down at exit.
  static const auto* columns = new std::vector<DBQuery>{
      {F::sum, "distance", "totalDistance", AttributeType::float32},
      {F::max, "createdAt", "createdDate", AttributeType::date},
      {F::count, "createdAt", "entriesCount", AttributeType::integer64},
  };
  return *columns;
}

}  // namespace

std::optional<DistanceTravelledDetails> MODistanceTravelled::getDistanceTravelledDetails(
    tessaryn::platform::Date fromDate, tessaryn::platform::Date toDate) {
  return TSDatabaseManager::getDetails<MODistanceTravelled, DistanceTravelledDetails>(
      distanceColumns(), fromDate, toDate);
}

tessaryn::platform::store::Result<std::optional<DistanceTravelledDetails>>
MODistanceTravelled::queryDistanceTravelledDetails(const std::string& serialNumber,
                                                   tessaryn::platform::Date fromDate,
                                                   tessaryn::platform::Date toDate) {
  // Takes the same columns as getDistanceTravelledDetails(), so both give the same figures for the
  // same rows; here the case is named by the caller and a failure is reported.
  return TSDatabaseManager::queryDetails<MODistanceTravelled, DistanceTravelledDetails>(
      distanceColumns(), serialNumber, fromDate, toDate);
}

DistanceTravelledDetails MODistanceTravelled::getDummyDistanceTravelledDetails(
    tessaryn::platform::Date date) {
  // Total 0 with entriesCount left at 0, which tells this substitute from a range of real hops
  // that add up to 0.
  return DistanceTravelledDetails(0, date);
}

}  // namespace tessaryn
