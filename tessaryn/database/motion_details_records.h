// Motion periods: one MOMotionDetails row per period of motion, the operation time of a time
// range, and the periods of a date range grouped by day.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/value.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_managed_object.h"
#include "tessaryn/model/motion.h"

namespace tessaryn {

// The operation time of one time range. Thread safety: an immutable value; any thread.
struct OperationTimeDetails {
  double totalOperationTime = 0;  // seconds
  tessaryn::platform::Date createdDate;
  std::int64_t entriesCount = 0;

  // The substitute for a range without rows: no entries.
  OperationTimeDetails() = default;
  OperationTimeDetails(double operationTime, tessaryn::platform::Date createdDate)
      : totalOperationTime(operationTime), createdDate(createdDate) {}

  static std::optional<OperationTimeDetails> fromResponse(
      const tessaryn::platform::store::Dictionary& response);
};

// A motion period copied out of its row.
struct StoredOperationTime {
  OperationTime value;
  static std::optional<StoredOperationTime> fromManagedObject(
      const tessaryn::platform::store::ManagedObject& managedObject);
};

// Thread safety: as tessaryn::platform::store::ManagedObject; the class operations from any thread.
class MOMotionDetails : public TessarynManagedObject {
 public:
  static constexpr std::string_view entityName = "MOMotionDetails";

  tessaryn::platform::Date motionStarted() const;
  tessaryn::platform::Date motionStopped() const;
  std::string motionId() const;
  double motionTime() const;
  tessaryn::platform::Date createdAt() const;

  // A new period with a fresh upper-case identifier; its length is written when it closes.
  static std::shared_ptr<MOMotionDetails> insert(tessaryn::platform::Date motionStartTime,
                                                 tessaryn::platform::Date motionStoppedTime,
                                                 const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                 tessaryn::platform::store::ManagedObjectContext& context);

  // The connected case's periods created in [fromDate, toDate); nothing without a connected
  // case, without rows, or when the fetch fails.
  static std::optional<OperationTimeDetails> getOperationTimeDetails(tessaryn::platform::Date fromDate,
                                                                     tessaryn::platform::Date toDate);
  // The periods of the case `serialNumber` created in [fromDate, toDate): an error when the
  // query fails, no value for a range without rows.
  static tessaryn::platform::store::Result<std::optional<OperationTimeDetails>>
  queryOperationTimeDetails(const std::string& serialNumber, tessaryn::platform::Date fromDate,
                            tessaryn::platform::Date toDate);
  // Zero operation time dated `date`, no entries.
  static OperationTimeDetails getDummyOperationTimeDetails(tessaryn::platform::Date date);

  using HistoryByDay = std::map<tessaryn::platform::Date, std::vector<OperationTime>>;
  // The connected case's periods created from the start of `fromDate`'s day up to the end of
  // `toDate`'s day (the start of the next day excluded), in `timeZone` (UTC without one),
  // keyed by the start of the day their motion started on, oldest first within a day. The
  // completion runs on a global queue; nothing without a connected case or on a failed fetch.
  static void getHistoricalData(tessaryn::platform::Date fromDate, tessaryn::platform::Date toDate,
                                std::optional<tessaryn::platform::TimeZone> timeZone,
                                std::function<void(std::optional<HistoryByDay>)> completionHandler);
};

}  // namespace tessaryn
