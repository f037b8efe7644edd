// The manual clock's firing order and time, the real clock's timer thread, and swapping
// the process-wide clock.
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/manual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessaryn::platform::Clock;
using tessaryn::platform::ClockAccess;
using tessaryn::platform::Date;
using tessaryn::platform::ManualClock;
using tessaryn::platform::toDuration;

// What the clock showed inside a callback. Reading it there proves that time stands at each
// deadline while advance() is still under way, which the values after advance() cannot show.
struct Firing {
  int id;
  Clock::Duration uptime;
  Date now;
};

TEST(ManualClock, FiresDueDeadlinesInDeadlineOrderAtTheirOwnTime) {
  ManualClock clock(Date{1000});
  std::vector<Firing> fired;
  // The inner lambda copies id because the parameter is gone once record() returns. clock and
  // fired outlive the callbacks and are held by reference.
  auto record = [&](int id) {
    return [&, id] { fired.push_back({id, clock.uptime(), clock.now()}); };
  };
  // Deadlines are points on the uptime scale, not delays. They are scheduled out of order so that
  // the firing order has to come from sorting.
  clock.schedule(3s, record(3));
  clock.schedule(1s, record(1));
  clock.schedule(2s, record(21));
  clock.schedule(2s, record(22));  // same deadline: in scheduling order
  clock.schedule(5s, record(5));

  clock.advance(4.0);

  // An ASSERT, because the loop below runs to fired.size() and indexes arrays of four elements.
  ASSERT_EQ(fired.size(), 4u);
  const int ids[] = {1, 21, 22, 3};
  const Clock::Duration times[] = {1s, 2s, 2s, 3s};
  for (std::size_t i = 0; i < fired.size(); ++i) {
    EXPECT_EQ(fired[i].id, ids[i]);
    EXPECT_EQ(fired[i].uptime, times[i]);
    EXPECT_EQ(fired[i].now, Date{1000} + tessaryn::platform::toSeconds(times[i]));
  }
  // After the last due deadline at 3 s the clock still goes on to the requested 4 s, and the wall
  // time moves with it from 1000 to 1004.
  EXPECT_EQ(clock.uptime(), 4s);
  EXPECT_EQ(clock.now(), Date{1004});

  // A deadline equal to the new uptime counts as due: 4 s + 1 s reaches exactly 5 s and fires the
  // remaining one.
  clock.advance(1s);
  ASSERT_EQ(fired.size(), 5u);
  EXPECT_EQ(fired.back().id, 5);
}

TEST(ManualClock, DeadlineScheduledWhileAdvancingFiresWhenItFallsInsideTheSpan) {
  ManualClock clock;
  std::vector<Clock::Duration> fired;
  // A std::function, since the lambda has to name itself to schedule its next run. It calls
  // uptime() and schedule() from inside advance(), so the clock must accept such calls while it is
  // firing.
  std::function<void()> chain = [&] {
    fired.push_back(clock.uptime());
    clock.schedule(clock.uptime() + 1500ms, chain);
  };
  clock.schedule(1s, chain);

  clock.advance(5.0);

  // The steps are 1 s, 2.5 s and 4 s. The next one, 5.5 s, lies outside the span and stays
  // pending.
  EXPECT_EQ(fired, (std::vector<Clock::Duration>{1s, 2500ms, 4s}));
  EXPECT_EQ(clock.uptime(), 5s);
}

TEST(ManualClock, CancelledDeadlineNeverFiresAndPastDeadlineFiresAtThePresent) {
  ManualClock clock;
  int cancelledFires = 0;
  auto token = clock.schedule(1s, [&] { ++cancelledFires; });
  clock.cancel(token);
  clock.cancel(token);       // again: nothing
  clock.cancel(token + 99);  // unknown: nothing
  clock.advance(2.0);
  EXPECT_EQ(cancelledFires, 0);

  // -1 is a time the clock cannot show here, so a callback that did not run is told apart from one
  // that ran at the wrong time.
  Clock::Duration firedAt{-1};
  clock.schedule(500ms, [&] { firedAt = clock.uptime(); });
  // An advance of zero is enough to fire what is overdue. The deadline of 0.5 s lies behind the
  // uptime of 2 s, and the callback sees 2 s.
  clock.advance(0.0);
  EXPECT_EQ(firedAt, 2s) << "time must not run back to a deadline already passed";
}

