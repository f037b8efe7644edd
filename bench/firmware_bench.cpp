// The time to update a 256 KiB firmware image on the simulated case through the whole SDK
// (updater, request path, request queue, session, socket, simulated bootloader), next to the
// time of the same request/reply pairs sent raw over the same socket. The two 0.5 s pauses of
// the update come from the platform clock and are skipped, so both sides count link time only;
// the user's whole wait, pauses included, is printed beside (user_wait_ms). Ratios of wall and
// processor time (the client's own: the in-process case's thread is left out) to the raw pairs
// ("ratio") and to the floor the SDK's threading sets ("floor_ratio"), on every processor and
// confined to two; read the medians over --benchmark_repetitions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tessaryn/core/notification_names.h"
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/manual_clock.h"
#include "tessaryn/platform/controls.h"
#include "tessaryn/platform/run_loop.h"
#include "allocation_count.h"
#include "bench_support.h"
#include "simulated_case_session.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/firmware/firmware_reader.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/link/hardware_communicator_access.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/log_print.h"
#include "tools/case_sim/case_simulator.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::Bytes;

constexpr std::size_t kImageSize = 256 * 1024;
// A header for the benchmark's own resource folder; any 4 bytes do.
constexpr char kSettings[] = R"({"securityHeader": "5ac317e9"})";
const Bytes kHeader{0x5A, 0xC3, 0x17, 0xE9};

Bytes frame(tessaryn::OPCode opCode, const Bytes& payload) {
  const auto code = tessaryn::rawValue(opCode);
  Bytes bytes(4 + payload.size());
  bytes[1] = static_cast<std::uint8_t>(code);
  bytes[2] = static_cast<std::uint8_t>(code >> 8);
  bytes[3] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), bytes.begin() + 4);
  return bytes;
}

// Writes one request frame and reads its whole reply; the reply's status byte, or none.
std::optional<std::uint8_t> pair(bench::RawSocket& phone, const Bytes& request) {
  if (!phone.write(request)) return std::nullopt;
  std::uint8_t header[5];
  if (!phone.readExactly(header, sizeof header)) return std::nullopt;
  std::uint8_t payload[255];
  if (!phone.readExactly(payload, header[4])) return std::nullopt;
  return header[3];
}

// The same pairs with the one hand-off per reply that the SDK's threads make: the reply is
// read on one thread (the SDK's main loop) and the next request written from another (the
// SDK's reply-processing queue, which the reply wakes). True when every pair succeeded. The lap
// on `time` runs while both threads stand, as the SDK's do: the reader is made before it
// starts and ends after it stops, so its making and its end (which no lap could read) stay out.
bool handedOffPairs(bench::RawSocket& phone, const std::vector<Bytes>& requests,
                    bench::Stopwatch& time) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t answered = 0;
  bool failed = false;
  bool ready = false;
  bool lapOver = false;
  std::thread reader([&] {
    std::unique_lock lock(mutex);
    ready = true;
    changed.notify_all();
    lock.unlock();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      std::uint8_t header[5];
      std::uint8_t payload[255];
      const bool ok = phone.readExactly(header, sizeof header) &&
                      phone.readExactly(payload, header[4]);
      {
        std::lock_guard inner(mutex);
        if (ok) ++answered;
        failed = !ok;
      }
      changed.notify_all();
      if (!ok) break;
    }
    lock.lock();
    changed.wait(lock, [&] { return lapOver; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ready; });
  }
  time.start();
  for (std::size_t i = 0; i < requests.size() && !failed; ++i) {
    if (!phone.write(requests[i])) {
      phone.endReading();  // wakes the reader, which then fails
      std::lock_guard lock(mutex);
      failed = true;
      break;
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return answered > i || failed; });
  }
  time.stop();
  {
    std::lock_guard lock(mutex);
    lapOver = true;
  }
  changed.notify_all();
  reader.join();
  return !failed;
}

// Manual time that tells a waiting thread when the updater enters one of its pauses, or starts
// waiting for the case to come back after its reset, so that the benchmark can let the time
// pass at once, or bring the case back, instead of looking again and again.
class PauseClock final : public tessaryn::platform::Clock {
 public:
  enum class Wait { pause, restart, done };

