// The daily sync's progress for one case: for each of six data kinds, the day whose aggregate
// is to be uploaded next. The daily-sync driver creates the row on the case's first sync and
// each upload moves its own date on.
#pragma once

#include <memory>
#include <string_view>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/store/managed_object.h"
#include "tessaryn/platform/store/managed_object_context.h"

namespace tessaryn {

class MOVevezIrod;

// Thread safety: as tessaryn::platform::store::ManagedObject.
class MODailySync : public tessaryn::platform::store::ManagedObject {
 public:
  static constexpr std::string_view entityName = "MODailySync";

  // Inserts a row into `context` with every date set to `defaultDate` and linked to
  // `vevezIrod` (a row of the same context); does not save. Null when the insert fails.
  static std::shared_ptr<MODailySync> insert(tessaryn::platform::Date defaultDate,
                                             const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                             tessaryn::platform::store::ManagedObjectContext& context);

  tessaryn::platform::Date barcode() const;
  tessaryn::platform::Date barometricPressure() const;
  tessaryn::platform::Date distanceTravelled() const;
  tessaryn::platform::Date heatIndex() const;
  tessaryn::platform::Date workingEnvironment() const;
  tessaryn::platform::Date operationTime() const;
  std::shared_ptr<MOVevezIrod> vevezIrod() const;
};

}  // namespace tessaryn
