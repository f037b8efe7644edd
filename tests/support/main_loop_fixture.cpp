// The main-loop harness: RunLoop::main() on a thread of the test's own, a ManualClock as the
// platform clock, and waits that fail loudly instead of hanging.
#include "support/main_loop_fixture.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tessaryn/link/task_queue.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/manual_clock.h"

namespace test_support {
namespace {

struct Done {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
};

// A block the main loop never ran would run later against a finished test; there is no
// sound way on, so stop the program with a clear message.
[[noreturn]] void hung(const char* what) {
  std::fprintf(stderr, "main loop fixture: %s did not finish within %lld s; stopping\n", what,
               static_cast<long long>(kSafetyTimeout.count()));
  std::abort();
}

void postAndWait(const std::function<void()>& block, const char* what) {
  if (tessaryn::platform::RunLoop::isMainThread()) {
    ADD_FAILURE() << what << " called on the main loop's own thread; it would wait for itself";
    return;
  }
  auto done = std::make_shared<Done>();
  tessaryn::platform::RunLoop::main().async([done, &block] {
    block();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->signalled.notify_all();
  });
  std::unique_lock lock(done->mutex);
  if (!done->signalled.wait_for(lock, kSafetyTimeout, [&done] { return done->done; })) hung(what);
}

}  // namespace

MainLoopHarness::MainLoopHarness(tessaryn::platform::Date start)
    : clock_(std::make_shared<tessaryn::platform::ManualClock>(start)) {
  if (tessaryn::platform::RunLoop::main().isRunning()) {
    ADD_FAILURE() << "the main loop is already running; only one harness at a time";
  }
  tessaryn::platform::ClockAccess::setCurrent(clock_);
  mainThread_ = std::thread([] { tessaryn::platform::RunLoop::main().run(); });
  drainMain();  // returns once the loop is running
}

MainLoopHarness::~MainLoopHarness() {
  drainMain();
  endStrandedRequests();
  tessaryn::platform::RunLoop::main().stop();
  mainThread_.join();
  tessaryn::platform::ClockAccess::resetToSystem();
}

void MainLoopHarness::endStrandedRequests() {
  const auto& queue = tessaryn::TessarynTaskQueue::shared();
  const auto stranded = [&queue] {
    return !queue->waitingCallers().empty() || queue->operationQueue().operationCount() > 0;
  };
  if (!stranded()) return;
  // A report that asks several requests in turn on a worker thread sends its next one as soon
  // as the one before has ended, so the queue counts as settled only once it stays empty a
  // moment.
  for (int round = 0; round < 50; ++round) {
    queue->cancelAllOperations();
    // The request being written ends at its time-out; a minute covers every request's.
    for (int second = 0; second < 120 && stranded(); ++second) advance(1);
    if (!test_support::waitUntil(stranded, std::chrono::milliseconds(200))) return;
  }
}

void MainLoopHarness::drainMain() {
  postAndWait([] {}, "drainMain");
}

void MainLoopHarness::runBlockOnMain(const std::function<void()>& block) {
  postAndWait(block, "runOnMain");
}

void MainLoopHarness::advance(tessaryn::platform::TimeInterval seconds) {
  clock_->advance(seconds);
  drainMain();
}

void MainLoopHarness::stopMain() { tessaryn::platform::RunLoop::main().stop(); }

void MainLoopHarness::runMainAgain() {
  mainThread_.join();
  mainThread_ = std::thread([] { tessaryn::platform::RunLoop::main().run(); });
  drainMain();  // returns once the loop is running
}

bool MainLoopHarness::waitUntil(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout) {
  return test_support::waitUntil(condition, timeout);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the other threads work
  }
  return true;
}

}  // namespace test_support
