// A main run loop on a thread of its own and a ManualClock installed as the platform clock,
// for tests of code that runs on the main queue, arms time-outs or fires timers. Time moves
// only through advance(); the main loop runs blocks as they are posted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/manual_clock.h"

namespace test_support {

// Real time allowed for another thread to finish work before a test counts as hung.
inline constexpr std::chrono::seconds kSafetyTimeout{20};
// The same in seconds, for waits that take a TimeInterval.
inline constexpr tessaryn::platform::TimeInterval kSafetyInterval =
    std::chrono::duration<double>(kSafetyTimeout).count();

// Polls `condition` until it holds or `timeout` of real time has passed; for waits that need
// no main loop. Thread safety: any thread.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kSafetyTimeout);

// Thread safety: create, advance and destroy on the test's thread; runOnMain, drainMain and
// waitUntil may be called from any thread but the main loop's own.
class MainLoopHarness {
 public:
  // A fixed start date (2023-03-07), so tests that print times are reproducible.
  static constexpr tessaryn::platform::Date kStartDate{700'000'000.0};

  explicit MainLoopHarness(tessaryn::platform::Date start = kStartDate);
  // Drains the main loop, stops it, joins its thread and puts the system clock back.
  ~MainLoopHarness();
  MainLoopHarness(const MainLoopHarness&) = delete;
  MainLoopHarness& operator=(const MainLoopHarness&) = delete;

  tessaryn::platform::ManualClock& clock() { return *clock_; }

  // Runs `block` on the main loop and waits until it has run; returns its result.
  template <class F>
  std::invoke_result_t<F&> runOnMain(F&& block) {
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
      runBlockOnMain([&block] { block(); });
    } else {
      std::optional<Result> result;
      runBlockOnMain([&block, &result] { result.emplace(block()); });
      return std::move(*result);
    }
  }
  // Waits until every block posted to the main loop so far has run.
  void drainMain();
  // Advances the manual clock (firing what falls due) and then drains the main loop.
  void advance(tessaryn::platform::TimeInterval seconds);
  // Stops the main loop as a host ending its run does: its run() goes on, on the loop's thread,
  // through the stop's wait for the work under way and what follows it, while the test goes
  // on. runMainAgain() waits until that run() has returned and runs the loop again.
  void stopMain();
  void runMainAgain();
  // Polls `condition` until it holds or `timeout` of real time has passed.
  bool waitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = kSafetyTimeout);

 private:
  void runBlockOnMain(const std::function<void()>& block);
  // Requests a test left in the process-wide request queue (a case without a session, say)
  // keep their time-outs on this harness's clock, which goes with it: a later test's requests
  // would queue behind them for good. They are cancelled and timed out here, on this clock.
  void endStrandedRequests();

  std::shared_ptr<tessaryn::platform::ManualClock> clock_;
  std::thread mainThread_;
};

// The harness as a GoogleTest fixture: one fresh main loop and manual clock per test.
class MainLoopFixture : public ::testing::Test {
 protected:
  void SetUp() override { harness_.emplace(); }
  void TearDown() override { harness_.reset(); }

  MainLoopHarness& harness() { return *harness_; }
  tessaryn::platform::ManualClock& clock() { return harness_->clock(); }
  template <class F>
  std::invoke_result_t<F&> runOnMain(F&& block) {
    return harness_->runOnMain(std::forward<F>(block));
  }
  void drainMain() { harness_->drainMain(); }
  void advance(tessaryn::platform::TimeInterval seconds) { harness_->advance(seconds); }
  void stopMain() { harness_->stopMain(); }
  void runMainAgain() { harness_->runMainAgain(); }
  bool waitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = kSafetyTimeout) {
    return harness_->waitUntil(condition, timeout);
  }

 private:
  std::optional<MainLoopHarness> harness_;
};

}  // namespace test_support
