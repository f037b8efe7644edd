// The accelerometer, environment and inertial reports against a scripted request path: the
// requests they send (rate payloads in tenths, wrapping at 16 bits), what each kind of answer
// becomes for the host, and on which queue the host hears it.
#include "tessaryn/link/requester_access.h"
#include "tessaryn/sensors/sensor_polling_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sensor_test_support.h"
#include "support/main_loop_fixture.h"
#include "support/scripted_requester.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/sensors/sensor_notification_handlers.h"
#include "tessaryn/link/notification_posting.h"
#include "tessaryn/link/op_code.h"

namespace tessaryn {
namespace {

using testing_support::payloadWithFloats;
using tessaryn::platform::NSError;

// The three reports over one scripted request path.
class SensorReportsTest : public test_support::MainLoopFixture {
 protected:
  // Shared by the three reports, so their requests all land in one sent list and the newest is
  // always at its back. It must be declared before the reports, whose initialisers use it.
  std::shared_ptr<test_support::ScriptedRequester> requester_ =
      std::make_shared<test_support::ScriptedRequester>();
  AccelerometerReport accelerometer_ =
      tessaryn::RequesterAccess::make<AccelerometerReport>(requester_);
  EnvironmentReport environment_ = tessaryn::RequesterAccess::make<EnvironmentReport>(requester_);
  IMUReport imu_ = tessaryn::RequesterAccess::make<IMUReport>(requester_);

  // What one completion received and where.
  template <typename Value>
  struct Answer {
    // Counted rather than flagged, so that a completion called twice shows up.
    int calls = 0;
    // Empty until the completion has run. For the sample reads Value is itself an optional, so a
    // set outer value holding an empty inner one means the completion ran but brought no sample.
    std::optional<Value> value;
    std::optional<NSError> error;
    bool onMain = false;
  };

  // Makes a completion that fills in the given Answer. The value parameter is auto, so the same
  // code takes a polling rate or an optional sample. The lambda shares ownership of the Answer but
  // refers to the fixture for mutex_, so it must run while the fixture is alive.
  template <typename Value>
  auto record(const std::shared_ptr<Answer<Value>>& answer) {
    return [this, answer](auto value, std::optional<NSError> error) {
      // Needed because not every completion runs on the main thread: the inertial unit's rate
      // answer is expected elsewhere.
      std::lock_guard lock(mutex_);
      ++answer->calls;
      answer->value = std::move(value);
      answer->error = std::move(error);
      answer->onMain = tessaryn::platform::RunLoop::isMainThread();
    };
  }

  // Payload of the newest request, or empty bytes when it carries none. At least one request must
  // have been sent, since back() on an empty list is undefined.
  Bytes lastSent() const {
    const auto& message = requester_->sent.back();
    return message->data().value_or(Bytes{});
  }

