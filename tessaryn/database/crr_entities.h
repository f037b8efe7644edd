// The configurable-rate record rows: a record that could not be published when it was read
// waits here, linked to its case and unsynced, until the broker connects and the resend
// publishes and deletes it. Each constructor inserts its row into the given context (whose
// case row it links) and never saves. The accessors give the vector values in the form the
// resent payload carries them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_managed_object.h"
#include "tessaryn/model/barcode.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/model.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/environment.h"

namespace tessaryn {

// What every record row answers. Thread safety of every row class here: as
// tessaryn::platform::store::ManagedObject.
class MOCRRRow : public TessarynManagedObject {
 public:
  tessaryn::platform::Date createdAt() const;
  bool isSynced() const;
  std::shared_ptr<MOVevezIrod> vevezIrod() const;
  // A number attribute by name; 0 when unset.
  double number(std::string_view key) const;
};

class MOAccelerationCRR : public MOCRRRow {
 public:
  static constexpr std::string_view entityName = "MOAccelerationCRR";
  // Stamped with the sample's time.
  static std::shared_ptr<MOAccelerationCRR> insert(const Acceleration& acceleration,
                                                   const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                   tessaryn::platform::store::ManagedObjectContext& context);
  // "x", "y", "z", "total": one bare dictionary, not wrapped in an array.
  std::map<std::string, float> mqttData() const;
};

// Degrees Celsius only; the resend works out Fahrenheit.
class MOTemperatureCRR : public MOCRRRow {
 public:
  static constexpr std::string_view entityName = "MOTemperatureCRR";
  static std::shared_ptr<MOTemperatureCRR> insert(const Environment& environment,
                                                  const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                  tessaryn::platform::store::ManagedObjectContext& context);
};

class MOHumidityCRR : public MOCRRRow {
 public:
  static constexpr std::string_view entityName = "MOHumidityCRR";
  static std::shared_ptr<MOHumidityCRR> insert(const Environment& environment,
                                               const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                               tessaryn::platform::store::ManagedObjectContext& context);
};

class MOHeatIndexCRR : public MOCRRRow {
 public:
  static constexpr std::string_view entityName = "MOHeatIndexCRR";
  static std::shared_ptr<MOHeatIndexCRR> insert(const Environment& environment,
                                                const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                tessaryn::platform::store::ManagedObjectContext& context);
};

// The metre attribute is spelled `altitideMeter` in the store.
class MOAltitudeCRR : public MOCRRRow {
 public:
  static constexpr std::string_view entityName = "MOAltitudeCRR";
  static std::shared_ptr<MOAltitudeCRR> insert(const Environment& environment,
                                               const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                               tessaryn::platform::store::ManagedObjectContext& context);
};

// Stamped with the moment of insertion.
class MOLocationCRR : public MOCRRRow {
 public:
  static constexpr std::string_view entityName = "MOLocationCRR";
  static std::shared_ptr<MOLocationCRR> insert(double latitude, double longitude,
                                               const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                               tessaryn::platform::store::ManagedObjectContext& context);
};

// Kilometres and miles (× 0.62137 in double precision); stamped with the moment of insertion.
class MODistanceTravelledCRR : public MOCRRRow {
 public:
  static constexpr std::string_view entityName = "MODistanceTravelledCRR";
  static std::shared_ptr<MODistanceTravelledCRR> insert(
      double distance, const std::shared_ptr<MOVevezIrod>& vevezIrod,
      tessaryn::platform::store::ManagedObjectContext& context);
};

// Four rows: this one and one per vector, stamped with the moment of insertion. The children
// belong to the record alone: the acceleration child is not linked to the case, so it never
// counts among the case's acceleration samples (history, day aggregates, clean-up), and
// deleteWithChildren() removes all four together.
class MOIMUCRR : public MOCRRRow {
 public:
  static constexpr std::string_view entityName = "MOIMUCRR";
  static std::shared_ptr<MOIMUCRR> insert(const IMU& imu,
                                          const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                          tessaryn::platform::store::ManagedObjectContext& context);
  // One-element arrays: "x", "y", "z", "total" of the acceleration and angular-velocity
  // children, "x", "y", "z" of the direction child; a missing child gives zeros.
  MQTTData accelerationMQTTData() const;
  MQTTData angularVelocityMQTTData() const;
  MQTTData directionMQTTData() const;
  // Deletes the row and its three children from `context` (not saved).
  static void deleteWithChildren(const std::shared_ptr<MOIMUCRR>& row,
                                 tessaryn::platform::store::ManagedObjectContext& context);
};

// Part of the model; nothing in the framework writes or reads these rows.
class MOBarcodeCRR : public MOCRRRow {
 public:
  static constexpr std::string_view entityName = "MOBarcodeCRR";
  static std::shared_ptr<MOBarcodeCRR> insert(const Barcode& barcode,
                                              const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                              tessaryn::platform::store::ManagedObjectContext& context);
};

// Gives the record entities of the catalogue their classes and columns. The entities must
// already be in `entities`, with their case link.
void describeCRREntities(std::vector<tessaryn::platform::store::EntityDescription>& entities);

}  // namespace tessaryn
