// The simulated case's shock packets byte for byte, their interleaving, its shock alert log
// (replayed after the reply to a log request, emptied by a flush) and its motion samples.
#include "tools/case_sim/case_shock_events.h"

#include <gtest/gtest.h>

#include <vector>

#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/model/motion.h"
#include "tools/case_sim/case_operations.h"

namespace {

using case_sim::Bytes;
using case_sim::CaseShockEvent;
using case_sim::ShockKind;
using tessaryn::ErrorCode;
using tessaryn::OPCode;
using tessaryn::rawValue;

// Builds small shock events and checks how they are cut into packets, framed, interleaved,
// replayed from the log and flushed. Each event made here has samples whose x counts up from
// firstX, which lets a test tell from the bytes which sample landed in which packet. The log test
// shares one CaseState across its steps, so its reads, the refused flush and the accepted flush
// depend on their order. Motion samples are checked by decoding a payload with
// Motion::fromResponse.
CaseShockEvent event(ShockKind kind, int samples, float firstX = 0) {
  CaseShockEvent made;
  made.kind = kind;
  for (int i = 0; i < samples; ++i) {
    const float x = firstX + static_cast<float>(i);
    made.samples.push_back({x, 0, 0, 1});
  }
  return made;
}

// The 16 bytes expected for a sample made by event(): four floats, x, 0, 0 and 1, in the byte
// image DataConvertible gives.
Bytes sampleBytes(float x) {
  Bytes bytes;
  for (float value : {x, 0.0f, 0.0f, 1.0f}) {
    const auto image = tessaryn::DataConvertible<float>::data(value);
    bytes.insert(bytes.end(), image.begin(), image.end());
  }
  return bytes;
}

TEST(CaseShockEvents, PacketsCarryTheHeaderThenSamplesAndTheLastKeepsOne) {
  auto shock = event(ShockKind::userDefined, 5);
  shock.samplingRate = 0x0640;
  shock.fallTime = 0x07D0;
  const auto packets = case_sim::shockEventPackets(shock, 2);
  // Five samples at two a packet make packets of 2, 2 and 1.
  ASSERT_EQ(packets.size(), 3u);

  // The first packet opens with 0x80 and its sample count, and has a 14-byte header that ends in
  // the sampling rate and the fall time, both low byte first: 0x0640 as 40 06 and 0x07D0 as D0 07.
  Bytes first{0x80, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x06, 0xD0, 0x07};
  for (float x : {0.0f, 1.0f}) {
    const auto sample = sampleBytes(x);
    first.insert(first.end(), sample.begin(), sample.end());
  }
  EXPECT_EQ(packets[0], first);
  // A middle packet has status 0x00; the last one has 0x40.
  EXPECT_EQ(packets[1][0], 0x00);
  EXPECT_EQ(packets[1][1], 2);
  EXPECT_EQ(packets[2][0], 0x40);
  EXPECT_EQ(packets[2][1], 1);
  // After the first packet the samples start right behind the status and count, at byte 2. The
  // single sample left is the fifth, whose x is 4.
  EXPECT_EQ(Bytes(packets[2].begin() + 2, packets[2].end()), sampleBytes(4));

  // Everything would fit in the first packet, but the last one must carry a sample.
  const auto two = case_sim::shockEventPackets(event(ShockKind::userDefined, 2), 15);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0][1], 1);
  EXPECT_EQ(two[1][1], 1);
  // At most fifteen samples a packet, so a frame's count can say its length.
  const auto many = case_sim::shockEventPackets(event(ShockKind::userDefined, 40), 100);
  // The limit asked for is 100, yet a packet must fit a one-byte length: the 14-byte header and 15
  // samples of 16 bytes make 254.
  for (const auto& packet : many) EXPECT_LE(packet.size(), 255u);
}

