// The simulated case's sensors: its one-shot readings read back the way the phone decodes them,
// the readings a profile sets, which streamed samples are flagged invalid, and the streams
// themselves on a driven clock, started by a polling rate and stopped by a rate of 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "support/temp_home.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/manual_clock.h"
#include "tessaryn/model/response_parser.h"
#include "tools/case_sim/case_operations.h"
#include "tools/case_sim/case_sensor_stream.h"
#include "tools/case_sim/case_simulator.h"

namespace {

using case_sim::Bytes;
using case_sim::StreamedSensor;
using tessaryn::ErrorCode;
using tessaryn::OPCode;
using tessaryn::rawValue;
using tessaryn::ResponseParser;

// Checks the case's sensor values from one-shot replies to timed streams. The first tests call
// answerRequest, parseCaseProfile and nextStreamedSample directly on plain values and decode the
// payloads with ResponseParser. The later ones install a ManualClock through the fixture, so
// samples fall due only when a test advances it: first on SensorStreams with a counting callback,
// then on a whole simulator reached through its socket. Rates are in tenths of a second
// throughout, and 0 stops a sensor.
TEST(CaseSensors, ReadingsAnswerInThePhonesLayouts) {
  case_sim::CaseState state;
  // The expected values come from the state's own profile, so the test holds whatever the built-in
  // readings are.
  const auto& r = state.profile.readings;
  const auto read = [&](OPCode opCode) {
    const auto reply = case_sim::answerRequest(state, rawValue(opCode), {});
    EXPECT_EQ(reply.status, ErrorCode::none);
    return reply.payload;
  };

  const auto acceleration = ResponseParser::acceleration(read(OPCode::OPC_READ_ACCELEROMETER));
  ASSERT_TRUE(acceleration);
  EXPECT_TRUE(acceleration->isValid());
  EXPECT_EQ(acceleration->xPosition(), r.acceleration[0]);
  EXPECT_EQ(acceleration->zPosition(), r.acceleration[2]);

  const auto imu = ResponseParser::imu(read(OPCode::OPC_READ_IMU_SENSOR_9D));
  ASSERT_TRUE(imu);
  EXPECT_EQ(imu->acceleration().yPosition(), r.acceleration[1]);
  EXPECT_EQ(imu->angularVelocity().x(), r.angularVelocity[0]);
  EXPECT_EQ(imu->direction().z(), r.direction[2]);

  const auto environment =
      ResponseParser::environmentDetails(read(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS));
  ASSERT_TRUE(environment);
  EXPECT_TRUE(environment->isTemperatureValid() && environment->isHumidityValid() &&
              environment->isPressureValid());
  EXPECT_EQ(environment->temperature(), r.temperature);
  EXPECT_EQ(environment->humidity(), r.humidity);
  EXPECT_EQ(environment->barometricPressure(), r.pressure);

  // Reads take no payload.
  const auto refused =
      case_sim::answerRequest(state, rawValue(OPCode::OPC_READ_ACCELEROMETER), Bytes{0x01});
  // One surplus byte is enough to be refused, and a refusal carries no reading.
  EXPECT_EQ(refused.status, ErrorCode::invalidPayloadLength);
  EXPECT_TRUE(refused.payload.empty());
}

TEST(CaseSensors, AProfileSetsTheReadings) {
  const auto profile = case_sim::parseCaseProfile(R"({"readings": {
      "acceleration": {"x": 0.5, "y": -1, "z": 2.25},
      "direction": {"z": 7},
      "temperature": -12.5, "humidity": 80, "pressure": 0.95, "invalidEvery": 0}})");
  ASSERT_TRUE(profile) << profile.error();
  const auto& r = profile.value().readings;
  EXPECT_EQ(r.acceleration, (std::array<float, 3>{0.5f, -1.0f, 2.25f}));
  EXPECT_EQ(r.direction[2], 7.0f);
  // Only z was given for the direction, so x must still equal the value of a default
  // SensorReadings.
  EXPECT_EQ(r.direction[0], case_sim::SensorReadings{}.direction[0]);
  EXPECT_EQ(r.temperature, -12.5f);
  EXPECT_EQ(r.pressure, 0.95f);
  EXPECT_EQ(r.invalidEvery, 0);

  // Each bad profile is paired with a part of the message it must give. 1e39 is a valid JSON
  // number but lies above the largest float, about 3.4e38, so it is refused for its range.
  const std::map<std::string, std::string> refused = {
      {R"({"readings": {"temperature": "warm"}})", "readings.temperature must be a number"},
      {R"({"readings": {"humidity": 1e39}})", "readings.humidity must be a number within"},
      {R"({"readings": {"acceleration": {"w": 1}}})", "readings.acceleration.w: unknown key"},
      {R"({"readings": {"invalidEvery": -1}})", "readings.invalidEvery must be a whole number"},
  };
  for (const auto& [json, problem] : refused) {
    const auto parsed = case_sim::parseCaseProfile(json);
    ASSERT_FALSE(parsed) << json;
    EXPECT_THAT(parsed.error().localizedDescription, ::testing::HasSubstr(problem));
  }
}

