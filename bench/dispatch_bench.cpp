// The cost of one hop: posting a block to the main run loop or to a serial dispatch queue
// and waiting until it has run. Request, reply and notification paths each pay a few. Each
// benchmark counts the blocks that ran: a hop that timed nothing is an error, not a figure.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/run_loop.h"

namespace {

// One waiter for one block at a time.
class Hop {
 public:
  void done() {
    std::lock_guard lock(mutex_);
    done_ = true;
    ++ran_;
    signalled_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    signalled_.wait(lock, [this] { return done_; });
    done_ = false;
  }
  std::int64_t ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  bool done_ = false;
  std::int64_t ran_ = 0;
};

void checkAllRan(benchmark::State& state, std::int64_t ran) {
  if (ran == static_cast<std::int64_t>(state.iterations())) return;
  state.SkipWithError(("ran " + std::to_string(ran) + " of the " +
                       std::to_string(state.iterations()) + " blocks posted").c_str());
}

void MainQueueHop(benchmark::State& state) {
  std::thread mainThread([] { tessaryn::platform::RunLoop::main().run(); });
  Hop hop;
  for (auto _ : state) {
    tessaryn::platform::DispatchQueue::main().async([&hop] { hop.done(); });
    hop.wait();
  }
  tessaryn::platform::RunLoop::main().stop();
  mainThread.join();
  checkAllRan(state, hop.ran());
}
BENCHMARK(MainQueueHop);

void SerialQueueHop(benchmark::State& state) {
  tessaryn::platform::DispatchQueue queue("bench.serial");
  Hop hop;
  for (auto _ : state) {
    queue.async([&hop] { hop.done(); });
    hop.wait();
  }
  checkAllRan(state, hop.ran());
}
BENCHMARK(SerialQueueHop);

void SerialQueueSync(benchmark::State& state) {
  tessaryn::platform::DispatchQueue queue("bench.sync");
  std::int64_t value = 0;
  std::int64_t ranBeforeReturn = 0;
  for (auto _ : state) {
    const std::int64_t before = value;
    queue.sync([&value] { ++value; });
    // sync() returns only after its block: each call sees its own block's work done.
    ranBeforeReturn += value == before + 1 ? 1 : 0;
  }
  benchmark::DoNotOptimize(value);
  checkAllRan(state, ranBeforeReturn);
}
BENCHMARK(SerialQueueSync);

}  // namespace
