// Environment rows: one MOEnvironment row per fully valid reading of a case, the newest of
// them (which seeds the environment cache), and the aggregate of a time range with its
// unit-converting reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/value.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_managed_object.h"
#include "tessaryn/model/environment.h"

namespace tessaryn {

// The aggregate of the environment rows of one time range. Thread safety: an immutable
// value; any thread.
struct EnvironmentalDetails {
  float maxTemp = 0;
  float minTemp = 0;
  float avgTemp = 0;
  float maxHum = 0;
  float minHum = 0;
  float avgHum = 0;
  float maxPressure = 0;
  float minPressure = 0;
  float avgPressure = 0;
  float maxHeatIndex = 0;
  float minHeatIndex = 0;
  float avgHeatIndex = 0;
  tessaryn::platform::Date createdDate;
  std::int64_t entriesCount = 0;

  // Nothing when any of the fourteen keys is missing or of another kind.
  static std::optional<EnvironmentalDetails> fromResponse(
      const tessaryn::platform::store::Dictionary& response);

  float maxTempInCelcius() const { return maxTemp; }
  float minTempInCelcius() const { return minTemp; }
  float avgTempInCelcius() const { return avgTemp; }
  float maxTempInFahrenheit() const;
  float minTempInFahrenheit() const;
  float avgTempInFahrenheit() const;
  float maxHeatIndexCelcius() const { return maxHeatIndex; }
  float minHeatIndexCelcius() const { return minHeatIndex; }
  float avgHeatIndexCelcius() const { return avgHeatIndex; }
  float maxHeatIndexFahrenheit() const;
  float minHeatIndexFahrenheit() const;
  float avgHeatIndexFahrenheit() const;
  float maxPressureInPSI() const;
  float minPressureInPSI() const;
  float avgPressureInPSI() const;
  float maxPressureInKPA() const;
  float minPressureInKPA() const;
  float avgPressureInKPA() const;
  // Pressure altitude falls as pressure rises: the highest altitude of the range is that of
  // its lowest pressure, the lowest altitude that of its highest pressure.
  float avgAltitudeInFeet() const;
  float maxAltitudeInFeet() const;
  float minAltitudeInFeet() const;
  float avgAltitudeInMeter() const;
  float maxAltitudeInMeter() const;
  float minAltitudeInMeter() const;
};

// Thread safety: as tessaryn::platform::store::ManagedObject; the class operations from any thread.
class MOEnvironment : public TessarynManagedObject {
 public:
  static constexpr std::string_view entityName = "MOEnvironment";

  float temperature() const;
  float humidity() const;
  float pressure() const;
  float heatIndex() const;
  tessaryn::platform::Date createdAt() const;

  // Stamped with the reading's time.
  static std::shared_ptr<MOEnvironment> insert(const Environment& environment,
                                               const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                               tessaryn::platform::store::ManagedObjectContext& context);

  // The connected case's newest row, by creation time, read on the view context; nothing
  // without a connected case, without rows, or when the fetch fails (logged).
  static std::shared_ptr<MOEnvironment> fetchLastSavedEnvironments();
  // The connected case's rows of [fromDate, toDate); nothing without a connected case,
  // without rows, or when the fetch fails.
  static std::optional<EnvironmentalDetails> getEnvironmentalDetails(tessaryn::platform::Date fromDate,
                                                                     tessaryn::platform::Date toDate);
  // The rows of the case `serialNumber` in [fromDate, toDate): an error when the query
  // fails, no value for a range without rows.
  static tessaryn::platform::store::Result<std::optional<EnvironmentalDetails>>
  queryEnvironmentalDetails(const std::string& serialNumber, tessaryn::platform::Date fromDate,
                            tessaryn::platform::Date toDate);
};

// The first value of the environment cache: the temperature, humidity and pressure of the
// connected case's newest stored row, else 25 degrees Celsius, humidity 0 and pressure 0; all
// flags valid, stamped now. Thread safety: any thread.
Environment environmentCacheSeed();

}  // namespace tessaryn
