// Dispatch queues, groups, semaphores and once-only blocks: ordering, exclusion, sync
// hand-over, the main queue and delayed blocks on the platform clock.
#include "tessaryn/platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "tessaryn/platform/run_loop.h"
#include "support/main_loop_fixture.h"

namespace {

using namespace std::chrono_literals;
using tessaryn::platform::DispatchGroup;
using tessaryn::platform::DispatchOnce;
using tessaryn::platform::DispatchQueue;
using tessaryn::platform::DispatchSemaphore;

// Waits for a future without hanging the test when the code under test is broken.
template <class T>
bool ready(std::future<T>& future) {
  // Does not take the value, so the caller can still call get() after true. After false, get()
  // would block, which is why callers check this with ASSERT before reading a value.
  return future.wait_for(test_support::kSafetyTimeout) == std::future_status::ready;
}

// Each submitter's blocks must run in the order it submitted them. How the eight submitters
// interleave is left open.
TEST(DispatchQueue, SerialQueueKeepsEverySubmittersOrderAndRunsOneBlockAtATime) {
  DispatchQueue queue("serial");
  constexpr int kSubmitters = 8;
  constexpr int kBlocks = 400;
  std::vector<std::pair<int, int>> ran;  // touched only by the queue's blocks
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};

  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kBlocks; ++i) {
        queue.async([&, s, i] {
          // exchange() returns the old value, so true means that another block is between this
          // line and its store(false).
          if (inside.exchange(true)) ++overlaps;
          for (int spin = 0; spin < 10; ++spin) std::this_thread::yield();  // widen the window
          ran.emplace_back(s, i);
          inside.store(false);
        });
        // Every 50th turn also sends a blocking caller through the queue, so both ways in compete
        // with each other.
        if (i % 50 == 0) queue.sync([] {});  // sync callers queue in line too
      }
    });
  }
  for (auto& t : submitters) t.join();
  // After the joins nothing more is submitted, so this empty block is the last in line. Once it
  // returns, all earlier blocks have ended and ran can be read here without a lock.
  queue.sync([] {});

  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(ran.size(), std::size_t{kSubmitters * kBlocks});
  // next[s] is the index expected from submitter s. A lost, repeated or overtaken block makes i
  // differ from it.
  std::vector<int> next(kSubmitters, 0);
  for (auto [s, i] : ran) EXPECT_EQ(i, next[s]++) << "submitter " << s;
}

TEST(DispatchQueue, BarrierWaitsForEarlierBlocksRunsAloneAndHoldsBackLaterOnes) {
  DispatchQueue queue("concurrent", DispatchQueue::Attributes::concurrent);
  std::atomic<int> active{0};
  std::atomic<bool> barrierRunning{false};
  std::atomic<int> faults{0};
  constexpr int kRounds = 20;
  constexpr int kBlocks = 16;
  std::atomic<int> ended{0};

  // Captured by reference and submitted many times; the counters stay valid because the
  // syncBarrier() at the end waits for every run.
  auto ordinary = [&] {
    if (barrierRunning.load()) ++faults;
    ++active;
    for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
    --active;
    ++ended;
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kBlocks; ++i) queue.async(ordinary);
    // round is copied because the loop moves on long before the barrier runs.
    queue.asyncBarrier([&, round] {
      barrierRunning.store(true);
      if (active.load() != 0) ++faults;
      // The count must match exactly: 16 in round 0, 32 in round 1. Fewer means an earlier block
      // is still running, more means a later one got past the barrier.
      if (ended.load() != (round + 1) * kBlocks) ++faults;  // every earlier block has ended
      for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
      if (active.load() != 0) ++faults;  // and none started meanwhile
      barrierRunning.store(false);
    });
  }
  // Closes the last round: it returns after all 20 × 16 = 320 blocks have ended, so faults is
  // final on the next line.
  queue.syncBarrier([&] { EXPECT_EQ(ended.load(), kRounds * kBlocks); });
  EXPECT_EQ(faults.load(), 0);
}

