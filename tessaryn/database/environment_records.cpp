// Environment rows, the newest-row lookup and the aggregate of a range.
#include "tessaryn/database/environment_records.h"

#include <array>
#include <sstream>
#include <vector>

#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/db_query.h"
#include "tessaryn/database/detail/row_values.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/model/environment_helper.h"

namespace tessaryn {

using tessaryn::platform::store::AttributeType;

namespace {

using detail::floatOf;

// Three aggregates for each of four measurements, then the newest date and the row count: 14
// columns. The third field of each is the key that EnvironmentalDetails::fromResponse() looks up,
// so the two lists must change together.
const std::vector<DBQuery>& environmentColumns() {
  using F = DBQuery::Function;
  // Built once and never destroyed, so the reference handed out stays valid until the process
  // ends.
  static const auto* columns = new std::vector<DBQuery>{
      {F::max, "temperature", "maxTemp", AttributeType::float32},
      {F::min, "temperature", "minTemp", AttributeType::float32},
      {F::average, "temperature", "avgTemp", AttributeType::float32},
      {F::max, "humidity", "maxHum", AttributeType::float32},
      {F::min, "humidity", "minHum", AttributeType::float32},
      {F::average, "humidity", "avgHum", AttributeType::float32},
      {F::max, "pressure", "maxPressure", AttributeType::float32},
      {F::min, "pressure", "minPressure", AttributeType::float32},
      {F::average, "pressure", "avgPressure", AttributeType::float32},
      {F::max, "heatIndex", "maxHeatIndex", AttributeType::float32},
      {F::min, "heatIndex", "minHeatIndex", AttributeType::float32},
      {F::average, "heatIndex", "avgHeatIndex", AttributeType::float32},
      {F::max, "createdAt", "createdDate", AttributeType::date},
      {F::count, "createdAt", "entriesCount", AttributeType::integer64},
  };
  return *columns;
}

// A number read as a double: an integer count or a real aggregate, but never text.
std::optional<double> numberOf(const tessaryn::platform::store::Dictionary& response, std::string_view key) {
  // An absent key, a null and a text all come back as no value. An integer 21 comes back as 21.0,
  // so a whole-number aggregate is not refused for its type.
  auto it = response.find(key);
  if (it == response.end()) return std::nullopt;
  const auto& storage = it->second.storage();
  if (const auto* real = std::get_if<double>(&storage)) return *real;
  if (const auto* integer = std::get_if<std::int64_t>(&storage)) return static_cast<double>(*integer);
  return std::nullopt;
}

}  // namespace

// All or nothing: the twelve numbers, the date and the count must all be present and readable,
// otherwise no value is returned. A caller therefore does not see a real maximum beside a zero
// that only means missing.
std::optional<EnvironmentalDetails> EnvironmentalDetails::fromResponse(
    const tessaryn::platform::store::Dictionary& response) {
  // The order is a contract with the assignments below, which pick numbers by position: "avgHum"
  // is sixth here and so is read from numbers[5]. Moving a key without its assignment would swap
  // measurements silently.
  static constexpr std::array<const char*, 12> kKeys = {
      "maxTemp",     "minTemp",     "avgTemp",      "maxHum",       "minHum",       "avgHum",
      "maxPressure", "minPressure", "avgPressure",  "maxHeatIndex", "minHeatIndex", "avgHeatIndex"};
  std::array<float, 12> numbers{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const auto number = numberOf(response, kKeys[i]);
    // An aggregate over no rows has no maximum or average, so an empty range stops here instead of
    // reading as 0 degrees.
    if (!number) return std::nullopt;
    numbers[i] = static_cast<float>(*number);
  }
  const auto created = response.find("createdDate");
  const auto count = response.find("entriesCount");
  if (created == response.end() || count == response.end()) return std::nullopt;
  const auto createdDate = created->second.dateValue();
  // Stricter than numberOf(): the count has to be a 64-bit integer, and a double is refused.
  const auto* entries = std::get_if<std::int64_t>(&count->second.storage());
  if (!createdDate || !entries) return std::nullopt;
  EnvironmentalDetails details;
  details.maxTemp = numbers[0];
  details.minTemp = numbers[1];
  details.avgTemp = numbers[2];
  details.maxHum = numbers[3];
  details.minHum = numbers[4];
  details.avgHum = numbers[5];
  details.maxPressure = numbers[6];
  details.minPressure = numbers[7];
  details.avgPressure = numbers[8];
  details.maxHeatIndex = numbers[9];
  details.minHeatIndex = numbers[10];
  details.avgHeatIndex = numbers[11];
  details.createdDate = *createdDate;
  details.entriesCount = *entries;
  return details;
}

// The fields keep temperatures in Celsius; Fahrenheit is worked out at each call and not stored.
float EnvironmentalDetails::maxTempInFahrenheit() const { return celcius_to_fahrenheit(maxTemp); }
float EnvironmentalDetails::minTempInFahrenheit() const { return celcius_to_fahrenheit(minTemp); }
float EnvironmentalDetails::avgTempInFahrenheit() const { return celcius_to_fahrenheit(avgTemp); }
float EnvironmentalDetails::maxHeatIndexFahrenheit() const {
  return celcius_to_fahrenheit(maxHeatIndex);
}
float EnvironmentalDetails::minHeatIndexFahrenheit() const {
  return celcius_to_fahrenheit(minHeatIndex);
}
float EnvironmentalDetails::avgHeatIndexFahrenheit() const {
  return celcius_to_fahrenheit(avgHeatIndex);
}
// Pressures are held in bar, and both the PSI and the kPa getters start from that value, so no
// rounding carries over from one unit to the other.
float EnvironmentalDetails::maxPressureInPSI() const { return bar_to_psi(maxPressure); }
float EnvironmentalDetails::minPressureInPSI() const { return bar_to_psi(minPressure); }
float EnvironmentalDetails::avgPressureInPSI() const { return bar_to_psi(avgPressure); }
float EnvironmentalDetails::maxPressureInKPA() const { return bar_to_kpa(maxPressure); }
float EnvironmentalDetails::minPressureInKPA() const { return bar_to_kpa(minPressure); }
float EnvironmentalDetails::avgPressureInKPA() const { return bar_to_kpa(avgPressure); }
// The altitude of the average pressure, not the average of the rows' altitudes. The two differ
// slightly, since altitude does not change in a straight line with pressure.
float EnvironmentalDetails::avgAltitudeInFeet() const { return altitudeInFeet(avgPressure); }
// Pressure falls with height, so the lowest pressure gives the highest altitude. For a range from
// 0.90 to 1.00 bar, the maximum altitude comes from 0.90 and the minimum from 1.00.
float EnvironmentalDetails::maxAltitudeInFeet() const { return altitudeInFeet(minPressure); }
float EnvironmentalDetails::minAltitudeInFeet() const { return altitudeInFeet(maxPressure); }
// Metres are converted from the feet getters, so both units rest on the same choice of pressure.
float EnvironmentalDetails::avgAltitudeInMeter() const { return feet_to_meter(avgAltitudeInFeet()); }
float EnvironmentalDetails::maxAltitudeInMeter() const { return feet_to_meter(maxAltitudeInFeet()); }
float EnvironmentalDetails::minAltitudeInMeter() const { return feet_to_meter(minAltitudeInFeet()); }

// The four readings fall back to 0 when the attribute is absent or mistyped, so 0 may mean either
// no reading or a reading of 0.
float MOEnvironment::temperature() const { return floatOf(*this, "temperature"); }
float MOEnvironment::humidity() const { return floatOf(*this, "humidity"); }
float MOEnvironment::pressure() const { return floatOf(*this, "pressure"); }
float MOEnvironment::heatIndex() const { return floatOf(*this, "heatIndex"); }
tessaryn::platform::Date MOEnvironment::createdAt() const {
  return value("createdAt").dateValue().value_or(tessaryn::platform::Date{});
}

// Copies the reading into a new row in the caller's context. Nothing is saved here; that is left
// to the caller.
std::shared_ptr<MOEnvironment> MOEnvironment::insert(const Environment& environment,
                                                     const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                     tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MOEnvironment>();
  row->setObject("vevezIrod", vevezIrod);
  row->setValue("temperature", environment.temperature());
  row->setValue("humidity", environment.humidity());
  row->setValue("pressure", environment.barometricPressure());
  row->setValue("heatIndex", environment.heatIndex());
  // The time of the reading replaces any stamp given at insertion. Range queries go by createdAt,
  // so a reading stored late still counts in the range in which it was taken.
  row->setValue("createdAt", environment.timeStamp());
  return row;
}

// Null stands for three cases alike: no connected case, no rows for it, or a failed fetch. Only
// the failure is logged.
std::shared_ptr<MOEnvironment> MOEnvironment::fetchLastSavedEnvironments() {
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return nullptr;
  auto context = TSDatabaseManager::shared().databaseSaveContext();
  auto request = fetchRequest<MOEnvironment>();
  request.predicate = caseFilter(*serialNumber);
  // Newest first, so together with the limit of 1 the store returns just the latest row.
  request.sortDescriptors = {{"createdAt", false}};
  request.fetchLimit = 1;
  auto rows = context->fetch(request);
  if (!rows) {
    std::ostringstream text;
    text << rows.error();
    print(PrintCategory::Error, text.str());
    return nullptr;
  }
  if (rows.value().empty()) return nullptr;
  // Gives null, not a wrongly typed pointer, if the row's object is of another class.
  return std::dynamic_pointer_cast<MOEnvironment>(rows.value().front());
}

// Serves the connected case, whereas queryEnvironmentalDetails() takes the serial number from its
// caller and returns a fetch error as such. Both pass the same columns, so their results can be
// compared.
std::optional<EnvironmentalDetails> MOEnvironment::getEnvironmentalDetails(tessaryn::platform::Date fromDate,
                                                                           tessaryn::platform::Date toDate) {
  return TSDatabaseManager::getDetails<MOEnvironment, EnvironmentalDetails>(environmentColumns(),
                                                                            fromDate, toDate);
}

tessaryn::platform::store::Result<std::optional<EnvironmentalDetails>>
MOEnvironment::queryEnvironmentalDetails(const std::string& serialNumber,
                                         tessaryn::platform::Date fromDate,
                                         tessaryn::platform::Date toDate) {
  return TSDatabaseManager::queryDetails<MOEnvironment, EnvironmentalDetails>(
      environmentColumns(), serialNumber, fromDate, toDate);
}

Environment environmentCacheSeed() {
  if (auto row = MOEnvironment::fetchLastSavedEnvironments()) {
    // The old reading is stamped with the present time, not with the row's createdAt, so its age
    // cannot be told from the seed. The stored heat index is not passed on.
    return Environment(row->temperature(), row->humidity(), row->pressure(), tessaryn::platform::now());
  }
  // Used when no row could be had for whatever reason: 25 degrees, with humidity and pressure at
  // 0.
  return Environment(25.0f, 0.0f, 0.0f, tessaryn::platform::now());
}

}  // namespace tessaryn