// Every n-th streamed sample is flagged invalid with an unusable value; the environment's
// flags take turns.
TEST(CaseSensors, EveryNthStreamedSampleIsFlaggedInvalid) {
  case_sim::CaseState state;
  // With 2, the second, fourth and sixth samples of each six are the flagged ones.
  state.profile.readings.invalidEvery = 2;
  std::vector<bool> accelerationValid;
  std::vector<std::array<bool, 3>> environmentValid;
  for (int i = 0; i < 6; ++i) {
    const auto a = case_sim::nextStreamedSample(state, StreamedSensor::accelerometer);
    EXPECT_EQ(a.opCode, OPCode::OPC_READ_ACCELEROMETER);
    const auto acceleration = ResponseParser::acceleration(a.payload);
    ASSERT_TRUE(acceleration);
    accelerationValid.push_back(acceleration->isValid());
    if (!acceleration->isValid()) {
      // A flagged sample still decodes; its x holds -999, which makes use of an invalid value easy
      // to spot.
      EXPECT_EQ(acceleration->xPosition(), -999.0f);
    }

    const auto e = case_sim::nextStreamedSample(state, StreamedSensor::environment);
    EXPECT_EQ(e.opCode, OPCode::OPC_READ_ENVIRONMENTAL_SENSORS);
    const auto environment = ResponseParser::environmentDetails(e.payload);
    ASSERT_TRUE(environment);
    environmentValid.push_back({environment->isTemperatureValid(), environment->isHumidityValid(),
                                environment->isPressureValid()});

    const auto m = case_sim::nextStreamedSample(state, StreamedSensor::imu);
    EXPECT_EQ(m.opCode, OPCode::OPC_READ_IMU_SENSOR_9D);
    EXPECT_TRUE(ResponseParser::imu(m.payload));
  }
  EXPECT_EQ(accelerationValid, (std::vector<bool>{true, false, true, false, true, false}));
  using Flags = std::array<bool, 3>;
  // Six samples contain three flagged ones, and each clears one flag: temperature in the second,
  // humidity in the fourth, pressure in the sixth.
  EXPECT_EQ(environmentValid, (std::vector<Flags>{{true, true, true},
                                                  {false, true, true},
                                                  {true, true, true},
                                                  {true, false, true},
                                                  {true, true, true},
                                                  {true, true, false}}));
  // Flagged samples count as sent too, and each sensor has its own counter.
  EXPECT_EQ(state.streams.sent, (std::array<std::uint64_t, 3>{6, 6, 6}));
}

// Gives each test a manual clock and a SensorStreams whose callback counts samples per sensor. The
// streams are created with the fixture, before SetUp installs the clock, so rates are set only in
// the test bodies.
class SensorStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { tessaryn::platform::ClockAccess::setCurrent(clock_); }
  void TearDown() override {
    // The streams stop while the manual clock is still current; only then does the system clock
    // come back. A test may have stopped them already, so stop has to allow a second call.
    streams_->stop();
    tessaryn::platform::ClockAccess::resetToSystem();
  }

  // Hands out a copy taken under the lock, so indexing the result with a sensor that has no entry
  // adds nothing to the shared map.
  std::map<StreamedSensor, int> counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  std::shared_ptr<tessaryn::platform::ManualClock> clock_ =
      std::make_shared<tessaryn::platform::ManualClock>();
  std::mutex mutex_;
  std::map<StreamedSensor, int> counts_;
  // Declared last because the callback uses the mutex and the counts: members are destroyed in
  // reverse order, so this pointer is released before them.
  std::shared_ptr<case_sim::SensorStreams> streams_ =
      case_sim::SensorStreams::create([this](StreamedSensor sensor) {
        std::lock_guard lock(mutex_);
        ++counts_[sensor];
      });
};