TEST(DispatchQueue, SyncCallersOnAConcurrentQueueKeepBarriersExclusive) {
  // sync() and syncBarrier() callers race with asynchronous blocks and barriers; whether a
  // caller finds the queue free or has to wait, a barrier never overlaps anything.
  DispatchQueue queue("concurrent", DispatchQueue::Attributes::concurrent);
  std::atomic<int> ordinary{0};
  std::atomic<int> barriers{0};
  std::atomic<int> faults{0};
  // Both lambdas announce themselves first and look at the other side's counter second. With that
  // order at least one of two overlapping blocks sees the other; looking first would let both miss
  // it.
  auto asOrdinary = [&] {
    ++ordinary;
    if (barriers.load() != 0) ++faults;
    for (int spin = 0; spin < 20; ++spin) std::this_thread::yield();  // widen the window
    if (barriers.load() != 0) ++faults;
    --ordinary;
  };
  auto asBarrier = [&] {
    // fetch_add() returns the count before this barrier, so anything but 0 is a second barrier
    // running at the same time.
    if (barriers.fetch_add(1) != 0 || ordinary.load() != 0) ++faults;
    for (int spin = 0; spin < 4; ++spin) std::this_thread::yield();
    if (ordinary.load() != 0) ++faults;
    --barriers;
  };
  constexpr int kCallers = 3;
  constexpr int kRounds = 300;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // A sync caller right behind a barrier often finds nothing else waiting.
        queue.asyncBarrier(asBarrier);
        queue.sync(asOrdinary);
        queue.syncBarrier(asBarrier);
        queue.async(asOrdinary);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  // The last async() blocks may still be pending when the callers have joined. This waits for
  // them, since they use the counters on this stack frame.
  queue.syncBarrier([] {});
  EXPECT_EQ(faults.load(), 0);
}

TEST(DispatchQueue, ConcurrentQueueRunsBlocksAtTheSameTime) {
  // The first block can only end once the second has run: a queue that ran them one at a
  // time would never finish.
  DispatchQueue queue("concurrent", DispatchQueue::Attributes::concurrent);
  // Checks a queue created as concurrent and the global one, which must both allow two blocks at a
  // time.
  for (DispatchQueue q : {queue, DispatchQueue::global()}) {
    std::promise<void> secondRan;
    std::promise<bool> firstEnded;
    // The wait has a limit, so a queue that runs one block at a time makes the first block report
    // false instead of hanging for good.
    q.async([&] {
      firstEnded.set_value(secondRan.get_future().wait_for(test_support::kSafetyTimeout) ==
                           std::future_status::ready);
    });
    q.async([&] { secondRan.set_value(); });
    auto ended = firstEnded.get_future();
    ASSERT_TRUE(ready(ended)) << q.label();
    EXPECT_TRUE(ended.get()) << q.label();
  }
}

TEST(DispatchQueue, SyncRunsAfterEarlierBlocksOnTheCallingThreadAndReturnsItsValue) {
  for (auto attributes :
       {DispatchQueue::Attributes::serial, DispatchQueue::Attributes::concurrent}) {
    DispatchQueue queue("worker", attributes);
    std::atomic<int> done{0};
    // Barriers, so that on the concurrent queue too each of the 50 must end before the sync block
    // may start. Ordinary blocks could still be running beside it there.
    for (int i = 0; i < 50; ++i) queue.asyncBarrier([&] { ++done; });
    // The values are read inside the block and returned through sync(), which shows what a block
    // sees and that sync() hands its result back.
    auto [seen, thread, label, current] = queue.sync([&] {
      return std::tuple(done.load(), std::this_thread::get_id(), DispatchQueue::currentLabel(),
                        queue.isCurrent());
    });
    EXPECT_EQ(seen, 50);
    EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(label, "worker");
    EXPECT_TRUE(current);
    // Being on the queue ends with the block: the same thread was current a moment ago and now has
    // no queue and an empty label.
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(DispatchQueue::currentLabel(), "");
  }
}

TEST(DispatchQueue, SyncOntoTheQueueItIsRunningOnThrowsInsteadOfHanging) {
  DispatchQueue serial("serial");
  DispatchQueue other("other");
  DispatchQueue concurrent("concurrent", DispatchQueue::Attributes::concurrent);

  // Turns the refusal into a bool, which can leave a queue block as a plain value. Any exception
  // other than std::logic_error passes through.
  auto throwsLogicError = [](auto&& call) {
    try {
      call();
    } catch (const std::logic_error&) {
      return true;
    }
    return false;
  };
  std::promise<std::vector<bool>> results;
  serial.async([&] {
    std::vector<bool> r;
    // The queue is busy with the block that is asking, so waiting for it could not end. It has to
    // be refused before the caller starts to wait.
    r.push_back(throwsLogicError([&] { serial.sync([] {}); }));
    // Through another queue's sync: still the same thread waiting for itself.
    r.push_back(throwsLogicError([&] { other.sync([&] { serial.sync([] {}); }); }));
    results.set_value(r);
  });
  auto serialResults = results.get_future();
  ASSERT_TRUE(ready(serialResults));
  EXPECT_EQ(serialResults.get(), (std::vector<bool>{true, true}));
  serial.sync([] {});  // the queue was released after each refusal
  other.sync([] {});

  // On a concurrent queue a plain sync from inside runs at once, even with a barrier waiting.
  concurrent.sync([&] {
    // The barrier waits for the outer block, which is still running. If the inner sync() then
    // lined up behind the barrier, each of the three would wait for the next, so it has to run at
    // once.
    concurrent.asyncBarrier([] {});
    EXPECT_EQ(concurrent.sync([] { return 7; }), 7);
    // A barrier needs the queue to itself, which cannot happen while the block asking for it is
    // running, so this is refused even on a concurrent queue.
    EXPECT_TRUE(throwsLogicError([&] { concurrent.syncBarrier([] {}); }));
  });
  concurrent.syncBarrier([] {});
}

