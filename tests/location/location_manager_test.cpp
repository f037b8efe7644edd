// The platform's location manager over a scripted source, and the framework's location manager
// above it: which fixes are reported, when the source runs, authorisation, failures.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/case_link_fakes.h"
#include "location/location_fixture.h"

namespace {

using namespace location_test;
using tessaryn::platform::CLError;

class LocationManagerTest : public LocationFixture {};

TEST_F(LocationManagerTest, TheFirstFixIsAskedForOnceThenTheSourceRests) {
  createStack(fixAt(kHome));
  EXPECT_EQ(source->startCount(), 1u);
  EXPECT_FALSE(source->isStarted());
  ASSERT_TRUE(manager->currentLocation());
  EXPECT_EQ(manager->currentLocation()->coordinate(), kHome);
  const auto& platform = manager->locationManager();
  EXPECT_EQ(platform.desiredAccuracy(), tessaryn::platform::kCLLocationAccuracyBestForNavigation);
  EXPECT_EQ(platform.distanceFilter(), tessaryn::platform::kCLDistanceFilterNone);
  EXPECT_TRUE(platform.allowsBackgroundLocationUpdates());
  EXPECT_FALSE(platform.isUpdatingLocation());

  // Without updates the phone's moves are not seen.
  moveTo(northOf(kHome, 100));
  EXPECT_EQ(manager->currentLocation()->coordinate(), kHome);
}

TEST_F(LocationManagerTest, UpdateObserversGetEveryUpdateUntilTheLastOneLeaves) {
  createStack(fixAt(kHome));
  std::atomic<int> first = 0;
  std::atomic<int> second = 0;
  manager->registerForLocationUpdateNotification(
      "first", 0, [&](CLLocationManager& platform) {
        EXPECT_TRUE(platform.location());
        ++first;
      });
  manager->registerForLocationUpdateNotification("second", 0, [&](CLLocationManager&) { ++second; });
  drainMain();
  EXPECT_TRUE(source->isStarted());
  const int firstBefore = first;

  advance(0.5);
  moveTo(northOf(kHome, 10));
  EXPECT_EQ(first, firstBefore + 1);

  // One observer leaving leaves the other its updates.
  manager->deRegisterForLocationUpdateNotification("first");
  drainMain();
  EXPECT_TRUE(source->isStarted());
  const int secondBefore = second;
  advance(0.5);
  moveTo(northOf(kHome, 20));
  EXPECT_EQ(second, secondBefore + 1);
  EXPECT_EQ(first, firstBefore + 1);

  manager->deRegisterForLocationUpdateNotification("second");
  drainMain();
  EXPECT_FALSE(source->isStarted());
}

TEST_F(LocationManagerTest, WithoutAuthorisationThereIsNoLocationAndNoSpeed) {
  CLLocation moving(kHome, tessaryn::platform::now(), 13.5);
  createStack(moving);
  ASSERT_EQ(manager->currentSpeed(), 13.5);

  for (auto status : {CLAuthorizationStatus::denied, CLAuthorizationStatus::restricted,
                      CLAuthorizationStatus::notDetermined}) {
    SCOPED_TRACE(std::string(tessaryn::platform::settingName(status)));
    CLLocationManager::setAuthorizationStatus(status);
    drainMain();
    EXPECT_FALSE(manager->currentLocation());
    EXPECT_FALSE(manager->currentSpeed());  // absent, not zero
  }

  // Sampling while refused delivers nothing, and the source does not run.
  std::atomic<int> samples = 0;
  sampler->startLocationUpdate("sampler", 1, [&](const CLLocation&) { ++samples; });
  drainMain();
  EXPECT_FALSE(source->isStarted());
  advance(1);
  advance(1);
  EXPECT_EQ(samples, 0);

  // Granted again: a fresh fix is asked for and the updates the sampler needs start.
  CLLocationManager::setAuthorizationStatus(CLAuthorizationStatus::authorizedWhenInUse);
  drainMain();
  EXPECT_TRUE(source->isStarted());
  advance(1);
  EXPECT_EQ(samples, 1);
}

TEST_F(LocationManagerTest, ASpeedTheSourceDoesNotKnowStaysNegative) {
  createStack(fixAt(kHome));
  EXPECT_EQ(manager->currentSpeed(), -1.0);
}

TEST_F(LocationManagerTest, SourceFailuresAreLoggedAndTheirEndToo) {
  createStack(fixAt(kHome));
  test_support::CapturedLog log;
  manager->registerForLocationUpdateNotification("journey", 0, [](CLLocationManager&) {});
  drainMain();
  source->fail(tessaryn::platform::makeLocationError(CLError::locationUnknown, "receiver gone"));
  drainMain();
  const auto failed = log.linesWith("TSLocation manager didFailWithError: receiver gone");
  ASSERT_EQ(failed.size(), 1u);
  // The reason ends the line: nothing dangles after it.
  std::string line = failed[0];
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  EXPECT_TRUE(line.ends_with("didFailWithError: receiver gone")) << line;
  EXPECT_EQ(log.errorLines().size(), 1u);

  source->resume();
  drainMain();
  EXPECT_EQ(log.linesWith("TSLocation manager: location updates resumed").size(), 1u);
  manager->deRegisterForLocationUpdateNotification("journey");
  drainMain();
}

TEST_F(LocationManagerTest, AFailedFirstFixEndsTheRequest) {
  source->fail(tessaryn::platform::makeLocationError(CLError::locationUnknown, "no receiver"));
  test_support::CapturedLog log;
  createStack();
  // The scripted source reports a failure only to a started source: start it again by hand.
  EXPECT_EQ(source->startCount(), 1u);
  EXPECT_TRUE(source->isStarted());
  source->resume();
  source->fail(tessaryn::platform::makeLocationError(CLError::locationUnknown, "no receiver"));
  drainMain();
  EXPECT_FALSE(source->isStarted());
  EXPECT_EQ(log.linesWith("didFailWithError: no receiver").size(), 1u);
}

}  // namespace