  tessaryn::platform::Date now() const override { return time_.now(); }
  Duration uptime() const override { return time_.uptime(); }
  tessaryn::platform::ScheduleToken schedule(Duration deadline,
                                             std::function<void()> fire) override {
    const auto after = deadline - time_.uptime();
    const bool pause =
        after == tessaryn::platform::toDuration(tessaryn::FirmwareUpdater::kPauseBetweenPhases);
    const bool restart =
        after == tessaryn::platform::toDuration(tessaryn::FirmwareUpdater::kRestartTimeout);
    const auto token = time_.schedule(deadline, std::move(fire));
    if (pause) tell([this] { ++pauses_; });
    if (restart) tell([this] { ++restarts_; });
    return token;
  }
  void cancel(tessaryn::platform::ScheduleToken token) override { time_.cancel(token); }
  void advance(tessaryn::platform::TimeInterval seconds) { time_.advance(seconds); }

  // Changes what the waiter waits for, and wakes it.
  template <class Change>
  void tell(Change change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  // What the updater waits for now (and counts it as seen): a pause, the restarted case, or
  // nothing more once `done` holds.
  template <class Done>
  Wait waitForStepOr(Done done) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pauses_ > 0 || restarts_ > 0 || done(); });
    if (pauses_ > 0) {
      --pauses_;
      return Wait::pause;
    }
    if (restarts_ > 0) {
      --restarts_;
      return Wait::restart;
    }
    return Wait::done;
  }

 private:
  tessaryn::platform::ManualClock time_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int pauses_ = 0;
  int restarts_ = 0;
};

// The resources, the simulated case, the main loop and an open session, made once.
class FirmwareLink {
 public:
  static FirmwareLink& get() {
    static FirmwareLink* link = new FirmwareLink;
    return *link;
  }

  bool ready() const { return ready_; }
  const fs::path& socketPath() const { return socket_; }
  // The request frames of one whole update, as the case received them.
  const std::vector<Bytes>& updateFrames() const { return updateFrames_; }

  // One whole update; true when it completed without error. `resetAnswered` runs once the
  // reset has been answered and the updater waits for the restarted case; the session is then
  // opened again and the case announced, as the connection manager does once the case is back.
  // `completed` runs when the update completes: once the updater has seen its case back.
  bool update(const std::function<void()>& resetAnswered = {},
              const std::function<void()>& completed = {}) {
    std::optional<bool> result;
    const auto before = connection();
    bool told = false;
    updater_->updateTheFirmware(
        [this, &result, &completed](std::optional<tessaryn::platform::NSError> error) {
          if (completed) completed();
          clock_->tell([&] { result = !error; });
        });
    // Each pause passes as soon as the updater has entered it. Woken only then and at the
    // end, this thread spends no processor time of its own during the update.
    while (true) {
      const auto wait = clock_->waitForStepOr([&] { return result.has_value(); });
      if (wait == PauseClock::Wait::done) break;
      if (wait == PauseClock::Wait::pause) {
        clock_->advance(tessaryn::FirmwareUpdater::kPauseBetweenPhases);
        continue;
      }
      if (!told && resetAnswered) resetAnswered();
      told = true;
      if (restarted(before) && session_.reopen()) {
        tessaryn::platform::NotificationCenter::defaultCenter().post(
            tessaryn::NotificationName::AccessoryConnected);
      } else {
        // The update gives up on the case, and the benchmark with it.
        clock_->advance(tessaryn::FirmwareUpdater::kRestartTimeout);
      }
    }
    return *result;
  }

