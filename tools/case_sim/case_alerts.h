// The simulated case's own alerting and calibration: it keeps the alert conditions the phone
// sets, raises alert events when a value it sends crosses an enabled condition (or when a test
// asks), and answers a calibration command with its reply and then a calibration status.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessaryn/link/op_code.h"
#include "tools/case_sim/case_framing.h"

namespace case_sim {

// One environment alert record as the case keeps it: enable, duration (2 bytes), type,
// threshold (float), the layout of the get replies.
using AlertRecord = std::array<std::uint8_t, 8>;

struct SensorAlertState {
  // Enable byte and the accelerometer and gyroscope thresholds, as set.
  std::array<std::uint8_t, 9> imuCondition{};
  std::array<AlertRecord, 2> temperature{};
  std::array<AlertRecord, 2> humidity{};
  std::array<AlertRecord, 2> barometric{};
  std::array<AlertRecord, 6> heatIndex{};
  // Whether each condition was met by the last value sent, so an event goes out only when a
  // value crosses into the condition, not for every sample while it holds.
  bool imuMet = false;
  std::array<bool, 2> barometricMet{};
  std::array<bool, 6> heatIndexMet{};
};

// How the case answers calibration commands.
struct CalibrationBehaviour {
  // The status byte it reports: 1 success, 0 error (any byte goes out as given).
  std::uint8_t status = 1;
  // Seconds on the platform clock between the reply and the status notification.
  double statusDelay = 0;
  // The status goes out before the reply to the command.
  bool statusBeforeReply = false;
  // No status at all (a case that never reports back).
  bool sendStatus = true;
  // Sensor type byte reported instead of the one asked for.
  std::optional<std::uint8_t> reportedSensorType;
};

// The set and get requests of the alert conditions. An environment record whose index is
// outside its table is ignored.
void setEnvironmentAlertRecord(std::span<AlertRecord> table, std::span<const std::uint8_t> payload);
Bytes environmentAlertTable(std::span<const AlertRecord> table);

// The 11-byte calibration status payload for a calibration request's payload.
Bytes calibrationStatusPayload(std::span<const std::uint8_t> request,
                               const CalibrationBehaviour& behaviour);
bool isCalibrationOpCode(std::uint16_t opCode);

// The alert events' payloads.
Bytes imuAlertPayload(float ax, float ay, float az, float gx, float gy, float gz);
Bytes barometricAlertPayload(float pressure);
Bytes heatIndexAlertPayload(float temperature, float humidity);

struct AlertEvent {
  tessaryn::OPCode opCode;
  Bytes payload;
};

// The alert events a sensor notification the case sends raises: environment readings against
// the barometric and heat-index tables, inertial readings against the inertial condition.
// Other opcodes raise none.
std::vector<AlertEvent> alertEventsFor(SensorAlertState& state, tessaryn::OPCode opCode,
                                       std::span<const std::uint8_t> payload);

}  // namespace case_sim
