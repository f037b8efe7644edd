// The environment handler: fully valid readings are stored and delivered as they are; invalid
// values are completed from the last delivered reading (or from the newest stored one, else
// 25 degrees, 0 and 0) and delivered but never stored.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "database/sample_fixture.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/sensors/environment_notification_handler.h"
#include "tessaryn/sensors/sensor_polling_reports.h"

namespace {

using tessaryn::Bytes;
using tessaryn::Environment;
using tessaryn::EnvironmentNotificationHandler;

Bytes payload(bool tValid, bool hValid, bool pValid, float t, float h, float p) {
  Bytes bytes(11, 0);
  bytes[0] = tValid;
  bytes[1] = hValid;
  bytes[2] = pValid;
  for (float v : {t, h, p}) {
    const auto b = tessaryn::DataConvertible<float>::data(v);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  return bytes;
}

class EnvironmentHandler : public database_test::SampleFixture {
 protected:
  void SetUp() override {
    SampleFixture::SetUp();
    EnvironmentNotificationHandler::resetCacheForTesting();
    tessaryn::EnvironmentReport::registerForNotification("handler-test", 0, [this](const Environment& e) {
      std::lock_guard lock(mutex_);
      delivered_.push_back({e.temperature(), e.humidity(), e.barometricPressure()});
    });
  }
  void TearDown() override {
    tessaryn::EnvironmentReport::deRegisterForNotification("handler-test");
    SampleFixture::TearDown();
  }
  // What the observer got, after each post reached the main queue.
  std::vector<std::vector<float>> delivered() {
    drainMain();
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  void post(const Bytes& bytes) {
    advance(1);  // an interval of 0 still wants the clock to have moved on
    EnvironmentNotificationHandler::parseData(bytes);
    flushDatabaseQueue();
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<float>> delivered_;
};

TEST_F(EnvironmentHandler, InvalidValuesComeFromTheCacheAndAreNotStored) {
  addCase("VX-ENV");
  post(payload(false, false, false, 99, 99, 9));
  post(payload(true, true, true, 21.5f, 45, 1.01f));
  post(payload(true, true, false, 30, 50, 7));
  EXPECT_EQ(delivered(), (std::vector<std::vector<float>>{
                             {25, 0, 0}, {21.5f, 45, 1.01f}, {30, 50, 1.01f}}));
  EXPECT_EQ(count("MOEnvironment"), 1);
  EnvironmentNotificationHandler::parseData(std::nullopt);
  EXPECT_EQ(logged("EnvironmentNotificationHandler: Notification without data"), 1u);
  EXPECT_EQ(logged("Received invalid environment: "), 2u);
}

TEST_F(EnvironmentHandler, FirstInvalidReadingIsCompletedFromTheNewestStoredOne) {
  addCase("VX-SEED");
  post(payload(true, true, true, 18, 33, 0.99f));
  EnvironmentNotificationHandler::resetCacheForTesting();
  post(payload(false, true, false, 0, 60, 0));
  EXPECT_EQ(delivered().back(), (std::vector<float>{18, 60, 0.99f}));
}

}  // namespace
