/*
 * Builds calibration and alert payloads and works out which alert events a sensor payload raises.
 * Condition bytes are stored as they arrive and decoded when a reading is checked. For each
 * reading, alertEventsFor picks floats out at fixed offsets, compares them with the stored
 * conditions and updates the met flags in SensorAlertState. Those flags carry over from call to
 * call, so one state must see the readings in the order they are sent.
 */
#include "tools/case_sim/case_alerts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/model/environment.h"
#include "tessaryn/link/op_code.h"
#include "tools/case_sim/case_bytes.h"

namespace case_sim {

namespace {

using tessaryn::OPCode;

// Copies through memcpy because offsets such as 11 or 5 are not aligned for a float. A read that
// would pass the end gives 0 instead.
float floatAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  float value = 0;
  if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// An enabled record's threshold and direction against `value`.
bool recordMet(const AlertRecord& record, float value) {
  // A disabled record counts as not met, so checkTable clears its flag; enabling it again while
  // the value is still past the threshold raises a new event.
  if (record[0] == 0) return false;
  const float threshold = floatAt(record, 4);
  // Both comparisons are strict, so a value equal to the threshold meets neither direction. Any
  // type byte other than 1 means below.
  return record[3] == 1 ? value > threshold : value < threshold;
}

// Raises an event for each record the value crosses into.
template <std::size_t N>
void checkTable(const std::array<AlertRecord, N>& table, std::array<bool, N>& met, float value,
                bool& crossed) {
  // With a threshold of 1000 and type 1, the values 990, 1010, 1020, 990, 1010 set `crossed` at
  // the second and the fifth. The flag is only ever raised here, so the caller starts it at false,
  // and several records crossing together still give one event.
  for (std::size_t i = 0; i < N; ++i) {
    const bool now = recordMet(table[i], value);
    if (now && !met[i]) crossed = true;
    met[i] = now;
  }
}

float magnitude(float x, float y, float z) {
  return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

void setEnvironmentAlertRecord(std::span<AlertRecord> table,
                               std::span<const std::uint8_t> payload) {
  // The payload must hold the index byte and at most eight record bytes, because its length
  // decides how much is copied.
  const std::size_t index = payload[0];
  if (index >= table.size()) return;
  std::copy(payload.begin() + 1, payload.end(), table[index].begin());
}

Bytes environmentAlertTable(std::span<const AlertRecord> table) {
  Bytes bytes;
  for (const auto& record : table) bytes.insert(bytes.end(), record.begin(), record.end());
  return bytes;
}

bool isCalibrationOpCode(std::uint16_t opCode) {
  return opCode == tessaryn::rawValue(OPCode::OPC_IMU_CALIBRATION) ||
         opCode == tessaryn::rawValue(OPCode::OPC_ACCELERATION_CALIBRATION) ||
         opCode == tessaryn::rawValue(OPCode::OPC_ENVIRONMENT_CALIBRATION);
}

Bytes calibrationStatusPayload(std::span<const std::uint8_t> request,
                               const CalibrationBehaviour& behaviour) {
  // Bytes 0-7: the case's uptime in milliseconds, which the phone does not read.
  const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
                          tessaryn::platform::Clock::current().uptime())
                          .count();
  Bytes bytes = tessaryn::DataConvertible<std::int64_t>::data(static_cast<std::int64_t>(uptime));
  // A request too short to hold a byte has zero echoed in its place.
  bytes.push_back(behaviour.reportedSensorType.value_or(request.empty() ? 0 : request[0]));
  bytes.push_back(request.size() > 1 ? request[1] : 0);
  bytes.push_back(behaviour.status);
  return bytes;
}

Bytes imuAlertPayload(float ax, float ay, float az, float gx, float gy, float gz) {
  // Eight zero bytes lead the payload, which puts the first reading at offset 8, where
  // alertEventsFor looks for it in inertial payloads.
  Bytes bytes(8, 0);
  for (float value : {ax, ay, az, gx, gy, gz, 0.0f, 0.0f, 0.0f}) appendFloat(bytes, value);
  return bytes;
}

Bytes barometricAlertPayload(float pressure) {
  Bytes bytes(8, 0);
  appendFloat(bytes, pressure);
  return bytes;
}

Bytes heatIndexAlertPayload(float temperature, float humidity) {
  Bytes bytes(8, 0);
  appendFloat(bytes, temperature);
  appendFloat(bytes, humidity);
  return bytes;
}

std::vector<AlertEvent> alertEventsFor(SensorAlertState& state, tessaryn::OPCode opCode,
                                       std::span<const std::uint8_t> payload) {
  std::vector<AlertEvent> events;
  if (opCode == OPCode::OPC_READ_ENVIRONMENTAL_SENSORS &&
      payload.size() >= tessaryn::Environment::kResponseSize) {
    const float temperature = floatAt(payload, 11);
    const float humidity = floatAt(payload, 15);
    const float pressure = floatAt(payload, 19);
    bool pressureCrossed = false;
    checkTable(state.barometric, state.barometricMet, pressure, pressureCrossed);
    if (pressureCrossed) {
      events.push_back({OPCode::OPC_BAROMETRIC_ALERT_EVENT, barometricAlertPayload(pressure)});
    }
    const float heatIndex =
        tessaryn::Environment(temperature, humidity, pressure, tessaryn::platform::now())
            .heatIndex();
    bool heatCrossed = false;
    checkTable(state.heatIndex, state.heatIndexMet, heatIndex, heatCrossed);
    if (heatCrossed) {
      // The event carries the two readings the index was computed from, not the index itself.
      events.push_back({OPCode::OPC_HEAT_INDEX_ALERT_EVENT,
                        heatIndexAlertPayload(temperature, humidity)});
    }
  }
  const bool inertial =
      opCode == OPCode::OPC_READ_IMU_SENSOR_9D || opCode == OPCode::OPC_READ_IMU_SENSOR_6D;
  // The last float read starts at 28 and ends at 32.
  if (inertial && payload.size() >= 32) {
    const bool enabled = state.imuCondition[0] != 0;
    const float acceleration =
        magnitude(floatAt(payload, 8), floatAt(payload, 12), floatAt(payload, 16));
    const float rotation =
        magnitude(floatAt(payload, 20), floatAt(payload, 24), floatAt(payload, 28));
    // Either threshold is enough. They sit at bytes 1-4 and 5-8, after the enable byte.
    const bool met = enabled && (acceleration > floatAt(state.imuCondition, 1) ||
                                 rotation > floatAt(state.imuCondition, 5));
    if (met && !state.imuMet) {
      events.push_back({OPCode::OPC_IMU_ALERT_EVENT, Bytes(payload.begin(), payload.end())});
    }
    // Stored whether or not an event went out, so dropping below the thresholds or disabling the
    // condition arms it again.
    state.imuMet = met;
  }
  return events;
}

}  // namespace case_sim