TEST(DispatchQueue, ExceptionFromSyncBlockReachesTheCallerAndReleasesTheQueue) {
  DispatchQueue queue("serial");
  // The lambda names its return type because a body that just throws would deduce void, and the
  // path that returns a value would go untested.
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  std::promise<void> ran;
  // A later block can run only if the throwing one gave the queue back.
  queue.async([&] { ran.set_value(); });
  auto future = ran.get_future();
  EXPECT_TRUE(ready(future));
}

TEST(DispatchQueue, CurrentLabelNamesTheInnermostQueue) {
  DispatchQueue outer("outer");
  DispatchQueue inner("inner");
  std::promise<std::vector<std::string>> labels;
  outer.async([&] {
    std::vector<std::string> seen{DispatchQueue::currentLabel()};
    // sync() runs on the same thread, so the label has to change to the inner queue and return to
    // the outer one afterwards.
    inner.sync([&] { seen.push_back(DispatchQueue::currentLabel()); });
    seen.push_back(DispatchQueue::currentLabel());
    labels.set_value(seen);
  });
  auto future = labels.get_future();
  ASSERT_TRUE(ready(future));
  EXPECT_EQ(future.get(), (std::vector<std::string>{"outer", "inner", "outer"}));
}

TEST(DispatchQueue, BlockedBlocksDoNotStarveTheOthers) {
  // Many blocks wait for one that comes after them; the pool must find a thread for it.
  constexpr int kWaiting = 64;
  DispatchGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> sawRelease{0};
  for (int i = 0; i < kWaiting; ++i) {
    // Each waiter gets a serial queue of its own, so the 64 blocks do not hold each other back and
    // each occupies a thread. The queue object is a temporary that ends with this statement, and
    // its block has to run all the same.
    group.async(DispatchQueue("waiter-" + std::to_string(i)), [&, released] {
      if (released.wait_for(test_support::kSafetyTimeout) == std::future_status::ready) {
        ++sawRelease;
      }
    });
  }
  DispatchQueue::global().async([&] { release.set_value(); });
  EXPECT_TRUE(group.wait(test_support::kSafetyInterval));
  // Tells blocks that were released apart from blocks that merely timed out; group.wait() accepts
  // both.
  EXPECT_EQ(sawRelease.load(), kWaiting);
}

// Gives the main-queue tests drainMain(), runOnMain() and advance().
class DispatchMainQueueTest : public test_support::MainLoopFixture {};

TEST_F(DispatchMainQueueTest, MainQueueRunsBlocksOnTheMainThreadInOrder) {
  std::vector<int> order;
  bool allOnMain = true;
  for (int i = 0; i < 20; ++i) {
    DispatchQueue::main().async([&, i] {
      allOnMain = allOnMain && tessaryn::platform::RunLoop::isMainThread() &&
                  DispatchQueue::currentLabel() == "main" && DispatchQueue::main().isCurrent();
      order.push_back(i);
    });
  }
  // The blocks are asynchronous, so order and allOnMain are read after the main queue has been
  // emptied.
  drainMain();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnMain);

  // Unlike other queues, main does not borrow the caller's thread for sync(): the block runs on
  // the main thread and its result comes back here. The same call made from the main thread itself
  // would wait for itself and throws.
  EXPECT_TRUE(DispatchQueue::main().sync([] { return tessaryn::platform::RunLoop::isMainThread(); }));
  EXPECT_TRUE(runOnMain([] {
    try {
      DispatchQueue::main().sync([] {});
    } catch (const std::logic_error&) {
      return true;
    }
    return false;
  }));
}

