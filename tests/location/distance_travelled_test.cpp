// Distance travelled: hops stored once the phone is more than the minimum from where the last
// stored hop ended, hops for the distance records, rounding, and a recorded track replayed
// through the scripted source whose total is the track's known length.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "location/location_fixture.h"
#include "location/track_fixture.h"
#include "tessaryn/platform/run_loop.h"

namespace {

using namespace location_test;

constexpr CLLocationCoordinate2D kOrigin{48.1167, 11.5167};

class DistanceTravelledTest : public LocationFixture {
 protected:
  // Moves, then lets the 1 s sampler take the new fix.
  void sampleAt(CLLocationCoordinate2D coordinate) {
    advance(0.5);
    moveTo(coordinate);
    advance(0.5);
  }
  // Moves while nobody samples: the manager learns of it with the fix it asks for.
  void relocate(CLLocationCoordinate2D coordinate) {
    source->move(fixAt(coordinate));
    manager->locationManager().requestLocation();
    drainMain();
  }
  void start() {
    distance->startCalculatingDistanceTravelled();
    drainMain();
  }
  void stop() {
    distance->stopCalculatingDistanceTravelled();
    drainMain();
  }
};

TEST_F(DistanceTravelledTest, AHopIsStoredOnceItIsLongerThanTheMinimum) {
  struct Case {
    double metres;
    bool stored;
  };
  const Case cases[] = {{11.9, false}, {12.0, false}, {12.5, true}};
  createStack(fixAt(kOrigin));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metres);
    relocate(kOrigin);
    start();  // anchored at the origin
    sampleAt(northOf(kOrigin, c.metres));
    const auto hops = storedHops();
    stop();
    if (!c.stored) {
      EXPECT_TRUE(hops.empty());
      continue;
    }
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_DOUBLE_EQ(hops[0].distance, 0.0125);
    EXPECT_EQ(hops[0].fromLocation.latitude, kOrigin.latitude);
    EXPECT_EQ(hops[0].toLocation.latitude, northOf(kOrigin, 12.5).latitude);
  }
}

// Steps below the minimum are not lost: the anchor stays until the phone is far enough from it.
TEST_F(DistanceTravelledTest, ShortStepsAddUp) {
  createStack(fixAt(kOrigin));
  start();
  for (int step = 1; step <= 10; ++step) sampleAt(northOf(kOrigin, 5.0 * step));
  const auto hops = storedHops();
  // Stored at 15, 30 and 45 m; the last 5 m wait for more.
  ASSERT_EQ(hops.size(), 3u);
  double total = 0;
  for (const auto& hop : hops) {
    EXPECT_NEAR(hop.distance, 0.015, 1e-9);
    total += hop.distance;
  }
  EXPECT_NEAR(total, 0.045, 1e-9);
  EXPECT_EQ(hops[1].fromLocation.latitude, hops[0].toLocation.latitude);
  stop();
}

TEST_F(DistanceTravelledTest, KilometresAreRoundedToTenPlaces) {
  createStack(fixAt(kOrigin));
  start();
  sampleAt(northOf(kOrigin, 1234.5678912345));
  const auto hops = storedHops();
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_DOUBLE_EQ(hops[0].distance, 1.2345678912);
  stop();
}

TEST_F(DistanceTravelledTest, NoFixMeansNothingMeasured) {
  createStack();  // the source has no fix yet
  start();
  advance(1);
  advance(1);
  // The first fix only anchors.
  sampleAt(kOrigin);
  EXPECT_TRUE(storedHops().empty());
  sampleAt(northOf(kOrigin, 50));
  EXPECT_EQ(storedHops().size(), 1u);
  stop();
}

TEST_F(DistanceTravelledTest, AStartAfterAStopMeasuresFromTheNewPosition) {
  createStack(fixAt(kOrigin));
  start();
  stop();
  // Moved 500 m while stopped; the manager learns of it with its next fix.
  relocate(northOf(kOrigin, 500));
  start();
  sampleAt(northOf(kOrigin, 520));
  const auto hops = storedHops();
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_NEAR(hops[0].distance, 0.020, 1e-9);
  stop();
}

TEST_F(DistanceTravelledTest, ASampleOnItsWayWhenStoppedIsDropped) {
  createStack(fixAt(kOrigin));
  start();
  advance(0.5);
  moveTo(northOf(kOrigin, 100));
  // The tick takes its sample and queues it for the observer; the stop runs before it.
  runOnMain([&] {
    clock().advance(0.5);
    tessaryn::platform::RunLoop::main().async(
        [&] { distance->stopCalculatingDistanceTravelled(); });
  });
  drainMain();
  EXPECT_TRUE(storedHops().empty());

  // Started again 200 m on: measured from there, not from the stale 100 m sample.
  relocate(northOf(kOrigin, 200));
  start();
  sampleAt(northOf(kOrigin, 205));
  EXPECT_TRUE(storedHops().empty());
  stop();
}

// The records get every hop, however short, and keep their own previous fix.
TEST_F(DistanceTravelledTest, RecordsGetEveryHopOnTheirOwnTrack) {
  createStack(fixAt(kOrigin));
  std::mutex hopsMutex;
  std::vector<tessaryn::DistanceTravelled> records;
  start();
  sampleAt(northOf(kOrigin, 5));
  distance->registerForCRRNotification("records", 1, [&](const tessaryn::DistanceTravelled& hop) {
    std::lock_guard lock(hopsMutex);
    records.push_back(hop);
  });
  drainMain();
  sampleAt(northOf(kOrigin, 5));  // no move: a hop of 0 km
  sampleAt(northOf(kOrigin, 15));
  {
    std::lock_guard lock(hopsMutex);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].distance, 0.0);
    EXPECT_NEAR(records[1].distance, 0.010, 1e-9);
  }
  // The calculation is still anchored at the origin: 15 m from it.
  ASSERT_EQ(storedHops().size(), 1u);
  EXPECT_NEAR(storedHops()[0].distance, 0.015, 1e-9);

  distance->deRegisterForNotification("records");
  stop();
  EXPECT_EQ(runOnMain([&] { return sampler->timerInterval(); }), std::nullopt);
}

TEST_F(DistanceTravelledTest, AReplayedTrackAddsUpToItsLength) {
  constexpr int kSteps = 40;
  createStack(std::nullopt, {1, 12});
  const auto track =
      tessaryn::platform::parseNMEATrack(test_support::meridianTrackNMEA(2, kSteps, 3));
  ASSERT_EQ(track.size(), 2u + kSteps + 1 + 3);
  source->play(track, 1);
  drainMain();
  manager->locationManager().requestLocation();
  drainMain();
  ASSERT_TRUE(manager->currentLocation());
  start();
  for (std::size_t i = 0; i < track.size() + 2; ++i) advance(1);
  EXPECT_FALSE(source->isPlaying());

  double total = 0;
  for (const auto& hop : storedHops()) total += hop.distance * 1000;
  // The geodesic is exact to nanometres; the track's latitudes are exact in text.
  EXPECT_NEAR(total, test_support::meridianTrackLength(kSteps), 0.001);
  EXPECT_NEAR(test_support::meridianTrackLength(kSteps), 1000.734, 0.001);
  stop();
}

}  // namespace
