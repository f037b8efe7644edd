// The sensor reports and live sensor notifications over the whole case link to the simulated
// case, on a driven clock: the bytes the reports put on the link, the samples the case streams
// at the rates it was given, observers at different minimum intervals, invalid values completed
// from the cache, and only valid samples stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "database/sample_fixture.h"
#include "simulated_case_link.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/sensors/sensor_notification_handlers.h"
#include "tessaryn/sensors/sensor_polling_reports.h"

namespace {

using tessaryn::Acceleration;
using tessaryn::Environment;
using tessaryn::IMU;
using tessaryn::OPCode;
using tessaryn::platform::NSError;

class SensorStreamOverCaseLink : public database_test::SampleFixture {
 protected:
  void SetUp() override {
    SampleFixture::SetUp();
    tessaryn::AccelerationNotificationHandler::resetCacheForTesting();
    tessaryn::EnvironmentNotificationHandler::resetCacheForTesting();
    auto& handlers = *link_.handlers();
    handlers.registerHandler<tessaryn::AccelerationNotificationHandler>(
        OPCode::OPC_READ_ACCELEROMETER);
    handlers.registerHandler<tessaryn::EnvironmentNotificationHandler>(
        OPCode::OPC_READ_ENVIRONMENTAL_SENSORS);
    handlers.registerHandler<tessaryn::IMUNotificationHandler>(OPCode::OPC_READ_IMU_SENSOR_6D);
    handlers.registerHandler<tessaryn::IMUNotificationHandler>(OPCode::OPC_READ_IMU_SENSOR_9D);
  }

  void TearDown() override {
    link_.close();
    for (const auto& name : registered_) {
      tessaryn::AccelerometerReport::deRegisterForNotification(name);
      tessaryn::EnvironmentReport::deRegisterForNotification(name);
      tessaryn::IMUReport::deRegisterForNotification(name);
    }
    tessaryn::AccelerationNotificationHandler::resetCacheForTesting();
    tessaryn::EnvironmentNotificationHandler::resetCacheForTesting();
    SampleFixture::TearDown();
  }

  void connect(case_sim::CaseProfile profile = case_sim::defaultCaseProfile()) {
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories", std::move(profile)));
  }

  // A completion's result, once it has come.
  template <typename... Args>
  struct Result {
    std::promise<std::tuple<Args...>> promise;
    std::atomic<bool> onMain{false};
    auto completion() {
      return [this](Args... args) {
        onMain = tessaryn::platform::RunLoop::isMainThread();
        promise.set_value(std::make_tuple(std::move(args)...));
      };
    }
    std::tuple<Args...> get() {
      auto future = promise.get_future();
      EXPECT_EQ(future.wait_for(test_support::kSafetyTimeout), std::future_status::ready);
      return future.get();
    }
  };

  void setRate(const std::function<void(tessaryn::PollingRateCompletion)>& set) {
    Result<std::optional<NSError>> result;
    set(result.completion());
    EXPECT_EQ(std::get<0>(result.get()), std::nullopt);
  }

  // Counts the deliveries of observer `name` of the accelerometer, keeping the samples.
  void observeAcceleration(const std::string& name, double interval) {
    registered_.push_back(name);
    tessaryn::AccelerometerReport::registerForNotification(
        name, interval, [this, name](const Acceleration& sample) {
          std::lock_guard lock(mutex_);
          accelerations_[name].push_back(sample);
        });
  }
  std::size_t delivered(const std::string& name) {
    std::lock_guard lock(mutex_);
    return accelerations_[name].size() + environments_[name].size() + imus_[name].size();
  }

  // Rows of `entity`, once every block queued on the database queue so far has run.
  // The rows stored once the live-sample writer's open window is stored too.
  std::int64_t storedRows(const std::string& entity) {
    tessaryn::PrimaryCoreDataSynchroniser::shared().flush();
    std::promise<void> done;
    tessaryn::TSDatabaseManager::performBlock([&](const auto&) { done.set_value(); });
    done.get_future().wait_for(test_support::kSafetyTimeout);
    return count(entity);
  }

  // Advances the clock one period at a time; after each, waits until `observer` has had that
  // period's sample, so that every sample is handled at the time it was sent.
  void stream(double period, int periods, const std::string& observer) {
    const std::size_t before = delivered(observer);
    for (int i = 1; i <= periods; ++i) {
      advance(period);
      ASSERT_TRUE(waitUntil([&] { return delivered(observer) == before + i; }))
          << "period " << i << " of " << periods;
    }
    drainMain();
  }

