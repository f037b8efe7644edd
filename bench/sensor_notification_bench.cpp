// Live acceleration notifications through the whole phone side: each frame cut from the received
// bytes, handed to its handler (decode, cache, post), the sample stored by the live-sample
// writer in a real store, and delivered to 1, 10 or 100 observers on the main queue. Each
// iteration handles a batch of frames and counts until the last observer has run and the
// writer's block has saved; the same frames' bare parse is timed next to it, so the per-
// notification cost prints beside the parse alone.
// Run by hand on a Release build: build/release/bench/sensor_notification_bench.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/manual_clock.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/message_builder.h"
#include "tessaryn/sensors/sensor_notification_handlers.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/link/op_code.h"

namespace {

using tessaryn::Bytes;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;
constexpr const char* kSerialNumber = "BENCH-CASE";

// The system clock, except that every read of the wall time is one microsecond later than the
// one before: observers with no minimum interval then get every post, however fast posts come.
class SteppingClock final : public tessaryn::platform::Clock {
 public:
  explicit SteppingClock(std::shared_ptr<tessaryn::platform::Clock> system)
      : system_(std::move(system)), start_(system_->now()) {}
  tessaryn::platform::Date now() const override {
    return start_ + 1e-6 * static_cast<double>(reads_.fetch_add(1, std::memory_order_relaxed));
  }
  Duration uptime() const override { return system_->uptime(); }
  tessaryn::platform::ScheduleToken schedule(Duration deadline, std::function<void()> fire) override {
    return system_->schedule(deadline, std::move(fire));
  }
  void cancel(tessaryn::platform::ScheduleToken token) override { system_->cancel(token); }

 private:
  std::shared_ptr<tessaryn::platform::Clock> system_;
  tessaryn::platform::Date start_;
  mutable std::atomic<std::uint64_t> reads_{0};
};

// The store with the current case, the stepping clock and the main loop on a thread of its
// own, made once per process.
class Pipeline {
 public:
  static Pipeline& shared() {
    static Pipeline pipeline;
    return pipeline;
  }

  // Waits until every block queued on the database queue and on the main queue so far has run.
  static void flush() {
    std::promise<void> stored;
    tessaryn::TSDatabaseManager::performBlock([&](const auto&) { stored.set_value(); });
    stored.get_future().wait();
    std::promise<void> delivered;
    tessaryn::platform::RunLoop::main().async([&] { delivered.set_value(); });
    delivered.get_future().wait();
  }

 private:
  Pipeline() {
    tessaryn::printCategory = tessaryn::PrintCategory::none;
    tessaryn::platform::ClockAccess::setCurrent(
        std::make_shared<SteppingClock>(tessaryn::platform::Clock::currentShared()));
    const auto& directory = folder_.path();
    auto& manager = tessaryn::TSDatabaseManager::shared();
    manager.setPersistentContainer(std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", manager.managedObjectModel(), directory));
    tessaryn::setConnectedSerialNumberSource(
        []() -> std::optional<std::string> { return kSerialNumber; });
    auto row = tessaryn::MOVevezIrod::saveVevezIrod({kSerialNumber, "1.0", "VX-1", true, false});
    if (!row) std::abort();
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(row);
    mainLoop_ = std::thread([] { tessaryn::platform::RunLoop::main().run(); });
    mainLoop_.detach();
  }

  bench::TemporaryFolder folder_{"tessaryn_bench_sensors"};
  std::thread mainLoop_;
};

// A batch of accelerometer notification frames as they arrive, back to back.
Bytes notificationStream() {
  Bytes stream;
  for (int i = 0; i < kBatch; ++i) {
    Bytes payload{0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    for (float value : {0.01f * static_cast<float>(i % 7), -0.02f, 0.98f}) {
      const auto image = tessaryn::DataConvertible<float>::data(value);
      payload.insert(payload.end(), image.begin(), image.end());
    }
    const auto code = tessaryn::rawValue(tessaryn::OPCode::OPC_READ_ACCELEROMETER);
    stream.insert(stream.end(), {0x02, static_cast<std::uint8_t>(code),
                                 static_cast<std::uint8_t>(code >> 8), 0x00,
                                 static_cast<std::uint8_t>(payload.size())});
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  return stream;
}

// Cuts every frame; calls `each` with its message. The count cut.
template <typename Each>
int cutFrames(const Bytes& stream, Each each) {
  tessaryn::ByteSpan rest(stream);
  int count = 0;
  while (!rest.empty()) {
    auto frame = tessaryn::MessageBuilder::getMessage(rest);
    if (frame.status != tessaryn::ParsedFrame::Status::message) break;
    each(*frame.message);
    rest = rest.subspan(frame.bytesUsed);
    ++count;
  }
  return count;
}

void BM_AccelerationNotificationPipeline(benchmark::State& state) {
  Pipeline::shared();
  const int observers = static_cast<int>(state.range(0));
  std::atomic<std::int64_t> deliveries{0};
  auto& registry = tessaryn::AccelerationNotificationHandler::observers();
  for (int i = 0; i < observers; ++i) {
    registry.registerForNotification("bench-" + std::to_string(i), 0,
                                     [&deliveries](const tessaryn::Acceleration& sample) {
                                       benchmark::DoNotOptimize(sample.totalAcceleration());
                                       deliveries.fetch_add(1, std::memory_order_relaxed);
                                     });
  }
  const Bytes stream = notificationStream();
  std::chrono::duration<double> parseTime{0};
  std::chrono::duration<double> pipelineTime{0};
  std::int64_t expected = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int parsed =
        cutFrames(stream, [](const tessaryn::VintraMessage& m) { benchmark::DoNotOptimize(&m); });
    const auto middle = Clock::now();
    const int handled = cutFrames(stream, [](const tessaryn::VintraMessage& message) {
      tessaryn::AccelerationNotificationHandler::parseData(message.data());
    });
    Pipeline::flush();
    const auto end = Clock::now();
    if (parsed != kBatch || handled != kBatch) {
      state.SkipWithError("the stream did not parse whole");
      break;
    }
    expected += static_cast<std::int64_t>(kBatch) * observers;
    parseTime += middle - start;
    pipelineTime += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  for (int i = 0; i < observers; ++i) registry.deRegisterForNotification("bench-" + std::to_string(i));
  if (deliveries.load() != expected) {
    state.SkipWithError("observers missed deliveries");
    return;
  }
  const double notifications = static_cast<double>(state.iterations()) * kBatch;
  state.counters["notifications/s"] = benchmark::Counter(notifications, benchmark::Counter::kIsRate);
  state.counters["ns_per_notification"] = pipelineTime.count() * 1e9 / notifications;
  state.counters["bare_parse_ns_per_frame"] = parseTime.count() * 1e9 / notifications;
  state.counters["ratio_to_bare_parse"] = pipelineTime.count() / parseTime.count();
}
BENCHMARK(BM_AccelerationNotificationPipeline)
    ->ArgName("observers")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
