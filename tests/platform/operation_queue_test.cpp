// Operation queues: order, one operation at a time while an asynchronous one has not
// finished, cancellation, the list of unfinished operations, and the change announcements
// the queue relies on.
#include "tessaryn/platform/operation_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/main_loop_fixture.h"

namespace {

using tessaryn::platform::BlockOperation;
using tessaryn::platform::ChangePhase;
using tessaryn::platform::Operation;
using tessaryn::platform::OperationKey;
using tessaryn::platform::OperationQueue;

// What the operations of one test saw when they started.
struct Journal {
  // Guards the other fields, which worker threads and the test's thread both use.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> started;
  // Runs parallel to started: the entry at an index belongs to the start recorded at the same
  // index.
  std::vector<bool> cancelledAtStart;
  // Counts operations that began uncancelled and have not finished; maxRunning keeps its highest
  // value.
  int running = 0;
  int maxRunning = 0;

  // The count is the total since the journal was created, so a call returns at once if enough
  // starts have already happened. False means the timeout passed first.
  bool waitForStarts(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, test_support::kSafetyTimeout,
                            [&] { return started.size() >= count; });
  }
  // Returns a copy made under the lock, so the caller can compare it while further operations
  // start.
  std::vector<int> starts() {
    std::lock_guard lock(mutex);
    return started;
  }
};

// An asynchronous operation in the shape the framework's operations take: start() returns
// while it is still running; finish() may come from any thread, and the flag change and
// its announcements happen under the operation's own lock.
class ManualOperation : public Operation {
 public:
  // The journal is held by reference and must outlive each use the operation makes of it.
  ManualOperation(Journal& journal, int id) : journal_(journal), id_(id) {}

  void start() override {
    startedOnQueueThread = queue_ && queue_->isCurrent();
    // This plain field is written before the journal entry is made under its lock, so a test that
    // has seen the entry may read it.
    startThread = std::this_thread::get_id();
    // The flag is read once, so the executing state, the journal entry and the decision to finish
    // agree even if a cancel arrives during start().
    const bool cancelled = isCancelled();
    if (!cancelled) {
      // This lock is dropped before the journal's is taken, and before finish() below, which locks
      // the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      willChangeValue(OperationKey::isExecuting);
      executing_ = true;
      didChangeValue(OperationKey::isExecuting);
    }
    {
      std::lock_guard lock(journal_.mutex);
      journal_.started.push_back(id_);
      journal_.cancelledAtStart.push_back(cancelled);
      // The count is raised before the comparison, so the peak includes this operation.
      if (!cancelled) journal_.maxRunning = std::max(journal_.maxRunning, ++journal_.running);
      journal_.changed.notify_all();
    }
    if (cancelled) finish(false);  // cancelled before its turn: finishes by itself, nothing ran
  }

  // Pass false for an operation that never counted itself as running, because it was cancelled or
  // is still queued; otherwise the journal's running count would drop below the true number.
  void finish(bool wasRunning = true) {
    std::lock_guard lock(mutex_);
    // A repeated finish neither lowers the running count again nor announces anything twice.
    if (finished_) return;
    if (wasRunning) {
      std::lock_guard journalLock(journal_.mutex);
      --journal_.running;
    }
    // isExecuting is cleared and announced before isFinished is set, so whoever reacts to the
    // finish finds the operation no longer executing. The queue may start the next operation in
    // response, which is why the running count was lowered first.
    willChangeValue(OperationKey::isExecuting);
    executing_ = false;
    didChangeValue(OperationKey::isExecuting);
    willChangeValue(OperationKey::isFinished);
    finished_ = true;
    didChangeValue(OperationKey::isFinished);
  }

  // These two read atomics without taking the mutex. Observers call them during announcements,
  // while the same thread already holds that mutex, so locking here would deadlock.
  bool isExecuting() const override { return executing_; }
  bool isFinished() const override { return finished_; }

  // Must be called before the operation starts, since start() reads the plain pointer, possibly on
  // another thread. Without it, startedOnQueueThread stays false.
  void expectQueue(const OperationQueue* queue) { queue_ = queue; }
  std::atomic<bool> startedOnQueueThread{false};
  std::thread::id startThread;

 private:
  Journal& journal_;
  const int id_;
  const OperationQueue* queue_ = nullptr;
  std::mutex mutex_;
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
};

// Ids count from 0 in add order and equal the index in the returned vector, so journal entries can
// be compared directly with positions.
std::vector<std::shared_ptr<ManualOperation>> addManual(OperationQueue& queue, Journal& journal,
                                                        int count) {
  std::vector<std::shared_ptr<ManualOperation>> operations;
  for (int i = 0; i < count; ++i) {
    operations.push_back(std::make_shared<ManualOperation>(journal, i));
    queue.addOperation(operations.back());
  }
  return operations;
}

