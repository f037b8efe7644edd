// Sample rows: typed reads, the constructors from the sample models, and the sample
// entities' part of the catalogue.
#include "tessaryn/database/sample_entities.h"

#include <algorithm>
#include <string>

#include "tessaryn/database/detail/row_values.h"
#include "tessaryn/database/distance_travelled_records.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/motion_details_records.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

using tessaryn::platform::store::AttributeType;
using tessaryn::platform::store::EntityDescription;

namespace {

using detail::floatOf;

// Both the relationship name here and the one MOVectorRow::vevezIrod() reads must match the case
// link already in the catalogue. The insert functions for angular velocity and direction do not
// come through here, so rows they make are found through their MOIMU row, not through the case.
void link(tessaryn::platform::store::ManagedObject& row, const std::shared_ptr<MOVevezIrod>& vevezIrod) {
  row.setObject("vevezIrod", vevezIrod);
}

}  // namespace

// The reads go by attribute name, so each name must be one that describeSampleEntities gives the
// entity; a rename there has to be made here and in the insert functions too.
float MOVectorRow::x() const { return floatOf(*this, "x"); }
float MOVectorRow::y() const { return floatOf(*this, "y"); }
float MOVectorRow::z() const { return floatOf(*this, "z"); }
float MOVectorRow::total() const { return floatOf(*this, "total"); }
// A row with no creation time gives a default Date, which a caller cannot tell from a stored value
// equal to it.
tessaryn::platform::Date MOVectorRow::createdAt() const {
  return value("createdAt").dateValue().value_or(tessaryn::platform::Date{});
}
// Null when the row has no case link, which is how MOAngularVelocity::insert and
// MODirection::insert leave their rows, and also when the linked object is of another class.
std::shared_ptr<MOVevezIrod> MOVectorRow::vevezIrod() const {
  return std::dynamic_pointer_cast<MOVevezIrod>(object("vevezIrod"));
}

std::shared_ptr<MOAcceleration> MOAcceleration::insert(
    const Acceleration& acceleration, const std::shared_ptr<MOVevezIrod>& vevezIrod,
    tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MOAcceleration>();
  link(*row, vevezIrod);
  row->setValue("x", acceleration.xPosition());
  row->setValue("y", acceleration.yPosition());
  row->setValue("z", acceleration.zPosition());
  row->setValue("total", acceleration.totalAcceleration());
  // The live-sample writer stamps this row without touching createdAt, so the reading's own time
  // stays while updatedAt takes the time the sample was handed over.
  row->setValue("createdAt", acceleration.timeStamp());
  return row;
}

// Sets no creation time, so the live-sample writer must stamp createdAt as well as updatedAt,
// unlike for an acceleration row.
std::shared_ptr<MOAngularVelocity> MOAngularVelocity::insert(
    const AngularVelocity& angularVelocity, tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MOAngularVelocity>();
  row->setValue("x", angularVelocity.x());
  row->setValue("y", angularVelocity.y());
  row->setValue("z", angularVelocity.z());
  row->setValue("total", angularVelocity.total());
  return row;
}

// Never computes the total: a direction of x 3, y 4, z 0 is stored with the default total of 0,
// not 5.
std::shared_ptr<MODirection> MODirection::insert(const Direction& direction,
                                                 tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MODirection>();
  row->setValue("x", direction.x());
  row->setValue("y", direction.y());
  row->setValue("z", direction.z());
  return row;
}

// Null when the relationship is unset. The live-sample writer dereferences all three child rows
// right after insert without a check, so insert must go on setting each of them.
std::shared_ptr<MOAcceleration> MOIMU::acceleration() const {
  return std::dynamic_pointer_cast<MOAcceleration>(object("acceleration"));
}
std::shared_ptr<MOAngularVelocity> MOIMU::angularVelocity() const {
  return std::dynamic_pointer_cast<MOAngularVelocity>(object("angularVelocity"));
}
std::shared_ptr<MODirection> MOIMU::direction() const {
  return std::dynamic_pointer_cast<MODirection>(object("direction"));
}

// All four rows go into the one context, so the caller's single save covers the reading as a
// whole. Because the acceleration child is made by the same insert as a standalone reading and
// carries the case link, a case's acceleration rows include those that belong to inertial
// readings.
std::shared_ptr<MOIMU> MOIMU::insert(const IMU& imu, const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                     tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MOIMU>();
  link(*row, vevezIrod);
  auto acceleration = MOAcceleration::insert(imu.acceleration(), vevezIrod, context);
  auto angularVelocity = MOAngularVelocity::insert(imu.angularVelocity(), context);
  auto direction = MODirection::insert(imu.direction(), context);
  row->setObject("acceleration", acceleration);
  row->setObject("angularVelocity", angularVelocity);
  row->setObject("direction", direction);
  return row;
}

// Empty text stands for a row without a state; a stored state is at least one digit, so the two
// cannot be confused.
std::string MOMotion::motionState() const {
  return value("motionState").stringValue().value_or("");
}
tessaryn::platform::Date MOMotion::createdAt() const {
  return value("createdAt").dateValue().value_or(tessaryn::platform::Date{});
}

std::shared_ptr<MOMotion> MOMotion::insert(const Motion& motion,
                                           const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                           tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MOMotion>();
  link(*row, vevezIrod);
  // The attribute is declared as a string, so the number is written as decimal text: raw value 3
  // becomes "3".
  row->setValue("motionState", std::to_string(rawValue(motion.orientation())));
  row->setValue("createdAt", motion.timeStamp());
  return row;
}

