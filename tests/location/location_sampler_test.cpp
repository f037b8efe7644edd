// The timed location sampler: one timer at the smallest interval asked for, observers served at
// their own pace, fresh fixes while anyone samples, and the latitude-longitude facade.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "location/location_fixture.h"

namespace {

using namespace location_test;

class LocationSamplerTest : public LocationFixture {
 protected:
  void SetUp() override {
    LocationFixture::SetUp();
    createStack(fixAt(kHome));
  }

  std::optional<double> timer() {
    return runOnMain([&] { return sampler->timerInterval(); });
  }
  void observe(const std::string& identifier, double interval, std::atomic<int>& count) {
    sampler->startLocationUpdate(identifier, interval, [&count](const CLLocation&) { ++count; });
    drainMain();
  }
  // Advances in steps of `step` seconds up to `seconds` in all.
  void advanceBy(double seconds, double step) {
    for (double done = 0; done < seconds - 1e-9; done += step) advance(step);
  }
};

// A 5 s and a 3600 s observer; removing one, then the other; a 3600 s one again and a 2 s one.
TEST_F(LocationSamplerTest, OneTimerServesEveryObserverAtItsOwnPace) {
  std::atomic<int> fast = 0, hourly = 0, twoSeconds = 0;
  observe("fast", 5, fast);
  observe("hourly", 3600, hourly);
  EXPECT_EQ(timer(), 5.0);

  struct Row {
    double advanceTo;  // seconds since the registrations
    int fast;
    int hourly;
  };
  const Row rows[] = {
      {4, 0, 0},          // nothing at registration nor before a whole interval
      {5, 1, 0},          // the 5 s observer at every tick
      {3595, 719, 0},     //
      {3600, 720, 1},     // the hourly one at the tick a whole hour on
      {7195, 1439, 1},    //
      {7200, 1440, 2},    // and an hour after its last sample
  };
  double now = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.advanceTo);
    const double span = row.advanceTo - now;
    advanceBy(span, span < 5 ? span : 5);
    now = row.advanceTo;
    EXPECT_EQ(fast, row.fast);
    EXPECT_EQ(hourly, row.hourly);
  }

  // Without the fast observer the timer keeps its pace; the hourly one still waits its hour.
  sampler->stopLocationUpdate("fast");
  EXPECT_EQ(timer(), 5.0);
  advanceBy(5, 5);
  EXPECT_EQ(fast, 1440);
  EXPECT_EQ(hourly, 2);
  EXPECT_TRUE(source->isStarted());

  // The last one leaving stops the timer and lets the source rest.
  sampler->stopLocationUpdate("hourly");
  EXPECT_EQ(timer(), std::nullopt);
  EXPECT_FALSE(source->isStarted());

  // A new hourly observer starts an hourly timer; a 2 s one replaces it, first tick 2 s later.
  observe("hourly", 3600, hourly);
  EXPECT_EQ(timer(), 3600.0);
  advance(1);
  observe("two", 2, twoSeconds);
  EXPECT_EQ(timer(), 2.0);
  advance(1.9);
  EXPECT_EQ(twoSeconds, 0);
  advance(0.1);
  EXPECT_EQ(twoSeconds, 1);
  // The hourly observer registered 2 s before that tick: served at the first tick an hour on.
  advanceBy(3596, 2);
  EXPECT_EQ(hourly, 2);
  advance(2);
  EXPECT_EQ(hourly, 3);
  EXPECT_EQ(twoSeconds, 1800);

  sampler->stopLocationUpdate("two");
  sampler->stopLocationUpdate("hourly");
  EXPECT_EQ(timer(), std::nullopt);
}

TEST_F(LocationSamplerTest, ReRegisteringReplacesTheObserverAndRestartsItsWait) {
  std::atomic<int> before = 0, after = 0;
  observe("one", 10, before);
  advance(8);
  observe("one", 10, after);
  advance(2);
  advance(8);
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 0);
  advance(2);
  EXPECT_EQ(after, 1);
  sampler->stopLocationUpdate("one");
  sampler->stopLocationUpdate("unknown");  // changes nothing
  EXPECT_EQ(timer(), std::nullopt);
}

// While anyone samples, the platform updates continuously: each sample is the fix of that
// moment, with its own time, never the first fix handed out again.
TEST_F(LocationSamplerTest, SamplesAreFreshFixes) {
  std::mutex samplesMutex;
  std::vector<CLLocation> samples;
  sampler->startLocationUpdate("track", 1, [&](const CLLocation& fix) {
    std::lock_guard lock(samplesMutex);
    samples.push_back(fix);
  });
  drainMain();
  ASSERT_TRUE(source->isStarted());

  std::vector<CLLocation> moves;
  for (int i = 1; i <= 3; ++i) {
    advance(0.5);
    moves.push_back(fixAt(northOf(kHome, 20.0 * i)));
    source->move(moves.back());
    advance(0.5);
  }
  std::lock_guard lock(samplesMutex);
  EXPECT_EQ(samples, moves);
}

TEST_F(LocationSamplerTest, CallsFromOtherThreadsAreCarriedOverInOrder) {
  std::atomic<int> count = 0;
  std::thread caller([&] {
    sampler->startLocationUpdate("a", 3, [&](const CLLocation&) { ++count; });
    sampler->startLocationUpdate("b", 1, [&](const CLLocation&) { ++count; });
    sampler->stopLocationUpdate("b");
  });
  caller.join();
  drainMain();
  // "b" sped the timer up; removing it leaves the pace as it is.
  EXPECT_EQ(timer(), 1.0);
  advance(1);
  advance(1);
  advance(1);
  EXPECT_EQ(count, 1);
  sampler->stopLocationUpdate("a");
  EXPECT_EQ(timer(), std::nullopt);
}

TEST_F(LocationSamplerTest, TheFacadeHandsOverLatitudeThenLongitude) {
  std::vector<std::pair<double, double>> received;
  tessaryn::LocationUpdateManager::registerForNotification(
      "report", 3600, [&](double latitude, double longitude) {
        received.emplace_back(latitude, longitude);
      },
      *sampler);
  drainMain();
  advance(3600);
  tessaryn::LocationUpdateManager::deRegisterForNotification("report", *sampler);
  drainMain();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, kHome.latitude);
  EXPECT_EQ(received[0].second, kHome.longitude);
  EXPECT_EQ(timer(), std::nullopt);
}

}  // namespace
