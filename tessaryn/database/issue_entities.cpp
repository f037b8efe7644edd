// Issue rows: their constructors from the issue records, typed reads, and the issue entities'
// part of the catalogue.
#include "tessaryn/database/issue_entities.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "tessaryn/database/sample_entities.h"
#include "tessaryn/link/decimal_text.h"

namespace tessaryn {

using tessaryn::platform::store::AttributeType;
using tessaryn::platform::store::EntityDescription;

namespace {

// Turns issue records into managed rows and gives the matching catalogue entities their classes
// and columns. A record with a state starts in this helper, which creates the row, links its case
// and writes the state's text; its own insert then adds the figures and, where the record has one,
// the unit. The inertial record has its own path and hangs three vector rows on its row. Attribute
// names are plain strings used by the inserts, the typed reads and describeIssueEntities alike, so
// a rename has to be made in all of them.
template <class Row>
std::shared_ptr<Row> insertLinked(const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                  tessaryn::platform::store::ManagedObjectContext& context,
                                  IssueReportState state) {
  auto row = context.insertNewObject<Row>();
  if (!row) return nullptr;
  row->setObject("vevezIrod", vevezIrod);
  row->setValue("type", std::string(rawValue(state)));
  return row;
}

// Writes both texts together, so a row has either the pair or neither. Kinds that never call this
// leave unit() and unitAbbreviation() empty-handed.
void setUnit(tessaryn::platform::store::ManagedObject& row, const std::string& unit,
             const std::string& abbreviation) {
  row.setValue("unit", unit);
  row.setValue("unitAbbreviation", abbreviation);
}

}  // namespace

std::string MOIssueRow::type() const {
  return value("type").stringValue().value_or("");
}

std::optional<tessaryn::platform::Date> MOIssueRow::createdAt() const {
  return value("createdAt").dateValue();
}

// An unset flag counts as not synced.
bool MOIssueRow::isSynced() const {
  return value("isSynced").boolValue().value_or(false);
}

std::optional<std::string> MOIssueRow::unit() const {
  return value("unit").stringValue();
}

std::optional<std::string> MOIssueRow::unitAbbreviation() const {
  return value("unitAbbreviation").stringValue();
}

// Null when no case is linked, and also when the linked object is not a MOVevezIrod.
std::shared_ptr<MOVevezIrod> MOIssueRow::vevezIrod() const {
  return std::dynamic_pointer_cast<MOVevezIrod>(object("vevezIrod"));
}

// Serves the kinds whose columns are float32 or double64. The operation-time columns are strings,
// and MOOperationTimeIssue::text reads those.
std::optional<double> MOIssueRow::figure(std::string_view key) const {
  return value(key).doubleValue();
}

// Null only when the context makes no row, in which case no column has been touched. The other
// inserts that go through insertLinked keep the same rule.
std::shared_ptr<MOTemperatureIssue> MOTemperatureIssue::insert(
    const TemperatureIssue& temperature, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = insertLinked<MOTemperatureIssue>(vevezIrod, context, temperature.state);
  if (!row) return nullptr;
  // The figures go in unconverted, so they mean something only together with the unit stored
  // below.
  row->setValue("temperature", temperature.temperature);
  row->setValue("minTemperature", temperature.minTemperature);
  row->setValue("maxTemperature", temperature.maxTemperature);
  setUnit(*row, temperature.unit, temperature.unitAbbreviation);
  return row;
}

// The record's unit columns stay unset: this insert makes no setUnit call, although the entity
// declares them.
std::shared_ptr<MOHumidityIssue> MOHumidityIssue::insert(
    const HumidityIssue& humidity, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = insertLinked<MOHumidityIssue>(vevezIrod, context, humidity.state);
  if (!row) return nullptr;
  row->setValue("humidity", humidity.humidity);
  row->setValue("minHumidity", humidity.minHumidity);
  row->setValue("maxHumidity", humidity.maxHumidity);
  return row;
}

std::shared_ptr<MOBarometricPressureIssue> MOBarometricPressureIssue::insert(
    const BarometricPessureIssue& pressure, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = insertLinked<MOBarometricPressureIssue>(vevezIrod, context, pressure.state);
  if (!row) return nullptr;
  row->setValue("pressure", pressure.pressure);
  row->setValue("minPressure", pressure.minPressure);
  row->setValue("maxPressure", pressure.maxPressure);
  setUnit(*row, pressure.unit, pressure.unitAbbreviation);
  return row;
}

std::shared_ptr<MOHeatIndexIssue> MOHeatIndexIssue::insert(
    const HeatIndexIssue& heatIndex, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = insertLinked<MOHeatIndexIssue>(vevezIrod, context, heatIndex.state);
  if (!row) return nullptr;
  // The humidity and temperature are stored beside the index, but only the index has limits.
  row->setValue("heatIndex", heatIndex.heatIndex);
  row->setValue("humidity", heatIndex.humidity);
  row->setValue("temperature", heatIndex.temperature);
  row->setValue("minHeatIndex", heatIndex.minHeatIndex);
  row->setValue("maxHeatIndex", heatIndex.maxHeatIndex);
  return row;
}

std::shared_ptr<MOAltitudeIssue> MOAltitudeIssue::insert(
    const AltitudeIssue& altitude, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = insertLinked<MOAltitudeIssue>(vevezIrod, context, altitude.state);
  if (!row) return nullptr;
  // The altitude goes under `temperature`, the column describeIssueEntities declares for this
  // entity, so a reader must ask figure("temperature") for it, while the limits have names of
  // their own.
  row->setValue("temperature", altitude.altitude);
  row->setValue("minAltitude", altitude.minAltitude);
  row->setValue("maxAltitude", altitude.maxAltitude);
  setUnit(*row, altitude.unit, altitude.unitAbbreviation);
  return row;
}

std::shared_ptr<MODistanceTravelledIssue> MODistanceTravelledIssue::insert(
    const DistanceTravelledIssue& distanceTravelled, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = insertLinked<MODistanceTravelledIssue>(vevezIrod, context, distanceTravelled.state);
  if (!row) return nullptr;
  // The casts match the double64 columns declared for this entity. The inserts do not look at what
  // setValue returns, so the kind of each value has to agree with its column here.
  row->setValue("totalDistance", static_cast<double>(distanceTravelled.totalDistance));
  row->setValue("minDistanceTravelled", static_cast<double>(distanceTravelled.minDistanceTravelled));
  row->setValue("maxDistanceTravelled", static_cast<double>(distanceTravelled.maxDistanceTravelled));
  setUnit(*row, distanceTravelled.unit, distanceTravelled.unitAbbreviation);
  return row;
}

std::shared_ptr<MOOperationTimeIssue> MOOperationTimeIssue::insert(
    const OperationTimeIssue& operationTime, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = insertLinked<MOOperationTimeIssue>(vevezIrod, context, operationTime.state);
  if (!row) return nullptr;
  // The three columns are strings, hence the conversion to text before storing; a reader has to
  // parse them back into numbers.
  row->setValue("operationTime", decimalText(operationTime.operationTime));
  row->setValue("minOperationTime", decimalText(operationTime.minOperationTime));
  row->setValue("maxOperationTime", decimalText(operationTime.maxOperationTime));
  return row;
}

std::optional<std::string> MOOperationTimeIssue::text(std::string_view key) const {
  return value(key).stringValue();
}

// Does not use insertLinked, which needs a state to write as `type`; type() therefore reads as an
// empty text on these rows. The issue row is made first, so if the context refuses it no vector
// row is left behind without an owner.
std::shared_ptr<MOIMUIssue> MOIMUIssue::insert(const IMU& imu,
                                               const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                               tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MOIMUIssue>();
  if (!row) return nullptr;
  row->setObject("vevezIrod", vevezIrod);
  // This insert takes the case as well as the context, unlike the two below, whose rows are
  // reached through the issue row.
  row->setObject("acceleration", MOAcceleration::insert(imu.acceleration(), vevezIrod, context));
  row->setObject("angularVelocity", MOAngularVelocity::insert(imu.angularVelocity(), context));
  row->setObject("direction", MODirection::insert(imu.direction(), context));
  return row;
}

// Changes the entities in place and appends to their column lists. Run it once per catalogue: a
// second run would append every column again.
void describeIssueEntities(std::vector<EntityDescription>& entities) {
  const auto with = [&](std::string_view name, auto&& describe) {
    // Finds the first entity of that name and lets the callback edit it. A name that is absent is
    // passed over silently, leaving that kind without class or columns.
    auto it = std::find_if(entities.begin(), entities.end(),
                           [name](const EntityDescription& entity) { return entity.name == name; });
    if (it != entities.end()) describe(*it);
  };
  const auto add = [](EntityDescription& e, AttributeType type,
                      std::initializer_list<const char*> names) {
    // The fourth value is left empty for every column added this way; a column that needs one,
    // like the flag of the operation-time entity, is pushed on its own.
    for (const char* name : names) e.attributes.push_back({name, type, true, {}});
  };
  // Every issue kind has the state's text, and all but the inertial one a unit, which the
  // kinds without one leave unset.
  const auto common = [&](EntityDescription& e) {
    add(e, AttributeType::string, {"type", "unit", "unitAbbreviation"});
  };
  with("MOTemperatureIssue", [&](EntityDescription& e) {
    // Ties the entity to the C++ class whose typed reads its rows answer; the blocks below do the
    // same for their kinds.
    e.makeObject = EntityDescription::classOf<MOTemperatureIssue>();
    common(e);
    add(e, AttributeType::float32, {"temperature", "minTemperature", "maxTemperature"});
  });
  with("MOHumidityIssue", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOHumidityIssue>();
    common(e);
    // These names must equal the ones MOHumidityIssue::insert writes.
    add(e, AttributeType::float32, {"humidity", "minHumidity", "maxHumidity"});
  });
  with("MOBarometricPressureIssue", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOBarometricPressureIssue>();
    common(e);
    add(e, AttributeType::float32, {"pressure", "minPressure", "maxPressure"});
  });
  with("MOHeatIndexIssue", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOHeatIndexIssue>();
    common(e);
    add(e, AttributeType::float32,
        {"heatIndex", "humidity", "temperature", "minHeatIndex", "maxHeatIndex"});
  });
  with("MOAltitudeIssue", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOAltitudeIssue>();
    common(e);
    // `temperature` holds the altitude reading, as MOAltitudeIssue::insert writes it; renaming
    // this column alone would part the two.
    add(e, AttributeType::float32, {"temperature", "minAltitude", "maxAltitude"});
  });
  with("MODistanceTravelledIssue", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MODistanceTravelledIssue>();
    common(e);
    // The one kind with double64 figures, matching the widening in its insert.
    add(e, AttributeType::double64,
        {"totalDistance", "minDistanceTravelled", "maxDistanceTravelled"});
  });
  with("MOOperationTimeIssue", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOOperationTimeIssue>();
    // Declared without bookkeeping in the catalogue; its rows need it like every issue row.
    add(e, AttributeType::date, {"createdAt", "updatedAt"});
    add(e, AttributeType::boolean, {"isSynced"});
    // The case comes first and the creation time second, which suits picking one case's rows by
    // age.
    e.indexes.push_back({"vevezIrod", "createdAt"});
    common(e);
    add(e, AttributeType::string, {"operationTime", "minOperationTime", "maxOperationTime"});
    // Set on a row whose limits do not read as numbers: it can never be sent, and the flag
    // keeps it out of the upload's window of oldest rows.
    e.attributes.push_back({"isUnsendable", AttributeType::boolean, true, false});
  });
  // Skips the common columns, as the row has no unit. The vectors are links rather than columns,
  // and none are added here, so `acceleration`, `angularVelocity` and `direction` have to be in
  // the catalogue already for the insert to set them.
  with("MOIMUIssue", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOIMUIssue>();
    add(e, AttributeType::string, {"type"});
  });
}

}  // namespace tessaryn
