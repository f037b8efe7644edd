// The simulated case keeps the polling rates and shock alert conditions it is given and
// answers them back in the layouts the phone decodes.
#include <gtest/gtest.h>

#include <vector>

#include "tessaryn/model/response_parser.h"
#include "tools/case_sim/case_operations.h"

namespace {

using case_sim::Bytes;
using tessaryn::ErrorCode;
using tessaryn::OPCode;
using tessaryn::rawValue;

// Drives answerRequest over one CaseState: reads the shock condition while it is still unset,
// stores three polling rates and two shock conditions, then reads all five back. The rates and one
// condition go through ResponseParser, so the phone's decoding is checked along with the stored
// bytes. Every step shares the state, so the first read must stay ahead of the loop and the
// refused request must come after it.
TEST(CaseSensorSettings, RatesAndShockConditionsAreKeptAndAnswered) {
  case_sim::CaseState state;
  // One enable byte, a little-endian float and a little-endian fall time: 9A 99 99 3F is 1.2f and
  // 2C 01 is 0x012C, or 300.
  const Bytes user = {0x01, 0x9A, 0x99, 0x99, 0x3F, 0x2C, 0x01};
  // The same layout with other values, disabled and 20.0f, so the two conditions cannot be swapped
  // unnoticed.
  const Bytes product = {0x00, 0x00, 0x00, 0xA0, 0x41, 0x00, 0x00};

  // Before anything is set the conditions read as all zero.
  EXPECT_EQ(
      case_sim::answerRequest(state, rawValue(OPCode::OPC_GET_SHOCK_ALERT_CONDITION), {}).payload,
      Bytes(7, 0));
  // Rates travel as two bytes, low byte first, in tenths of a second: 0F 00 is 15 tenths, which
  // the parser turns into 1.5.
  for (const auto& [opCode, payload] : std::vector<std::pair<OPCode, Bytes>>{
           {OPCode::OPC_SET_ACCELEROMETER_POLING_RATE, {0x02, 0x00}},
           {OPCode::OPC_SET_ENVIRONMENTAL_POLLING_RATE, {0x0F, 0x00}},
           {OPCode::OPC_SET_IMU_POLLING_RATE, {0x03, 0x00}},
           {OPCode::OPC_SET_SHOCK_ALERT_CONDITION, user},
           {OPCode::OPC_SET_TESSARYN_SHOCK_ALERT_CONDITION, product}}) {
    const auto reply = case_sim::answerRequest(state, rawValue(opCode), payload);
    EXPECT_EQ(reply.status, ErrorCode::none);
    EXPECT_TRUE(reply.payload.empty());
  }

  const auto get = [&](OPCode opCode) {
    return case_sim::answerRequest(state, rawValue(opCode), {}).payload;
  };
  EXPECT_EQ(tessaryn::ResponseParser::accelerationPollingRate(
                get(OPCode::OPC_GET_ACCELEROMETER_POLING_RATE)),
            0.2f);
  EXPECT_EQ(tessaryn::ResponseParser::environmentPollingRate(
                get(OPCode::OPC_GET_ENVIRONMENTAL_POLLING_RATE)),
            1.5f);
  EXPECT_EQ(tessaryn::ResponseParser::imuPollingRate(get(OPCode::OPC_GET_IMU_POLLING_RATE)), 0.3f);
  EXPECT_EQ(get(OPCode::OPC_GET_SHOCK_ALERT_CONDITION), user);
  EXPECT_EQ(get(OPCode::OPC_GET_TESSARYN_SHOCK_ALERT_CONDITION), product);
  const auto condition =
      tessaryn::ResponseParser::alertCondition(get(OPCode::OPC_GET_SHOCK_ALERT_CONDITION));
  // Stops the test here if decoding failed, because the next lines dereference the result.
  ASSERT_TRUE(condition);
  EXPECT_TRUE(condition->isEnabled);
  EXPECT_EQ(condition->magnitude, 1.2f);
  EXPECT_EQ(condition->fallTime, 300);

  // A condition of the wrong length is refused and changes nothing.
  const Bytes shortCondition = {0x01, 0x00};
  EXPECT_EQ(case_sim::answerRequest(state, rawValue(OPCode::OPC_SET_SHOCK_ALERT_CONDITION),
                                    shortCondition)
                .status,
            ErrorCode::invalidPayloadLength);
  EXPECT_EQ(get(OPCode::OPC_GET_SHOCK_ALERT_CONDITION), user);
}

}  // namespace
