// What the simulated case does for each request: one table, one row per opcode, each row
// giving the payload length the request must have and the reply payload it gets. Later case
// operations are added as rows of the same table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/op_code.h"
#include "tools/case_sim/appliance_board.h"
#include "tools/case_sim/case_alerts.h"
#include "tools/case_sim/case_bootloader.h"
#include "tools/case_sim/case_framing.h"
#include "tools/case_sim/case_peripherals.h"
#include "tools/case_sim/case_profile.h"
#include "tools/case_sim/case_sensor_stream.h"
#include "tools/case_sim/case_shock_events.h"

namespace case_sim {

// What the case holds while it runs: its profile, changed by the requests that set values.
struct CaseState {
  CaseProfile profile;
  // The last charging time the phone asked for, in seconds (0: not charging the phone).
  std::uint16_t phoneChargeSeconds = 0;
  int resets = 0;
  // Which sensors stream, and how many samples each has sent (case_sensor_stream.h).
  SensorStreamState streams{};
  // The two shock alert conditions as last set (enable byte, magnitude float, free-fall
  // time), answered as they were given; all zero until then.
  std::array<std::uint8_t, 7> userShockAlertCondition{};
  std::array<std::uint8_t, 7> tessarynShockAlertCondition{};
  // The shock events sent since the phone last flushed the log (case_shock_events.h).
  ShockLogState shockLog{};
  BootloaderState bootloader{};
  ApplianceBoard appliance{};
  // The card reader, the barcode decoder and the keyboard codes typed.
  PeripheralState peripherals{};
  // The alert conditions as set, and how calibrations are answered.
  SensorAlertState alerts{};
  CalibrationBehaviour calibration{};
  // Every calibration command's payload, in order.
  std::vector<Bytes> calibrationRequests{};
};

struct CaseReply {
  tessaryn::ErrorCode status = tessaryn::ErrorCode::none;
  Bytes payload;
};

using ByteView = std::span<const std::uint8_t>;

// The requestLength of an opcode whose payload may have any length.
inline constexpr std::size_t kAnyLength = static_cast<std::size_t>(-1);

struct CaseOperation {
  tessaryn::OPCode opCode;
  // The payload length a request must carry (or kAnyLength); other lengths get
  // invalidPayloadLength.
  std::size_t requestLength;
  // The reply payload; may change the state.
  Bytes (*answer)(CaseState& state, ByteView payload);
};

// Every opcode the case answers, in the order of their values.
std::span<const CaseOperation> caseOperations();

// The reply to one request: the table's answer, unrecognisedOpCode for an opcode not in the
// table, invalidPayloadLength for a payload of another length; both without payload. The
// bootloader's opcodes are answered by the bootloader (case_bootloader.h), the sensors'
// one-shot readings by the sensors (case_sensor_stream.h), the shock log's by the log
// (case_shock_events.h).
CaseReply answerRequest(CaseState& state, std::uint16_t opCode, ByteView payload);

// The case restarts (after a reset it took): it runs the location it was pointed at when that
// holds an image that starts, else its bootloader, and reports the version of what runs.
void restartCase(CaseState& state);

// The 7-byte battery status record of replies and notifications.
Bytes batteryRecordBytes(const BatteryRecord& battery);

}  // namespace case_sim
