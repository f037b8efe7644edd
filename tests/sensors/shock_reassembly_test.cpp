// Shock events rebuilt from their packets: samples kept in arrival order across any number of
// packets, one open event per kind so interleaved kinds never mix, a first packet that
// replaces a half-built event, packets without a first one, and truncated packets (a count
// beyond the payload clamped, a packet too short for its header dropped), each logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "sensor_test_support.h"
#include "support/case_link_fakes.h"
#include "tessaryn/sensors/shock_data_notification_handler.h"

namespace tessaryn {
namespace {

using test_support::CapturedLog;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Kind = ShockEvent::ShockType;

constexpr Kind kUser = Kind::userDefined;
constexpr Kind kProduct = Kind::tessarynDefined;

// Samples numbered from `first`: x = n, y = 2n, z = 3n, magnitude = 4n.
Bytes samples(int first, int count) {
  Bytes bytes;
  for (int n = first; n < first + count; ++n) {
    const auto f = static_cast<float>(n);
    const Bytes one = testing_support::payloadWithFloats({}, {f, 2 * f, 3 * f, 4 * f});
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

// Header and samples agree here, 14 + 16 * count bytes; tests that need a mismatch cut the result
// afterwards. firstPacket(3, 0) is 62 bytes long and holds the samples with x = 0, 1 and 2.
Bytes firstPacket(std::uint8_t count, int firstSample, std::uint16_t samplingRate = 1600,
                  std::uint16_t fallTime = 2000) {
  Bytes bytes{0x80,
              count,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              static_cast<std::uint8_t>(samplingRate),
              static_cast<std::uint8_t>(samplingRate >> 8),
              static_cast<std::uint8_t>(fallTime),
              static_cast<std::uint8_t>(fallTime >> 8)};
  const Bytes body = samples(firstSample, count);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// A packet after the first, with a header of status and count alone. Status 0x40 finishes the
// event, while the other values used here add samples and leave it open.
Bytes packet(std::uint8_t status, std::uint8_t count, int firstSample) {
  Bytes bytes{status, count};
  const Bytes body = samples(firstSample, count);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// Since x is the sample's number, the x values alone show whether samples were lost, repeated or
// put out of order.
std::vector<float> xValues(const ShockEvent& event) {
  std::vector<float> xs;
  for (const auto& sample : event.shocks) xs.push_back(sample.xValue());
  return xs;
}

std::vector<float> numbered(int first, int count) {
  std::vector<float> xs;
  for (int n = first; n < first + count; ++n) xs.push_back(static_cast<float>(n));
  return xs;
}

// The packets hold 3 + 2 + 1 + 1 + 4 = 11 samples, and each starts at the number where the one
// before ended, so the result must read 0 to 10 without a gap.
TEST(ShockEventAssembler, PacketsOfAnyMiddleStatusAddTheirSamplesInArrivalOrder) {
  CapturedLog log;
  ShockEventAssembler assembler;
  // receive gives an event back only when a last packet completes one; until then the result is
  // empty and isAssembling tells that the event is open.
  EXPECT_FALSE(assembler.receive(firstPacket(3, 0, 800, 1000), kUser));
  EXPECT_TRUE(assembler.isAssembling(kUser));
  // 0x20 and 0x10 are middle packets; 0xC0 combines two statuses and so has none.
  EXPECT_FALSE(assembler.receive(packet(0x20, 2, 3), kUser));
  EXPECT_FALSE(assembler.receive(packet(0xC0, 1, 5), kUser));
  EXPECT_FALSE(assembler.receive(packet(0x10, 1, 6), kUser));
  const auto event = assembler.receive(packet(0x40, 4, 7), kUser);

  ASSERT_TRUE(event);
  EXPECT_EQ(xValues(*event), numbered(0, 11));
  // Sample 4 is the second one of the 0x20 packet, so y = 2 * 4 and the magnitude = 4 * 4 show
  // that whole samples, not just their x, survive a middle packet.
  EXPECT_EQ(event->shocks[4].yValue(), 8.0f);
  EXPECT_EQ(event->shocks[4].magnitude(), 16.0f);
  EXPECT_EQ(event->samplingRate(), 800);
  EXPECT_EQ(event->fallTime(), 0x1.99999ap-4f);  // 0.1 s
  EXPECT_EQ(event->shockType(), kUser);
  EXPECT_FALSE(assembler.isAssembling(kUser));
  EXPECT_THAT(log.errorLines(), IsEmpty());
}

TEST(ShockEventAssembler, InterleavedKindsEachKeepTheirOwnEvent) {
  ShockEventAssembler assembler;
  EXPECT_FALSE(assembler.receive(firstPacket(2, 0), kUser));
  EXPECT_FALSE(assembler.receive(firstPacket(1, 100, 400, 500), kProduct));
  EXPECT_FALSE(assembler.receive(packet(0x00, 2, 101), kProduct));
  const auto user = assembler.receive(packet(0x40, 1, 2), kUser);
  // The user-defined event has just been finished, and that must leave the other kind's open event
  // alone. Its samples then run from 100 to 105, 1 + 2 + 3 in all, with its own sampling rate of
  // 400.
  EXPECT_TRUE(assembler.isAssembling(kProduct));
  const auto product = assembler.receive(packet(0x40, 3, 103), kProduct);

  ASSERT_TRUE(user && product);
  EXPECT_EQ(xValues(*user), numbered(0, 3));
  EXPECT_EQ(user->shockType(), kUser);
  EXPECT_EQ(user->samplingRate(), 1600);
  EXPECT_EQ(xValues(*product), numbered(100, 6));
  EXPECT_EQ(product->shockType(), kProduct);
  EXPECT_EQ(product->samplingRate(), 400);
}

TEST(ShockEventAssembler, ANewFirstPacketReplacesTheHalfBuiltEventAndSaysSo) {
  CapturedLog log;
  ShockEventAssembler assembler;
  assembler.receive(firstPacket(2, 0), kUser);
  assembler.receive(packet(0x00, 1, 2), kUser);
  // The open event holds 2 + 1 = 3 samples at this point, the number the log line names. The new
  // event starts from sample 50, and none of the three may turn up in it.
  assembler.receive(firstPacket(1, 50), kUser);
  const auto event = assembler.receive(packet(0x40, 1, 51), kUser);

  ASSERT_TRUE(event);
  EXPECT_EQ(xValues(*event), numbered(50, 2));
  EXPECT_THAT(log.errorLines(),
              ElementsAre(HasSubstr("userDefined event with 3 samples dropped: a new first "
                                    "packet came before its last packet")));
}

TEST(ShockEventAssembler, PacketsWithoutAFirstPacketAreDropped) {
  CapturedLog log;
  ShockEventAssembler assembler;
  EXPECT_FALSE(assembler.receive(packet(0x00, 2, 0), kUser));
  EXPECT_FALSE(assembler.receive(packet(0x40, 2, 0), kUser));
  // The other kind's first packet does not adopt them.
  assembler.receive(firstPacket(1, 9), kProduct);
  EXPECT_FALSE(assembler.receive(packet(0x40, 1, 0), kUser));
  EXPECT_FALSE(assembler.isAssembling(kUser));
  // The one pending sample is the product event's own; the user-defined packet that came after it
  // was dropped, not added. The three log lines stand for the middle packet and the two last
  // packets.
  EXPECT_EQ(assembler.pendingSamples(kProduct), 1u);
  EXPECT_THAT(log.linesWith("ShockDataNotificationHandler: Something went wrong! First packet "
                            "not received/processed."),
              SizeIs(3));
}

// Each truncated packet arrives while a user-defined event with one sample is open.
TEST(ShockEventAssembler, TruncatedPacketsKeepOnlyWhatTheyHold) {
  struct Case {
    std::string name;
    Bytes packet;
    // Compared only while the event is still open; for the packet that finishes the event, the
    // pending count expected is 0.
    std::size_t samplesAfter;  // in the open event
    bool stillOpen;
    std::vector<std::string> logged;
  };
  Bytes claimsThreeHoldsTwo = packet(0x00, 3, 1);
  // Room for the two-byte header, two whole samples and 7 bytes of a third. The two whole ones
  // join the sample already open, which makes 3.
  claimsThreeHoldsTwo.resize(2 + 2 * 16 + 7);
  Bytes firstClaimsTwoHoldsNone = firstPacket(2, 10);
  // The header is complete but the 15 bytes after it are one short of a sample. The packet
  // therefore still counts as a first packet and replaces the open event, leaving a new one with 0
  // samples.
  firstClaimsTwoHoldsNone.resize(14 + 15);
  // The line between the outcomes is the header. A packet shorter than its header is dropped and
  // the open event keeps its sample, even with status 0x40; the 12-byte first packet falls short
  // of 14 in this way. A packet with a whole header is obeyed with the samples it holds, so the
  // last packet cut short still ends the event.
  const std::vector<Case> cases = {
      {"count beyond the payload",
       claimsThreeHoldsTwo,
       3,
       true,
       {"userDefined packet claims 3 samples but holds 2; 2 kept"}},
      {"last packet cut short",
       Bytes{0x40, 2, 1, 2, 3},
       1,
       false,
       {"userDefined packet claims 2 samples but holds 0; 0 kept"}},
      {"first packet cut inside its header",
       Bytes{0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x06},
       1,
       true,
       {"userDefined packet of 12 bytes is too short for its header; dropped"}},
      {"first packet without its samples",
       firstClaimsTwoHoldsNone,
       0,
       true,
       {"userDefined packet claims 2 samples but holds 0; 0 kept",
        "userDefined event with 1 samples dropped: a new first packet came before its last "
        "packet"}},
      {"one byte",
       Bytes{0x40},
       1,
       true,
       {"userDefined packet of 1 bytes is too short for its header; dropped"}},
      {"no bytes",
       Bytes{},
       1,
       true,
       {"userDefined packet of 0 bytes is too short for its header; dropped"}},
      {"a count of zero", Bytes{0x00, 0}, 1, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    ShockEventAssembler assembler;
    assembler.receive(firstPacket(1, 0), kUser);
    assembler.receive(c.packet, kUser);
    EXPECT_EQ(assembler.isAssembling(kUser), c.stillOpen);
    EXPECT_EQ(assembler.pendingSamples(kUser), c.stillOpen ? c.samplesAfter : 0);
    std::vector<::testing::Matcher<std::string>> expected;
    for (const auto& text : c.logged) expected.push_back(HasSubstr(text));
    // Matches the number and order of the error lines as well as their text, so the case with a
    // count of zero also proves that such a packet logs no error.
    EXPECT_THAT(log.errorLines(), ElementsAreArray(expected));
  }
}

TEST(ShockEventAssembler, ALastPacketCutShortStillFinishesTheEvent) {
  ShockEventAssembler assembler;
  assembler.receive(firstPacket(2, 0), kUser);
  Bytes last = packet(0x40, 2, 2);
  // Leaves the header, one whole sample and 3 stray bytes. The event ends with the two samples of
  // the first packet plus that one, x = 0, 1 and 2.
  last.resize(2 + 16 + 3);
  const auto event = assembler.receive(last, kUser);
  ASSERT_TRUE(event);
  EXPECT_EQ(xValues(*event), numbered(0, 3));
}

}  // namespace
}  // namespace tessaryn
