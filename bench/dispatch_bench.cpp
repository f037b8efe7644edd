// The cost of one hop: posting a block to the main run loop or to a serial dispatch queue
// and waiting until it has run. Request, reply and notification paths each pay a few.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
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
    signalled_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    signalled_.wait(lock, [this] { return done_; });
    done_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  bool done_ = false;
};

void MainQueueHop(benchmark::State& state) {
  std::thread mainThread([] { tessaryn::platform::RunLoop::main().run(); });
  Hop hop;
  for (auto _ : state) {
    tessaryn::platform::DispatchQueue::main().async([&hop] { hop.done(); });
    hop.wait();
  }
  tessaryn::platform::RunLoop::main().stop();
  mainThread.join();
}
BENCHMARK(MainQueueHop);

void SerialQueueHop(benchmark::State& state) {
  tessaryn::platform::DispatchQueue queue("bench.serial");
  Hop hop;
  for (auto _ : state) {
    queue.async([&hop] { hop.done(); });
    hop.wait();
  }
}
BENCHMARK(SerialQueueHop);

void SerialQueueSync(benchmark::State& state) {
  tessaryn::platform::DispatchQueue queue("bench.sync");
  int value = 0;
  for (auto _ : state) {
    queue.sync([&value] { ++value; });
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(SerialQueueSync);

}  // namespace