TEST(OperationQueue, StartsInOrderAndWaitsForEachOperationToFinishAfterStartReturned) {
  OperationQueue queue("TessarynWriteDataQueue");
  queue.setMaxConcurrentOperationCount(1);
  Journal journal;
  auto operations = addManual(queue, journal, 5);

  for (std::size_t i = 0; i < operations.size(); ++i) {
    // Waiting for the start first also ensures the operation has counted itself as running before
    // it is finished. With a limit of one, start i + 1 cannot come until operation i - 1 has
    // finished.
    ASSERT_TRUE(journal.waitForStarts(i + 1)) << "operation " << i << " never started";
    operations[i]->finish();  // from this thread, long after its start() returned
  }
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
  EXPECT_EQ(journal.starts(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(journal.maxRunning, 1);
  EXPECT_EQ(queue.name(), "TessarynWriteDataQueue");
}

TEST(OperationQueue, RunsUpToTheMaximumCountAtOnce) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(2);
  Journal journal;
  auto operations = addManual(queue, journal, 4);
  // Operations 0 and 1 fill both places. Finishing 0 makes room for 2, and finishing 1 and 2 lets
  // 3 start, so the peak stays at two.
  ASSERT_TRUE(journal.waitForStarts(2));
  operations[0]->finish();
  ASSERT_TRUE(journal.waitForStarts(3));
  operations[1]->finish();
  operations[2]->finish();
  ASSERT_TRUE(journal.waitForStarts(4));
  operations[3]->finish();
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
  EXPECT_EQ(journal.maxRunning, 2);
}

TEST(OperationQueue, OperationsListsTheUnfinishedOnesInAddOrder) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Journal journal;
  auto operations = addManual(queue, journal, 3);
  ASSERT_TRUE(journal.waitForStarts(1));

  // Converted to base-class pointers so the vectors can be compared; equality means the same
  // objects in the same order.
  std::vector<std::shared_ptr<Operation>> expected(operations.begin(), operations.end());
  EXPECT_EQ(queue.operations(), expected);
  // The running operation counts as unfinished, so all three are listed although only one has
  // started.
  EXPECT_EQ(queue.operationCount(), 3u);

  operations[0]->finish();  // the queue hears of it before finish() returns
  expected.erase(expected.begin());
  EXPECT_EQ(queue.operations(), expected);
  EXPECT_EQ(queue.operationCount(), 2u);

  ASSERT_TRUE(journal.waitForStarts(2));
  operations[1]->finish();
  ASSERT_TRUE(journal.waitForStarts(3));
  operations[2]->finish();
  EXPECT_TRUE(queue.operations().empty());
}

TEST(OperationQueue, CancelAllLeavesTheRunningOneAndStartsCancelledOnesInTheirTurn) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Journal journal;
  auto operations = addManual(queue, journal, 4);
  ASSERT_TRUE(journal.waitForStarts(1));

  queue.cancelAllOperations();
  for (const auto& operation : operations) EXPECT_TRUE(operation->isCancelled());
  EXPECT_TRUE(operations[0]->isExecuting()) << "cancel must not stop the running operation";
  EXPECT_FALSE(operations[0]->isFinished());
  // Cancelled operations stay in the list until they finish, and the three waiting ones cannot do
  // that before their turn.
  EXPECT_EQ(queue.operationCount(), 4u);
  EXPECT_EQ(journal.starts(), (std::vector<int>{0}));

  operations[0]->finish();
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
  // Each cancelled operation records its start and finishes itself, which makes room for the next,
  // so one finish() from the test clears the whole queue.
  EXPECT_EQ(journal.starts(), (std::vector<int>{0, 1, 2, 3}));
  // cancelledAtStart is read directly, without a copying accessor, so the test takes the lock
  // itself. Operation 0 shows false because it started before the cancel.
  std::lock_guard lock(journal.mutex);
  EXPECT_EQ(journal.cancelledAtStart, (std::vector<bool>{false, true, true, true}));
}

TEST(OperationQueue, OperationFinishedBeforeItsTurnIsDroppedWithoutStarting) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Journal journal;
  auto operations = addManual(queue, journal, 3);
  ASSERT_TRUE(journal.waitForStarts(1));

  operations[1]->finish(false);  // finished while still queued
  EXPECT_EQ(queue.operationCount(), 2u);

  operations[0]->finish();
  // The second start is that of operation 2, since operation 1 left the queue without running.
  ASSERT_TRUE(journal.waitForStarts(2));
  operations[2]->finish();
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
  EXPECT_EQ(journal.starts(), (std::vector<int>{0, 2}));
}

