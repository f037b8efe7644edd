// The rows of single sensor samples: accelerometer readings, the three vectors of an
// inertial reading, motion states, and three entities the model declares but nothing fills.
// Each constructor inserts its row (and child rows) into the given context, links it to the
// case row and never saves: the caller saves the context.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tessaryn/platform/store/managed_object.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/model.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_managed_object.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/motion.h"

namespace tessaryn {

// Thread safety of every row class here: as tessaryn::platform::store::ManagedObject.

// x, y, z and total of one vector reading, read back from a vector row.
class MOVectorRow : public TessarynManagedObject {
 public:
  float x() const;
  float y() const;
  float z() const;
  float total() const;
  tessaryn::platform::Date createdAt() const;
  std::shared_ptr<MOVevezIrod> vevezIrod() const;
};

class MOAcceleration : public MOVectorRow {
 public:
  static constexpr std::string_view entityName = "MOAcceleration";
  // Stamped with the reading's time.
  static std::shared_ptr<MOAcceleration> insert(const Acceleration& acceleration,
                                                const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                tessaryn::platform::store::ManagedObjectContext& context);
};

class MOAngularVelocity : public MOVectorRow {
 public:
  static constexpr std::string_view entityName = "MOAngularVelocity";
  // Without a case link; stamped with the insertion time.
  static std::shared_ptr<MOAngularVelocity> insert(const AngularVelocity& angularVelocity,
                                                   tessaryn::platform::store::ManagedObjectContext& context);
};

class MODirection : public MOVectorRow {
 public:
  static constexpr std::string_view entityName = "MODirection";
  // Without a case link; the total keeps the model's default.
  static std::shared_ptr<MODirection> insert(const Direction& direction,
                                             tessaryn::platform::store::ManagedObjectContext& context);
};

class MOIMU : public TessarynManagedObject {
 public:
  static constexpr std::string_view entityName = "MOIMU";

  std::shared_ptr<MOAcceleration> acceleration() const;
  std::shared_ptr<MOAngularVelocity> angularVelocity() const;
  std::shared_ptr<MODirection> direction() const;

  // Four rows: this one, and one row per vector (only the acceleration row has the case link).
  static std::shared_ptr<MOIMU> insert(const IMU& imu, const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                       tessaryn::platform::store::ManagedObjectContext& context);
};

class MOMotion : public TessarynManagedObject {
 public:
  static constexpr std::string_view entityName = "MOMotion";

  // The orientation's raw value as text ("0" to "6").
  std::string motionState() const;
  tessaryn::platform::Date createdAt() const;

  static std::shared_ptr<MOMotion> insert(const Motion& motion,
                                          const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                          tessaryn::platform::store::ManagedObjectContext& context);
};

// Declared, never filled; rows of these start without bookkeeping values.
class MOHeatIndex : public tessaryn::platform::store::ManagedObject {
 public:
  static constexpr std::string_view entityName = "MOHeatIndex";
};
class MOBarometricPressure : public tessaryn::platform::store::ManagedObject {
 public:
  static constexpr std::string_view entityName = "MOBarometricPressure";
};
class MOMotionMaster : public tessaryn::platform::store::ManagedObject {
 public:
  static constexpr std::string_view entityName = "MOMotionMaster";
};

// Gives the sample entities of the catalogue (sensor samples, environment, motion periods,
// shock events, distance travelled) their classes, attributes and the indexes their queries
// use. The entities must already be in `entities`, with their bookkeeping and case link.
void describeSampleEntities(std::vector<tessaryn::platform::store::EntityDescription>& entities);

}  // namespace tessaryn
