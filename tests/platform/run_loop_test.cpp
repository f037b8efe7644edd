// Run loops: main-thread detection, block order, delayed blocks on the platform clock,
// running a loop again after it stopped, and polling while an event is awaited.
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/platform/detail/run_loop_context.h"
#include "tessaryn/platform/detail/run_loop_stop_wait.h"
#include "tessaryn/platform/run_loop_polling.h"

namespace {

using namespace std::chrono_literals;
using tessaryn::platform::RunLoop;

class RunLoopTest : public test_support::MainLoopFixture {};

TEST_F(RunLoopTest, MainThreadIsTheThreadInsideMainRun) {
  EXPECT_FALSE(RunLoop::isMainThread());
  EXPECT_TRUE(runOnMain([] { return RunLoop::isMainThread(); }));
  EXPECT_EQ(runOnMain([] { return RunLoop::current(); }), &RunLoop::main());
  EXPECT_EQ(RunLoop::current(), nullptr);

  // Handlers registered straight on the context run on the main thread too.
  std::promise<bool> onMain;
  asio::post(tessaryn::platform::detail::loopContext(RunLoop::main()), [&] { onMain.set_value(RunLoop::isMainThread()); });
  auto result = onMain.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(RunLoopTest, BlocksRunInPostingOrderAndNeverInsideTheCallThatPostedThem) {
  std::vector<int> order;
  bool ranInline = false;
  bool posted = false;
  runOnMain([&] {
    RunLoop::main().async([&] { ranInline = !posted; });
    posted = true;
    for (int i = 0; i < 100; ++i) RunLoop::main().async([&order, i] { order.push_back(i); });
  });
  drainMain();
  EXPECT_FALSE(ranInline);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(RunLoopTest, AsyncAfterRunsOnMainOnceTheClockReachesTheDeadline) {
  std::vector<double> ranAt;
  bool onMain = false;
  RunLoop::main().asyncAfter(2.0, [&] {
    onMain = RunLoop::isMainThread();
    ranAt.push_back(tessaryn::platform::toSeconds(clock().uptime()));
  });
  RunLoop::main().asyncAfter(0.0, [&] { ranAt.push_back(-1); });  // no delay: queued at once
  drainMain();
  EXPECT_EQ(ranAt, (std::vector<double>{-1}));

  advance(1.999);
  EXPECT_EQ(ranAt.size(), 1u);
  advance(0.001);
  ASSERT_EQ(ranAt.size(), 2u);
  EXPECT_DOUBLE_EQ(ranAt[1], 2.0);
  EXPECT_TRUE(onMain);
}

TEST_F(RunLoopTest, RunningTheLoopTwiceAtOnceThrows) {
  EXPECT_TRUE(runOnMain([] {
    try {
      RunLoop::main().run();
    } catch (const std::logic_error&) {
      return true;
    }
    return false;
  }));
}

TEST(RunLoop, RunsAgainAfterStopAndStopBeforeRunIsNotLost) {
  RunLoop loop;
  for (int round = 0; round < 3; ++round) {
    std::promise<std::thread::id> ranOn;
    loop.async([&] { ranOn.set_value(std::this_thread::get_id()); });
    std::thread thread([&] { loop.run(); });
    auto id = ranOn.get_future();
    ASSERT_EQ(id.wait_for(20s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(id.get(), thread.get_id());
    loop.stop();
    thread.join();
    EXPECT_FALSE(loop.isRunning());
  }

  loop.stop();  // nobody is running it: the next run returns at once instead of hanging
  std::thread thread([&] { loop.run(); });
  thread.join();
}

// What a stop lets finish: run() goes on running blocks while the work under way at the stop
// lasts, returns as soon as it has ended, gives up at the limit, and ends at once on a second
// stop; however it ended, the work is told once that the wait is over. Work begun after the
// stop, or none at all, holds nothing.
TEST(RunLoop, AStopLetsTheWorkUnderWayFinishForABoundedMoment) {
  RunLoop loop;
  std::atomic<int> underWay{0};
  std::atomic<int> asked{0};
  std::atomic<int> toldOver{0};
  tessaryn::platform::detail::addStopWait(
      loop,
      [&]() -> tessaryn::platform::detail::StopWaitCheck {
        ++asked;
        if (underWay == 0) return nullptr;
        return [&](bool over) {
          if (over) ++toldOver;
          return underWay > 0;
        };
      },
      2.0);
  const auto stopAndTime = [&](const std::function<void()>& meanwhile) {
    std::thread thread([&] { loop.run(); });
    std::promise<void> running;
    loop.async([&] { running.set_value(); });
    running.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    loop.stop();
    meanwhile();
    thread.join();
    return std::chrono::steady_clock::now() - start;
  };

  // Nothing under way: the stop is immediate.
  EXPECT_LT(stopAndTime([] {}), 1s);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(toldOver, 0);

  // Work under way, ended by a block the loop runs after the stop.
  underWay = 1;
  std::atomic<bool> ranAfterStop{false};
  EXPECT_LT(stopAndTime([&] {
              loop.asyncAfter(0.2, [&] {
                ranAfterStop = true;
                underWay = 0;
              });
            }),
            1500ms);
  EXPECT_TRUE(ranAfterStop);
  EXPECT_EQ(toldOver, 1);

  // Work that never ends: the limit ends the wait.
  underWay = 1;
  const auto waited = stopAndTime([] {});
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(toldOver, 2);

  // A second stop ends it at once.
  EXPECT_LT(stopAndTime([&] {
              std::this_thread::sleep_for(100ms);
              loop.stop();
            }),
            1500ms);
  EXPECT_EQ(toldOver, 3);
  EXPECT_FALSE(loop.isRunning());
}

TEST(RunLoop, OtherLoopsDoNotCountAsMain) {
  RunLoop loop;
  std::promise<std::pair<bool, RunLoop*>> seen;
  loop.async([&] { seen.set_value({RunLoop::isMainThread(), RunLoop::current()}); });
  std::thread thread([&] { loop.run(); });
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto [isMain, current] = result.get();
  EXPECT_FALSE(isMain);
  EXPECT_EQ(current, &loop);
  loop.stop();
  thread.join();
}

// Polling changes when the loop sleeps, never what it runs: blocks from other threads still
// run in order, and stop() still ends run(), with an event awaited or not and whatever the
// window.
TEST(RunLoop, WhileAnEventIsAwaitedBlocksStillRunInOrderAndStopEndsTheLoop) {
  for (const auto window : {0us, 100us, 1000000us}) {
    RunLoop loop;
    tessaryn::platform::RunLoopPolling::setBusyPollWindow(loop, window);
    EXPECT_EQ(tessaryn::platform::RunLoopPolling::busyPollWindow(loop), window);
    std::thread thread([&] { loop.run(); });
    for (int round = 0; round < 3; ++round) {
      const bool awaiting = round != 1;
      if (awaiting) tessaryn::platform::RunLoopPolling::beginAwaitingEvent(loop);
      EXPECT_EQ(tessaryn::platform::RunLoopPolling::isAwaitingEvent(loop), awaiting);
      std::vector<int> order;
      std::promise<void> done;
      for (int i = 0; i < 50; ++i) loop.async([&order, i] { order.push_back(i); });
      loop.async([&] { done.set_value(); });
      ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready)
          << "window " << window.count() << " round " << round;
      ASSERT_EQ(order.size(), 50u);
      for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
      if (awaiting) tessaryn::platform::RunLoopPolling::endAwaitingEvent(loop);
    }
    // An end that overtook its begin: nothing is awaited before or after the begin.
    tessaryn::platform::RunLoopPolling::endAwaitingEvent(loop);
    EXPECT_FALSE(tessaryn::platform::RunLoopPolling::isAwaitingEvent(loop));
    tessaryn::platform::RunLoopPolling::beginAwaitingEvent(loop);
    EXPECT_FALSE(tessaryn::platform::RunLoopPolling::isAwaitingEvent(loop));
    std::promise<void> ranAfter;
    loop.async([&] { ranAfter.set_value(); });
    ASSERT_EQ(ranAfter.get_future().wait_for(20s), std::future_status::ready);
    // stop() ends the loop also while it polls
    tessaryn::platform::RunLoopPolling::beginAwaitingEvent(loop);
    loop.stop();
    thread.join();
    EXPECT_FALSE(loop.isRunning());
    tessaryn::platform::RunLoopPolling::endAwaitingEvent(loop);
    EXPECT_FALSE(tessaryn::platform::RunLoopPolling::isAwaitingEvent(loop));
  }
}

TEST(RunLoop, OnlyTheMainLoopPollsUnlessToldAndANegativeWindowMeansNone) {
  RunLoop loop;
  EXPECT_EQ(tessaryn::platform::RunLoopPolling::busyPollWindow(loop), 0us);
  tessaryn::platform::RunLoopPolling::setBusyPollWindow(loop, -5us);
  EXPECT_EQ(tessaryn::platform::RunLoopPolling::busyPollWindow(loop), 0us);
  // TESSARYN_MAIN_LOOP_BUSY_POLL_US is not set for the tests.
  EXPECT_EQ(tessaryn::platform::RunLoopPolling::busyPollWindow(RunLoop::main()),
            tessaryn::platform::RunLoopPolling::kDefaultBusyPollWindow);
}

}  // namespace
