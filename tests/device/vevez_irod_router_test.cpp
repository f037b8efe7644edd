// The case router over a stand-in for the request path: what each operation makes of a reply,
// a reply without payload, a payload too short for its layout and a failed request, and that
// it sends the caller's message unchanged.
#include "tessaryn/device/vevez_irod_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "support/scripted_requester.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/link/requester_access.h"

namespace tessaryn {
namespace {

using test_support::ScriptedRequester;
using ::testing::ElementsAre;

// Drives the router with a requester that holds a request until the test answers it with reply()
// or fail(). A test starts an operation, lets the requester answer, and then reads what the
// completion stored in a CallRecord. The operations differ in how they treat bad payloads: battery
// details report invalid data, while part numbers and revisions fall back to 0 without an error.
// Errors from the request path reach the caller as they are.
const tessaryn::platform::NSError kTimeout = makeNSError(ErrorCode::requestTimeout);
const tessaryn::platform::NSError kInvalidData = makeNSError(HwCommunicationErrorCode::invalidData);

// Holds the latest result and counts the calls, so a completion that runs twice or not at all is
// noticed even when the value looks right.
template <typename T>
struct CallRecord {
  int calls = 0;
  T value{};
  std::optional<tessaryn::platform::NSError> error;
};

class VevezIrodRouterTest : public ::testing::Test {
 protected:
  // A message without payload and one with an empty payload are different things, hence the
  // optional.
  std::shared_ptr<VintraMessage> request(OPCode opCode, std::optional<Bytes> payload = {}) {
    return std::make_shared<VintraMessage>(opCode, std::move(payload));
  }

  void batteryDetails() {
    router_.getVevezIrodBatteryDetails(
        request(OPCode::OPC_CASE_BATT_STATUS),
        [this](std::optional<BatteryInfo> battery, std::optional<tessaryn::platform::NSError> error) {
          ++battery_.calls;
          battery_.value = std::move(battery);
          battery_.error = std::move(error);
        });
  }

  // The returned lambda writes into the fixture, so the fixture has to outlive the pending
  // request. A later call overwrites the value and adds to the count.
  IntegerCompletion recordInteger() {
    return [this](std::int64_t value, std::optional<tessaryn::platform::NSError> error) {
      ++integer_.calls;
      integer_.value = value;
      integer_.error = std::move(error);
    };
  }

  CommandCompletion recordCommand() {
    return [this](std::optional<tessaryn::platform::NSError> error) {
      ++command_.calls;
      command_.error = std::move(error);
    };
  }

