// The frame writer and parser: request frames byte for byte, received frames one at a time
// from the front of a chunk, and what happens to bytes that are not (yet) a whole frame.
#include "tessaryn/link/message_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_link_fakes.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Status = ParsedFrame::Status;

std::shared_ptr<EndCapMessage> command(ECOPCode opCode, std::optional<Bytes> data = {}) {
  return std::make_shared<EndCapMessage>(opCode, ECMessageSource::vevezIrod, ECMessageStatus::none,
                                         std::nullopt, std::move(data));
}

TEST(MessageBuilder, WritesRequestFrames) {
  struct Case {
    std::string name;
    VintraMessage message;
    Bytes frame;
  };
  const Case cases[] = {
      {"no payload",
       VintraMessage(OPCode::OPC_GET_BTLDR_VRSN, std::nullopt),
       {0x00, 0x01, 0xFF, 0x00}},
      {"payload",
       VintraMessage(OPCode::OPC_SET_GPIO_PWM, Bytes{0x01, 0x02, 0x03}),
       {0x00, 0x05, 0x04, 0x03, 0x01, 0x02, 0x03}},
      {"empty payload", VintraMessage(OPCode::OPC_RESET_CASE, Bytes{}), {0x00, 0x09, 0x00, 0x00}},
      {"beep for end cap A",
       VintraMessage(OPCode::OPC_ENDCAP_A_DATA_OUT, command(ECOPCode::beep)),
       {0x00, 0x01, 0x80, 0x06, 0x04, 0xE6, 0x04, 0x00, 0xFF, 0x12}},
      {"start session through end-cap A data in",
       VintraMessage(OPCode::OPC_ENDCAP_A_DATA_IN, command(ECOPCode::startSession)),
       {0x00, 0x03, 0x80, 0x06, 0x04, 0xE4, 0x04, 0x00, 0xFF, 0x14}},
      {"payload wins over end-cap message",
       [] {
         VintraMessage m(OPCode::OPC_ENDCAP_A_DATA_OUT, command(ECOPCode::beep));
         m.setData(Bytes{0xAA});
         return m;
       }(),
       {0x00, 0x01, 0x80, 0x01, 0xAA}},
      // The decoder reads its own length byte, so data is sent with the header and the
      // checksum covers it: 06 C6 04 00 01 02 sums to 0xD3.
      {"end-cap message with data",
       VintraMessage(OPCode::OPC_ENDCAP_A_DATA_OUT, command(ECOPCode::paramSend, Bytes{1, 2})),
       {0x00, 0x01, 0x80, 0x08, 0x06, 0xC6, 0x04, 0x00, 0x01, 0x02, 0xFF, 0x2D}},
      {"largest payload", VintraMessage(OPCode::OPC_SET_GPIO_FLASH_PATTERN, Bytes(255, 0x5A)),
       [] {
         Bytes frame{0x00, 0x07, 0x04, 0xFF};
         frame.insert(frame.end(), 255, 0x5A);
         return frame;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageBuilder::getData(c.message), c.frame) << c.name;
  }
}

TEST(MessageBuilder, WritesNoFrameForAMessageThatIsNotARequest) {
  const VintraMessage reply(MessageType::response, OPCode::OPC_READ_CASE_SRL_NUM, ErrorCode::none,
                            Bytes{1});
  EXPECT_EQ(MessageBuilder::getData(reply), std::nullopt);
}

// The count byte would wrap while the whole payload went out, and the case would cut the
// stream in the wrong places.
TEST(MessageBuilder, RefusesAPayloadTooLongForTheCountByteAndSaysWhy) {
  test_support::CapturedLog log;
  EXPECT_EQ(MessageBuilder::getData(VintraMessage(OPCode::OPC_SET_GPIO_PWM, Bytes(256, 0))),
            std::nullopt);
  EXPECT_EQ(MessageBuilder::getData(VintraMessage(OPCode::OPC_ENDCAP_A_DATA_OUT,
                                                  command(ECOPCode::paramSend, Bytes(250, 0)))),
            std::nullopt);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(log.lines()[0], HasSubstr("OPC_SET_GPIO_PWM: 256 bytes, at most 255"));
  EXPECT_THAT(log.lines()[1], HasSubstr("OPC_ENDCAP_A_DATA_OUT: 250 data bytes"));
  // The largest end-cap message that fits: 4 header, 249 data and 2 checksum bytes.
  const auto largest = MessageBuilder::getData(
      VintraMessage(OPCode::OPC_ENDCAP_A_DATA_OUT, command(ECOPCode::paramSend, Bytes(249, 0))));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->size(), 4u + 255u);
}

