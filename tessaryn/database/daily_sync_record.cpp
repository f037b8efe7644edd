// The daily-sync row.
#include "tessaryn/database/daily_sync_record.h"

#include "tessaryn/database/detail/row_values.h"
#include "tessaryn/database/mo_vevez_irod.h"

namespace tessaryn {

namespace {

using detail::dateOf;

// The attributes that insert() fills with the starting date. Each one has an accessor below that
// repeats its key, so a new data kind needs an entry here, an accessor and a column in the model;
// without the entry its date would stay unset in new rows.
constexpr std::string_view kDates[] = {"barcode",   "barometricPressure", "distanceTravelled",
                                       "heatIndex", "workingEnvironment", "operationTime"};

}  // namespace

// All six kinds start from the same day and move apart later, as each upload advances its own
// date.
std::shared_ptr<MODailySync> MODailySync::insert(tessaryn::platform::Date defaultDate,
                                                 const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                 tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MODailySync>();
  if (!row) return nullptr;
  for (const auto key : kDates) row->setValue(key, defaultDate);
  row->setObject("vevezIrod", vevezIrod);
  return row;
}

tessaryn::platform::Date MODailySync::barcode() const {
  return dateOf(*this, "barcode");
}
tessaryn::platform::Date MODailySync::barometricPressure() const {
  return dateOf(*this, "barometricPressure");
}
tessaryn::platform::Date MODailySync::distanceTravelled() const {
  return dateOf(*this, "distanceTravelled");
}
tessaryn::platform::Date MODailySync::heatIndex() const {
  return dateOf(*this, "heatIndex");
}
tessaryn::platform::Date MODailySync::workingEnvironment() const {
  return dateOf(*this, "workingEnvironment");
}
tessaryn::platform::Date MODailySync::operationTime() const {
  return dateOf(*this, "operationTime");
}
// The cast needs the complete class, which the header only declares; it gives null when no case is
// linked.
std::shared_ptr<MOVevezIrod> MODailySync::vevezIrod() const {
  return std::dynamic_pointer_cast<MOVevezIrod>(object("vevezIrod"));
}

}  // namespace tessaryn
