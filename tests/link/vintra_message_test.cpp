// The case-protocol message: what each initialiser sets, and the payload count that only
// later assignments keep.
#include "tessaryn/link/vintra_message.h"

#include <gtest/gtest.h>

namespace tessaryn {
namespace {

TEST(VintraMessage, InitialisersSetTheirFieldsAndLeaveTheCountEmpty) {
  const VintraMessage plain(OPCode::OPC_RESET_CASE, std::nullopt);
  EXPECT_EQ(plain.type, MessageType::request);
  EXPECT_EQ(plain.opCode, OPCode::OPC_RESET_CASE);
  EXPECT_EQ(plain.errorCode, std::nullopt);
  EXPECT_EQ(plain.timeout, 2.0);
  EXPECT_EQ(plain.data(), std::nullopt);
  EXPECT_EQ(plain.endCapMessage, nullptr);
  EXPECT_EQ(plain.dataCount(), std::nullopt);

  const VintraMessage withPayload(OPCode::OPC_SET_GPIO_PWM, Bytes{1, 2, 3}, 200.0);
  EXPECT_EQ(withPayload.timeout, 200.0);
  EXPECT_EQ(withPayload.data(), (Bytes{1, 2, 3}));
  EXPECT_EQ(withPayload.dataCount(), std::nullopt);

  auto beep = std::make_shared<EndCapMessage>(ECOPCode::beep, ECMessageSource::vevezIrod,
                                              ECMessageStatus::none);
  const VintraMessage endCap(OPCode::OPC_ENDCAP_A_DATA_OUT, beep);
  EXPECT_EQ(endCap.type, MessageType::request);
  EXPECT_EQ(endCap.endCapMessage, beep);
  EXPECT_EQ(endCap.data(), std::nullopt);
  EXPECT_EQ(endCap.timeout, 2.0);
  EXPECT_EQ(endCap.dataCount(), std::nullopt);

  const VintraMessage reply(MessageType::response, OPCode::OPC_CASE_BATT_STATUS,
                            ErrorCode::requestTimeout, std::nullopt);
  EXPECT_EQ(reply.type, MessageType::response);
  EXPECT_EQ(reply.errorCode, ErrorCode::requestTimeout);
  EXPECT_EQ(reply.timeout, 2.0);
  EXPECT_EQ(reply.dataCount(), std::nullopt);
}

TEST(VintraMessage, AssigningDataKeepsTheCountAndClearingItGivesZero) {
  VintraMessage message(MessageType::notification, OPCode::OPC_SHOCK_ALERT_EVENT, ErrorCode::none,
                        Bytes{9, 9});
  message.setData(Bytes{1, 2, 3, 4, 5});
  EXPECT_EQ(message.dataCount(), 5);
  message.setData(std::nullopt);
  EXPECT_EQ(message.dataCount(), 0);
  EXPECT_EQ(message.data(), std::nullopt);
}

TEST(EndCapMessage, NewMessageDefaultsAndLength) {
  const EndCapMessage sleep(ECOPCode::sleep, ECMessageSource::vevezIrod, ECMessageStatus::none);
  EXPECT_EQ(sleep.type(), ECMessageType::request);
  EXPECT_EQ(sleep.barcodeType(), ECBarCodeType::unknown);
  EXPECT_EQ(sleep.cause(), std::nullopt);
  EXPECT_EQ(sleep.data(), std::nullopt);
  EXPECT_EQ(sleep.messageLength(), 0);
  EXPECT_EQ(sleep.totalMessageLength(), 0);
  EXPECT_EQ(sleep.length(), 4);

  const EndCapMessage withData(ECOPCode::paramSend, ECMessageSource::vevezIrod,
                               ECMessageStatus::none, std::nullopt, Bytes{0x01, 0x02});
  EXPECT_EQ(withData.length(), 6);
}

TEST(EndCapMessage, ChecksumWrittenLowByteFirstIsTheDecoderChecksumHighByteFirst) {
  struct Case {
    ECOPCode opCode;
    std::uint16_t checksum;  // as held: the wire's first byte is the low half
  };
  const Case cases[] = {
      {ECOPCode::beep, 0x12FF},          // 04 E6 04 00 -> FF 12
      {ECOPCode::startSession, 0x14FF},  // 04 E4 04 00 -> FF 14
      {ECOPCode::acknowledgementSuccess, 0x28FF},
      {ECOPCode::requestRevision, 0x55FF},
      {ECOPCode::sleep, 0x0DFF},
  };
  for (const auto& c : cases) {
    const EndCapMessage message(c.opCode, ECMessageSource::vevezIrod, ECMessageStatus::none);
    EXPECT_EQ(message.checksum(), c.checksum) << caseName(c.opCode);
  }
}

}  // namespace
}  // namespace tessaryn