TEST(OperationQueue, StartRunsOnAWorkerThreadOfTheQueue) {
  OperationQueue queue;
  Journal journal;
  auto operation = std::make_shared<ManualOperation>(journal, 0);
  // Set before adding, because a worker may call start() as soon as the queue has the operation.
  operation->expectQueue(&queue);
  queue.addOperation(operation);
  ASSERT_TRUE(journal.waitForStarts(1));
  EXPECT_FALSE(queue.isCurrent());
  operation->finish();
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
  EXPECT_TRUE(operation->startedOnQueueThread);
}

TEST(OperationQueue, StartNextHereStartsWhatAFinishMadeStartableOnThatThreadWhenItEnds) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Journal journal;
  auto operations = addManual(queue, journal, 3);
  // Operation 1 cannot start before operation 0 finishes, so its expected queue can still be set
  // here.
  operations[1]->expectQueue(&queue);
  ASSERT_TRUE(journal.waitForStarts(1));
  {
    // While this scope is open, the start that finish() makes possible is held back; the scope's
    // end then performs it on this thread.
    OperationQueue::StartNextHere startNextHere;
    operations[0]->finish();
    EXPECT_EQ(journal.starts(), std::vector<int>{0}) << "held until the scope ends";
  }
  // No wait is needed: the start ran on this thread as the scope ended.
  EXPECT_EQ(journal.starts(), (std::vector<int>{0, 1}));
  EXPECT_EQ(operations[1]->startThread, std::this_thread::get_id());
  // During that start the test's thread counts as current for the queue, although it is not one of
  // the pool's threads.
  EXPECT_TRUE(operations[1]->startedOnQueueThread);
  operations[1]->finish();
  ASSERT_TRUE(journal.waitForStarts(3)) << "without a scope the next one goes to the pool";
  EXPECT_NE(operations[2]->startThread, std::this_thread::get_id());
  operations[2]->finish();
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
}

TEST(OperationQueue, StartNextHereStartsAnOperationAddedToAnIdleQueueOnThatThreadWhenItEnds) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Journal journal;
  std::vector<std::shared_ptr<ManualOperation>> operations;
  {
    OperationQueue::StartNextHere startNextHere;
    // The limit of one leaves only the first operation startable, so the scope holds that one and
    // the second waits for its finish.
    operations = addManual(queue, journal, 2);
    // This may follow the adding because the start is held until the scope ends.
    operations[0]->expectQueue(&queue);
    EXPECT_TRUE(journal.starts().empty()) << "held until the scope ends";
  }
  EXPECT_EQ(journal.starts(), std::vector<int>{0}) << "the second waits behind the first";
  EXPECT_EQ(operations[0]->startThread, std::this_thread::get_id());
  EXPECT_TRUE(operations[0]->startedOnQueueThread);
  operations[0]->finish();
  ASSERT_TRUE(journal.waitForStarts(2));
  EXPECT_NE(operations[1]->startThread, std::this_thread::get_id());
  operations[1]->finish();
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
}

TEST(OperationQueue, StartNextHereLetsALongChainOfCancelledOperationsFinishWithoutNesting) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Journal journal;
  // Operation 0 runs and the 4999 behind it are cancelled, each finishing inside its own start().
  // If every finish started the next one within itself, the calls would nest thousands deep and
  // could exhaust the stack.
  auto operations = addManual(queue, journal, 5000);
  ASSERT_TRUE(journal.waitForStarts(1));
  queue.cancelAllOperations();
  {
    OperationQueue::StartNextHere startNextHere;
    operations[0]->finish();
  }
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
  EXPECT_EQ(journal.starts().size(), operations.size());
}

// Finishes itself as the last thing its start() does, as the reply-processing operations do,
// and notes where and when each start ran.
class SelfFinishing : public ManualOperation {
 public:
  // Shared by all the operations of one burst, with its own mutex guarding the other fields.
  struct Log {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::condition_variable changed;
    int overlaps = 0;  // a start that began before the previous start() had returned
    bool inStart = false;
    // Counts completed start() calls. An operation counts as finished before its start() returns,
    // so the queue's own wait cannot tell when the log is no longer in use.
    int returned = 0;
  };
  SelfFinishing(Journal& journal, int id, Log& log, bool sameThread)
      : ManualOperation(journal, id), log_(log), sameThread_(sameThread) {}

