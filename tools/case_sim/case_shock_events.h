// The simulated case's shock detection and motion: shock events sent as runs of notification
// packets (a first packet with the header, middle packets, a last packet), the shock alert log
// that keeps every event sent until the phone flushes it and replays it when asked, and the
// motion samples the case pushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/case_sim/case_framing.h"

namespace case_sim {

enum class ShockKind {
  // Under the condition the phone sets with OPC_SET_SHOCK_ALERT_CONDITION; sent on
  // OPC_SHOCK_ALERT_EVENT.
  userDefined,
  // Under the product's own (permanent) condition; sent on OPC_PERMANENT_SHOCK_ALERT_EVENT.
  tessarynDefined,
};

struct ShockSample {
  float x = 0;
  float y = 0;
  float z = 0;
  float magnitude = 0;
};

struct CaseShockEvent {
  ShockKind kind = ShockKind::userDefined;
  std::uint16_t samplingRate = 1600;
  // In units of 0.1 ms (2000: 0.2 s).
  std::uint16_t fallTime = 2000;
  std::vector<ShockSample> samples;
};

struct ShockLogState {
  // Every event sent since the last flush, oldest first.
  std::vector<CaseShockEvent> events;
  // Samples per packet when the log is replayed.
  std::size_t samplesPerPacket = 4;
  int flushes = 0;
};

// The most samples one packet can carry: a frame's payload holds at most 255 bytes.
inline constexpr std::size_t kMaxSamplesPerPacket = 15;

std::uint16_t shockOpCode(ShockKind kind);

// The payloads of one event's packets. The first (status 0x80) carries the header (status,
// count, eight zero bytes, sampling rate, fall time) and up to `samplesPerPacket` samples
// (1 to 15), the middle ones (status 0x00) that many each, the last (status 0x40) the rest, at
// least one sample when the event has any. Each sample is x, y, z and magnitude as
// little-endian floats.
std::vector<Bytes> shockEventPackets(const CaseShockEvent& event, std::size_t samplesPerPacket);

// The notification frames of several events on their kinds' opcodes: one event after another,
// or, interleaved, one packet of each event in turn.
std::vector<Bytes> shockEventFrames(const std::vector<CaseShockEvent>& events,
                                    std::size_t samplesPerPacket, bool interleaved);

// OPC_GET_SHOCK_ALERT_LOGS and OPC_FLUSH_SHOCK_ALERT_LOGS, which take no payload.
bool isShockLogOpCode(std::uint16_t opCode);
// The reply payload (none); a flush empties the log.
Bytes answerShockLogRequest(ShockLogState& log, std::uint16_t opCode);
// What follows the case's reply: for OPC_GET_SHOCK_ALERT_LOGS the frames of every logged event,
// one after another; nothing for any other opcode.
std::vector<Bytes> shockLogNotifications(const ShockLogState& log, std::uint16_t opCode);

// The 11-byte payload of OPC_READ_MOTION: the valid flag, eight zero bytes, the moving flag,
// the orientation.
Bytes motionPayload(bool active, bool valid, std::uint8_t orientation);

}  // namespace case_sim
