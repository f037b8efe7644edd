// Configurable-rate record rows: their constructors from the samples, the values the resend
// reads, and the record entities' part of the catalogue.
#include "tessaryn/database/crr_entities.h"

#include <algorithm>
#include <initializer_list>

#include "tessaryn/database/sample_entities.h"

namespace tessaryn {

using tessaryn::platform::store::AttributeType;
using tessaryn::platform::store::EntityDescription;
using tessaryn::platform::store::ManagedObjectContext;

namespace {

// Shared first step of the insert functions below. The new row gets its case link only if the
// context could create it; a null row is passed straight back, and each caller then returns null
// before writing any value. Nothing is saved here, so the row stays a pending change of the
// context until its owner saves.
template <class Row>
std::shared_ptr<Row> insertLinked(const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                  ManagedObjectContext& context) {
  auto row = context.insertNewObject<Row>();
  if (row) row->setObject("vevezIrod", vevezIrod);
  return row;
}

// Reads the attribute as a double and narrows it to the float that the payload maps hold. A null
// row and an unset attribute both give 0, so the payload builders need no check of their own for a
// missing child.
float floatOf(const tessaryn::platform::store::ManagedObject* row, std::string_view key) {
  return row ? static_cast<float>(row->value(key).doubleValue().value_or(0)) : 0.0f;
}

}  // namespace

// An unset date comes back as a default-constructed Date, so a caller cannot tell the two apart
// from the result.
tessaryn::platform::Date MOCRRRow::createdAt() const {
  return value("createdAt").dateValue().value_or(tessaryn::platform::Date{});
}

// An unset flag reads as false, so a row whose flag was never written counts as not yet synced.
bool MOCRRRow::isSynced() const { return value("isSynced").boolValue().value_or(false); }

// The store hands back a generic row, hence the cast; the result is null when the link is empty or
// leads to a row of another class.
std::shared_ptr<MOVevezIrod> MOCRRRow::vevezIrod() const {
  return std::dynamic_pointer_cast<MOVevezIrod>(object("vevezIrod"));
}

// The key must be spelled as describeCRREntities() registers it, for example "heatIndexCelsius". A
// result of 0 can mean either a stored zero or an attribute that was never set.
double MOCRRRow::number(std::string_view key) const {
  return value(key).doubleValue().value_or(0);
}

// The date comes from the sample and not from the clock, so a record that waits for the broker
// keeps the time of its measurement.
std::shared_ptr<MOAccelerationCRR> MOAccelerationCRR::insert(
    const Acceleration& acceleration, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    ManagedObjectContext& context) {
  auto row = insertLinked<MOAccelerationCRR>(vevezIrod, context);
  if (!row) return nullptr;
  row->setValue("x", acceleration.xPosition());
  row->setValue("y", acceleration.yPosition());
  row->setValue("z", acceleration.zPosition());
  row->setValue("total", acceleration.totalAcceleration());
  row->setValue("createdAt", acceleration.timeStamp());
  return row;
}

std::map<std::string, float> MOAccelerationCRR::mqttData() const {
  return {{"x", floatOf(this, "x")},
          {"y", floatOf(this, "y")},
          {"z", floatOf(this, "z")},
          {"total", floatOf(this, "total")}};
}

// Takes only the temperature out of the sample. Humidity, heat index and altitude each have an
// insert function of their own that reads the same kind of sample, so one Environment can give up
// to four rows, which then share its time stamp.
std::shared_ptr<MOTemperatureCRR> MOTemperatureCRR::insert(
    const Environment& environment, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    ManagedObjectContext& context) {
  auto row = insertLinked<MOTemperatureCRR>(vevezIrod, context);
  if (!row) return nullptr;
  row->setValue("temperature", environment.temperature());
  row->setValue("createdAt", environment.timeStamp());
  return row;
}

std::shared_ptr<MOHumidityCRR> MOHumidityCRR::insert(const Environment& environment,
                                                     const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                     ManagedObjectContext& context) {
  auto row = insertLinked<MOHumidityCRR>(vevezIrod, context);
  if (!row) return nullptr;
  row->setValue("humidity", environment.humidity());
  row->setValue("createdAt", environment.timeStamp());
  return row;
}

// Both scales are copied as the sample gives them; neither is worked out from the other here.
std::shared_ptr<MOHeatIndexCRR> MOHeatIndexCRR::insert(
    const Environment& environment, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    ManagedObjectContext& context) {
  auto row = insertLinked<MOHeatIndexCRR>(vevezIrod, context);
  if (!row) return nullptr;
  row->setValue("heatIndexCelsius", environment.heatIndexCelcius());
  row->setValue("heatIndexFahrenheit", environment.heatIndexFahrenheit());
  row->setValue("createdAt", environment.timeStamp());
  return row;
}

std::shared_ptr<MOAltitudeCRR> MOAltitudeCRR::insert(const Environment& environment,
                                                     const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                     ManagedObjectContext& context) {
  auto row = insertLinked<MOAltitudeCRR>(vevezIrod, context);
  if (!row) return nullptr;
  row->setValue("altitudeFeet", environment.altitudeInFeet());
  // The key has to match the spelling registered in describeCRREntities(). Changing it in one
  // place only would leave this write without its column.
  row->setValue("altitideMeter", environment.altitudeInMeter());
  row->setValue("createdAt", environment.timeStamp());
  return row;
}

// Coordinates arrive without a sample time, so createdAt is not written here and the stamp from
// the insertion stands. The columns are double64, unlike the float32 ones of the other sensor
// rows, so the coordinates are not rounded to float.
std::shared_ptr<MOLocationCRR> MOLocationCRR::insert(double latitude, double longitude,
                                                     const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                     ManagedObjectContext& context) {
  auto row = insertLinked<MOLocationCRR>(vevezIrod, context);
  if (!row) return nullptr;
  row->setValue("latitude", latitude);
  row->setValue("longitude", longitude);
  return row;
}

std::shared_ptr<MODistanceTravelledCRR> MODistanceTravelledCRR::insert(
    double distance, const std::shared_ptr<MOVevezIrod>& vevezIrod, ManagedObjectContext& context) {
  auto row = insertLinked<MODistanceTravelledCRR>(vevezIrod, context);
  if (!row) return nullptr;
  row->setValue("distanceKms", distance);
  // The distance is taken as kilometres, and the miles are fixed at insertion: 10 km is stored as
  // 10 and 6.2137. Code that later changes one column has to change the other as well.
  row->setValue("distanceMiles", distance * 0.62137);
  return row;
}

// The vectors are not columns of this row: each becomes a child row in the same context, reached
// through a to-one link. The parent is created first, so when that fails no children are left
// behind without an owner.
std::shared_ptr<MOIMUCRR> MOIMUCRR::insert(const IMU& imu,
                                           const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                           ManagedObjectContext& context) {
  auto row = insertLinked<MOIMUCRR>(vevezIrod, context);
  if (!row) return nullptr;
  // The null case link is deliberate. With the real case passed here, the child would count among
  // the ordinary acceleration samples of that case.
  row->setObject("acceleration", MOAcceleration::insert(imu.acceleration(), nullptr, context));
  row->setObject("angularVelocity", MOAngularVelocity::insert(imu.angularVelocity(), context));
  row->setObject("direction", MODirection::insert(imu.direction(), context));
  return row;
}

// The outer braces build the array and the inner ones its single dictionary, whereas
// MOAccelerationCRR::mqttData() returns the bare dictionary. The child is looked up once and held
// for all four reads.
MQTTData MOIMUCRR::accelerationMQTTData() const {
  const auto child = object("acceleration");
  return {{{"x", floatOf(child.get(), "x")},
           {"y", floatOf(child.get(), "y")},
           {"z", floatOf(child.get(), "z")},
           {"total", floatOf(child.get(), "total")}}};
}

MQTTData MOIMUCRR::angularVelocityMQTTData() const {
  const auto child = object("angularVelocity");
  return {{{"x", floatOf(child.get(), "x")},
           {"y", floatOf(child.get(), "y")},
           {"z", floatOf(child.get(), "z")},
           {"total", floatOf(child.get(), "total")}}};
}

// A direction has no "total" entry, unlike the other two vectors.
MQTTData MOIMUCRR::directionMQTTData() const {
  const auto child = object("direction");
  return {{{"x", floatOf(child.get(), "x")},
           {"y", floatOf(child.get(), "y")},
           {"z", floatOf(child.get(), "z")}}};
}

// A null row is accepted and ignored. The deletions stay pending until the caller saves the
// context.
void MOIMUCRR::deleteWithChildren(const std::shared_ptr<MOIMUCRR>& row,
                                  ManagedObjectContext& context) {
  if (!row) return;
  // The children are found through the row's own links, so they go first and the row last. A link
  // that is empty is skipped, which lets a partly filled record be removed too. A new child link
  // added in insert() must be named here as well, or its row would stay behind.
  for (const char* child : {"acceleration", "angularVelocity", "direction"}) {
    if (auto object = row->object(child)) context.deleteObject(object);
  }
  context.deleteObject(row);
}

std::shared_ptr<MOBarcodeCRR> MOBarcodeCRR::insert(const Barcode& barcode,
                                                   const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                   ManagedObjectContext& context) {
  auto row = insertLinked<MOBarcodeCRR>(vevezIrod, context);
  if (!row) return nullptr;
  row->setValue("barcode", barcode.barcode());
  // Both enums are widened to a 64-bit integer for the store call, but their columns are
  // integer16, so the enum values must stay within -32768 to 32767.
  row->setValue("scanMode", static_cast<std::int64_t>(barcode.scanMode()));
  row->setValue("barcodeType", static_cast<std::int64_t>(barcode.barcodeType()));
  row->setValue("createdAt", barcode.timeStamp());
  return row;
}

// Completes catalogue entries that already exist, and creates none. Columns are appended to those
// an entity already has, so running this twice on the same list would add each of them twice. Only
// the columns special to each entity are listed; createdAt, isSynced and the case link are not
// added here.
void describeCRREntities(std::vector<EntityDescription>& entities) {
  // Finds the entity by name and lets the callback edit it in place. A name that is not in the
  // list is skipped without a message, so a misspelled one leaves its entity without class and
  // columns.
  const auto with = [&](std::string_view name, auto&& describe) {
    auto it = std::find_if(entities.begin(), entities.end(),
                           [name](const EntityDescription& entity) { return entity.name == name; });
    if (it != entities.end()) describe(*it);
  };
  // Appends one attribute per name, all of the same type; an entity with mixed types calls it once
  // for each type, as the barcode entity does.
  const auto add = [](EntityDescription& e, AttributeType type,
                      std::initializer_list<const char*> names) {
    for (const char* name : names) e.attributes.push_back({name, type, true, {}});
  };
  with("MOAccelerationCRR", [&](EntityDescription& e) {
    // Ties the entity to its C++ class, so that the store can create its rows as that class.
    e.makeObject = EntityDescription::classOf<MOAccelerationCRR>();
    add(e, AttributeType::float32, {"x", "y", "z", "total"});
  });
  with("MOTemperatureCRR", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOTemperatureCRR>();
    add(e, AttributeType::float32, {"temperature"});
  });
  with("MOHumidityCRR", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOHumidityCRR>();
    add(e, AttributeType::float32, {"humidity"});
  });
  with("MOHeatIndexCRR", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOHeatIndexCRR>();
    add(e, AttributeType::float32, {"heatIndexCelsius", "heatIndexFahrenheit"});
  });
  with("MOAltitudeCRR", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOAltitudeCRR>();
    add(e, AttributeType::float32, {"altitudeFeet", "altitideMeter"});
  });
  with("MOLocationCRR", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOLocationCRR>();
    add(e, AttributeType::double64, {"latitude", "longitude"});
  });
  with("MODistanceTravelledCRR", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MODistanceTravelledCRR>();
    add(e, AttributeType::double64, {"distanceKms", "distanceMiles"});
  });
  // Only the class is set, because the readings live in the three child rows and this entity has
  // no number columns of its own.
  with("MOIMUCRR", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOIMUCRR>();
  });
  with("MOBarcodeCRR", [&](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOBarcodeCRR>();
    add(e, AttributeType::string, {"barcode"});
    add(e, AttributeType::integer16, {"scanMode", "barcodeType"});
  });
}

}  // namespace tessaryn
