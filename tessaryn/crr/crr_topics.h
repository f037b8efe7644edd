// The fixed MQTT topics the framework publishes on: configurable-rate records and live feeds.
// Each case's raw value is the topic string sent to the broker.
#pragma once

#include <array>
#include <string_view>

#include "tessaryn/model/text_enumeration.h"

namespace tessaryn {

// Ties each topic enumerator to the exact string used as its MQTT topic, through a TextEnumCases
// specialisation that lists every pair. The enumerators ending in _livefeed have strings of their
// own, apart from those of the records, while location has a single topic and no live-feed twin.
enum class CRRTopics {
  acceleration,
  temperature,
  heatIndex,
  humidity,
  altitude,
  barometricPressure,
  distanceTravelled,
  location,
  imu,
  barcode,
  acceleration_livefeed,
  temperature_livefeed,
  heatIndex_livefeed,
  barometricPressure_livefeed,
  imu_livefeed,
};

template <>
struct TextEnumCases<CRRTopics> {
  // The array's size is deduced from its rows, so an enumerator added without a row here shortens
  // nothing visibly and raises no error in this declaration. The strings follow no single pattern
  // (imu_livefeed lacks the _topic ending), so they cannot be derived from the names.
  static constexpr std::array all = {
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, acceleration, "crr_acceleration"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, temperature, "crr_temperature"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, heatIndex, "crr_heat_index"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, humidity, "crr_humidity"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, altitude, "crr_altitude"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, barometricPressure, "crr_barometric_pressure"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, distanceTravelled, "crr_distance_travelled"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, location, "device_location_update"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, imu, "crr_imu"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, barcode, "barcode_transaction_details"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, acceleration_livefeed, "shock_event_real_time_topic"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, temperature_livefeed, "working_env_event_real_time_topic"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, heatIndex_livefeed, "heat_index_real_time_topic"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, barometricPressure_livefeed,
                              "barometric_pressure_real_time_topic"),
      TESSARYN_TEXT_ENUM_CASE(CRRTopics, imu_livefeed, "imu_real_time"),
  };
};

}  // namespace tessaryn
