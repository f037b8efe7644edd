// Shock packets, the shock alert log and motion samples as the simulated case sends them.
#include "tools/case_sim/case_shock_events.h"

#include <algorithm>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/raw_enumeration.h"
#include "tools/case_sim/case_bytes.h"

namespace case_sim {
namespace {

using tessaryn::OPCode;

constexpr std::uint8_t kFirstPacket = 0x80;
constexpr std::uint8_t kMiddlePacket = 0x00;
constexpr std::uint8_t kLastPacket = 0x40;

// Low byte first, whatever the host's byte order: the default sampling rate 1600 (0x0640) goes out
// as 40 06.
void appendTwoBytes(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The caller keeps `from + count` within `samples`; nothing is checked here. The count byte covers
// samples only, so the header added later to a first packet does not change it.
Bytes packet(std::uint8_t status, const std::vector<ShockSample>& samples, std::size_t from,
             std::size_t count) {
  Bytes bytes{status, static_cast<std::uint8_t>(count)};
  for (std::size_t i = from; i < from + count; ++i) {
    appendFloat(bytes, samples[i].x);
    appendFloat(bytes, samples[i].y);
    appendFloat(bytes, samples[i].z);
    appendFloat(bytes, samples[i].magnitude);
  }
  return bytes;
}

}  // namespace

std::uint16_t shockOpCode(ShockKind kind) {
  return tessaryn::rawValue(kind == ShockKind::userDefined
                                ? OPCode::OPC_SHOCK_ALERT_EVENT
                                : OPCode::OPC_PERMANENT_SHOCK_ALERT_EVENT);
}

std::vector<Bytes> shockEventPackets(const CaseShockEvent& event, std::size_t samplesPerPacket) {
  // At least 1, or the loop below would never advance. At most 15, so that even the first packet
  // fits a frame: 2 + 12 header bytes + 15 * 16 = 254.
  const std::size_t perPacket = std::clamp<std::size_t>(samplesPerPacket, 1, kMaxSamplesPerPacket);
  const auto& samples = event.samples;
  const std::size_t total = samples.size();
  // The last packet keeps at least one sample.
  const std::size_t inFirst = total == 0 ? 0 : std::min(perPacket, total - 1);

  // With 4 per packet, 9 samples go out as 4, 4, 1, while 4 go out as 3, 1. A single sample leaves
  // the first packet with the header alone, and an event without samples still gives a first and a
  // last packet, both with count 0.
  std::vector<Bytes> packets;
  Bytes first = packet(kFirstPacket, samples, 0, inFirst);
  Bytes header(8, 0);
  appendTwoBytes(header, event.samplingRate);
  appendTwoBytes(header, event.fallTime);
  // The header goes between the count byte and the samples already appended.
  first.insert(first.begin() + 2, header.begin(), header.end());
  packets.push_back(std::move(first));

  std::size_t sent = inFirst;
  // Strictly greater, so a remainder of exactly `perPacket` goes into the last packet instead of
  // leaving it empty.
  while (total - sent > perPacket) {
    packets.push_back(packet(kMiddlePacket, samples, sent, perPacket));
    sent += perPacket;
  }
  packets.push_back(packet(kLastPacket, samples, sent, total - sent));
  return packets;
}

std::vector<Bytes> shockEventFrames(const std::vector<CaseShockEvent>& events,
                                    std::size_t samplesPerPacket, bool interleaved) {
  std::vector<std::vector<Bytes>> runs;
  // `runs` keeps the order of `events`, so one index finds both an event's packets and its kind.
  for (const auto& event : events) runs.push_back(shockEventPackets(event, samplesPerPacket));
  std::vector<Bytes> frames;
  const auto frame = [&](std::size_t event, const Bytes& payload) {
    frames.push_back(caseFrame(kNotificationType, shockOpCode(events[event].kind), 0, payload));
  };
  if (!interleaved) {
    for (std::size_t e = 0; e < runs.size(); ++e) {
      for (const auto& payload : runs[e]) frame(e, payload);
    }
    return frames;
  }
  // Round `i` takes packet `i` of each run that still has one. Runs of 2 and 3 packets give A0 B0
  // A1 B1 B2; the first round that adds nothing ends it, at once when there are no events.
  for (std::size_t i = 0;; ++i) {
    bool any = false;
    for (std::size_t e = 0; e < runs.size(); ++e) {
      if (i >= runs[e].size()) continue;
      frame(e, runs[e][i]);
      any = true;
    }
    if (!any) return frames;
  }
}

bool isShockLogOpCode(std::uint16_t opCode) {
  return opCode == tessaryn::rawValue(OPCode::OPC_GET_SHOCK_ALERT_LOGS) ||
         opCode == tessaryn::rawValue(OPCode::OPC_FLUSH_SHOCK_ALERT_LOGS);
}

Bytes answerShockLogRequest(ShockLogState& log, std::uint16_t opCode) {
  if (opCode == tessaryn::rawValue(OPCode::OPC_FLUSH_SHOCK_ALERT_LOGS)) {
    log.events.clear();
    ++log.flushes;
  }
  return {};
}

// Replaying leaves the log as it is, so a second request gets the same events again until a flush.
std::vector<Bytes> shockLogNotifications(const ShockLogState& log, std::uint16_t opCode) {
  if (opCode != tessaryn::rawValue(OPCode::OPC_GET_SHOCK_ALERT_LOGS)) return {};
  return shockEventFrames(log.events, log.samplesPerPacket, false);
}

// `active` comes first in the parameters, but byte 0 holds `valid`.
Bytes motionPayload(bool active, bool valid, std::uint8_t orientation) {
  Bytes payload(11, 0);
  payload[0] = valid ? 1 : 0;
  payload[9] = active ? 1 : 0;
  payload[10] = orientation;
  return payload;
}

}  // namespace case_sim
