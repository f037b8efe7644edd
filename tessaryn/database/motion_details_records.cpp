// Motion-period rows, the operation time of a range and the periods grouped by day.
#include "tessaryn/database/motion_details_records.h"

#include "tessaryn/database/detail/row_values.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/uuid.h"
#include "tessaryn/database/day_bounds.h"
#include "tessaryn/database/db_query.h"
#include "tessaryn/database/ts_database_manager.h"

namespace tessaryn {

using tessaryn::platform::store::AttributeType;

namespace {

using detail::dateOf;

}  // namespace

// Turns one aggregate row, keyed by the aliases set in operationTimeColumns(), into a value. All
// three entries must be present and hold the expected type; otherwise the whole row is refused
// rather than filled with defaults.
std::optional<OperationTimeDetails> OperationTimeDetails::fromResponse(
    const tessaryn::platform::store::Dictionary& response) {
  const auto total = response.find("totalOperationTime");
  const auto created = response.find("createdDate");
  const auto count = response.find("entriesCount");
  if (total == response.end() || created == response.end() || count == response.end()) {
    return std::nullopt;
  }
  // get_if matches the stored alternative exactly and converts nothing: a total held as an integer
  // would give null here and so no result.
  const auto* seconds = std::get_if<double>(&total->second.storage());
  const auto createdDate = created->second.dateValue();
  const auto* entries = std::get_if<std::int64_t>(&count->second.storage());
  if (!seconds || !createdDate || !entries) return std::nullopt;
  OperationTimeDetails details(*seconds, *createdDate);
  details.entriesCount = *entries;
  return details;
}

std::optional<StoredOperationTime> StoredOperationTime::fromManagedObject(
    const tessaryn::platform::store::ManagedObject& managedObject) {
  const auto* row = dynamic_cast<const MOMotionDetails*>(&managedObject);
  if (!row) return std::nullopt;
  // The values are copied out, so the result stays usable without the row or its context. The
  // inner braces fill OperationTime by position, so their order must follow that type.
  return StoredOperationTime{
      {row->motionStarted(), row->motionStopped(), row->motionId(), row->motionTime()}};
}

tessaryn::platform::Date MOMotionDetails::motionStarted() const { return dateOf(*this, "motionStarted"); }
tessaryn::platform::Date MOMotionDetails::motionStopped() const { return dateOf(*this, "motionStopped"); }
std::string MOMotionDetails::motionId() const {
  return value("motionId").stringValue().value_or("");
}
// Reads 0 when the column holds no number. insert() does not write this column, so a zero can mean
// a period whose length is not recorded yet.
double MOMotionDetails::motionTime() const {
  return value("motionTime").doubleValue().value_or(0);
}
tessaryn::platform::Date MOMotionDetails::createdAt() const { return dateOf(*this, "createdAt"); }

// Links the period to its case and leaves the save to the caller. Neither motionTime nor createdAt
// is written here, though the totals are built from both.
std::shared_ptr<MOMotionDetails> MOMotionDetails::insert(
    tessaryn::platform::Date motionStartTime, tessaryn::platform::Date motionStoppedTime,
    const std::shared_ptr<MOVevezIrod>& vevezIrod, tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MOMotionDetails>();
  row->setObject("vevezIrod", vevezIrod);
  row->setValue("motionStarted", motionStartTime);
  row->setValue("motionStopped", motionStoppedTime);
  row->setValue("motionId", tessaryn::platform::makeUUIDString());
  return row;
}

namespace {

// The aliases are the keys fromResponse() looks up; renaming one here alone would leave every
// range without a result. Periods of 60, 90 and 30 seconds give a total of 180, the latest
// createdAt and a count of 3.
const std::vector<DBQuery>& operationTimeColumns() {
  using F = DBQuery::Function;
  // Allocated once and never destroyed, so a query still running on another thread at process exit
  // keeps a valid reference.
  static const auto* columns = new std::vector<DBQuery>{
      {F::sum, "motionTime", "totalOperationTime", AttributeType::float32},
      {F::max, "createdAt", "createdDate", AttributeType::date},
      {F::count, "createdAt", "entriesCount", AttributeType::integer64},
  };
  return *columns;
}

}  // namespace

std::optional<OperationTimeDetails> MOMotionDetails::getOperationTimeDetails(
    tessaryn::platform::Date fromDate, tessaryn::platform::Date toDate) {
  return TSDatabaseManager::getDetails<MOMotionDetails, OperationTimeDetails>(
      operationTimeColumns(), fromDate, toDate);
}

tessaryn::platform::store::Result<std::optional<OperationTimeDetails>>
MOMotionDetails::queryOperationTimeDetails(const std::string& serialNumber,
                                           tessaryn::platform::Date fromDate,
                                           tessaryn::platform::Date toDate) {
  return TSDatabaseManager::queryDetails<MOMotionDetails, OperationTimeDetails>(
      operationTimeColumns(), serialNumber, fromDate, toDate);
}

OperationTimeDetails MOMotionDetails::getDummyOperationTimeDetails(tessaryn::platform::Date date) {
  // entriesCount keeps its initial 0, as this constructor does not take it.
  return OperationTimeDetails(0, date);
}

void MOMotionDetails::getHistoricalData(
    tessaryn::platform::Date fromDate, tessaryn::platform::Date toDate, std::optional<tessaryn::platform::TimeZone> timeZone,
    std::function<void(std::optional<HistoryByDay>)> completionHandler) {
  // The dates and zone are captured by copy because the block can outlive this call.
  tessaryn::platform::DispatchQueue::global().async([=, completionHandler = std::move(completionHandler)] {
    const auto zone = timeZone.value_or(tessaryn::platform::TimeZone::utc());
    // Both ends widen to whole days: 10 March 15:00 to 11 March 09:00 covers 10 March 00:00 up to
    // 12 March 00:00.
    const auto start = dayBounds(fromDate, zone).start;
    const auto end = dayBounds(toDate, zone).end;
    auto periods = TSDatabaseManager::fetchEntries<MOMotionDetails, StoredOperationTime>(start, end);
    if (!periods) {
      // No value means the fetch gave no list; a fetched but empty list ends in an empty map
      // instead.
      completionHandler(std::nullopt);
      return;
    }
    HistoryByDay byDay;
    for (auto& period : *periods) {
      // Rows are selected by creation but keyed by motion start, so a period begun at 23:58 on 9
      // March and created at 00:01 on 10 March lands under 9 March, even when the range starts on
      // the 10th. Appending keeps the fetched order within a day.
      byDay[tessaryn::platform::startOfDay(period.value.motionStartedAt, zone)].push_back(
          std::move(period.value));
    }
    completionHandler(std::move(byDay));
  });
}

}  // namespace tessaryn
