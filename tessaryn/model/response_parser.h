// The payload decoders: each turns the payload of a reply or notification from the case (the
// data bytes after a frame's header) into the value a router hands its caller or a handler
// posts. Decoders neither throw nor log and never read past a payload's end. Where a layout
// has a stated fallback for a wrong length (0, an empty list, nothing) they give it; a model
// payload too short for its layout gives no model, which routers report as invalid data and
// notification handlers drop.
//
// Thread safety: stateless; any thread. The sensor-list decoder reads the connected case's
// details through their own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/model/battery_info.h"
#include "tessaryn/model/sensor.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/alert_conditions.h"
#include "tessaryn/model/environment.h"
#include "tessaryn/model/motion.h"
#include "tessaryn/model/shock_event.h"

namespace tessaryn {

class ResponseParser {
 public:
  ResponseParser() = delete;

  // --- Identity texts ----------------------------------------------------------------------

  // Base32 of the bytes in reverse order, with everything but letters and digits trimmed from
  // both ends (the padding): 01 02 03 04 05 gives "AUCAGAQB"; no bytes give "".
  static std::string serialNumber(ByteSpan data);
  // Each byte in decimal, joined by ".": 02 05 04 gives "2.5.4".
  static std::string firmwareVersion(ByteSpan data);
  // ASCII with every NUL removed; nothing when a byte is above 0x7F.
  static std::optional<std::string> modelNumber(ByteSpan data);
  static std::optional<std::string> barcodeNumber(ByteSpan data);

  // --- Numbers -----------------------------------------------------------------------------

  // Exactly two bytes, low byte first; any other length gives 0.
  static std::int64_t partNumber(ByteSpan data);
  static std::int64_t endcapPartNumber(ByteSpan data);
  // The first byte; nothing for no bytes.
  static std::optional<std::int64_t> revisionNumber(ByteSpan data);
  static std::optional<std::int64_t> endcapRevision(ByteSpan data);
  // Exactly eight bytes as a signed 64-bit number, divided by 10 in single precision; any other
  // length counts as 0.
  static float environmentPollingRate(ByteSpan data);
  static float accelerationPollingRate(ByteSpan data);
  static float imuPollingRate(ByteSpan data);

  // --- Case records ------------------------------------------------------------------------

  // Nothing for fewer than seven bytes.
  static std::optional<BatteryInfo> batteryDetails(ByteSpan data);
  // N identifier bytes, then N state bytes, with the rows the framework derives; against the
  // connected case's board type and firmware version. An odd length reads no entries.
  static std::vector<Sensor> listOfSensors(ByteSpan data);
  // As above against the given case details (null: no case connected).
  static std::vector<Sensor> listOfSensors(ByteSpan data, const VevezIrodDetails* connectedCase);

  // --- Conditions --------------------------------------------------------------------------

  // Enable byte, magnitude float, 16-bit fall time; nothing for fewer than seven bytes.
  static std::optional<ShockEventConfig> alertCondition(ByteSpan data);
  // Six 8-byte records (heat index), two (barometric, temperature, humidity). All-zero records
  // are skipped, each condition keeps its record's position as index. A payload shorter than
  // its records gives an empty list.
  static std::vector<EnvironmentIssueCondition> heatIndexConditions(ByteSpan data);
  static std::vector<EnvironmentIssueCondition> barometricConditions(ByteSpan data);
  // Nothing for fewer than nine bytes.
  static std::optional<IMUIssueCondition> imuAlertCondition(ByteSpan data);

  // --- Sensor samples (nothing for a payload shorter than the model's layout) --------------

  static std::optional<Environment> environmentDetails(ByteSpan data);
  static std::optional<Acceleration> acceleration(ByteSpan data);
  static std::optional<IMU> imu(ByteSpan data);
  static std::optional<Motion> motion(ByteSpan data);
  static std::optional<ShockEvent> shockEvent(ByteSpan data, ShockEvent::ShockType shockType);
  static std::optional<ShockData> shockData(ByteSpan data);

 private:
  static std::vector<EnvironmentIssueCondition> getCondition(std::size_t numberOfPackets,
                                                             ByteSpan data);
  static std::optional<EnvironmentIssueCondition> alertCondition(std::uint8_t index, ByteSpan data);
};

}  // namespace tessaryn
