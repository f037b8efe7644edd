// Where one configurable-rate record goes: the live sink publishes it at once on its kind's
// topic; the store sink keeps it as a row of the current case until the broker connects and
// the resend publishes it. The payload builders give both forms of every kind, the live one
// from a sample and the stored one from a row, so the two cannot drift apart unnoticed.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tessaryn/crr/crr_topics.h"
#include "tessaryn/database/crr_entities.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/environment.h"

namespace tessaryn {

// The eight record kinds, in the order they are set up, removed and resent.
enum class CRRKind {
  acceleration,
  temperature,
  humidity,
  heatIndex,
  altitude,
  location,
  distanceTravelled,
  imu,
};

inline constexpr CRRKind kAllCRRKinds[] = {
    CRRKind::acceleration, CRRKind::temperature, CRRKind::humidity, CRRKind::heatIndex,
    CRRKind::altitude,     CRRKind::location,    CRRKind::distanceTravelled, CRRKind::imu,
};

// The topic a kind's records go to, live and resent alike.
CRRTopics topic(CRRKind kind);

// The JSON objects of the records: "time" in milliseconds since 1970 and "token" besides the
// kind's own keys. Live location and distance records are stamped with `now`.
namespace crr_payload {
nlohmann::json acceleration(const Acceleration& sample, const std::string& token);
nlohmann::json temperature(const Environment& sample, const std::string& token);
nlohmann::json humidity(const Environment& sample, const std::string& token);
nlohmann::json heatIndex(const Environment& sample, const std::string& token);
nlohmann::json altitude(const Environment& sample, const std::string& token);
nlohmann::json location(double latitude, double longitude, tessaryn::platform::Date now,
                        const std::string& token);
nlohmann::json distanceTravelled(double kilometres, tessaryn::platform::Date now,
                                 const std::string& token);
nlohmann::json imu(const IMU& sample, const std::string& token);

// The stored form of a row of `kind`, stamped with the row's creation time; nothing when the
// row is not of the kind's entity.
std::optional<nlohmann::json> stored(CRRKind kind, const MOCRRRow& row, const std::string& token);
}  // namespace crr_payload

// One operation per record kind; none returns anything.
class CRRFactoryContainer {
 public:
  virtual ~CRRFactoryContainer() = default;
  virtual void syncAcceleration(const Acceleration& sample) = 0;
  virtual void syncTemperature(const Environment& sample) = 0;
  virtual void syncHumidity(const Environment& sample) = 0;
  virtual void syncHeatIndex(const Environment& sample) = 0;
  virtual void syncAltitude(const Environment& sample) = 0;
  virtual void syncLocation(double latitude, double longitude) = 0;
  virtual void syncDistanceTravelled(double kilometres) = 0;
  virtual void syncIMU(const IMU& sample) = 0;
};

// Publishes each record at once through TessarynMQTTQueue; without a stored access token the
// record is skipped. It never falls back to the store. Thread safety: any thread; it runs on
// the caller's thread.
class CRRMQTTContainer final : public CRRFactoryContainer {
 public:
  static CRRMQTTContainer& shared();

  void syncAcceleration(const Acceleration& sample) override;
  void syncTemperature(const Environment& sample) override;
  void syncHumidity(const Environment& sample) override;
  void syncHeatIndex(const Environment& sample) override;
  void syncAltitude(const Environment& sample) override;
  void syncLocation(double latitude, double longitude) override;
  void syncDistanceTravelled(double kilometres) override;
  void syncIMU(const IMU& sample) override;
};

// Stores each record as one row of the current case on the database queue. Each operation
// copies the reading into a block and returns at once; the block takes the hub's current
// case row into its own context by identity. Without a current case row (or when the row is
// gone) the reading is dropped; a failed save is logged by the database manager.
// Thread safety: any thread.
class CRRCoreDataContainer final : public CRRFactoryContainer {
 public:
  static CRRCoreDataContainer& shared();

  void syncAcceleration(const Acceleration& sample) override;
  void syncTemperature(const Environment& sample) override;
  void syncHumidity(const Environment& sample) override;
  void syncHeatIndex(const Environment& sample) override;
  void syncAltitude(const Environment& sample) override;
  void syncLocation(double latitude, double longitude) override;
  void syncDistanceTravelled(double kilometres) override;
  void syncIMU(const IMU& sample) override;
};

}  // namespace tessaryn
