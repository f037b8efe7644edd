// The entity catalogue: which class each entity's rows take (and so whether the insertion
// defaults apply), its attributes and its relationships.
#include "tessaryn/database/entity_schema.h"

#include <initializer_list>
#include <string>

#include "tessaryn/database/credential_records.h"
#include "tessaryn/database/crr_entities.h"
#include "tessaryn/database/daily_sync_record.h"
#include "tessaryn/database/host_device_records.h"
#include "tessaryn/database/issue_entities.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/sample_entities.h"
#include "tessaryn/database/tessaryn_managed_object.h"

namespace tessaryn {

namespace {

using tessaryn::platform::store::AttributeDescription;
using tessaryn::platform::store::AttributeType;
using tessaryn::platform::store::DeleteRule;
using tessaryn::platform::store::EntityDescription;
using tessaryn::platform::store::RelationshipDescription;

// Picks the class of an entity's rows: tessaryn installs TessarynManagedObject, plain leaves
// makeObject as it is by default. Entities with a class of their own set makeObject afterwards.
enum class Base { tessaryn, plain };
// How many of the shared attributes entity() declares: none, the two dates, or the two dates and
// isSynced.
enum class Bookkeeping { none, createdAndUpdated, all };

// A single-valued, unordered link with no inverse named. With nullify, deleting the row that holds
// the link leaves the destination row in place.
RelationshipDescription toOne(std::string name, std::string destination) {
  return {std::move(name), std::move(destination), false, false, {}, DeleteRule::nullify};
}

// An entity as most of the catalogue declares it: its bookkeeping attributes, the link to its
// case, and the index that case-scoped, date-ranged queries use.
EntityDescription entity(std::string name, Base base, Bookkeeping bookkeeping, bool ownedByCase) {
  EntityDescription description;
  description.name = std::move(name);
  // This is only a starting choice: builders such as authToken() replace it with their own class,
  // which must happen after this call.
  if (base == Base::tessaryn)
    description.makeObject = EntityDescription::classOf<TessarynManagedObject>();
  if (bookkeeping != Bookkeeping::none) {
    // The third field lets the attribute be absent and the fourth is its default. These dates may
    // be absent and have no default.
    description.attributes.push_back({"createdAt", AttributeType::date, true, {}});
    description.attributes.push_back({"updatedAt", AttributeType::date, true, {}});
  }
  if (bookkeeping == Bookkeeping::all) {
    description.attributes.push_back({"isSynced", AttributeType::boolean, true, {}});
  }
  if (ownedByCase) {
    description.relationships.push_back(toOne("vevezIrod", "MOVevezIrod"));
    // The index names createdAt, so it is added only when that attribute was declared above. The
    // case comes first because queries fix one case and then take a range of dates.
    if (bookkeeping != Bookkeeping::none) description.indexes.push_back({"vevezIrod", "createdAt"});
  }
  return description;
}

// Inertial rows point at one row of each vector kind.
void addVectorLinks(EntityDescription& description) {
  // The destinations are matched by entity name, so these strings must stay equal to the names
  // pushed in tessarynEntityDescriptions().
  description.relationships.push_back(toOne("acceleration", "MOAcceleration"));
  description.relationships.push_back(toOne("angularVelocity", "MOAngularVelocity"));
  description.relationships.push_back(toOne("direction", "MODirection"));
}

void addAttributes(EntityDescription& description,
                   std::initializer_list<AttributeDescription> attributes) {
  // Appends, so the bookkeeping attributes from entity() are kept and stay in front.
  description.attributes.insert(description.attributes.end(), attributes);
}

// The credential row's secrets are stored sealed, as text.
EntityDescription authToken() {
  auto description = entity("MOAuthToken", Base::tessaryn, Bookkeeping::createdAndUpdated, true);
  // Replaces the TessarynManagedObject factory that entity() has just installed, so that rows come
  // back as MOAuthToken.
  description.makeObject = EntityDescription::classOf<MOAuthToken>();
  // Each of the five may be absent, so a row can be saved before all of them are known.
  addAttributes(description, {{"accessToken", AttributeType::string, true, {}},
                              {"clientId", AttributeType::string, true, {}},
                              {"clientSecret", AttributeType::string, true, {}},
                              {"refreshToken", AttributeType::string, true, {}},
                              {"secretKey", AttributeType::string, true, {}}});
  return description;
}

EntityDescription deviceSettings() {
  auto description =
      entity("MODeviceSettings", Base::tessaryn, Bookkeeping::createdAndUpdated, true);
  description.makeObject = EntityDescription::classOf<MODeviceSettings>();
  // Required and without a default: a row must be given its settings text before it is saved.
  addAttributes(description, {{"settingObject", AttributeType::string, false, {}}});
  return description;
}

// The attributes nothing writes may be absent, so that a row saves.
EntityDescription hostDevice() {
  auto description = entity("MOHostDevice", Base::tessaryn, Bookkeeping::all, true);
  description.makeObject = EntityDescription::classOf<MOHostDevice>();
  // Required attributes here are the ones declared with false in the third field. isActive is
  // required too, but its default of false lets a row save when the writer does not set it.
  addAttributes(description, {{"apnsToken", AttributeType::string, true, {}},
                              {"applications", AttributeType::string, true, {}},
                              {"batteryStatus", AttributeType::string, true, {}},
                              {"brandName", AttributeType::string, false, {}},
                              {"deviceModel", AttributeType::string, false, {}},
                              {"id", AttributeType::integer16, true, {}},
                              {"imei", AttributeType::string, false, {}},
                              {"isActive", AttributeType::boolean, false, false},
                              {"mdmDeviceId", AttributeType::string, true, {}},
                              {"mdmProviderId", AttributeType::string, true, {}},
                              {"os_type", AttributeType::string, false, {}},
                              {"os_version", AttributeType::string, false, {}},
                              {"serialNumber", AttributeType::string, false, {}}});
  // A second index, beside the one on case and date from entity(), for finding a host device by
  // its own serial number.
  description.indexes.push_back({"serialNumber"});
  return description;
}

EntityDescription serviceProvider() {
  // No bookkeeping and no owner, so this entity has neither dates, a link to a case, nor an index.
  auto description = entity("MOServiceProvider", Base::plain, Bookkeeping::none, false);
  // Ten of the fourteen attributes are required and none has a default, the two booleans included,
  // so a writer must set all ten. simactivationDate is held as text, not as a date, and so cannot
  // be compared as one.
  addAttributes(description, {{"carrier", AttributeType::string, false, {}},
                              {"id", AttributeType::integer16, false, {}},
                              {"imsi", AttributeType::string, false, {}},
                              {"monthToDateDataUsage", AttributeType::double64, false, {}},
                              {"monthToDateSmsusage", AttributeType::double64, false, {}},
                              {"monthToDateUsage", AttributeType::double64, false, {}},
                              {"monthToDateVoiceUsage", AttributeType::double64, false, {}},
                              {"msisdn", AttributeType::string, true, {}},
                              {"overageLimitOverride", AttributeType::double64, false, {}},
                              {"ratePlan", AttributeType::string, true, {}},
                              {"simactivationDate", AttributeType::string, true, {}},
                              {"simIccid", AttributeType::string, true, {}},
                              {"simstatus", AttributeType::boolean, false, {}},
                              {"whetherActive", AttributeType::boolean, false, {}}});
  return description;
}

// One row per case, known by both its serial numbers: what the firmware updater must know of
// the case's program locations across launches. "pointedAtLocation" was written by earlier
// releases and is read by none; it stays so that their stores open unchanged.
EntityDescription caseFirmware() {
  // Tied to its case by the serial number text rather than by a vevezIrod link, so a row does not
  // depend on an MOVevezIrod row being there.
  auto description = entity("MOCaseFirmware", Base::plain, Bookkeeping::none, false);
  addAttributes(description, {{"accessorySerialNumber", AttributeType::string, false, {}},
                              {"lastStartedLocation", AttributeType::integer16, true, {}},
                              {"pointedAtLocation", AttributeType::integer16, true, {}},
                              {"serialNumber", AttributeType::string, false, {}}});
  description.indexes.push_back({"serialNumber"});
  return description;
}

// The daily sync never writes the serial number, so it may be absent.
EntityDescription dailySync() {
  auto description = entity("MODailySync", Base::plain, Bookkeeping::none, true);
  // entity() was called with the plain base and set no class, so this is the only place that makes
  // the rows MODailySync.
  description.makeObject = EntityDescription::classOf<MODailySync>();
  // The columns carry the names of measurements but hold dates, not readings. All six dates are
  // required and have no default, so a new row must set each one before it is saved.
  addAttributes(description, {{"barcode", AttributeType::date, false, {}},
                              {"barometricPressure", AttributeType::date, false, {}},
                              {"distanceTravelled", AttributeType::date, false, {}},
                              {"heatIndex", AttributeType::date, false, {}},
                              {"serialNumber", AttributeType::string, true, {}},
                              {"workingEnvironment", AttributeType::date, false, {}},
                              {"operationTime", AttributeType::date, false, {}}});
  return description;
}

EntityDescription vevezIrod() {
  // Filled by hand rather than through entity(), because here both dates are required, isSynced
  // has a default, and a case has no owning case to link to.
  EntityDescription description;
  description.name = "MOVevezIrod";
  description.makeObject = EntityDescription::classOf<MOVevezIrod>();
  description.attributes = {
      {"createdAt", AttributeType::date, false, {}},
      {"firmwareVersion", AttributeType::string, true, {}},
      {"hasIssue", AttributeType::boolean, false, false},
      {"hwSwIdentifiers", AttributeType::string, true, {}},
      {"isActive", AttributeType::boolean, false, false},
      {"isRegistered", AttributeType::boolean, false, false},
      {"isSynced", AttributeType::boolean, false, false},
      {"modelNumber", AttributeType::string, true, {}},
      {"serialNumber", AttributeType::string, false, {}},
      {"updatedAt", AttributeType::date, false, {}},
  };
  // The inverse of MOUser.vevezIrods.
  description.relationships.push_back(toOne("user", "MOUser"));
  // Cases are looked up by serial number, the key that the range queries are given.
  description.indexes.push_back({"serialNumber"});
  return description;
}

EntityDescription sensor() {
  auto description = entity("MOSensor", Base::tessaryn, Bookkeeping::createdAndUpdated, true);
  description.makeObject = EntityDescription::classOf<MOSensor>();
  // All three numbers may be absent, so a reader has to allow for a sensor row without them.
  description.attributes.push_back({"id", AttributeType::integer16, true, {}});
  description.attributes.push_back({"status", AttributeType::integer16, true, {}});
  description.attributes.push_back({"state", AttributeType::integer16, true, {}});
  return description;
}

}  // namespace

// Builds a fresh list on each call and shares no state. Each description is completed before it is
// moved into the list, since the local variable must not be relied on after the move. A
// relationship may name an entity that is pushed later, as MOVevezIrod does with MOUser.
std::vector<EntityDescription> tessarynEntityDescriptions() {
  constexpr auto T = Base::tessaryn;
  constexpr auto P = Base::plain;
  constexpr auto all = Bookkeeping::all;
  constexpr auto dates = Bookkeeping::createdAndUpdated;
  constexpr auto none = Bookkeeping::none;

  std::vector<EntityDescription> entities;
  entities.push_back(vevezIrod());
  entities.push_back(sensor());
  entities.push_back(authToken());
  entities.push_back(deviceSettings());
  entities.push_back(hostDevice());
  entities.push_back(serviceProvider());
  entities.push_back(caseFirmware());

  // Declares its own dates and isSynced, because entity() would make them optional and here they
  // are required.
  auto user = entity("MOUser", P, none, false);
  addAttributes(user, {{"code", AttributeType::string, true, {}},
                       {"createdAt", AttributeType::date, false, {}},
                       {"id", AttributeType::integer16, false, {}},
                       {"isSynced", AttributeType::boolean, false, {}},
                       {"organizationId", AttributeType::integer16, false, {}},
                       {"updatedAt", AttributeType::date, false, {}},
                       {"value", AttributeType::string, true, {}}});
  // The to-many side of the link: many cases, in no set order, with "user" naming the to-one that
  // vevezIrod() declares. Deleting a user clears that link and keeps the cases.
  user.relationships.push_back(
      {"vevezIrods", "MOVevezIrod", true, false, "user", DeleteRule::nullify});
  entities.push_back(std::move(user));

  entities.push_back(dailySync());
  // These three are the destinations that addVectorLinks() names, so renaming one means changing
  // it there as well.
  for (const char* name : {"MOAcceleration", "MOAngularVelocity", "MODirection"}) {
    entities.push_back(entity(name, T, all, true));
  }
  auto imu = entity("MOIMU", T, all, true);
  addVectorLinks(imu);
  entities.push_back(std::move(imu));
  // With no bookkeeping, a plain entity starts with only its link to the case, and so without the
  // index on case and date.
  entities.push_back(entity("MOHeatIndex", P, none, true));
  entities.push_back(entity("MOBarometricPressure", P, none, true));
  entities.push_back(entity("MOMotion", T, all, true));
  entities.push_back(entity("MOMotionMaster", P, none, true));
  entities.push_back(entity("MOEnvironment", T, all, true));
  entities.push_back(entity("MOMotionDetails", T, all, true));

  // A shock event owns its samples, in the order they were taken; they go with it.
  auto shockEvent = entity("MOShockEvent", T, all, true);
  // The two true values make the link to-many and ordered. Cascade works in one direction only:
  // deleting a sample leaves the event, because the sample's own link back uses nullify.
  shockEvent.relationships.push_back({"shockEventAccelerations", "MOShockEventAcceleration", true,
                                      true, "shockEvent", DeleteRule::cascade});
  entities.push_back(std::move(shockEvent));
  // Not owned by a case directly: a sample reaches its case through its event, so it gets no
  // vevezIrod link and no index on it.
  auto shockSample = entity("MOShockEventAcceleration", T, dates, false);
  // The name must match the inverse given in shockEventAccelerations, or the two ends do not form
  // one relationship.
  shockSample.relationships.push_back(toOne("shockEvent", "MOShockEvent"));
  entities.push_back(std::move(shockSample));

  entities.push_back(entity("MODistanceTravelled", T, all, true));
  for (const char* name : {"MOTemperatureIssue", "MOHumidityIssue", "MOBarometricPressureIssue",
                           "MOHeatIndexIssue", "MOAltitudeIssue", "MODistanceTravelledIssue"}) {
    entities.push_back(entity(name, T, all, true));
  }
  // Kept out of the loop above because it is plain and has no bookkeeping.
  entities.push_back(entity("MOOperationTimeIssue", P, none, true));
  auto imuIssue = entity("MOIMUIssue", T, all, true);
  addVectorLinks(imuIssue);
  entities.push_back(std::move(imuIssue));

  for (const char* name :
       {"MOAccelerationCRR", "MOTemperatureCRR", "MOHumidityCRR", "MOHeatIndexCRR", "MOAltitudeCRR",
        "MOLocationCRR", "MODistanceTravelledCRR"}) {
    entities.push_back(entity(name, T, all, true));
  }
  // Built apart from the loop because it needs the three vector links as well.
  auto imuRecord = entity("MOIMUCRR", T, all, true);
  addVectorLinks(imuRecord);
  entities.push_back(std::move(imuRecord));
  entities.push_back(entity("MOBarcodeCRR", T, all, true));
  auto barcode = entity("MOBarcode", T, all, true);
  // MOBarcode declares its own attributes, and does so before the description is moved into the
  // list.
  MOBarcode::addAttributes(barcode);
  entities.push_back(std::move(barcode));
  // All 40 entities are in the list by now. These calls come last so that they are handed the
  // whole catalogue; an entity pushed after them would not be seen by them.
  describeSampleEntities(entities);
  describeIssueEntities(entities);
  describeCRREntities(entities);
  return entities;
}

}  // namespace tessaryn