  e2e::SimulatedCaseLink link_;
  std::vector<std::string> registered_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Acceleration>> accelerations_;
  std::map<std::string, std::vector<Environment>> environments_;
  std::map<std::string, std::vector<IMU>> imus_;
};

// The requests go out framed as the case expects, and the answers come back decoded.
TEST_F(SensorStreamOverCaseLink, ReportsReachTheCaseAndReadItsAnswers) {
  connect();
  const auto requester = link_.requester();
  auto accelerometer = tessaryn::RequesterAccess::make<tessaryn::AccelerometerReport>(requester);
  auto environment = tessaryn::RequesterAccess::make<tessaryn::EnvironmentReport>(requester);
  auto imu = tessaryn::RequesterAccess::make<tessaryn::IMUReport>(requester);
  const auto lastRequest = [&] { return link_.simulator().receivedRequests().back().bytes; };

  setRate([&](auto done) { imu.setIMUPollingRate(1.5f, std::move(done)); });
  EXPECT_EQ(lastRequest(), (case_sim::Bytes{0x00, 0x10, 0x04, 0x02, 0x0F, 0x00}));
  Result<float, std::optional<NSError>> imuRate;
  imu.getIMUPollingRate(imuRate.completion());
  EXPECT_EQ(imuRate.get(), std::make_tuple(1.5f, std::optional<NSError>()));
  EXPECT_FALSE(imuRate.onMain) << "answered where the reply was handled";
  setRate([&](auto done) { imu.setIMUPollingRate(0, std::move(done)); });

  setRate([&](auto done) { accelerometer.setAccelerometerMeterPollingRate(0.25f, std::move(done)); });
  EXPECT_EQ(lastRequest(), (case_sim::Bytes{0x00, 0x03, 0x03, 0x02, 0x02, 0x00}));
  Result<float, std::optional<NSError>> accelerometerRate;
  accelerometer.getAccelerometerMeterPollingRate(accelerometerRate.completion());
  EXPECT_EQ(accelerometerRate.get(), std::make_tuple(0.2f, std::optional<NSError>()));
  EXPECT_TRUE(accelerometerRate.onMain);

  const auto& readings = case_sim::defaultCaseProfile().readings;
  Result<std::optional<Environment>, std::optional<NSError>> reading;
  environment.getEnvironmentalDetails(reading.completion());
  const auto [sample, error] = reading.get();
  EXPECT_EQ(lastRequest(), (case_sim::Bytes{0x00, 0x12, 0x03, 0x00}));
  EXPECT_EQ(error, std::nullopt);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->temperature(), readings.temperature);
  EXPECT_EQ(sample->barometricPressure(), readings.pressure);
  EXPECT_TRUE(reading.onMain);

  // A case that cannot answer in time.
  link_.simulator().injectFault(OPCode::OPC_GET_ENVIRONMENTAL_POLLING_RATE,
                                case_sim::ReplyFault::dropped());
  Result<float, std::optional<NSError>> lost;
  environment.getEnvironmentalPollingRate(lost.completion());
  ASSERT_TRUE(waitUntil([&] {
    return link_.simulator().receivedRequests().back().opCode ==
           tessaryn::rawValue(OPCode::OPC_GET_ENVIRONMENTAL_POLLING_RATE);
  }));
  advance(2.1);
  const auto [rate, timeout] = lost.get();
  EXPECT_EQ(rate, tessaryn::kUnknownPollingRate);
  EXPECT_EQ(timeout, tessaryn::makeNSError(tessaryn::ErrorCode::requestTimeout));
}