TEST(ManualClock, NegativeAdvanceDoesNotMoveTimeBack) {
  ManualClock clock;
  clock.advance(1.0);
  clock.advance(-5.0);
  EXPECT_EQ(clock.uptime(), 1s);
}

TEST(SystemClock, FiresDueDeadlinesInOrderOnItsOwnThread) {
  auto clock = Clock::currentShared();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The tolerance of five seconds absorbs a slow machine; the point is that both clocks count from
  // the same epoch.
  EXPECT_NEAR(clock->now().sinceUnixEpoch(), std::chrono::duration<double>(now).count(), 5.0);

  // Hold the timer thread in a first deadline while two more are scheduled, latest first.
  std::promise<void> release;
  std::promise<void> bothFired;
  std::vector<int> order;
  std::thread::id firingThread;
  const auto base = clock->uptime();
  // The deadline lies in the past, so it is due at once and blocks the timer thread until release
  // is set. The future is shared because a callback holding a plain future could not be copied.
  clock->schedule(base - 10ms, [held = release.get_future().share()] { held.wait(); });
  // This deadline is the later of the two, so it sets the promise. order and firingThread are
  // written without a lock on the timer thread; waiting on the promise makes those writes visible
  // to the test thread.
  clock->schedule(base - 1ms, [&] {
    order.push_back(2);
    bothFired.set_value();
  });
  clock->schedule(base - 2ms, [&] {
    order.push_back(1);
    firingThread = std::this_thread::get_id();
  });
  release.set_value();
  ASSERT_EQ(bothFired.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_NE(firingThread, std::this_thread::get_id());
}

TEST(SystemClock, AnEarlierDeadlineWakesATimerThreadSleepingUntilALaterOne) {
  auto clock = Clock::currentShared();
  const auto base = clock->uptime();
  // The timer thread goes to sleep until an hour from now...
  const auto far = clock->schedule(base + 1h, [] {});
  std::promise<void> fired;
  // ...and must still be woken for a deadline that is due at once.
  clock->schedule(base - 1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(20s), std::future_status::ready);
  // The system clock is shared by the whole process, so the deadline an hour away is taken out
  // instead of being left for later tests.
  clock->cancel(far);
}

TEST(Clock, SetCurrentInstallsAClockAndResetRestoresTheSystemClock) {
  Clock& system = Clock::current();
  Clock* manualAddress = nullptr;
  {
    // The test's own shared_ptr ends with this block. From then on the installed clock lives on
    // through what setCurrent() stored, and just the plain reference below points to it.
    auto manual = std::make_shared<ManualClock>(Date{42});
    manualAddress = manual.get();
    ClockAccess::setCurrent(manual);
  }
  Clock& installed = Clock::current();
  EXPECT_EQ(&installed, manualAddress);
  // The free function now() goes through the current clock, so it follows the swap as well.
  EXPECT_EQ(tessaryn::platform::now(), Date{42});

  ClockAccess::resetToSystem();
  EXPECT_EQ(&Clock::current(), &system);
  // A reference taken before the swap must still be usable (other threads may hold one).
  EXPECT_EQ(installed.now(), Date{42});
}

TEST(Clock, SecondsConvertWithoutDriftOrOverflow) {
  struct Case {
    double seconds;
    Clock::Duration expected;
  };
  // 0.1 has no exact double, yet must give exactly 100 ms. NaN becomes zero, and the infinities
  // are held to the same result as 3.0e9 s in either direction. That is 3e18 ns, which still fits
  // a signed 64-bit count with its limit near 9.2e18.
  const Case cases[] = {
      {0.1, 100ms},
      {2.0, 2s},
      {-0.5, -500ms},
      {std::numeric_limits<double>::quiet_NaN(), 0ns},
      {std::numeric_limits<double>::infinity(), toDuration(3.0e9)},
      {-std::numeric_limits<double>::infinity(), toDuration(-3.0e9)},
  };
  for (const auto& c : cases) EXPECT_EQ(toDuration(c.seconds), c.expected) << c.seconds;
  // The expected values for infinity come from toDuration() itself, so this line rules out that
  // both sides overflowed in the same way.
  EXPECT_GT(toDuration(3.0e9), 0ns);
}

}  // namespace
