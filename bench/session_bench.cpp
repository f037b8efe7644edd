// Round trips to the simulated case through the whole case link (caller, request path, request
// queue, session controller and its write drain, socket, simulator, reply, main-loop read,
// reassembly on the processing queue, completion), next to a raw ping-pong of the same request
// with the same simulator over the same socket. The whole-path benchmark reports both rates
// and their ratio (raw rate / whole-path rate); the goal is a ratio under 3.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/run_loop.h"
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/link/notification_registry.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tools/case_sim/case_simulator.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::Bytes;
using tessaryn::OPCode;

// The request both benchmarks send, and the length of its reply (firmware version "2.5.4").
const Bytes kRequest{0x00, 0x0B, 0x00, 0x00};
constexpr std::size_t kReplyLength = 8;

// A phone end without the SDK: blocking writes and reads on its own connection.
class RawPhone {
 public:
  explicit RawPhone(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = socket.string();
    std::copy(text.begin(), text.end(), address.sun_path);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_ = -1;
  }
  ~RawPhone() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  bool roundTrip() {
    if (::write(fd_, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) {
      return false;
    }
    std::uint8_t reply[kReplyLength];
    std::size_t got = 0;
    while (got < kReplyLength) {
      const auto n = ::read(fd_, reply + got, kReplyLength - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// The simulator, the main loop on a thread of its own and an open session, made once.
class Link {
 public:
  static Link& get() {
    static Link link;
    return link;
  }

  // Takes the case away and leaves nothing in the temporary folder.
  ~Link() {
    if (controller_) controller_->closeSession();
    simulator_.reset();
    if (mainLoop_.joinable()) {
      platform::RunLoop::main().stop();
      mainLoop_.join();
    }
    std::error_code ignored;
    if (!home_.empty()) fs::remove_all(home_, ignored);
  }

  bool ready() const { return ready_; }
  const fs::path& socketPath() const { return socket_; }

  // One request through the whole path; true when its reply came without error.
  bool roundTrip() {
    std::unique_lock lock(mutex_);
    answered_ = false;
    requester_->send(
        std::make_shared<tessaryn::VintraMessage>(OPCode::OPC_CASE_FRMWRE_VRSN, std::nullopt),
        [this](std::shared_ptr<tessaryn::VintraMessage> reply,
               std::optional<platform::NSError> error) {
          std::lock_guard inner(mutex_);
          answered_ = true;
          succeeded_ = reply && !error;
          changed_.notify_one();
        });
    changed_.wait(lock, [&] { return answered_; });
    return succeeded_;
  }

 private:
  Link() {
    tessaryn::printCategory = tessaryn::PrintCategory::none;
    std::string pattern = (fs::temp_directory_path() / "session_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    home_ = pattern;
    case_sim::SimulatorOptions options;
    options.folder = home_ / "Accessories";
    options.profile.batteryNotificationInterval = 0;
    auto started = case_sim::CaseSimulator::start(std::move(options));
    if (!started) return;
    simulator_ = std::move(started).value();
    socket_ = simulator_->socketPath();

    mainLoop_ = std::thread([] { platform::RunLoop::main().run(); });
    queue_ = tessaryn::TessarynTaskQueue::create();
    tessaryn::TSEASessionController::Dependencies dependencies;
    auto handlers = std::make_shared<tessaryn::NotificationHandlerTable>();
    dependencies.makeResponseObserver = [queue = queue_, handlers] {
      return tessaryn::makeSessionDataReceiver(
          tessaryn::CaseResponseObserver::create(queue, handlers));
    };
    dependencies.cancelAllOperations = [queue = queue_] { queue->cancelAllOperations(); };
    controller_ = tessaryn::TSEASessionController::create(std::move(dependencies));
    queue_->setFrameSink(controller_);
    requester_ = std::make_unique<tessaryn::HardwareCommunicator>(queue_);
    controller_->setupController(
        {simulator_->accessory(), std::string(case_sim::kDefaultProtocolString)});

    std::promise<tessaryn::SessionStatus> opened;
    platform::RunLoop::main().async([&] { opened.set_value(controller_->openSession()); });
    if (opened.get_future().get() != tessaryn::SessionStatus::open) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (controller_->writeStreamStatus() != platform::StreamStatus::open) {
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::yield();
    }
    ready_ = roundTrip();
  }

  bool ready_ = false;
  fs::path home_;
  fs::path socket_;
  std::unique_ptr<case_sim::CaseSimulator> simulator_;
  std::thread mainLoop_;
  std::shared_ptr<tessaryn::TessarynTaskQueue> queue_;
  std::shared_ptr<tessaryn::TSEASessionController> controller_;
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
  RawPhone phone(link.socketPath());
  for (auto _ : state) {
    if (!phone.roundTrip()) {
      state.SkipWithError("raw round trip failed");
      return;
    }
  }
  state.counters["round_trips_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// Each iteration makes one raw round trip and then one through the whole path, so that both
// see the same machine at the same moment; only the whole path's time counts as the
// iteration's, and the ratio compares the two totals.
void BM_WholePathRoundTrip(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& link = Link::get();
  if (!link.ready()) {
    state.SkipWithError("the simulated case could not be reached");
    return;
  }
  RawPhone phone(link.socketPath());
  std::chrono::duration<double> raw{0};
  std::chrono::duration<double> whole{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool rawDone = phone.roundTrip();
    const auto middle = Clock::now();
    const bool wholeDone = link.roundTrip();
    const auto end = Clock::now();
    if (!rawDone || !wholeDone) {
      state.SkipWithError("a round trip failed");
      return;
    }
    raw += middle - start;
    whole += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  const auto count = static_cast<double>(state.iterations());
  state.counters["round_trips_per_second"] = count / whole.count();
  state.counters["raw_round_trips_per_second"] = count / raw.count();
  state.counters["ratio_whole_to_raw_time"] = whole.count() / raw.count();
}
BENCHMARK(BM_WholePathRoundTrip)->UseManualTime();

}  // namespace