TEST_F(SensorStreamsTest, EachSensorStreamsAtItsPeriodUntilItsRateIsZero) {
  using enum StreamedSensor;
  // The order is accelerometer, inertial unit, environment.
  streams_->setRates({1, 0, 10});  // accelerometer 0.1 s, no inertial unit, environment 1 s
  clock_->advance(0.05);
  // Half of the shortest period has passed, so a stream must not send a sample the moment it
  // starts.
  EXPECT_TRUE(counts().empty());
  // The clock now stands at 1.0 s: ten accelerometer periods of 0.1 s and one environment period
  // of 1 s.
  clock_->advance(0.95);
  EXPECT_EQ(counts(), (std::map<StreamedSensor, int>{{accelerometer, 10}, {environment, 1}}));

  // A new rate restarts that stream from now; the others go on as they were.
  streams_->setRates({5, 2, 10});
  // The clock reaches 1.4 s. The accelerometer, restarted at 1.0 s with 0.5 s, is not due before
  // 1.5 s, while the inertial unit was due at 1.2 and 1.4 s.
  clock_->advance(0.4);
  EXPECT_EQ(counts()[accelerometer], 10);
  EXPECT_EQ(counts()[imu], 2);
  // At 2.0 s the accelerometer has added samples at 1.5 and 2.0 s, and the inertial unit at 1.6,
  // 1.8 and 2.0 s. The environment's second sample is due at 2.0 s only because setting its
  // unchanged rate did not restart it.
  clock_->advance(0.6);
  EXPECT_EQ(counts()[accelerometer], 12);
  EXPECT_EQ(counts()[imu], 5);
  EXPECT_EQ(counts()[environment], 2);

  streams_->setRates({0, 2, 0});
  // Three seconds at 0.2 s add 15 samples to the inertial unit's 5, giving 20, while the two
  // sensors set to 0 keep their counts.
  clock_->advance(3);
  EXPECT_EQ(counts()[accelerometer], 12);
  EXPECT_EQ(counts()[environment], 2);
  EXPECT_EQ(counts()[imu], 20);

  streams_->stop();
  clock_->advance(3);
  EXPECT_EQ(counts()[imu], 20);
}

// Over the socket: nothing streams until the phone gives a rate; then one notification per
// period, until the rate is 0.
TEST_F(SensorStreamsTest, TheSimulatorStreamsWhatThePhoneAsksFor) {
  test_support::TempHome home;
  case_sim::SimulatorOptions options;
  options.folder = home.path() / "Accessories";
  // A battery notification among the sensor frames would shift the fixed-size reads below, so the
  // interval is set to 0.
  options.profile.batteryNotificationInterval = 0;
  auto started = case_sim::CaseSimulator::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  auto simulator = std::move(started).value();

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = simulator->socketPath().string();
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A stream socket may return fewer bytes than asked for, so this reads on until it has the
  // count. The end of the stream or 20 s of silence gives a short result, which the callers'
  // comparisons then report.
  const auto readExactly = [fd](std::size_t count) {
    Bytes bytes(count);
    std::size_t got = 0;
    while (got < count) {
      pollfd poller{fd, POLLIN, 0};
      if (::poll(&poller, 1, 20000) != 1) break;
      const auto n = ::read(fd, bytes.data() + got, count - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  };
  // A zero timeout makes poll answer at once, so this tells only what has arrived by now.
  const auto nothingWaiting = [fd] {
    pollfd poller{fd, POLLIN, 0};
    return ::poll(&poller, 1, 0) == 0;
  };
  // Sends opcode 0x0303, low byte first, with a two-byte rate, and reads the empty success reply.
  // Taking the reply here keeps it out of the sample frames and holds the clock still until the
  // case has answered.
  const auto setRate = [&](std::uint8_t tenths) {
    const Bytes request{0x00, 0x03, 0x03, 0x02, tenths, 0x00};
    ASSERT_EQ(::write(fd, request.data(), request.size()), 6);
    EXPECT_EQ(readExactly(5), (Bytes{0x01, 0x03, 0x03, 0x00, 0x00}));
  };

  // Without a rate even 5 s on the clock must send nothing.
  clock_->advance(5);
  EXPECT_TRUE(nothingWaiting());
  EXPECT_EQ(simulator->state().streams.sent[0], 0u);

  setRate(2);
  // At 2 tenths a sample is due every 0.2 s, so 0.6 s gives three.
  clock_->advance(0.6);
  for (int i = 0; i < 3; ++i) {
    // Five header bytes and a payload of 21: type 0x02, opcode 0x0302 low byte first, status 0,
    // then the count.
    const auto frame = readExactly(5 + 21);
    ASSERT_EQ(frame.size(), 26u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0x02, 0x02, 0x03, 0x00, 21}));
  }
  EXPECT_EQ(simulator->state().streams.sent[0], 3u);

  setRate(0);
  clock_->advance(5);
  // At the former rate 5 s would have added 25 samples, so an unchanged 3 shows that the stream
  // stopped.
  EXPECT_EQ(simulator->state().streams.sent[0], 3u);
  ::close(fd);
}

}  // namespace