TEST(CaseShockEvents, InterleavedFramesTakeOnePacketOfEachEventInTurn) {
  // At three samples a packet, 4 samples need two packets and 7 need three, so the events end at
  // different turns.
  const std::vector<CaseShockEvent> events = {event(ShockKind::userDefined, 4),
                                              event(ShockKind::tessarynDefined, 7)};
  std::vector<std::pair<std::uint16_t, std::uint8_t>> order;  // opcode, status
  for (const auto& frame : case_sim::shockEventFrames(events, 3, true)) {
    // Bytes 1 and 2 of a frame hold the opcode, low byte first. Byte 5 is the first payload byte,
    // behind the five-byte frame header, and so the packet's status.
    order.emplace_back(static_cast<std::uint16_t>(frame[1] | frame[2] << 8), frame[5]);
  }
  const auto user = rawValue(OPCode::OPC_SHOCK_ALERT_EVENT);
  const auto product = rawValue(OPCode::OPC_PERMANENT_SHOCK_ALERT_EVENT);
  // The kind of an event decides its opcode. Once the shorter event has sent its 0x40 packet, the
  // longer one goes on alone.
  EXPECT_EQ(order,
            (std::vector<std::pair<std::uint16_t, std::uint8_t>>{
                {user, 0x80}, {product, 0x80}, {user, 0x40}, {product, 0x00}, {product, 0x40}}));
}

TEST(CaseShockEvents, TheLogIsReplayedAfterTheReplyAndEmptiedByAFlush) {
  case_sim::CaseState state;
  state.shockLog.events = {event(ShockKind::userDefined, 2), event(ShockKind::tessarynDefined, 1)};
  const auto get = rawValue(OPCode::OPC_GET_SHOCK_ALERT_LOGS);
  const auto flush = rawValue(OPCode::OPC_FLUSH_SHOCK_ALERT_LOGS);

  const auto reply = case_sim::answerRequest(state, get, {});
  EXPECT_EQ(reply.status, ErrorCode::none);
  EXPECT_TRUE(reply.payload.empty());
  const auto replayed = case_sim::shockLogNotifications(state.shockLog, get);
  // A replay sends the events one after the other, at most four samples a packet.
  EXPECT_EQ(replayed, case_sim::shockEventFrames(state.shockLog.events, 4, false));
  // Two frames for each event. The event with one sample also takes two: its last packet keeps the
  // sample, so the first carries the header and none.
  EXPECT_EQ(replayed.size(), 4u);
  // Only the log request is followed by notifications, so a flush yields none even while events
  // are stored.
  EXPECT_TRUE(case_sim::shockLogNotifications(state.shockLog, flush).empty());

  EXPECT_EQ(case_sim::answerRequest(state, flush, Bytes{0x01}).status,
            ErrorCode::invalidPayloadLength);
  // The refused flush left both events in place; the flush counter below shows that it was not
  // counted either.
  EXPECT_EQ(state.shockLog.events.size(), 2u);
  EXPECT_EQ(case_sim::answerRequest(state, flush, {}).status, ErrorCode::none);
  EXPECT_TRUE(state.shockLog.events.empty());
  EXPECT_EQ(state.shockLog.flushes, 1);
  EXPECT_TRUE(case_sim::shockLogNotifications(state.shockLog, get).empty());
}

TEST(CaseShockEvents, MotionSamplesReadBackAsSent) {
  const auto motion = tessaryn::Motion::fromResponse(case_sim::motionPayload(true, true, 4));
  ASSERT_TRUE(motion);
  EXPECT_TRUE(motion->isActiveMotion());
  EXPECT_TRUE(motion->isMeasurementsValid());
  EXPECT_EQ(motion->orientation(), tessaryn::Orientation::orientation4);
  const auto resting = tessaryn::Motion::fromResponse(case_sim::motionPayload(false, false, 0));
  ASSERT_TRUE(resting);
  EXPECT_FALSE(resting->isActiveMotion());
  EXPECT_FALSE(resting->isMeasurementsValid());
}

}  // namespace
