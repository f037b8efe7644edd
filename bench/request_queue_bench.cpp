// Round trips through the case link without the case: a request is queued, framed and written
// to an in-process sink that answers at once; the answer is cut from the received chunk on the
// processing queue and reaches the caller's completion. Reported as round trips per second and
// the wall and process processor time of each, with one caller waiting at a time and with
// several requests queued at once, on every processor and confined to two; and beside them the
// floor: the same hand-offs between two threads with no queue, and the heap allocations each
// round trip makes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "allocation_count.h"
#include "bench_support.h"
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/link/task_queue.h"

namespace {

using tessaryn::Bytes;
using tessaryn::OPCode;

// Stands in for the session and the case: every request frame is answered with a reply of the
// same opcode, status none, carrying these 8 bytes.
constexpr std::uint8_t kAnswerPayload[] = {1, 2, 3, 4, 5, 6, 7, 8};

// Stands in for the session and the case: every request frame is answered with a reply of the
// same opcode carrying kAnswerPayload.
class AnsweringSink : public tessaryn::FrameSink {
 public:
  explicit AnsweringSink(std::shared_ptr<tessaryn::CaseResponseObserver> observer)
      : observer_(std::move(observer)) {}

  void writeDataToStream(Bytes frame) override {
    Bytes reply{0x01, frame[1], frame[2], 0x00, sizeof kAnswerPayload};
    reply.insert(reply.end(), std::begin(kAnswerPayload), std::end(kAnswerPayload));
    observer_->didReceiveData(std::move(reply));
  }

 private:
  std::shared_ptr<tessaryn::CaseResponseObserver> observer_;
};

// The caller is woken once, by the answer it waits for: a wake-up per answer would charge
// the side whose answers come more slowly with wake-ups of the benchmark's own.
class Answers {
 public:
  void add() {
    bool reached;
    {
      std::lock_guard lock(mutex_);
      reached = ++count_ == awaited_;
    }
    // Outside the lock: a waiter woken under it would at once block on it again.
    if (reached) changed_.notify_one();
  }
  void waitFor(std::int64_t count) {
    std::unique_lock lock(mutex_);
    awaited_ = count;
    changed_.wait(lock, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t count_ = 0;
  std::int64_t awaited_ = -1;
};

// A round trip counts only when its completion got the reply the sink sent: a time-out, a
// cancellation or a garbled frame would be timed as quickly as the real answer.
bool isTheAnswer(const std::shared_ptr<tessaryn::VintraMessage>& reply) {
  if (!reply || reply->type != tessaryn::MessageType::response ||
      reply->opCode != OPCode::OPC_READ_CASE_SRL_NUM || reply->errorCode != tessaryn::ErrorCode::none) {
    return false;
  }
  const auto payload = reply->payload();
  return std::equal(payload.begin(), payload.end(), std::begin(kAnswerPayload),
                    std::end(kAnswerPayload));
}

// The floor under the queue's round trip: the same requests handed to another thread, which
// answers each at once, with nothing else done. Those two hand-offs per request are all the
// SDK's threading needs (the answer must come from the processing thread, never inside the
// call that queued the request), so what the queue costs above this is its own work.
bench::Stopwatch handOffRoundTrips(std::int64_t depth, std::int64_t rounds) {
  std::mutex mutex;
  std::condition_variable toAnswerer;
  std::int64_t asked = 0;
  bool stop = false;
  Answers answers;
  std::thread answerer([&] {
    std::int64_t answered = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        toAnswerer.wait(lock, [&] { return asked > answered || stop; });
        if (asked == answered) return;
      }
      ++answered;
      answers.add();
    }
  });
  bench::Stopwatch time;
  time.start();
  std::int64_t sent = 0;
  for (std::int64_t round = 0; round < rounds; ++round) {
    for (std::int64_t i = 0; i < depth; ++i) {
      {
        std::lock_guard lock(mutex);
        ++asked;
      }
      toAnswerer.notify_one();
    }
    sent += depth;
    answers.waitFor(sent);
  }
  time.stop();
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  toAnswerer.notify_one();
  answerer.join();
  return time;
}

// state.range(0): requests queued before waiting for their answers.
void BM_RequestRoundTrip(benchmark::State& state) {
  // The log is not what is measured.
  tessaryn::printCategory = tessaryn::PrintCategory::none;
  auto queue = tessaryn::TessarynTaskQueue::create();
  auto observer = tessaryn::CaseResponseObserver::create(
      queue, std::make_shared<tessaryn::NotificationHandlerTable>());
  auto sink = std::make_shared<AnsweringSink>(observer);
  queue->setFrameSink(sink);

  const std::int64_t depth = state.range(0);
  auto answers = std::make_shared<Answers>();
  auto wrongAnswers = std::make_shared<std::atomic<std::int64_t>>(0);
  std::int64_t sent = 0;
  const bench::TwoProcessors confined(state.range(1) != 0);
  bench::Stopwatch time;
  const auto switchesBefore = bench::clientContextSwitches();
  const auto allocationsBefore = bench::allocations();
  time.start();
  for (auto _ : state) {
    for (std::int64_t i = 0; i < depth; ++i) {
      queue->sendVintraMessage(
          std::make_shared<tessaryn::VintraMessage>(OPCode::OPC_READ_CASE_SRL_NUM, std::nullopt),
          [answers, wrongAnswers](std::shared_ptr<tessaryn::VintraMessage> reply) {
            if (!isTheAnswer(reply)) wrongAnswers->fetch_add(1, std::memory_order_relaxed);
            answers->add();
          });
    }
    sent += depth;
    answers->waitFor(sent);
  }
  time.stop();
  if (const auto wrong = wrongAnswers->load(); wrong != 0) {
    state.SkipWithError((std::to_string(wrong) + " of " + std::to_string(sent) +
                         " completions did not get the sink's reply")
                            .c_str());
  }
  state.counters["allocs_per_round_trip"] =
      static_cast<double>(bench::allocations() - allocationsBefore) / static_cast<double>(sent);
  state.counters["switches_per_round_trip"] =
      static_cast<double>(bench::switchesBetween(switchesBefore, bench::clientContextSwitches())) /
      static_cast<double>(sent);
  state.counters["us_per_round_trip"] = 1e6 * time.wall() / static_cast<double>(sent);
  state.counters["cpu_us_per_round_trip"] = 1e6 * time.cpu() / static_cast<double>(sent);
  state.counters["round_trips_per_second"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  const auto floor = handOffRoundTrips(depth, sent / depth);
  bench::reportFloor(state, time, floor, static_cast<double>(sent));
  tessaryn::printCategory = tessaryn::PrintCategory::releaseBuildLogs;
}
BENCHMARK(BM_RequestRoundTrip)
    ->ArgNames({"depth", "cores_two"})
    ->ArgsProduct({{1, 16}, {0, 1}})
    ->UseRealTime();

}  // namespace