  // Waits (up to 10 s) for the case, whose connection was `before`, to restart.
  bool restarted(std::uint64_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (connection() == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Makes location 1 run again, so that the next update writes location 2 once more.
  bool restore(std::unique_ptr<bench::RawSocket>& phone) {
    Bytes select = kHeader;
    select.push_back(tessaryn::rawValue(tessaryn::ProgramLocation::location1));
    const auto before = connection();
    return pair(*phone, frame(tessaryn::OPCode::OPC_SET_PRGRM_LOCTN, select)) == 0 &&
           pair(*phone, frame(tessaryn::OPCode::OPC_RESET_CASE, {})) == 0 &&
           reconnect(before, phone);
  }

  // The case's connection ID now; a reset restarts it under a new one.
  std::uint64_t connection() { return session_.simulator().accessory().connectionID; }

  // A reset the case answered restarts it: every connection drops and it reappears under a new
  // connection ID. Waits for that (the connection was `before`), then connects the raw phone
  // end to it again. Outside every timed span.
  bool reconnect(std::uint64_t before, std::unique_ptr<bench::RawSocket>& phone) {
    if (!restarted(before)) return false;
    phone = std::make_unique<bench::RawSocket>(socket_);
    return phone->ok();
  }

  // The case's link serves one session at a time: the raw phone end and the SDK's session take
  // it in turn, and this gives it back to the SDK (ending the raw one). Outside every timed
  // span.
  bool takeBackSession() { return session_.reopen(); }

 private:
  FirmwareLink() {
    tessaryn::printCategory = tessaryn::PrintCategory::none;
    // The link lives until the process ends (its threads may still run then); the folder is
    // removed when the process exits.
    static const bench::TemporaryFolder folder("firmware_bench");
    const fs::path& home = folder.path();
    if (home.empty()) return;
    const fs::path resources = home / "resources";
    fs::create_directories(resources);
    std::ofstream(resources / "bootloader.json") << kSettings;
    Bytes image(kImageSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i % 251);
    std::ofstream(resources / std::string(tessaryn::kLocation2FirmwareImage), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    ::setenv("TESSARYN_RESOURCES", resources.c_str(), 1);
    auto details = std::make_shared<tessaryn::VevezIrodDetails>(
        "87", "2.5.1", "VX25CASE", "Vintra, iOS, BCS", true, false, "MB25CASE", 4660, 2);
    tessaryn::setConnectedVevezIrodSource([details] { return details; });

    clock_ = std::make_shared<PauseClock>();
    tessaryn::platform::ClockAccess::setCurrent(clock_);

    if (!session_.open(home / "Accessories")) return;
    socket_ = session_.socketPath();

    tessaryn::FirmwareUpdaterDependencies updaterDependencies;
    updaterDependencies.requester =
        tessaryn::HardwareCommunicatorAccess::over(session_.taskQueue());
    updaterDependencies.cancelAllOperations = [queue = session_.taskQueue()] {
      queue->cancelAllOperations();
    };
    updaterDependencies.caseConnection = [controller = session_.controller()]()
        -> std::optional<std::uint64_t> {
      const auto accessory = controller->accessory();
      if (!accessory || !controller->session()) return std::nullopt;
      return accessory->eaAccessory.connectionID;
    };
    updaterDependencies.caseIdentity = [controller = session_.controller(),
                                        details]() -> std::optional<tessaryn::CaseIdentity> {
      const auto accessory = controller->accessory();
      if (!accessory || !controller->session()) return std::nullopt;
      return tessaryn::CaseIdentity{accessory->eaAccessory.serialNumber, details->serialNumber()};
    };
    // What the store would keep, kept here: the benchmark writes nothing in the user's home.
    auto kept = std::make_shared<std::optional<tessaryn::CaseImages>>();
    updaterDependencies.loadCaseImages = [kept](const tessaryn::CaseIdentity&) { return *kept; };
    updaterDependencies.saveCaseImages = [kept](const tessaryn::CaseIdentity&,
                                                const tessaryn::CaseImages& images) {
      *kept = images;
      return true;
    };
    // No connection manager here: the benchmark connects the case again itself.
    updaterDependencies.awaitCase = [](std::optional<tessaryn::CaseIdentity>) {};
    // As the home screen runs it: with a bar and both labels.
    updater_ = tessaryn::RequesterAccess::create<tessaryn::FirmwareUpdater>(
        std::make_shared<tessaryn::platform::ProgressView>(), std::move(updaterDependencies));
    updater_->setProgressStepLabel(stepLabel_);
    updater_->setEstimatedTimeLabel(std::make_shared<tessaryn::platform::Label>());

    // One update to learn its frames, and to warm everything up.
    std::unique_ptr<bench::RawSocket> phone;
    const auto before = connection();
    if (!update() || !reconnect(before, phone) || !restore(phone)) return;
    for (const auto& request : session_.simulator().receivedRequests()) {
      if (request.opCode == tessaryn::rawValue(tessaryn::OPCode::OPC_RESET_CASE)) {
        updateFrames_.push_back(request.bytes);
        break;
      }
      updateFrames_.push_back(request.bytes);
    }
    // Get-location, keep the running one, erase, the writes and reads, switch, reset.
    ready_ = updateFrames_.size() == 3 + 2 * (kImageSize / 32) + 2;
  }

  bool ready_ = false;
  fs::path socket_;
  std::shared_ptr<PauseClock> clock_;
  bench::SimulatedCaseSession session_;
  std::shared_ptr<tessaryn::FirmwareUpdater> updater_;
  std::shared_ptr<tessaryn::platform::Label> stepLabel_ = std::make_shared<tessaryn::platform::Label>();
  std::vector<Bytes> updateFrames_;
};

// Each iteration replays the update's request frames raw and then runs the update through the
// SDK, so that both see the same machine at the same moment; only the SDK's time counts as
// the iteration's, and the ratio compares the two totals.
void BM_FirmwareUpdate256KiB(benchmark::State& state) {
  auto& link = FirmwareLink::get();
  if (!link.ready()) {
    state.SkipWithError("the simulated case could not be updated");
    return;
  }
  auto phone = std::make_unique<bench::RawSocket>(link.socketPath());
  const bench::TwoProcessors confined(state.range(0) != 0);
  // The raw pairs are all made on this thread.
  bench::Stopwatch raw(bench::Stopwatch::Threads::caller);
  bench::Stopwatch floor;
  bench::Stopwatch whole;
  std::uint64_t allocations = 0;
  std::uint64_t switches = 0;
  // Seconds from each update's start to its completion, the case's restart included.
  double userWait = 0;
  for (auto _ : state) {
    // Each replay ends with the reset, after which the case restarts.
    auto before = link.connection();
    raw.start();
    for (const auto& request : link.updateFrames()) {
      if (!pair(*phone, request)) {
        state.SkipWithError("a raw request/reply pair failed");
        return;
      }
    }
    raw.stop();
    if (!link.reconnect(before, phone)) {
      state.SkipWithError("the case did not come back after the raw pairs' reset");
      return;
    }
    before = link.connection();
    const bool handedOff = handedOffPairs(*phone, link.updateFrames(), floor);
    if (!handedOff || !link.reconnect(before, phone)) {
      state.SkipWithError("a handed-off request/reply pair failed");
      return;
    }
    if (!link.restore(phone)) {
      state.SkipWithError("the case could not be put back on location 1");
      return;
    }
    if (!link.takeBackSession()) {
      state.SkipWithError("the SDK's session could not be opened again");
      return;
    }
    const auto switchesBefore = bench::clientContextSwitches();
    const auto allocationsBefore = bench::allocations();
    before = link.connection();
    // Timed up to the reset's answer, as the raw pairs are: the case's restart is not the
    // SDK's time.
    double lap = -1;
    const auto began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ended;
    whole.start();
    const bool updated = link.update([&] { lap = whole.stop(); },
                                     [&] { ended = std::chrono::steady_clock::now(); });
    if (lap < 0) lap = whole.stop();
    userWait += std::chrono::duration<double>(ended - began).count();
    state.SetIterationTime(lap);
    allocations += bench::allocations() - allocationsBefore;
    switches += bench::switchesBetween(switchesBefore, bench::clientContextSwitches());
    if (!updated || !link.reconnect(before, phone) || !link.restore(phone)) {
      state.SkipWithError("the update failed");
      return;
    }
  }
  const auto count = static_cast<double>(state.iterations());
  bench::reportComparison(state, whole, raw, count);
  bench::reportFloor(state, whole, floor, count);
  // The whole process's, the in-process case's included.
  state.counters["allocs_per_request"] =
      static_cast<double>(allocations) / count / static_cast<double>(link.updateFrames().size());
  state.counters["requests_per_update"] = static_cast<double>(link.updateFrames().size());
  // The client's threads only; the floor makes two per request (the reader's and the writer's
  // wait).
  state.counters["switches_per_request"] =
      static_cast<double>(switches) / count / static_cast<double>(link.updateFrames().size());
  state.counters["update_ms"] = 1e3 * whole.wall() / count;
  state.counters["raw_pairs_ms"] = 1e3 * raw.wall() / count;
  // What the user waits for: the update up to its completion, once the case is back from its
  // restart and the host was told so, and its two pauses, which the benchmark skips.
  state.counters["user_wait_ms"] =
      1e3 * (userWait / count + 2 * tessaryn::FirmwareUpdater::kPauseBetweenPhases);
  state.SetLabel("ratio up to the reset, without the two 0.5 s pauses; user_wait_ms with them "
                 "and the restart");
}
BENCHMARK(BM_FirmwareUpdate256KiB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench::onAllAndTwoProcessors);

}  // namespace