TEST(MessageBuilder, ParsesTheFrameAtTheFrontOfTheInput) {
  struct Case {
    std::string name;
    Bytes input;
    Status status;
    std::size_t bytesUsed;
    MessageType type = MessageType::response;
    OPCode opCode = OPCode::OPC_RESET_CASE;
    ErrorCode errorCode = ErrorCode::none;
    std::optional<Bytes> payload = std::nullopt;
  };
  const Case cases[] = {
      {"reply without payload",
       {0x01, 0x0A, 0x00, 0x00, 0x00},
       Status::message,
       5,
       MessageType::response,
       OPCode::OPC_READ_CASE_SRL_NUM},
      {"first of two frames in one chunk",
       {0x02, 0x0F, 0x03, 0x00, 0x02, 0xAA, 0xBB, 0x01, 0x04, 0x04, 0x06, 0x00},
       Status::message,
       7,
       MessageType::notification,
       OPCode::OPC_SHOCK_ALERT_EVENT,
       ErrorCode::none,
       Bytes{0xAA, 0xBB}},
      {"second of the two",
       {0x01, 0x04, 0x04, 0x06, 0x00},
       Status::message,
       5,
       MessageType::response,
       OPCode::OPC_GET_GPIO_STATES,
       ErrorCode::invalidParameter},
      {"unknown status byte",
       {0x01, 0x0A, 0x00, 0xE7, 0x00},
       Status::message,
       5,
       MessageType::response,
       OPCode::OPC_READ_CASE_SRL_NUM,
       ErrorCode::unknown},
      {"request from the case takes five bytes, payload ignored",
       {0x00, 0x0A, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC},
       Status::message,
       5,
       MessageType::request,
       OPCode::OPC_READ_CASE_SRL_NUM},
      {"largest frame",
       [] {
         Bytes frame{0x02, 0x01, 0x80, 0x00, 0xFF};
         frame.insert(frame.end(), 255, 0x33);
         return frame;
       }(),
       Status::message, 260, MessageType::notification, OPCode::OPC_ENDCAP_A_DATA_OUT,
       ErrorCode::none, Bytes(255, 0x33)},
      {"payload cut short", {0x01, 0x03, 0x00, 0x00, 0x05, 0x11, 0x22}, Status::incomplete, 0},
      {"four bytes", {0x01, 0x0A, 0x00, 0x00}, Status::incomplete, 0},
      {"one byte", {0x02}, Status::incomplete, 0},
      {"nothing", {}, Status::incomplete, 0},
      {"type 7", {0x07, 0x0A, 0x00, 0x00, 0x00}, Status::invalid, 0},
      {"opcode 0", {0x01, 0x00, 0x00, 0x00, 0x00}, Status::invalid, 0},
      {"bad type known from the first byte", {0x07}, Status::invalid, 0},
      {"bad opcode known from three bytes", {0x02, 0x04, 0x00}, Status::invalid, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedFrame frame = MessageBuilder::getMessage(c.input);
    EXPECT_EQ(frame.status, c.status);
    EXPECT_EQ(frame.bytesUsed, c.bytesUsed);
    EXPECT_LE(frame.bytesUsed, c.input.size());
    if (c.status != Status::message) {
      EXPECT_EQ(frame.message, nullptr);
      continue;
    }
    ASSERT_NE(frame.message, nullptr);
    EXPECT_EQ(frame.message->type, c.type);
    EXPECT_EQ(frame.message->opCode, c.opCode);
    EXPECT_EQ(frame.message->errorCode, c.errorCode);
    EXPECT_EQ(frame.message->data(), c.payload);
    EXPECT_EQ(frame.message->dataCount(), std::nullopt);
    EXPECT_EQ(frame.message->timeout, 2.0);
  }
}

TEST(MessageBuilder, LogsWhyNothingCameOfTheInput) {
  struct Case {
    Bytes input;
    std::string text;
  };
  const Case cases[] = {
      {{0x01, 0x0A, 0x00, 0x00}, "Invalid response, Either data is nil or not in correct format"},
      {{0x07, 0x0A, 0x00, 0x00, 0x00}, "Invalid message type"},
      {{0x01, 0x00, 0x00, 0x00, 0x00}, "Invalid opCode"},
      {{0x01, 0x03, 0x00, 0x00, 0x05, 0x11, 0x22},
       "Read data error - expected data length: 10, whereas available data length : 7"},
  };
  for (const auto& c : cases) {
    test_support::CapturedLog log;
    MessageBuilder::getMessage(c.input);
    ASSERT_EQ(log.lines().size(), 1u) << c.text;
    EXPECT_THAT(log.lines()[0], HasSubstr("ER| "));
    EXPECT_TRUE(log.lines()[0].ends_with(c.text)) << log.lines()[0];
  }
}

// A frame cut between two reads is kept whole: the parser says how much it still needs, and
// parsing again once the rest is there gives the frame with its payload.
TEST(MessageBuilder, FrameSplitAcrossReadsIsParsedOnceWhole) {
  const Bytes stream{0x02, 0x0F, 0x03, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0x0A, 0x00, 0x00, 0x00};
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    test_support::CapturedLog quiet;
    Bytes buffer(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<std::shared_ptr<VintraMessage>> messages;
    auto drain = [&] {
      while (!buffer.empty()) {
        const ParsedFrame frame = MessageBuilder::getMessage(buffer);
        ASSERT_NE(frame.status, Status::invalid);
        if (frame.status == Status::incomplete) {
          EXPECT_GT(frame.bytesNeeded, buffer.size());
          return;
        }
        messages.push_back(frame.message);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame.bytesUsed));
      }
    };
    drain();
    buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end());
    drain();
    EXPECT_TRUE(buffer.empty());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->opCode, OPCode::OPC_SHOCK_ALERT_EVENT);
    EXPECT_EQ(messages[0]->data(), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(messages[1]->opCode, OPCode::OPC_READ_CASE_SRL_NUM);
  }
}

TEST(MessageBuilder, IntegerArrayKeepsTheLowByteOfEach) {
  EXPECT_THAT(MessageBuilder::getDataFromArray({255, 256, -2}), ElementsAre(0xFF, 0x00, 0xFE));
  EXPECT_THAT(MessageBuilder::getDataFromArray({300, -1, 0}), ElementsAre(0x2C, 0xFF, 0x00));
  EXPECT_TRUE(MessageBuilder::getDataFromArray({}).empty());
}

}  // namespace
}  // namespace tessaryn
