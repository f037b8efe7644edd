// The record payloads, the live sink and the store sink.
#include "tessaryn/crr/crr_containers.h"

#include "tessaryn/crr/detail/payload_json.h"
#include "tessaryn/crr/mqtt_publisher.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/webservice/auth_token.h"

namespace tessaryn {

using nlohmann::json;

namespace {

using detail::stamped;
using detail::vector;
using detail::vectors;

// Works in single precision throughout: 25 gives 25 * 1.8 + 32 = 77.
float celsiusToFahrenheit(float celsius) { return celsius * 1.8f + 32.0f; }

}  // namespace

// The switch has no default, so compilers that check enum switches can warn when a new kind lacks
// a topic. The return after it serves only values outside the enumeration, which fall to the
// acceleration topic.
CRRTopics topic(CRRKind kind) {
  switch (kind) {
    case CRRKind::acceleration: return CRRTopics::acceleration;
    case CRRKind::temperature: return CRRTopics::temperature;
    case CRRKind::humidity: return CRRTopics::humidity;
    case CRRKind::heatIndex: return CRRTopics::heatIndex;
    case CRRKind::altitude: return CRRTopics::altitude;
    case CRRKind::location: return CRRTopics::location;
    case CRRKind::distanceTravelled: return CRRTopics::distanceTravelled;
    case CRRKind::imu: return CRRTopics::imu;
  }
  return CRRTopics::acceleration;
}

// ---- Payloads ----

namespace crr_payload {

// The vectors come from the sample's mqttData() through the list helper. The stored form fills the
// same key through the helper for one vector, so a change to one side needs a look at the other.
json acceleration(const Acceleration& sample, const std::string& token) {
  auto payload = stamped(sample.timeStamp(), token);
  payload["acceleration_vector"] = vectors(sample.mqttData());
  return payload;
}

// Both scales are taken from the sample. The stored form reads only Celsius from its row and
// computes Fahrenheit, so the two paths get temp_f differently.
json temperature(const Environment& sample, const std::string& token) {
  auto payload = stamped(sample.timeStamp(), token);
  payload["temp_c"] = sample.temperatureInCelcius();
  payload["temp_f"] = sample.temperatureInFahrenheit();
  return payload;
}

// The key is the one stored() uses for a humidity row, and must stay the same in both for live and
// resent records to match.
json humidity(const Environment& sample, const std::string& token) {
  auto payload = stamped(sample.timeStamp(), token);
  payload["humidity"] = sample.humidity();
  return payload;
}

// No conversion happens here: the sample supplies both scales, as the row does in the stored form.
json heatIndex(const Environment& sample, const std::string& token) {
  auto payload = stamped(sample.timeStamp(), token);
  payload["heat_index_c"] = sample.heatIndexCelcius();
  payload["heat_index_f"] = sample.heatIndexFahrenheit();
  return payload;
}

// Feet and metres are each asked of the sample, so any relation between them is settled there.
json altitude(const Environment& sample, const std::string& token) {
  auto payload = stamped(sample.timeStamp(), token);
  payload["altitude_feet"] = sample.altitudeInFeet();
  payload["altitude_meter"] = sample.altitudeInMeter();
  return payload;
}

// Coordinates arrive as plain numbers with no time of their own, so the caller passes the moment
// to stamp. The live form also carries a "location" key, which stored() does not write.
json location(double latitude, double longitude, tessaryn::platform::Date now,
              const std::string& token) {
  auto payload = stamped(now, token);
  payload["latitude"] = latitude;
  payload["longitude"] = longitude;
  payload["location"] = "";
  return payload;
}

// Miles are derived from kilometres at 0.62137 each, so 10 km is sent as 6.2137 miles. The stored
// form reads both distances from the row instead of converting.
json distanceTravelled(double kilometres, tessaryn::platform::Date now, const std::string& token) {
  auto payload = stamped(now, token);
  payload["distance_travelled_kms"] = kilometres;
  payload["distance_travelled_miles"] = kilometres * 0.62137;
  return payload;
}

// The three lists are separate keys under one time stamp, and stored() writes the same three for
// an IMU row.
json imu(const IMU& sample, const std::string& token) {
  auto payload = stamped(sample.timeStamp(), token);
  payload["acceleration_vector"] = vectors(sample.accelerationMQTTData());
  payload["angular_velocity_vector"] = vectors(sample.angularVelocityMQTTData());
  payload["direction_vector"] = vectors(sample.directionMQTTData());
  return payload;
}

// Builds the stamped base first, then checks that the row's class matches the kind before reading
// from it; on a mismatch the half-built payload is dropped. Acceleration and IMU need the typed
// row for its vector accessors, while the other kinds use the cast only as a check and read
// columns by key. Those keys are plain text, so the compiler cannot catch one that differs from
// the entity's.
std::optional<json> stored(CRRKind kind, const MOCRRRow& row, const std::string& token) {
  auto payload = stamped(row.createdAt(), token);
  // Narrows a column to single precision. Latitude, longitude and the distances bypass it and keep
  // what number() returns, since a float's roughly seven digits would coarsen coordinates.
  const auto single = [&](std::string_view key) { return static_cast<float>(row.number(key)); };
  switch (kind) {
    case CRRKind::acceleration: {
      const auto* record = dynamic_cast<const MOAccelerationCRR*>(&row);
      if (!record) return std::nullopt;
      payload["acceleration_vector"] = vector(record->mqttData());
      return payload;
    }
    case CRRKind::temperature:
      if (!dynamic_cast<const MOTemperatureCRR*>(&row)) return std::nullopt;
      payload["temp_c"] = single("temperature");
      // Fahrenheit is computed from the narrowed Celsius value: a row holding 20 is sent as 20 and
      // 68.
      payload["temp_f"] = celsiusToFahrenheit(single("temperature"));
      return payload;
    case CRRKind::humidity:
      if (!dynamic_cast<const MOHumidityCRR*>(&row)) return std::nullopt;
      payload["humidity"] = single("humidity");
      return payload;
    case CRRKind::heatIndex:
      if (!dynamic_cast<const MOHeatIndexCRR*>(&row)) return std::nullopt;
      payload["heat_index_c"] = single("heatIndexCelsius");
      payload["heat_index_f"] = single("heatIndexFahrenheit");
      return payload;
    case CRRKind::altitude:
      if (!dynamic_cast<const MOAltitudeCRR*>(&row)) return std::nullopt;
      payload["altitude_feet"] = single("altitudeFeet");
      payload["altitude_meter"] = single("altitideMeter");
      return payload;
    case CRRKind::location:
      if (!dynamic_cast<const MOLocationCRR*>(&row)) return std::nullopt;
      payload["latitude"] = row.number("latitude");
      payload["longitude"] = row.number("longitude");
      return payload;
    case CRRKind::distanceTravelled:
      if (!dynamic_cast<const MODistanceTravelledCRR*>(&row)) return std::nullopt;
      payload["distance_travelled_kms"] = row.number("distanceKms");
      payload["distance_travelled_miles"] = row.number("distanceMiles");
      return payload;
    case CRRKind::imu: {
      const auto* record = dynamic_cast<const MOIMUCRR*>(&row);
      if (!record) return std::nullopt;
      payload["acceleration_vector"] = vectors(record->accelerationMQTTData());
      payload["angular_velocity_vector"] = vectors(record->angularVelocityMQTTData());
      payload["direction_vector"] = vectors(record->directionMQTTData());
      return payload;
    }
  }
  // Every case above returns, so only a value outside the enumeration gets here.
  return std::nullopt;
}

}  // namespace crr_payload

// ---- The live sink ----

namespace {

// Reads the token anew for every record; without one nothing is published.
template <class Build>
void publishLive(CRRKind kind, Build build) {
  // Checked before the builder runs, so without a token no payload is built and no clock is read.
  const auto token = storedAccessToken();
  if (!token) return;
  // The builder is called here, before this function returns. That is why the callers' lambdas may
  // capture the sample by reference; deferring the call would leave those references dangling.
  TessarynMQTTQueue::publishData(MQTTPublish(build(*token), topic(kind)));
}

}  // namespace

// Created on first use, with initialisation that is thread-safe in C++, and never destroyed, so
// references to it stay good until the process ends.
CRRMQTTContainer& CRRMQTTContainer::shared() {
  static auto* container = new CRRMQTTContainer();
  return *container;
}

// Like its siblings, pairs a kind with the builder of the same kind. The kind alone picks the
// topic, so a mismatched pair would compile and send the payload to the wrong topic.
void CRRMQTTContainer::syncAcceleration(const Acceleration& sample) {
  publishLive(CRRKind::acceleration,
              [&](const std::string& token) { return crr_payload::acceleration(sample, token); });
}

void CRRMQTTContainer::syncTemperature(const Environment& sample) {
  publishLive(CRRKind::temperature,
              [&](const std::string& token) { return crr_payload::temperature(sample, token); });
}

void CRRMQTTContainer::syncHumidity(const Environment& sample) {
  publishLive(CRRKind::humidity,
              [&](const std::string& token) { return crr_payload::humidity(sample, token); });
}

void CRRMQTTContainer::syncHeatIndex(const Environment& sample) {
  publishLive(CRRKind::heatIndex,
              [&](const std::string& token) { return crr_payload::heatIndex(sample, token); });
}

void CRRMQTTContainer::syncAltitude(const Environment& sample) {
  publishLive(CRRKind::altitude,
              [&](const std::string& token) { return crr_payload::altitude(sample, token); });
}

// The clock is read inside the builder, so the stamp is the moment of publishing.
void CRRMQTTContainer::syncLocation(double latitude, double longitude) {
  publishLive(CRRKind::location, [&](const std::string& token) {
    return crr_payload::location(latitude, longitude, tessaryn::platform::now(), token);
  });
}

// Stamped like a location, since a bare distance carries no time.
void CRRMQTTContainer::syncDistanceTravelled(double kilometres) {
  publishLive(CRRKind::distanceTravelled, [&](const std::string& token) {
    return crr_payload::distanceTravelled(kilometres, tessaryn::platform::now(), token);
  });
}

void CRRMQTTContainer::syncIMU(const IMU& sample) {
  publishLive(CRRKind::imu, [&](const std::string& token) { return crr_payload::imu(sample, token); });
}

// ---- The store sink ----

namespace {

// The block runs on its context's queue and touches only rows of that context; the hub's
// current case row lends it nothing but its identity.
template <class Insert>
void store(Insert insert) {
  // The insert step is moved into the block, which may run after the caller has returned. Callers
  // therefore capture readings by value, unlike the live sink.
  TSDatabaseManager::performBlock([insert = std::move(insert)](const TSDatabaseManager::ContextPtr& context) {
    // Looked up when the block runs, not when the reading was handed over. If the current case
    // changes in between, the reading goes to the new one.
    const auto current = TessarynSettingsAccess::vevezIrodMO();
    if (!current) return;
    auto caseRow = getObject<MOVevezIrod>(*current, *context);
    if (!caseRow) return;
    // A failed insert ends the block before the save, so the context is not saved for a row that
    // was not made.
    if (!insert(caseRow, *context)) return;
    TSDatabaseManager::saveManagedObjectContext(*context);
  });
}

}  // namespace

CRRCoreDataContainer& CRRCoreDataContainer::shared() {
  static auto* container = new CRRCoreDataContainer();
  return *container;
}

// The lambda reports success by turning the inserted row into a bool, which store() uses to decide
// on the save. Its generic parameters take whatever row and context types store() passes.
void CRRCoreDataContainer::syncAcceleration(const Acceleration& sample) {
  store([sample](const auto& caseRow, auto& context) {
    return MOAccelerationCRR::insert(sample, caseRow, context) != nullptr;
  });
}

void CRRCoreDataContainer::syncTemperature(const Environment& sample) {
  store([sample](const auto& caseRow, auto& context) {
    return MOTemperatureCRR::insert(sample, caseRow, context) != nullptr;
  });
}

void CRRCoreDataContainer::syncHumidity(const Environment& sample) {
  store([sample](const auto& caseRow, auto& context) {
    return MOHumidityCRR::insert(sample, caseRow, context) != nullptr;
  });
}

void CRRCoreDataContainer::syncHeatIndex(const Environment& sample) {
  store([sample](const auto& caseRow, auto& context) {
    return MOHeatIndexCRR::insert(sample, caseRow, context) != nullptr;
  });
}

void CRRCoreDataContainer::syncAltitude(const Environment& sample) {
  store([sample](const auto& caseRow, auto& context) {
    return MOAltitudeCRR::insert(sample, caseRow, context) != nullptr;
  });
}

// No time is passed along; when the row is resent, its creation time becomes the stamp.
void CRRCoreDataContainer::syncLocation(double latitude, double longitude) {
  store([latitude, longitude](const auto& caseRow, auto& context) {
    return MOLocationCRR::insert(latitude, longitude, caseRow, context) != nullptr;
  });
}

// Only kilometres are handed over, yet the resend reads a miles column too, so filling that column
// is left to the entity's insert.
void CRRCoreDataContainer::syncDistanceTravelled(double kilometres) {
  store([kilometres](const auto& caseRow, auto& context) {
    return MODistanceTravelledCRR::insert(kilometres, caseRow, context) != nullptr;
  });
}

// The whole IMU sample is copied into the block, so all three of its vector sets belong to the
// same reading.
void CRRCoreDataContainer::syncIMU(const IMU& sample) {
  store([sample](const auto& caseRow, auto& context) {
    return MOIMUCRR::insert(sample, caseRow, context) != nullptr;
  });
}

}  // namespace tessaryn