  // Guards the Answer fields, which completions write and the tests read.
  std::mutex mutex_;
};

TEST_F(SensorReportsTest, SetRateSendsTenthsOfASecondLowByteFirst) {
  struct Case {
    const char* name;
    // Hides which report and method is called, so that one loop can drive all three.
    std::function<void(float, PollingRateCompletion)> set;
    float rate;
    OPCode opCode;
    Bytes payload;
  };
  const auto accelerometer = [this](float rate, PollingRateCompletion done) {
    accelerometer_.setAccelerometerMeterPollingRate(rate, std::move(done));
  };
  const auto environment = [this](float rate, PollingRateCompletion done) {
    environment_.setEnvironmentalPollingRate(rate, std::move(done));
  };
  const auto imu = [this](float rate, PollingRateCompletion done) {
    imu_.setIMUPollingRate(rate, std::move(done));
  };
  // The rate is multiplied by ten, cut to a whole number and reduced to 16 bits. So 0.25 s gives
  // 2.5 and then 2, and 1.5 s gives 15 or 0x0F. 6553.5 s is 65535, the largest that fits; 6553.6 s
  // is 65536 and becomes 0, while -0.1 s is -1 and becomes 0xFFFF.
  const Case cases[] = {
      {"accelerometer 0.25 s, truncated", accelerometer, 0.25f,
       OPCode::OPC_SET_ACCELEROMETER_POLING_RATE, {0x02, 0x00}},
      {"environment 0.1 s", environment, 0.1f, OPCode::OPC_SET_ENVIRONMENTAL_POLLING_RATE,
       {0x01, 0x00}},
      {"inertial 1.5 s", imu, 1.5f, OPCode::OPC_SET_IMU_POLLING_RATE, {0x0F, 0x00}},
      {"largest that fits", accelerometer, 6553.5f, OPCode::OPC_SET_ACCELEROMETER_POLING_RATE,
       {0xFF, 0xFF}},
      {"one tenth more wraps to zero", environment, 6553.6f,
       OPCode::OPC_SET_ENVIRONMENTAL_POLLING_RATE, {0x00, 0x00}},
      {"negative wraps from the top", imu, -0.1f, OPCode::OPC_SET_IMU_POLLING_RATE, {0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::optional<NSError> error;
    // Captures the loop's locals by reference, which works because the reply and drainMain() below
    // run it before the iteration ends.
    c.set(c.rate, [&](std::optional<NSError> e) {
      ++calls;
      error = std::move(e);
    });
    ASSERT_FALSE(requester_->sent.empty());
    EXPECT_EQ(requester_->sent.back()->opCode, c.opCode);
    EXPECT_EQ(lastSent(), c.payload);
    EXPECT_EQ(requester_->sent.back()->timeout, 2.0);
    // A reply without a payload is enough for a set request to succeed.
    requester_->reply(std::nullopt);
    drainMain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, std::nullopt);
  }

  // A rate with no tenths to send is refused before anything goes out.
  const auto sentBefore = requester_->sent.size();
  std::optional<NSError> refused;
  // Multiplying NaN by ten leaves NaN, which has no whole number of tenths. The refusal reaches
  // the host through the completion, as invalidParameter, and the count of sent requests stays as
  // it was.
  accelerometer_.setAccelerometerMeterPollingRate(std::nanf(""),
                                                  [&](auto e) { refused = std::move(e); });
  drainMain();
  EXPECT_EQ(requester_->sent.size(), sentBefore);
  EXPECT_EQ(refused, makeNSError(ErrorCode::invalidParameter));
}

// Eight bytes are tenths of a second; any other length reads as 0; no rate at all reads as
// the largest single, with the error when there was one. The accelerometer's and the
// environment's answers come on the main queue, the inertial unit's where the reply came.
TEST_F(SensorReportsTest, GetRateAnswers) {
  using Get = std::function<void(PollingRateValueCompletion)>;
  const struct {
    const char* name;
    Get get;
    OPCode opCode;
    // Whether the completion is expected on the main thread, whatever the answer was.
    bool answersOnMain;
  } reports[] = {
      {"accelerometer",
       [this](auto done) { accelerometer_.getAccelerometerMeterPollingRate(std::move(done)); },
       OPCode::OPC_GET_ACCELEROMETER_POLING_RATE, true},
      {"environment",
       [this](auto done) { environment_.getEnvironmentalPollingRate(std::move(done)); },
       OPCode::OPC_GET_ENVIRONMENTAL_POLLING_RATE, true},
      {"inertial unit", [this](auto done) { imu_.getIMUPollingRate(std::move(done)); },
       OPCode::OPC_GET_IMU_POLLING_RATE, false},
  };
  const NSError timeout = makeNSError(ErrorCode::requestTimeout);
  // In the first row 0x0F in the low byte of eight is 15 tenths, or 1.5 s. The second row holds
  // the same number in two bytes, the form the set requests use, yet reads as 0. The last two rows
  // give the same rate and differ only in the error.
  const struct {
    const char* name;
    std::optional<Bytes> payload;
    std::optional<NSError> failure;
    float rate;
  } answers[] = {
      {"1.5 s", Bytes{0x0F, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, 1.5f},
      {"two bytes", Bytes{0x0F, 0x00}, std::nullopt, 0.0f},
      {"no payload", std::nullopt, std::nullopt, kUnknownPollingRate},
      {"timed out", std::nullopt, timeout, kUnknownPollingRate},
  };
  for (const auto& report : reports) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(std::string(report.name) + ", " + answer.name);
      // A fresh Answer for every combination of report and answer, so the count of one call below
      // belongs to this combination alone.
      auto received = std::make_shared<Answer<float>>();
      report.get(record(received));
      ASSERT_EQ(requester_->sent.back()->opCode, report.opCode);
      // A get request carries no payload; its opcode says everything.
      EXPECT_FALSE(requester_->sent.back()->data());
      if (answer.failure) {
        requester_->fail(*answer.failure);
      } else {
        requester_->reply(answer.payload);
      }
      drainMain();
      // The inertial unit's answer was written on another thread. The lock ends with the
      // iteration; held longer, it would block the next completion, which takes the same mutex.
      std::lock_guard lock(mutex_);
      EXPECT_EQ(received->calls, 1);
      // An empty optional never equals a float, so this also fails when the completion did not
      // run.
      EXPECT_EQ(received->value, answer.rate);
      EXPECT_EQ(received->error, answer.failure);
      EXPECT_EQ(received->onMain, report.answersOnMain);
    }
  }
  // Pins the constant to the largest finite float, so hosts that compare against that number keep
  // working.
  EXPECT_EQ(kUnknownPollingRate, 3.4028235e38f);
}

TEST_F(SensorReportsTest, DetailsAnswers) {
  // Nine leading bytes, the first marking the sample valid, and three four-byte floats make 21
  // bytes. The environment payload below has 11 + 12 = 23 and the inertial one 8 + 36 = 44.
  const Bytes acceleration = payloadWithFloats({0x01, 0, 0, 0, 0, 0, 0, 0, 0}, {0.0f, 0.0f, 1.0f});
  const Bytes environment =
      payloadWithFloats({0x01, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, {25.0f, 50.0f, 1.01325f});
  // Chosen for whole results: (3, 4, 0) has length 5, (1, 2, 2) has length 3, and the last three
  // floats are the direction, whose z is 9.
  const Bytes imu = payloadWithFloats({0, 0, 0, 0, 0, 0, 0, 0},
                                      {3, 4, 0, 1, 2, 2, 7, 8, 9});

  // Each read: its opcode, a good reply, and whether the host's sample is the expected one.
  auto accelerationAnswer = std::make_shared<Answer<std::optional<Acceleration>>>();
  auto environmentAnswer = std::make_shared<Answer<std::optional<Environment>>>();
  auto imuAnswer = std::make_shared<Answer<std::optional<IMU>>>();
  // The three samples have different types, so each row wraps its checks in functions with a
  // common signature and the loop never names a sample type.
  const struct {
    const char* name;
    std::function<void()> read;
    OPCode opCode;
    Bytes reply;
    std::function<bool()> decoded;  // the sample arrived and reads right
    std::function<bool()> none;     // no sample arrived
    std::function<std::optional<NSError>()> error;
    std::function<int()> calls;
    std::function<bool()> onMain;
  } reads[] = {
      {"accelerometer",
       [&] { accelerometer_.getAccelerometerDetails(record(accelerationAnswer)); },
       OPCode::OPC_READ_ACCELEROMETER, acceleration,
       [&] {
         const auto& a = accelerationAnswer->value;
         // The outer optional says the completion ran, the inner one that it brought a sample.
         // Both must hold before the sample is read.
         return a && *a && (*a)->isValid() && (*a)->zPosition() == 1.0f &&
                (*a)->totalAcceleration() == 1.0f;
       },
       [&] { return accelerationAnswer->value && !*accelerationAnswer->value; },
       [&] { return accelerationAnswer->error; }, [&] { return accelerationAnswer->calls; },
       [&] { return accelerationAnswer->onMain; }},
      {"environment",
       [&] { environment_.getEnvironmentalDetails(record(environmentAnswer)); },
       OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, environment,
       [&] {
         const auto& e = environmentAnswer->value;
         // 25 degrees Celsius is 25 * 9 / 5 + 32 = 77 degrees Fahrenheit.
         return e && *e && (*e)->temperature() == 25.0f && (*e)->humidity() == 50.0f &&
                (*e)->temperatureInFahrenheit() == 77.0f;
       },
       [&] { return environmentAnswer->value && !*environmentAnswer->value; },
       [&] { return environmentAnswer->error; }, [&] { return environmentAnswer->calls; },
       [&] { return environmentAnswer->onMain; }},
      {"inertial unit", [&] { imu_.getIMUDetails(record(imuAnswer)); },
       OPCode::OPC_READ_IMU_SENSOR_9D, imu,
       [&] {
         const auto& i = imuAnswer->value;
         return i && *i && (*i)->acceleration().totalAcceleration() == 5.0f &&
                (*i)->angularVelocity().total() == 3.0f && (*i)->direction().z() == 9.0f;
       },
       [&] { return imuAnswer->value && !*imuAnswer->value; },
       [&] { return imuAnswer->error; }, [&] { return imuAnswer->calls; },
       [&] { return imuAnswer->onMain; }},
  };
  const NSError busy = makeNSError(ErrorCode::busy);
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    // One Answer serves all the replies of a read, so its call count climbs from 1 to 4 instead of
    // starting again.
    int expectedCalls = 0;
    // Sends the read, checks the request, lets the given function answer it and waits for the main
    // queue. The ASSERT inside leaves only this lambda, not the whole test.
    const auto answer = [&](std::function<void()> reply) {
      read.read();
      ASSERT_EQ(requester_->sent.back()->opCode, read.opCode);
      EXPECT_FALSE(requester_->sent.back()->data());
      reply();
      drainMain();
      std::lock_guard lock(mutex_);
      EXPECT_EQ(read.calls(), ++expectedCalls);
      // Holds for the inertial unit too: its samples arrive on the main thread although its
      // polling rate does not.
      EXPECT_TRUE(read.onMain());
    };

    answer([&] { requester_->reply(read.reply); });
    EXPECT_TRUE(read.decoded());
    EXPECT_EQ(read.error(), std::nullopt);

    // A reply without a payload is not an error: the host hears of no sample and no error. It also
    // overwrites the good sample from the step before, so none() cannot pass on old data.
    answer([&] { requester_->reply(std::nullopt); });
    EXPECT_TRUE(read.none());
    EXPECT_EQ(read.error(), std::nullopt);

    // The request's own error reaches the host unchanged, without a sample.
    answer([&] { requester_->fail(busy); });
    EXPECT_TRUE(read.none());
    EXPECT_EQ(read.error(), busy);

    // A reply cut short is no sample, and says so.
    answer([&] { requester_->reply(Bytes(read.reply.begin(), read.reply.end() - 1)); });
    // The last byte is missing, for example 20 bytes of the accelerometer's 21. Unlike the reply
    // without a payload, this one comes with an error, invalidData.
    EXPECT_TRUE(read.none());
    EXPECT_EQ(read.error(), makeNSError(HwCommunicationErrorCode::invalidData));
  }
}

TEST_F(SensorReportsTest, ReleasedReportStillAnswers) {
  auto answer = std::make_shared<Answer<std::optional<Environment>>>();
  {
    // The report is destroyed at the end of this block while its request is still open, so the
    // completion must not depend on the report being alive.
    auto report = tessaryn::RequesterAccess::make<EnvironmentReport>(requester_);
    report.getEnvironmentalDetails(record(answer));
  }
  requester_->reply(std::nullopt);
  drainMain();
  std::lock_guard lock(mutex_);
  EXPECT_EQ(answer->calls, 1);
}

// Observers registered through a report live in its handler type: one per identifier, the
// later registration winning, until removed.
TEST_F(SensorReportsTest, ObserversRegisteredThroughTheReports) {
  int first = 0;
  int second = 0;
  EnvironmentReport::registerForNotification("screen", 0, [&](const Environment&) { ++first; });
  // Same identifier as above, so this registration replaces the first one instead of adding a
  // second observer.
  EnvironmentReport::registerForNotification("screen", 0, [&](const Environment&) { ++second; });
  EXPECT_TRUE(EnvironmentNotificationHandler::observers().hasObservers());
  // Observers receive only what is posted after the instant they registered, so time has to move
  // on before the post.
  advance(1);
  // Posts straight to the handler's observers, with no payload to decode, so only the registration
  // is under test.
  NotificationPosting::post(EnvironmentNotificationHandler::observers(),
                            Environment(20, 30, 1, tessaryn::platform::now()));
  drainMain();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  // One removal is enough after two registrations, because the identifier held a single observer.
  // The two calls after it name identifiers that are not registered there and must change nothing.
  EnvironmentReport::deRegisterForNotification("screen");
  EnvironmentReport::deRegisterForNotification("never registered");
  AccelerometerReport::deRegisterForNotification("screen");
  EXPECT_FALSE(EnvironmentNotificationHandler::observers().hasObservers());

  // Each handler type has its own observers: the same identifier is used for both, and each
  // reports its own interval, 2.5 and 0.5.
  IMUReport::registerForNotification("feed", 2.5, [](const IMU&) {});
  AccelerometerReport::registerForNotification("feed", 0.5, [](const Acceleration&) {});
  EXPECT_EQ(IMUNotificationHandler::observers().minTimeInterval(), 2.5);
  EXPECT_EQ(AccelerationNotificationHandler::observers().minTimeInterval(), 0.5);
  // The observers belong to the handler types, not to this fixture, so a registration left here
  // would still be present for later tests in the same process.
  IMUReport::deRegisterForNotification("feed");
  AccelerometerReport::deRegisterForNotification("feed");
  EXPECT_FALSE(IMUNotificationHandler::observers().hasObservers());
  EXPECT_FALSE(AccelerationNotificationHandler::observers().hasObservers());
}

}  // namespace
}  // namespace tessaryn
