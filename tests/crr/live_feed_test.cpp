// Live feeds started by push: how long they run (the push's duration, which must be above
// zero and is capped), their stop timers on the main run loop, a restart by a second push,
// a start while the broker is down, a start that first has to make the publisher, and the
// teardown's stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crr/mqtt_fixture.h"
#include "tessaryn/crr/live_feed_factory.h"
#include "tessaryn/lifecycle/built_in_owners.h"
#include "tessaryn/core/lifecycle_services.h"

namespace {

using tessaryn::LiveFeedFactory;
using tessaryn::LiveFeedType;
using tessaryn::MQTTPublisher;

constexpr const char* kStarted = "Live feed started.";
constexpr const char* kStopped = "Live feed stopped.";
constexpr const char* kUnavailable = "Trying to start Live feed but MQTT connection is not available.";

class LiveFeedTest : public crr_test::MQTTFixture {
 protected:
  void TearDown() override {
    LiveFeedFactory::shared().stopLiveOnDisconnect();
    MQTTFixture::TearDown();
  }
  // A shared publisher that can publish or not; it never connects anywhere.
  void publisherAble(bool able) {
    if (!MQTTPublisher::shared()) sharedPublisher(1);
    MQTTPublisher::shared()->setCanPublishMessage(able);
  }
  LiveFeedFactory& feeds() { return LiveFeedFactory::shared(); }
};

TEST_F(LiveFeedTest, ThePushsDurationIsTheStopTime) {
  publisherAble(true);
  struct Case {
    std::int64_t milliseconds;
    std::optional<double> stopsAfter;
  };
  const Case cases[] = {
      {1999, 1.999},
      {999, 0.999},
      {30000, 30},
      {LiveFeedFactory::kMaxDurationMilliseconds + 1, 3600},
      {10LL * 3600 * 1000, 3600},
      {0, std::nullopt},
      {-5000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    const auto started = log().linesWith(kStarted).size();
    runOnMain([&] { feeds().startLiveFeedForSensors(c.milliseconds); });
    EXPECT_EQ(feeds().stopInterval(LiveFeedType::sensor), c.stopsAfter);
    if (!c.stopsAfter) {
      EXPECT_EQ(log().linesWith(kStarted).size(), started);
      EXPECT_THAT(log().linesWith("its duration must be above zero"), testing::Not(testing::IsEmpty()));
      continue;
    }
    EXPECT_EQ(log().linesWith(kStarted).size(), started + 1);
    advance(*c.stopsAfter - 0.001);
    EXPECT_TRUE(feeds().isRunning(LiveFeedType::sensor));
    advance(0.001);
    EXPECT_FALSE(feeds().isRunning(LiveFeedType::sensor));
  }
}

TEST_F(LiveFeedTest, ASecondPushRestartsOnlyItsFeed) {
  publisherAble(true);
  feeds().startLiveFeedForSensors(10000);  // from a thread other than the main one
  runOnMain([&] { feeds().startLiveFeedForLocation(60000); });
  advance(5);
  runOnMain([&] { feeds().startLiveFeedForSensors(10000); });
  EXPECT_THAT(log().linesWith(kStopped), testing::SizeIs(1));
  advance(6);  // the first timer's moment passes: it no longer stops anything
  EXPECT_TRUE(feeds().isRunning(LiveFeedType::sensor));
  advance(4);
  EXPECT_FALSE(feeds().isRunning(LiveFeedType::sensor));
  EXPECT_TRUE(feeds().isRunning(LiveFeedType::location));
  feeds().stopLiveOnDisconnect();
  EXPECT_FALSE(feeds().isRunning(LiveFeedType::location));
  EXPECT_THAT(log().linesWith(kStopped), testing::SizeIs(3));
  feeds().stopLiveOnDisconnect();  // nothing running: nothing more
  EXPECT_THAT(log().linesWith(kStopped), testing::SizeIs(3));
}

TEST_F(LiveFeedTest, APushWhileTheBrokerIsDownStopsTheFeedForGood) {
  publisherAble(true);
  feeds().startLiveFeedForSensors(10000);
  publisherAble(false);
  feeds().startLiveFeedForSensors(10000);
  EXPECT_FALSE(feeds().isRunning(LiveFeedType::sensor));
  EXPECT_THAT(log().linesWith(kStopped), testing::SizeIs(1));
  EXPECT_THAT(log().linesWith(kUnavailable), testing::SizeIs(1));
}

TEST_F(LiveFeedTest, WithoutAPublisherOneIsMadeButTheFeedWaitsForTheNextPush) {
  // No broker details: nothing can be made.
  feeds().startLiveFeedForSensors(10000);
  EXPECT_FALSE(MQTTPublisher::shared());
  EXPECT_FALSE(feeds().isRunning(LiveFeedType::sensor));
  EXPECT_THAT(log().linesWith(kUnavailable), testing::SizeIs(1));

  crr_test::CaptureBroker capture(*ca(), "IP:127.0.0.1");
  const auto caFile = home() / "broker-ca.pem";
  std::ofstream(caFile) << ca()->certificatePem();
  tessaryn::WebServiceSettings::setCaFile(caFile.string());
  storeIdentity(publisherName());
  ASSERT_TRUE(tessaryn::KeychainWrapper::setValue("ssl://127.0.0.1",
                                                  tessaryn::KeychainWrapper::Keys::mqttUrl));
  ASSERT_TRUE(tessaryn::KeychainWrapper::setValue(std::to_string(capture.port()),
                                                  tessaryn::KeychainWrapper::Keys::portNo));
  // The push through the lifecycle's owner, as the push handling calls it.
  tessaryn::builtInOwners().liveFeed->startLiveFeedForSensors(10000);
  ASSERT_TRUE(MQTTPublisher::shared());
  EXPECT_EQ(MQTTPublisher::shared()->mqtt().clientID(), "tessaryn-VX-000123");
  EXPECT_FALSE(feeds().isRunning(LiveFeedType::sensor));
  EXPECT_THAT(log().linesWith(kUnavailable), testing::SizeIs(2));
  ASSERT_TRUE(waitConnected());
  tessaryn::builtInOwners().liveFeed->startLiveFeedForSensors(10000);
  EXPECT_TRUE(feeds().isRunning(LiveFeedType::sensor));
}

}  // namespace
