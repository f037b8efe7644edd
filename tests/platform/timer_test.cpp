// Timers on the main loop and on other loops, fired by advancing a ManualClock: one-shot and
// repeating deadlines, invalidation (also from inside the block) and fire().
#include "tessaryn/platform/timer.h"
#include "tessaryn/platform/manual_clock.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/main_loop_fixture.h"

namespace {

using namespace std::chrono_literals;
using tessaryn::platform::RunLoop;
using tessaryn::platform::Timer;

class TimerTest : public test_support::MainLoopFixture {
 protected:
  // Records when (on the clock) and where each fire ran.
  Timer::Block recorder() {
    return [this](Timer&) {
      fires.push_back(tessaryn::platform::toSeconds(clock().uptime()));
      allOnMain = allOnMain && RunLoop::isMainThread();
    };
  }

  std::vector<double> fires;  // touched on the main thread, read after a drain
  bool allOnMain = true;
};

TEST_F(TimerTest, OneShotFiresOnceOnMainAtItsDeadline) {
  auto timer = Timer::scheduledTimer(2.0, false, recorder());
  advance(1.999);
  EXPECT_TRUE(fires.empty());
  EXPECT_TRUE(timer->isValid());

  advance(0.001);
  EXPECT_EQ(fires, (std::vector<double>{2.0}));
  EXPECT_TRUE(allOnMain);
  EXPECT_FALSE(timer->isValid());

  advance(10.0);
  EXPECT_EQ(fires.size(), 1u);
}

TEST_F(TimerTest, RepeatingTimerFiresOncePerPeriodCrossedAndKeepsItsPeriod) {
  auto timer = Timer::scheduledTimer(1.0, true, recorder());
  advance(0.5);
  EXPECT_TRUE(fires.empty());

  advance(3.0);  // crosses 1, 2 and 3 in one advance
  EXPECT_EQ(fires.size(), 3u);

  advance(0.4);  // 3.9: the next deadline is 4.0, not 3.5 + 1
  EXPECT_EQ(fires.size(), 3u);
  advance(0.1);
  EXPECT_EQ(fires.size(), 4u);
  EXPECT_TRUE(allOnMain);
  EXPECT_TRUE(timer->isValid());
  timer->invalidate();
}

TEST_F(TimerTest, RepeatingTimerRunsWithoutAHandleUntilItInvalidatesItself) {
  int count = 0;
  Timer::scheduledTimer(1.0, true, [&count](Timer& timer) {
    if (++count == 2) timer.invalidate();
  });
  advance(5.0);  // five periods crossed, the last three already queued when it invalidated
  EXPECT_EQ(count, 2);
}

TEST_F(TimerTest, InvalidatedTimerDropsFiresAlreadyQueuedOnTheLoop) {
  auto timer = Timer::scheduledTimer(1.0, true, recorder());
  // Hold the main loop so that the fires wait in its queue.
  std::promise<void> holdRelease;
  std::shared_future<void> held = holdRelease.get_future().share();
  tessaryn::platform::RunLoop::main().async([held] { held.wait_for(test_support::kSafetyTimeout); });
  clock().advance(3.0);
  timer->invalidate();
  holdRelease.set_value();
  drainMain();
  EXPECT_TRUE(fires.empty());
  EXPECT_FALSE(timer->isValid());

  timer->invalidate();  // again: nothing
  advance(5.0);
  EXPECT_TRUE(fires.empty());
}

TEST_F(TimerTest, FireRunsTheBlockNowWithoutMovingTheSchedule) {
  auto repeating = Timer::scheduledTimer(1.0, true, recorder());
  advance(0.5);
  runOnMain([&] { repeating->fire(); });
  EXPECT_EQ(fires, (std::vector<double>{0.5}));
  advance(0.5);
  EXPECT_EQ(fires, (std::vector<double>{0.5, 1.0}));
  repeating->invalidate();

  auto oneShot = Timer::scheduledTimer(1.0, false, recorder());
  runOnMain([&] { oneShot->fire(); });
  EXPECT_FALSE(oneShot->isValid());
  advance(2.0);
  EXPECT_EQ(fires.size(), 3u);
  oneShot->fire();  // invalid: nothing
  EXPECT_EQ(fires.size(), 3u);
}

TEST_F(TimerTest, TimerScheduledOnAnotherLoopFiresOnThatLoopsThread) {
  RunLoop loop;
  std::thread thread([&] { loop.run(); });
  std::promise<std::pair<RunLoop*, bool>> firedOn;
  auto timer = Timer::scheduledTimer(
      1.0, false,
      [&](Timer&) {
        firedOn.set_value({RunLoop::current(), RunLoop::isMainThread()});
      },
      loop);
  clock().advance(1.0);
  auto result = firedOn.get_future();
  ASSERT_EQ(result.wait_for(test_support::kSafetyTimeout), std::future_status::ready);
  auto [current, onMain] = result.get();
  EXPECT_EQ(current, &loop);
  EXPECT_FALSE(onMain);
  loop.stop();
  thread.join();
}

TEST_F(TimerTest, IntervalsBelowTheMinimumAreRaisedToIt) {
  auto timer = Timer::scheduledTimer(0.0, true, recorder());
  EXPECT_DOUBLE_EQ(timer->timeInterval(), Timer::kMinimumInterval);
  advance(Timer::kMinimumInterval * 3);
  EXPECT_EQ(fires.size(), 3u);
  timer->invalidate();
}

}  // namespace