  void start() override {
    {
      std::lock_guard lock(log_.mutex);
      // exchange() sets the flag and gives its former value; true means another start() is still
      // under way.
      if (std::exchange(log_.inStart, true)) ++log_.overlaps;
      log_.threads.push_back(std::this_thread::get_id());
    }
    ManualOperation::start();
    if (sameThread_) {
      // The scope closes right after finish(), before the pause below, yet the next start must
      // wait until the whole task has returned, not merely until the scope ends.
      OperationQueue::StartNextAfterThisTask afterThis;
      finish();
    } else {
      finish();
    }
    // Still inside start(): with the scope, the next one must not have begun yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(log_.mutex);
    // Overlapping starts share this one flag, so an earlier one may clear it while a later one is
    // still inside. The count then shows that overlaps happened, not how many, and the test asks
    // no more than that.
    log_.inStart = false;
    ++log_.returned;
    log_.changed.notify_all();
  }

 private:
  Log& log_;
  const bool sameThread_;
};

TEST(OperationQueue, StartNextAfterThisTaskRunsABurstOnOnePoolThreadInTurn) {
  for (const bool sameThread : {true, false}) {
    SCOPED_TRACE(sameThread ? "with the scope" : "without it");
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(0);  // held until all are in
    Journal journal;
    SelfFinishing::Log log;
    constexpr int kCount = 50;
    for (int i = 0; i < kCount; ++i) {
      queue.addOperation(std::make_shared<SelfFinishing>(journal, i, log, sameThread));
    }
    // Raising the limit from zero lets the first operation go; from then on each finish makes the
    // next one startable.
    queue.setMaxConcurrentOperationCount(1);
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
    // Held to the end of the round, so the log's fields can be read directly below.
    std::unique_lock lock(log.mutex);
    // The last start() goes on for a moment after its operation has finished.
    ASSERT_TRUE(log.changed.wait_for(lock, test_support::kSafetyTimeout,
                                     [&] { return log.returned == kCount; }));
    ASSERT_EQ(log.threads.size(), static_cast<std::size_t>(kCount));
    // The set collapses repeated ids, so its size is the number of distinct threads the burst
    // used.
    const auto threadsUsed = std::set<std::thread::id>(log.threads.begin(), log.threads.end());
    EXPECT_NE(log.threads.front(), std::this_thread::get_id());
    if (sameThread) {
      EXPECT_EQ(log.overlaps, 0) << "each started only after the previous start() returned";
      EXPECT_EQ(threadsUsed.size(), 1u);
    } else {
      EXPECT_GT(log.overlaps, 0) << "the next one began on a thread woken for it";
    }
    EXPECT_EQ(journal.starts().size(), static_cast<std::size_t>(kCount));
  }
}

TEST(OperationQueue, StartNextAfterThisTaskOffThePoolChangesNothing) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Journal journal;
  auto operations = addManual(queue, journal, 2);
  ASSERT_TRUE(journal.waitForStarts(1));
  {
    // This thread is not running a pool task, so there is no task end to wait for, and the next
    // operation goes to the pool as usual.
    OperationQueue::StartNextAfterThisTask afterThis;
    operations[0]->finish();
  }
  ASSERT_TRUE(journal.waitForStarts(2)) << "started on the pool without waiting for anything";
  EXPECT_NE(operations[1]->startThread, std::this_thread::get_id());
  operations[1]->finish();
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
}

