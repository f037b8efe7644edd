// The issue rows: an issue whose upload failed waits here, linked to its case and unsynced,
// until the stored-issue upload sends it. Each constructor inserts its row into the given
// context (whose case row it links) and never saves: the writer saves the context. Rows keep
// the figures exactly as the record carries them; the distance row widens them to double, the
// operation-time row writes them as decimal text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_managed_object.h"
#include "tessaryn/model/issue_records.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/model.h"
#include "tessaryn/model/acceleration.h"

namespace tessaryn {

// What every issue row answers. Thread safety of every row class here: as
// tessaryn::platform::store::ManagedObject.
class MOIssueRow : public TessarynManagedObject {
 public:
  // The state's raw text; empty when unset.
  std::string type() const;
  std::optional<tessaryn::platform::Date> createdAt() const;
  bool isSynced() const;
  // Nothing where the kind carries no unit.
  std::optional<std::string> unit() const;
  std::optional<std::string> unitAbbreviation() const;
  std::shared_ptr<MOVevezIrod> vevezIrod() const;
  // A figure attribute by name; nothing when unset.
  std::optional<double> figure(std::string_view key) const;
};

class MOTemperatureIssue : public MOIssueRow {
 public:
  static constexpr std::string_view entityName = "MOTemperatureIssue";
  static std::shared_ptr<MOTemperatureIssue> insert(const TemperatureIssue& temperature,
                                                    const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                    tessaryn::platform::store::ManagedObjectContext& context);
};

class MOHumidityIssue : public MOIssueRow {
 public:
  static constexpr std::string_view entityName = "MOHumidityIssue";
  static std::shared_ptr<MOHumidityIssue> insert(const HumidityIssue& humidity,
                                                 const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                 tessaryn::platform::store::ManagedObjectContext& context);
};

class MOBarometricPressureIssue : public MOIssueRow {
 public:
  static constexpr std::string_view entityName = "MOBarometricPressureIssue";
  static std::shared_ptr<MOBarometricPressureIssue> insert(
      const BarometricPessureIssue& pressure, const std::shared_ptr<MOVevezIrod>& vevezIrod,
      tessaryn::platform::store::ManagedObjectContext& context);
};

class MOHeatIndexIssue : public MOIssueRow {
 public:
  static constexpr std::string_view entityName = "MOHeatIndexIssue";
  static std::shared_ptr<MOHeatIndexIssue> insert(const HeatIndexIssue& heatIndex,
                                                  const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                  tessaryn::platform::store::ManagedObjectContext& context);
};

// The reading is kept in the attribute `temperature`: the entity has none named after it.
class MOAltitudeIssue : public MOIssueRow {
 public:
  static constexpr std::string_view entityName = "MOAltitudeIssue";
  static std::shared_ptr<MOAltitudeIssue> insert(const AltitudeIssue& altitude,
                                                 const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                 tessaryn::platform::store::ManagedObjectContext& context);
};

class MODistanceTravelledIssue : public MOIssueRow {
 public:
  static constexpr std::string_view entityName = "MODistanceTravelledIssue";
  static std::shared_ptr<MODistanceTravelledIssue> insert(
      const DistanceTravelledIssue& distanceTravelled, const std::shared_ptr<MOVevezIrod>& vevezIrod,
      tessaryn::platform::store::ManagedObjectContext& context);
};

// Figures as text. It starts unsynced and stamped, like every issue row.
class MOOperationTimeIssue : public MOIssueRow {
 public:
  static constexpr std::string_view entityName = "MOOperationTimeIssue";
  static std::shared_ptr<MOOperationTimeIssue> insert(
      const OperationTimeIssue& operationTime, const std::shared_ptr<MOVevezIrod>& vevezIrod,
      tessaryn::platform::store::ManagedObjectContext& context);
  // The text attribute by name; nothing when unset.
  std::optional<std::string> text(std::string_view key) const;
};

// No flow of the framework makes one; the stored-issue upload still reads such rows. Its
// constructor sets no `type`.
class MOIMUIssue : public MOIssueRow {
 public:
  static constexpr std::string_view entityName = "MOIMUIssue";
  // Four rows: this one and one per vector; only the acceleration row is linked to the case.
  static std::shared_ptr<MOIMUIssue> insert(const IMU& imu, const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                            tessaryn::platform::store::ManagedObjectContext& context);
};

// Gives the issue entities of the catalogue their classes and columns. The entities must
// already be in `entities`, with their case link.
void describeIssueEntities(std::vector<tessaryn::platform::store::EntityDescription>& entities);

}  // namespace tessaryn
