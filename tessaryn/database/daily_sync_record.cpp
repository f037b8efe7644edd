// The daily-sync row.
#include "tessaryn/database/daily_sync_record.h"

#include "tessaryn/database/mo_vevez_irod.h"

namespace tessaryn {

namespace {

constexpr std::string_view kDates[] = {"barcode",   "barometricPressure", "distanceTravelled",
                                       "heatIndex", "workingEnvironment", "operationTime"};

platform::Date dateOf(const platform::store::ManagedObject& row, std::string_view key) {
  return row.value(key).dateValue().value_or(platform::Date{});
}

}  // namespace

std::shared_ptr<MODailySync> MODailySync::insert(platform::Date defaultDate,
                                                 const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                 platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MODailySync>();
  if (!row) return nullptr;
  for (const auto key : kDates) row->setValue(key, defaultDate);
  row->setObject("vevezIrod", vevezIrod);
  return row;
}

platform::Date MODailySync::barcode() const {
  return dateOf(*this, "barcode");
}
platform::Date MODailySync::barometricPressure() const {
  return dateOf(*this, "barometricPressure");
}
platform::Date MODailySync::distanceTravelled() const {
  return dateOf(*this, "distanceTravelled");
}
platform::Date MODailySync::heatIndex() const {
  return dateOf(*this, "heatIndex");
}
platform::Date MODailySync::workingEnvironment() const {
  return dateOf(*this, "workingEnvironment");
}
platform::Date MODailySync::operationTime() const {
  return dateOf(*this, "operationTime");
}
std::shared_ptr<MOVevezIrod> MODailySync::vevezIrod() const {
  return std::dynamic_pointer_cast<MOVevezIrod>(object("vevezIrod"));
}

}  // namespace tessaryn