TEST(OperationQueue, BlockOperationsFinishInsideStartAndRunInOrderOneAtATime) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  std::vector<int> order;  // serialised by the queue
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  for (int i = 0; i < 200; ++i) {
    // The index is captured by value because the loop changes it while blocks may still be
    // waiting.
    queue.addOperation([&, i] {
      // fetch_add() returns the count before the increment, so anything but 0 means another block
      // was inside at the same time.
      if (running.fetch_add(1) != 0) ++overlaps;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(OperationQueue, QueueDroppedByItsOwnerStillRunsWhatWasAdded) {
  Journal journal;
  std::shared_ptr<ManualOperation> first;
  // Declared outside the inner scope, like the journal, because the blocks still use them after
  // the queue object has been destroyed.
  std::promise<void> lastRan;
  {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    first = addManual(queue, journal, 1).front();
    // This block is still waiting behind the unfinished first operation when the queue goes out of
    // scope.
    queue.addOperation([&] { lastRan.set_value(); });
  }
  ASSERT_TRUE(journal.waitForStarts(1));
  // The finish comes after the queue object is gone and must still set off the block waiting
  // behind it.
  first->finish();
  auto future = lastRan.get_future();
  EXPECT_EQ(future.wait_for(test_support::kSafetyTimeout), std::future_status::ready);
}

TEST(OperationQueue, RejectsOperationsItCannotRun) {
  OperationQueue queue;
  OperationQueue other;
  queue.setMaxConcurrentOperationCount(0);  // hold everything
  auto operation = std::make_shared<BlockOperation>([] {});
  queue.addOperation(operation);
  // An operation belongs to at most one queue and only once, so both another queue and its own
  // refuse it.
  EXPECT_THROW(other.addOperation(operation), std::invalid_argument);
  EXPECT_THROW(queue.addOperation(operation), std::invalid_argument);
  EXPECT_THROW(queue.addOperation(std::shared_ptr<Operation>()), std::invalid_argument);

  Journal journal;
  auto finished = std::make_shared<ManualOperation>(journal, 0);
  // Finished without ever having been in a queue; such an operation could never announce its end
  // again, so adding it is refused.
  finished->finish(false);
  EXPECT_THROW(queue.addOperation(finished), std::invalid_argument);

  // The refused calls left both queues as they were; only the first successful add counts.
  EXPECT_EQ(queue.operationCount(), 1u);
  EXPECT_EQ(other.operationCount(), 0u);
  queue.setMaxConcurrentOperationCount(1);
  EXPECT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));
}

TEST(Operation, AnnouncesEachFlagChangeBeforeAndAfterIt) {
  OperationQueue queue;
  auto operation = std::make_shared<BlockOperation>([] {});
  std::mutex mutex;
  std::vector<std::tuple<OperationKey, ChangePhase, bool>> seen;
  // Registered before the operation is added, so that no announcement is missed. The block reads
  // the flag at the moment of each call, which shows whether the change has already happened.
  operation->addObserver([&](Operation& op, OperationKey key, ChangePhase phase) {
    std::lock_guard lock(mutex);
    seen.emplace_back(key, phase,
                      key == OperationKey::isExecuting ? op.isExecuting() : op.isFinished());
  });
  auto removed = operation->addObserver([](Operation&, OperationKey, ChangePhase) {
    ADD_FAILURE() << "a removed observer was called";
  });
  operation->removeObserver(removed);
  queue.addOperation(operation);
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(test_support::kSafetyInterval));

  using K = OperationKey;
  using P = ChangePhase;
  // Each willChange sees the old value and each didChange the new one. Executing goes from false
  // to true and back before finished becomes true, which makes six announcements.
  const std::vector<std::tuple<K, P, bool>> expected = {
      {K::isExecuting, P::willChange, false}, {K::isExecuting, P::didChange, true},
      {K::isExecuting, P::willChange, true},  {K::isExecuting, P::didChange, false},
      {K::isFinished, P::willChange, false},  {K::isFinished, P::didChange, true},
  };
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, expected);
}

TEST(Operation, RemovingOneObserverLeavesTheOthersInTheOrderTheyWereAdded) {
  for (int removed = 0; removed < 3; ++removed) {
    BlockOperation operation([] {});
    std::vector<int> called;  // announcements run on this thread
    std::vector<Operation::ObserverToken> tokens;
    for (int i = 0; i < 3; ++i) {
      tokens.push_back(operation.addObserver(
          [&called, i](Operation&, OperationKey, ChangePhase) { called.push_back(i); }));
    }
    // With removed at 1, for example, observers 0 and 2 remain and must be called in that order.
    operation.removeObserver(tokens[removed]);
    operation.removeObserver(tokens[removed]);  // a second removal changes nothing
    // The announcement is made by hand on an operation that is in no queue. It calls the observers
    // directly, and no flag has to change for that.
    operation.willChangeValue(OperationKey::isCancelled);

    std::vector<int> expected;
    for (int i = 0; i < 3; ++i) {
      if (i != removed) expected.push_back(i);
    }
    EXPECT_EQ(called, expected) << "removed observer " << removed;
  }
}

TEST(Operation, ObserverMayRemoveItselfWhileItIsBeingCalled) {
  BlockOperation operation([] {});
  int calls = 0;
  // Declared first so the block can capture it by reference; it holds the real token by the time
  // the first announcement calls the block.
  Operation::ObserverToken token = 0;
  token = operation.addObserver([&](Operation& op, OperationKey, ChangePhase) {
    ++calls;
    op.removeObserver(token);
  });
  operation.willChangeValue(OperationKey::isCancelled);
  operation.didChangeValue(OperationKey::isCancelled);
  // Two announcements give one call: the first runs the block, which removes itself, and the
  // second finds no observer.
  EXPECT_EQ(calls, 1);
}

}  // namespace