namespace {

// The result points into the vector, so it holds only until the vector grows or is reordered.
// Adding attributes to the found entity is fine, since that changes the entity's own list.
EntityDescription* find(std::vector<EntityDescription>& entities, std::string_view name) {
  auto it = std::find_if(entities.begin(), entities.end(),
                         [name](const EntityDescription& entity) { return entity.name == name; });
  return it == entities.end() ? nullptr : &*it;
}

// The empty last field means no insertion default: a float that no one sets stays without a value
// instead of becoming 0.
void addFloats(EntityDescription& entity, std::initializer_list<const char*> names) {
  for (const char* name : names) entity.attributes.push_back({name, AttributeType::float32, true, {}});
}

// The plain entities the model declares without a class of their own get their bookkeeping
// columns here, with no insertion defaults.
void addPlainBookkeeping(EntityDescription& entity) {
  // These are appended without a check for existing ones, so this is only for entities that come
  // without bookkeeping; on another it would declare the columns twice.
  entity.attributes.push_back({"isSynced", AttributeType::boolean, true, {}});
  entity.attributes.push_back({"createdAt", AttributeType::date, true, {}});
  entity.attributes.push_back({"updatedAt", AttributeType::date, true, {}});
}

}  // namespace

// Extends the descriptions in place and is meant to run once per catalogue: a second run over the
// same vector would append every attribute and index again.
void describeSampleEntities(std::vector<EntityDescription>& entities) {
  // A name missing from the catalogue is skipped silently, so a misspelt one shows no error here
  // and leaves its entity without its class and attributes.
  const auto with = [&](std::string_view name, auto&& describe) {
    if (auto* entity = find(entities, name)) describe(*entity);
  };
  // Declares no createdAt although insert writes it: that column belongs to the bookkeeping the
  // entity must already have.
  with("MOAcceleration", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOAcceleration>();
    addFloats(e, {"total", "x", "y", "z"});
  });
  with("MOAngularVelocity", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOAngularVelocity>();
    addFloats(e, {"total", "x", "y", "z"});
  });
  with("MODirection", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MODirection>();
    addFloats(e, {"x", "y", "z"});
    // Kept out of addFloats because it needs a default, as MODirection::insert never sets it.
    e.attributes.push_back({"total", AttributeType::float32, true, 0.0f});
  });
  // Only the class is set, since the readings themselves sit in the three related rows.
  with("MOIMU", [](EntityDescription& e) { e.makeObject = EntityDescription::classOf<MOIMU>(); });
  with("MOMotion", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOMotion>();
    e.attributes.push_back({"motionState", AttributeType::string, true, {}});
  });
  with("MOHeatIndex", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOHeatIndex>();
    addPlainBookkeeping(e);
    addFloats(e, {"heatIndex", "humidity", "temperature"});
  });
  with("MOBarometricPressure", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOBarometricPressure>();
    addPlainBookkeeping(e);
    addFloats(e, {"barometricPressure"});
  });
  with("MOMotionMaster", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOMotionMaster>();
    addPlainBookkeeping(e);
    // Text here, whereas MOMotionDetails declares attributes of the same two names as dates, so
    // code for one entity cannot be reused on the other.
    e.attributes.push_back({"motionStarted", AttributeType::string, true, {}});
    e.attributes.push_back({"motionStopped", AttributeType::string, true, {}});
  });
  with("MOEnvironment", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOEnvironment>();
    addFloats(e, {"humidity", "pressure", "temperature", "heatIndex"});
  });
  with("MOMotionDetails", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOMotionDetails>();
    e.attributes.push_back({"motionStarted", AttributeType::date, true, {}});
    e.attributes.push_back({"motionStopped", AttributeType::date, true, {}});
    e.attributes.push_back({"motionId", AttributeType::string, true, {}});
    // An open period counts as no time until it is closed.
    e.attributes.push_back({"motionTime", AttributeType::double64, true, 0.0});
  });
  with("MOShockEvent", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOShockEvent>();
    e.attributes.push_back({"eventName", AttributeType::string, true, {}});
    addFloats(e, {"fallTime", "height", "samplingRate"});
    // An event stored without a type counts as type 0, and a 16-bit column holds raw values up to
    // 32767.
    e.attributes.push_back({"type", AttributeType::integer16, true, 0});
    // Taking the name from UnsavedLiveRows keeps the catalogue in step with that class if the
    // constant changes.
    e.attributes.push_back({UnsavedLiveRows::kAccessoryAttribute, AttributeType::string, true, {}});
    // The history asks for one kind of event of one case, newest first.
    e.indexes.push_back({"vevezIrod", "type", "createdAt"});
  });
  with("MOShockEventAcceleration", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MOShockEventAcceleration>();
    addFloats(e, {"magnitude", "total", "x", "y", "z"});
  });
  with("MODistanceTravelled", [](EntityDescription& e) {
    e.makeObject = EntityDescription::classOf<MODistanceTravelled>();
    for (const char* name :
         {"distance", "latitude", "latitudePrevious", "longitude", "longitudePrevious"}) {
      // Coordinates need the double: between 64 and 128 degrees a float32 moves in steps of 2^-17
      // degree, about 0.85 m along the equator, enough to distort a short hop.
      e.attributes.push_back({name, AttributeType::double64, true, {}});
    }
  });
}

}  // namespace tessaryn