// Three observers of one stream at 0.1 s: one at every sample, one at least 0.25 s apart and
// one at least 0.95 s apart. Every fourth sample is flagged invalid: it is replaced by the last
// valid one for the observers and never stored.
TEST_F(SensorStreamOverCaseLink, ObserversGetTheStreamAtTheirOwnIntervals) {
  auto profile = case_sim::defaultCaseProfile();
  profile.readings.invalidEvery = 4;
  profile.readings.acceleration = {0.1f, 0.2f, 0.95f};
  connect(profile);
  addCase("VX25CASE");
  observeAcceleration("every", 0);
  observeAcceleration("quarter", 0.25);
  observeAcceleration("second", 0.95);
  auto report = tessaryn::RequesterAccess::make<tessaryn::AccelerometerReport>(link_.requester());
  setRate([&](auto done) { report.setAccelerometerMeterPollingRate(0.1f, std::move(done)); });

  stream(0.1, 30, "every");
  // The thread that parses a sample queues its deliveries one observer after another, "every"
  // first: when "every" has had the last sample, the others' may not be queued yet.
  EXPECT_TRUE(waitUntil([&] { return delivered("quarter") == 10u && delivered("second") == 3u; }));
  EXPECT_EQ(delivered("every"), 30u);
  EXPECT_EQ(delivered("quarter"), 10u);
  EXPECT_EQ(delivered("second"), 3u);
  {
    std::lock_guard lock(mutex_);
    for (const auto& sample : accelerations_["every"]) {
      EXPECT_TRUE(sample.isValid());
      EXPECT_EQ(sample.zPosition(), 0.95f);
    }
  }
  EXPECT_EQ(link_.simulator().state().streams.sent[0], 30u);
  EXPECT_TRUE(waitUntil([&] { return storedRows("MOAcceleration") == 23; }))
      << storedRows("MOAcceleration");
  EXPECT_EQ(logged("Received invalid acceleration: "), 7u);

  // A rate of 0 stops the stream.
  setRate([&](auto done) { report.setAccelerometerMeterPollingRate(0, std::move(done)); });
  advance(2);
  EXPECT_EQ(link_.simulator().state().streams.sent[0], 30u);
}

// Invalid environment values (the case's turns: temperature, humidity, pressure) are completed
// from the last environment delivered; only the whole samples are stored.
TEST_F(SensorStreamOverCaseLink, InvalidEnvironmentValuesAreCompletedFromTheCache) {
  auto profile = case_sim::defaultCaseProfile();
  profile.readings.invalidEvery = 2;
  connect(profile);
  addCase("VX25CASE");
  registered_.push_back("test");
  tessaryn::EnvironmentReport::registerForNotification("test", 0, [this](const Environment& e) {
    std::lock_guard lock(mutex_);
    environments_["test"].push_back(e);
  });
  auto report = tessaryn::RequesterAccess::make<tessaryn::EnvironmentReport>(link_.requester());
  setRate([&](auto done) { report.setEnvironmentalPollingRate(0.5f, std::move(done)); });

  stream(0.5, 6, "test");
  const auto& readings = profile.readings;
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(environments_["test"].size(), 6u);
    for (const auto& e : environments_["test"]) {
      EXPECT_EQ(e.temperature(), readings.temperature);
      EXPECT_EQ(e.humidity(), readings.humidity);
      EXPECT_EQ(e.barometricPressure(), readings.pressure);
      EXPECT_TRUE(e.isTemperatureValid() && e.isHumidityValid() && e.isPressureValid());
    }
  }
  EXPECT_TRUE(waitUntil([&] { return storedRows("MOEnvironment") == 3; }))
      << storedRows("MOEnvironment");
  EXPECT_EQ(logged("Received invalid environment: "), 3u);
  setRate([&](auto done) { report.setEnvironmentalPollingRate(0, std::move(done)); });
}

// The inertial stream reaches its observers as IMU samples; nothing of it is stored.
TEST_F(SensorStreamOverCaseLink, InertialStreamReachesItsObservers) {
  connect();
  addCase("VX25CASE");
  registered_.push_back("test");
  tessaryn::IMUReport::registerForNotification("test", 0, [this](const IMU& sample) {
    std::lock_guard lock(mutex_);
    imus_["test"].push_back(sample);
  });
  auto report = tessaryn::RequesterAccess::make<tessaryn::IMUReport>(link_.requester());
  setRate([&](auto done) { report.setIMUPollingRate(0.2f, std::move(done)); });
  stream(0.2, 5, "test");
  {
    std::lock_guard lock(mutex_);
    const auto& readings = case_sim::defaultCaseProfile().readings;
    EXPECT_EQ(imus_["test"].back().direction().x(), readings.direction[0]);
  }
  setRate([&](auto done) { report.setIMUPollingRate(0, std::move(done)); });
  advance(1);
  EXPECT_EQ(link_.simulator().state().streams.sent[1], 5u);
  EXPECT_EQ(storedRows("MOIMU"), 0);
}

}  // namespace
