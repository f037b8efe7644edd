// The shared worker pool: work handed over while its threads spin, sleep or are busy is never
// left waiting, and a chain of hand-offs does not make the pool grow.
#include "tessaryn/platform/detail/worker_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "support/main_loop_fixture.h"

namespace {

using tessaryn::platform::detail::WorkerPool;

// Well above any real hand-off, but below the pool's idle lifetime (ten seconds): a thread
// that sleeps that long looks at the queue by itself, which would hide a lost wake-up.
constexpr auto kHandOffLimit = std::chrono::seconds(5);

// Hands one task to the pool and waits until it has run; false when that took too long.
bool roundTrip() {
  auto ran = std::make_shared<std::promise<void>>();
  auto future = ran->get_future();
  WorkerPool::shared().submit([ran] { ran->set_value(); });
  return future.wait_for(kHandOffLimit) == std::future_status::ready;
}

TEST(WorkerPool, EveryHandOffRunsWhetherThreadsSpinSleepOrAreBusy) {
  // Round trips from several threads at once, with gaps of varying length in between, so
  // that work arrives while idle threads spin, while they are on their way to sleep, while
  // they sleep and while all of them are busy. A lost wake-up leaves a round trip hanging.
  constexpr int kSubmitters = 4;
  constexpr int kRoundTrips = 500;
  const std::size_t threadsBefore = WorkerPool::shared().threadCount();
  std::atomic<int> hung{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&hung, s] {
      std::minstd_rand gaps(static_cast<unsigned>(s) + 1);
      for (int i = 0; i < kRoundTrips; ++i) {
        if (!roundTrip()) {
          ++hung;
          return;
        }
        for (auto n = gaps() % 64; n > 0; --n) std::this_thread::yield();
      }
    });
  }
  for (auto& submitter : submitters) submitter.join();
  EXPECT_EQ(hung.load(), 0);
  // Each submitter has at most two tasks in the pool at once (one waiting or running, one
  // that has answered and is ending), so the pool never needs more threads than that for
  // them, however often its threads fell asleep in between.
  EXPECT_LE(WorkerPool::shared().threadCount(), threadsBefore + 2 * kSubmitters);
}

TEST(WorkerPool, TaskWaitingForTheTaskItSubmittedGetsAThreadForIt) {
  // Each task submits the next and waits for it; every one of them needs a thread of its
  // own while the pool's other threads spin or sleep.
  constexpr int kDepth = 32;
  // One deadline for the whole chain, so that a broken pool fails the test in bounded time.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kSafetyTimeout;
  // Owned by the tasks too, so that a broken chain outliving the test touches nothing freed.
  auto step = std::make_shared<std::function<void(int)>>();
  *step = [weak = std::weak_ptr(step), deadline](int depth) {
    if (depth == kDepth) return;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    WorkerPool::shared().submit([self = weak.lock(), depth, done] {
      (*self)(depth + 1);
      done->set_value();
    });
    future.wait_until(deadline);
  };
  auto finished = std::async(std::launch::async, [step] { (*step)(0); });
  EXPECT_EQ(finished.wait_for(test_support::kSafetyTimeout), std::future_status::ready);
}

// Small tasks are kept inside the pool's queue and large ones on the heap; either way a task
// runs once and its captures are gone once it has run, also when it waited behind others.
TEST(WorkerPool, EveryTaskRunsOnceAndLetsGoOfWhatItCaptured) {
  constexpr int kTasks = 64;
  auto captured = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  auto allRan = std::make_shared<std::promise<void>>();
  auto future = allRan->get_future();
  for (int i = 0; i < kTasks; ++i) {
    auto counted = [&ran, allRan, captured] {
      if (++ran == kTasks) allRan->set_value();
    };
    if (i % 2 == 0) {
      WorkerPool::shared().submit(std::move(counted));
    } else {
      std::array<char, 256> bulk{};  // too large to keep in place
      WorkerPool::shared().submit([counted, bulk] {
        (void)bulk;
        counted();
      });
    }
  }
  ASSERT_EQ(future.wait_for(kHandOffLimit), std::future_status::ready);
  EXPECT_TRUE(test_support::waitUntil([&] { return captured.use_count() == 1; }));
  EXPECT_EQ(ran.load(), kTasks);
}

}  // namespace
