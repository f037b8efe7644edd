// Round trips to the simulated case through the whole case link (caller, request path, request
// queue, session controller and its write drain, socket, simulator, reply, main-loop read,
// reassembly on the processing queue, completion), next to a raw ping-pong of the same request
// with the same simulator over the same socket. The whole-path benchmark reports both rates
// and the ratios of their wall and processor times (whole path / raw; the client's own
// processor time, the in-process simulator's thread left out), on every processor and
// confined to two; read the medians over --benchmark_repetitions. The main loop's busy-poll
// window counts as set by TESSARYN_MAIN_LOOP_BUSY_POLL_US.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "simulated_case_session.h"
#include "tessaryn/link/hardware_communicator_access.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/log_print.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::Bytes;
using tessaryn::OPCode;

// The request both benchmarks send, and the length of its reply (firmware version "2.5.4").
const Bytes kRequest{0x00, 0x0B, 0x00, 0x00};
constexpr std::size_t kReplyLength = 8;

// One raw request and its whole reply.
bool rawRoundTrip(bench::RawSocket& phone) {
  std::uint8_t reply[kReplyLength];
  return phone.write(kRequest) && phone.readExactly(reply, kReplyLength);
}

// The simulator, the main loop on a thread of its own and an open session, made once.
class Link {
 public:
  static Link& get() {
    static Link link;
    return link;
  }

  // Takes the case away and leaves nothing in the temporary folder.
  ~Link() {
    session_.close();
    rawCase_.reset();
    std::error_code ignored;
    if (!home_.empty()) fs::remove_all(home_, ignored);
  }

  bool ready() const { return ready_; }
  // The raw phone end's case.
  const fs::path& socketPath() const { return socket_; }

  // One request through the whole path; true when its reply came without error.
  bool roundTrip() {
    {
      std::lock_guard lock(mutex_);
      answered_ = false;
    }
    // Sent without the lock, which the answer takes.
    requester_->send(
        std::make_shared<tessaryn::VintraMessage>(OPCode::OPC_CASE_FRMWRE_VRSN, std::nullopt),
        [this](std::shared_ptr<tessaryn::VintraMessage> reply,
               std::optional<tessaryn::platform::NSError> error) {
          {
            std::lock_guard inner(mutex_);
            answered_ = true;
            succeeded_ = reply && !error;
          }
          // Outside the lock: a waiter woken under it would at once block on it again.
          changed_.notify_one();
        });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answered_; });
    return succeeded_;
  }

 private:
  Link() {
    tessaryn::printCategory = tessaryn::PrintCategory::none;
    home_ = bench::makeTemporaryFolder("session_bench");
    if (home_.empty()) return;
    if (!session_.open(home_ / "Accessories")) return;
    // A case's link serves one session at a time, so the raw phone end talks to a second case
    // of the same kind: both ends meet the same machine at the same moment.
    rawCase_ = bench::startSimulatedCase(home_ / "RawCase");
    if (!rawCase_) return;
    socket_ = rawCase_->socketPath();
    requester_ = tessaryn::HardwareCommunicatorAccess::uniqueOver(session_.taskQueue());
    ready_ = roundTrip();
  }

  bool ready_ = false;
  fs::path home_;
  fs::path socket_;
  bench::SimulatedCaseSession session_;
  std::unique_ptr<case_sim::CaseSimulator> rawCase_;
  std::unique_ptr<tessaryn::HardwareCommunicator> requester_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  bool succeeded_ = false;
};

void BM_RawPingPong(benchmark::State& state) {
  auto& link = Link::get();
  if (!link.ready()) {
    state.SkipWithError("the simulated case could not be reached");
    return;
  }
  bench::RawSocket phone(link.socketPath());
  for (auto _ : state) {
    if (!rawRoundTrip(phone)) {
      state.SkipWithError("raw round trip failed");
      return;
    }
  }
  state.counters["round_trips_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// Each iteration makes one round trip through the whole path and then one raw, so that both
// see the same machine at the same moment; only the whole path's time counts as the
// iteration's, and the ratio compares the two totals.
void BM_WholePathRoundTrip(benchmark::State& state) {
  auto& link = Link::get();
  if (!link.ready()) {
    state.SkipWithError("the simulated case could not be reached");
    return;
  }
  bench::RawSocket phone(link.socketPath());
  const bench::TwoProcessors confined(state.range(0) != 0);
  // The raw side's work is all on this thread. The whole path's other threads finish their
  // part (the main loop and the processing thread going back to their waits) after the caller
  // has woken, during the raw round trip that follows: they are read after it.
  bench::Stopwatch raw(bench::Stopwatch::Threads::caller);
  bench::Stopwatch whole;
  for (auto _ : state) {
    whole.start();
    const bool wholeDone = link.roundTrip();
    state.SetIterationTime(whole.stopCaller());
    raw.start();
    const bool rawDone = rawRoundTrip(phone);
    raw.stop();
    whole.settle();
    if (!rawDone || !wholeDone) {
      state.SkipWithError("a round trip failed");
      return;
    }
  }
  bench::reportComparison(state, whole, raw, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WholePathRoundTrip)->UseManualTime()->Apply(bench::onAllAndTwoProcessors);

}  // namespace
