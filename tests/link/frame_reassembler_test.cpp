// Frame reassembly on its own: the kept tail's bound, a split frame, garbage and the parser's
// reason for it in the log, and a header with a bogus count, whose tail is given up once it
// has waited the request time-out so that the frames behind it come through.
#include "tessaryn/link/frame_reassembler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/manual_clock.h"
#include "support/case_link_fakes.h"

namespace tessaryn {
namespace {

using test_support::CapturedLog;
using test_support::kBattery;
using test_support::kImu;
using test_support::notificationFrame;
using test_support::operator+;
using test_support::replyFrame;

// "notification OPC_... 2" for each frame, to compare what came out at a glance.
std::vector<std::string> describe(const std::vector<std::shared_ptr<VintraMessage>>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    out.push_back(std::string(m->type == MessageType::response ? "reply " : "notification ") +
                  std::string(caseName(m->opCode)) + " " +
                  std::to_string(m->data() ? m->data()->size() : 0));
  }
  return out;
}

class FrameReassemblerTest : public ::testing::Test {
 protected:
  void SetUp() override { tessaryn::platform::ClockAccess::setCurrent(clock_); }
  void TearDown() override { tessaryn::platform::ClockAccess::resetToSystem(); }

  std::shared_ptr<tessaryn::platform::ManualClock> clock_ = std::make_shared<tessaryn::platform::ManualClock>();
  FrameReassembler reassembler_;
};

TEST_F(FrameReassemblerTest, AFrameSplitAnywhereComesOutWholeWithoutALogLine) {
  const Bytes stream = notificationFrame(kImu, {1, 2, 3}) + replyFrame(kBattery, 0, {4});
  CapturedLog log;
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto first = reassembler_.append(ByteSpan(stream).first(cut));
    const auto second = reassembler_.append(ByteSpan(stream).subspan(cut));
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(describe(first), (std::vector<std::string>{"notification OPC_READ_IMU_SENSOR_9D 3",
                                                         "reply OPC_CASE_BATT_STATUS 1"}));
    EXPECT_EQ(reassembler_.pendingByteCount(), 0u);
    EXPECT_FALSE(reassembler_.tailDeadline());
  }
  EXPECT_TRUE(log.errorLines().empty());
}

// Each dropped run gives the parser's own reason for its first byte, then the bytes.
TEST_F(FrameReassemblerTest, GarbageIsDroppedWithTheParsersReason) {
  struct Case {
    const char* name;
    Bytes chunk;
    const char* reason;
    const char* dropped;
  };
  const Case cases[] = {
      {"unknown type", Bytes{0x05, 0x06, 0x07} + notificationFrame(kImu), "Invalid message type",
       "[05, 06, 07]"},
      {"unknown opcode", Bytes{0x02, 0x04, 0x00, 0x00, 0x00} + notificationFrame(kImu),
       "Invalid opCode", "[02, 04, 00, 00, 00]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    EXPECT_EQ(describe(reassembler_.append(c.chunk)),
              std::vector<std::string>{"notification OPC_READ_IMU_SENSOR_9D 0"});
    const auto errors = log.errorLines();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("Dropped bytes that cannot begin a frame."), std::string::npos);
    EXPECT_NE(errors[1].find(std::string("Response data: ") + c.dropped), std::string::npos)
        << errors[1];
  }
}

// A header whose count promises more than ever comes holds back the frames behind it, but only
// for the request time-out.
TEST_F(FrameReassemblerTest, ABogusCountIsGivenUpAfterTheRequestTimeOut) {
  const Bytes bogus{0x02, 0x07, 0x00, 0x00, 200};  // a notification header promising 200 bytes
  const Bytes behind = notificationFrame(kImu, {1}) + notificationFrame(kBattery, {2, 3});
  CapturedLog log;
  EXPECT_TRUE(reassembler_.append(bogus + behind).empty());
  EXPECT_EQ(reassembler_.pendingByteCount(), bogus.size() + behind.size());
  EXPECT_TRUE(log.errorLines().empty()) << "a split frame is normal";

  clock_->advance(1.0);
  EXPECT_TRUE(reassembler_.giveUpStaleTail().empty()) << "still within the time-out";
  // Bytes that arrive start the wait again.
  const Bytes later = notificationFrame(kImu, {9});
  EXPECT_TRUE(reassembler_.append(later).empty());
  clock_->advance(1.5);
  EXPECT_TRUE(reassembler_.giveUpStaleTail().empty());
  EXPECT_TRUE(log.errorLines().empty());

  clock_->advance(0.5);
  EXPECT_EQ(describe(reassembler_.giveUpStaleTail()),
            (std::vector<std::string>{"notification OPC_READ_IMU_SENSOR_9D 1",
                                      "notification OPC_CASE_BATT_STATUS 2",
                                      "notification OPC_READ_IMU_SENSOR_9D 1"}));
  EXPECT_EQ(reassembler_.pendingByteCount(), 0u);
  EXPECT_FALSE(reassembler_.tailDeadline());
  const auto errors = log.errorLines();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("Read data error - expected data length: 205"), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[1].find("Gave up an incomplete frame"), std::string::npos);
  EXPECT_NE(errors[1].find("Response data: [02, 07, 00, 00, c8]"), std::string::npos) << errors[1];
}

TEST_F(FrameReassemblerTest, ATailThatIsOnlyAFrameCutShortIsGivenUpWhole) {
  const Bytes frame = notificationFrame(kImu, {1, 2, 3});
  EXPECT_TRUE(reassembler_.append(ByteSpan(frame).first(3)).empty());
  ASSERT_TRUE(reassembler_.tailDeadline());
  EXPECT_EQ(*reassembler_.tailDeadline(), clock_->uptime() + tessaryn::platform::toDuration(2.0));
  clock_->advance(FrameReassembler::kIncompleteTailTimeout);
  CapturedLog log;
  EXPECT_TRUE(reassembler_.giveUpStaleTail().empty());
  EXPECT_EQ(reassembler_.pendingByteCount(), 0u);
  EXPECT_EQ(log.errorLines().size(), 2u);
  // The stream goes on normally afterwards.
  EXPECT_EQ(reassembler_.append(frame).size(), 1u);
}

// Whatever arrives, the tail kept stays shorter than the longest frame.
TEST_F(FrameReassemblerTest, TheKeptTailIsAlwaysShorterThanTheLongestFrame) {
  CapturedLog log;
  for (int round = 0; round < 4; ++round) {
    Bytes chunk{0x01, 0x07, 0x00, 0x00, 0xFF};  // a reply promising 255 bytes
    chunk.resize(300, 0x02);
    reassembler_.append(chunk);
    EXPECT_LE(reassembler_.pendingByteCount(), FrameReassembler::kMaxPendingBytes);
  }
  EXPECT_EQ(FrameReassembler::kMaxPendingBytes, 259u);
}

}  // namespace
}  // namespace tessaryn