TEST_F(DispatchMainQueueTest, AsyncAfterRunsOnItsQueueOnlyOnceTheClockReachesTheDeadline) {
  DispatchQueue queue("delayed");
  std::atomic<int> ranOnQueue{0};
  std::vector<int> mainRuns;
  // Adds 100 when the block runs off its queue, so a count of 1 proves both a single run and the
  // right place.
  queue.asyncAfter(1.5, [&] { ranOnQueue += queue.isCurrent() ? 1 : 100; });
  DispatchQueue::main().asyncAfter(2.0, [&] { mainRuns.push_back(1); });

  advance(1.499);
  // Runs behind anything already handed to the queue, so a block released too early would have
  // been counted by now.
  queue.sync([] {});
  EXPECT_EQ(ranOnQueue.load(), 0);

  // 1.499 s + 0.001 s reaches the 1.5 s deadline exactly, and that counts as due. The main block
  // at 2.0 s has to stay back.
  advance(0.001);
  queue.sync([] {});
  EXPECT_EQ(ranOnQueue.load(), 1);
  EXPECT_TRUE(mainRuns.empty());

  advance(0.5);
  // mainRuns is read right after advance(), without drainMain(), so the main block must have run
  // by the time advance() returns.
  EXPECT_EQ(mainRuns.size(), 1u);
}

TEST(DispatchGroup, NotifyRunsOnceAfterTheLastLeave) {
  DispatchGroup group;
  DispatchQueue queue("notify");
  std::atomic<int> notified{0};
  // The members enter before notify() is called; on an empty group the block would be submitted at
  // once.
  for (int i = 0; i < 3; ++i) group.enter();
  group.notify(queue, [&] { ++notified; });
  group.leave();
  group.leave();
  // Flushes the queue, so a notification submitted after the second leave would already show in
  // the count.
  queue.sync([] {});
  EXPECT_EQ(notified.load(), 0);
  // A timeout of zero asks without blocking: false while one member is left, true once the group
  // is empty.
  EXPECT_FALSE(group.wait(0.0));

  group.leave();
  queue.sync([] {});
  EXPECT_EQ(notified.load(), 1);
  EXPECT_TRUE(group.wait(0.0));

  // Registered on an empty group: runs at once, on its queue, not inside notify().
  std::promise<bool> onQueue;
  group.notify(queue, [&] { onQueue.set_value(queue.isCurrent()); });
  auto future = onQueue.get_future();
  ASSERT_TRUE(ready(future));
  EXPECT_TRUE(future.get());
  // The first block belonged to the first time the group became empty and is not run again by the
  // second notify().
  EXPECT_EQ(notified.load(), 1);
}

TEST(DispatchGroup, WaitReturnsOnceEveryAsyncBlockHasRun) {
  DispatchGroup group;
  DispatchQueue queue("work", DispatchQueue::Attributes::concurrent);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) group.async(queue, [&] { ++ran; });
  EXPECT_TRUE(group.wait(test_support::kSafetyInterval));
  EXPECT_EQ(ran.load(), 100);
}

TEST(DispatchGroup, UnbalancedLeaveThrowsAndChangesNothing) {
  DispatchGroup group;
  EXPECT_THROW(group.leave(), std::logic_error);
  group.enter();
  group.leave();
  EXPECT_THROW(group.leave(), std::logic_error);
  // The refused leave() must not push the count below zero, or the group would no longer count as
  // empty.
  EXPECT_TRUE(group.wait(0.0));
}

TEST(DispatchOnce, RunsItsBlockOnceAndEveryCallerSeesItDone) {
  DispatchOnce once;
  std::atomic<int> runs{0};
  // A plain int on purpose: the threads read it without a lock. That is correct only if each call
  // returns after the block has ended and makes its writes visible, also to callers that did not
  // run it.
  int value = 0;
  std::vector<std::thread> threads;
  std::atomic<int> wrongValues{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      once([&] {
        ++runs;
        value = 42;
      });
      if (value != 42) ++wrongValues;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(wrongValues.load(), 0);
}

TEST(DispatchSemaphore, WaitConsumesOneSignalEach) {
  DispatchSemaphore semaphore(0);
  // A wait that times out must leave the count at 0. If it left a debt behind, the two signals
  // below would not be enough for two waits.
  EXPECT_FALSE(semaphore.wait(0.0));
  std::thread signaller([&] {
    semaphore.signal();
    semaphore.signal();
  });
  semaphore.wait();
  EXPECT_TRUE(semaphore.wait(test_support::kSafetyInterval));
  signaller.join();
  // Two signals were used up by two waits, so the third finds nothing.
  EXPECT_FALSE(semaphore.wait(0.0));
}

}  // namespace