  // Declared before router_, which is built from this pointer; the test also keeps it to answer
  // the requests the router sends.
  std::shared_ptr<ScriptedRequester> requester_ = std::make_shared<ScriptedRequester>();
  VevezIrodRouter router_ = tessaryn::RequesterAccess::make<VevezIrodRouter>(requester_);
  CallRecord<std::optional<BatteryInfo>> battery_;
  CallRecord<std::int64_t> integer_;
  CallRecord<bool> command_;
};

TEST_F(VevezIrodRouterTest, BatteryDetailsFromTheRecord) {
  batteryDetails();
  // The request is still pending here, so a completion at this point could not be based on a
  // reply.
  EXPECT_EQ(battery_.calls, 0) << "answered from inside the call";
  // Seven bytes are enough for the full layout. The first is the charge, 0x57 = 87 percent.
  requester_->reply(Bytes{0x57, 0x03, 0x04, 0x01, 0x01, 0x01, 0x00});
  ASSERT_EQ(battery_.calls, 1);
  EXPECT_FALSE(battery_.error);
  ASSERT_TRUE(battery_.value);
  EXPECT_EQ(battery_.value->percentage(), 87);
  EXPECT_EQ(battery_.value->ec1CurrentPoweredStatus(), ECCurrentPoweredStatus::endCapPowered);
}

TEST_F(VevezIrodRouterTest, BatteryDetailsWithoutPayloadOrShortOrFailed) {
  struct Case {
    const char* what;
    std::optional<Bytes> payload;
    std::optional<tessaryn::platform::NSError> failure;
    std::optional<tessaryn::platform::NSError> error;
  };
  // Absent and empty payloads both mean no battery information and are not errors. Once there is
  // at least one byte, anything under seven is invalid data: six bytes fail just as one does. A
  // time-out is passed on unchanged.
  const Case cases[] = {
      {"no payload", std::nullopt, std::nullopt, std::nullopt},
      {"empty payload", Bytes{}, std::nullopt, std::nullopt},
      {"six bytes", Bytes{0x57, 0x03, 0x04, 0x01, 0x01, 0x01}, std::nullopt, kInvalidData},
      {"one byte", Bytes{0x57}, std::nullopt, kInvalidData},
      {"time-out", std::nullopt, kTimeout, kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets count and values, so the expected single call belongs to this row and nothing from
    // the previous row can satisfy the checks.
    battery_ = {};
    batteryDetails();
    if (c.failure) {
      requester_->fail(*c.failure);
    } else {
      requester_->reply(c.payload);
    }
    EXPECT_EQ(battery_.calls, 1);
    EXPECT_FALSE(battery_.value);
    EXPECT_EQ(battery_.error, c.error);
  }
}

TEST_F(VevezIrodRouterTest, SensorListIsDecodedWithItsDerivedRows) {
  std::vector<std::optional<std::vector<Sensor>>> lists;
  std::vector<std::optional<tessaryn::platform::NSError>> errors;
  // Appends instead of overwriting. The requests are answered one by one, so index 0, 1 and 2 are
  // the decoded list, the reply without payload and the time-out.
  const auto record = [&](std::optional<std::vector<Sensor>> sensors,
                          std::optional<tessaryn::platform::NSError> error) {
    lists.push_back(std::move(sensors));
    errors.push_back(std::move(error));
  };
  router_.getListOfSensors(request(OPCode::OPC_GET_LIST_OF_SENSORS), record);
  requester_->reply(Bytes{0x01, 0x05, 0x41, 0x02});
  router_.getListOfSensors(request(OPCode::OPC_READ_SENSOR_ID), record);
  requester_->reply(std::nullopt);
  router_.getListOfSensors(request(OPCode::OPC_GET_LIST_OF_SENSORS), record);
  requester_->fail(kTimeout);

  // ASSERT guards the indexing below, which would be out of bounds if a completion had not run.
  ASSERT_EQ(lists.size(), 3u);
  ASSERT_TRUE(lists[0]);
  std::vector<SensorId> ids;
  for (const Sensor& s : *lists[0]) ids.push_back(s.sensorId());
  EXPECT_THAT(ids, ElementsAre(SensorId::accelerometer, SensorId::inertialMeasurementUnit,
                               SensorId::magnetometer));
  EXPECT_FALSE(errors[0]);
  // A reply without payload gives no list at all, which a caller can tell apart from an empty one,
  // and no error either.
  EXPECT_FALSE(lists[1]);
  EXPECT_FALSE(errors[1]);
  EXPECT_FALSE(lists[2]);
  EXPECT_EQ(errors[2], kTimeout);
}

TEST_F(VevezIrodRouterTest, EndCapNumbers) {
  using Operation = void (VevezIrodRouter::*)(std::shared_ptr<VintraMessage>, IntegerCompletion);
  struct Case {
    const char* what;
    Operation operation;
    std::optional<Bytes> payload;
    std::optional<tessaryn::platform::NSError> failure;
    std::int64_t value;
  };
  // A part number needs exactly two bytes, low byte first: 0x34, 0x12 is 0x12 * 256 + 0x34 =
  // 0x1234. One or three bytes give 0. A revision is the first byte read as unsigned, so 0xFF is
  // 255 and not -1, and the 0x01 after it is ignored.
  const Case cases[] = {
      {"part number", &VevezIrodRouter::getEndcapOnePartNumber, Bytes{0x34, 0x12}, {}, 0x1234},
      {"part number of one byte", &VevezIrodRouter::getEndcapOnePartNumber, Bytes{0x34}, {}, 0},
      {"part number of three bytes",
       &VevezIrodRouter::getEndcapTwoPartNumber,
       Bytes{0x34, 0x12, 0x00},
       {},
       0},
      {"part number without payload", &VevezIrodRouter::getEndcapTwoPartNumber, {}, {}, 0},
      {"part number timed out", &VevezIrodRouter::getEndcapOnePartNumber, {}, kTimeout, 0},
      {"revision", &VevezIrodRouter::getEndcapOneRevision, Bytes{0xFF, 0x01}, {}, 255},
      {"revision empty", &VevezIrodRouter::getEndcapTwoRevision, Bytes{}, {}, 0},
      {"revision timed out", &VevezIrodRouter::getEndcapTwoRevision, {}, kTimeout, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    integer_ = {};
    // No row expects -1, so a 0 afterwards must have been written by the completion and is not
    // left over from the reset.
    integer_.value = -1;
    (router_.*c.operation)(request(OPCode::OPC_READ_ENDCAP_1_PRT_NUM_ID), recordInteger());
    if (c.failure) {
      requester_->fail(*c.failure);
    } else {
      requester_->reply(c.payload);
    }
    EXPECT_EQ(integer_.calls, 1);
    EXPECT_EQ(integer_.value, c.value);
    // Rows with a wrong length expect no error, so a caller cannot tell a malformed number from a
    // real 0 by the error.
    EXPECT_EQ(integer_.error, c.failure);
  }
}

TEST_F(VevezIrodRouterTest, CommandsPassTheMessageOnUnchangedAndReportOnlyErrors) {
  // 300 is 0x012C, so the two bytes are 0x2C and 0x01.
  const auto charge = request(OPCode::OPC_CHARGE_TABLET, Bytes{byteValue(std::uint16_t{300})[0],
                                                               byteValue(std::uint16_t{300})[1]});
  router_.chargeSmartphone(charge, recordCommand());
  requester_->reply(Bytes{0x01});
  // Compares pointers: the router hands on the caller's message object itself, not a rebuilt one.
  EXPECT_EQ(requester_->sent.back(), charge);
  EXPECT_THAT(*requester_->sent.back()->data(), ElementsAre(0x2C, 0x01));
  EXPECT_EQ(command_.calls, 1);
  // The reply carried a byte, but a command completion has no value to put it in; success is
  // simply the absence of an error.
  EXPECT_FALSE(command_.error);

  router_.softwareReset(request(OPCode::OPC_RESET_CASE), recordCommand());
  requester_->fail(makeNSError(ErrorCode::busy));
  // command_ is not reset between the three commands, so the counts 1, 2 and 3 add up and show one
  // completion for each.
  EXPECT_EQ(command_.calls, 2);
  EXPECT_EQ(command_.error, makeNSError(ErrorCode::busy));

  // Whatever opcode the caller chose goes out as it is.
  const auto odd = request(OPCode::OPC_READ_CASE_SRL_NUM);
  // The opcode does not fit the operation's name and is still sent, so choosing the right one is
  // up to the caller.
  router_.setCaseBatteryStatusUpdateInterval(odd, recordCommand());
  requester_->reply(std::nullopt);
  EXPECT_EQ(requester_->sent.back(), odd);
  EXPECT_EQ(command_.calls, 3);
  EXPECT_FALSE(command_.error);
}

// The two named limits are the ends of the 16-bit range, 0 and 65535, and read the same in either
// byte order. The 300 in between is the value that proves the order.
TEST(ChargeTime, DurationsGoOutLowByteFirst) {
  EXPECT_THAT(byteValue(ChargeTimeNone), ElementsAre(0x00, 0x00));
  EXPECT_THAT(byteValue(std::uint16_t{300}), ElementsAre(0x2C, 0x01));
  EXPECT_THAT(byteValue(ChargeTimeInfinite), ElementsAre(0xFF, 0xFF));
}

}  // namespace
}  // namespace tessaryn
