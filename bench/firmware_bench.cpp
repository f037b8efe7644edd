// The time to update a 256 KiB firmware image on the simulated case through the whole SDK
// (updater, request path, request queue, session, socket, simulated bootloader), next to the
// time of the same request/reply pairs sent raw over the same socket. The two 0.5 s pauses of
// the update come from the platform clock and are skipped, so both sides count link time only.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/clock.h"
#include "platform/controls.h"
#include "platform/run_loop.h"
#include "tessaryn/device/connected_vevez_irod.h"
#include "tessaryn/device/vevez_irod_details.h"
#include "tessaryn/firmware/firmware_reader.h"
#include "tessaryn/firmware/firmware_updater.h"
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

// A phone end without the SDK: blocking writes and reads on its own connection.
class RawPhone {
 public:
  explicit RawPhone(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = socket.string();
    std::copy(text.begin(), text.end(), address.sun_path);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawPhone() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPhone(const RawPhone&) = delete;
  RawPhone& operator=(const RawPhone&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Writes one request frame and reads its whole reply; the reply's status byte, or none.
  std::optional<std::uint8_t> pair(const Bytes& request) {
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    std::uint8_t header[5];
    if (!readExactly(header, sizeof header)) return std::nullopt;
    std::uint8_t payload[255];
    if (!readExactly(payload, header[4])) return std::nullopt;
    return header[3];
  }

 private:
  bool readExactly(std::uint8_t* into, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
      const auto n = ::read(fd_, into + got, count - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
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

  // One whole update; true when it completed without error.
  bool update() {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    updater_->updateTheFirmware(
        [done](std::optional<platform::NSError> error) { done->set_value(!error); });
    // Let each pause pass as soon as the updater has entered it.
    bool pastVerifyPause = false;
    bool pastSetPause = false;
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      const auto step = stepLabel_->text();
      if (!pastVerifyPause && step == tessaryn::kStepVerifying) {
        pastVerifyPause = true;
        clock_->advance(tessaryn::FirmwareUpdater::kPauseBetweenPhases);
      } else if (!pastSetPause && step == tessaryn::kStepSettingLocation) {
        pastSetPause = true;
        clock_->advance(tessaryn::FirmwareUpdater::kPauseBetweenPhases);
      } else {
        std::this_thread::yield();
      }
    }
    return result.get();
  }

  // Makes location 1 run again, so that the next update writes location 2 once more.
  bool restore(RawPhone& phone) {
    Bytes select = kHeader;
    select.push_back(tessaryn::rawValue(tessaryn::ProgramLocation::location1));
    return phone.pair(frame(tessaryn::OPCode::OPC_SET_PRGRM_LOCTN, select)) == 0 &&
           phone.pair(frame(tessaryn::OPCode::OPC_RESET_CASE, {})) == 0;
  }

 private:
  FirmwareLink() {
    tessaryn::printCategory = tessaryn::PrintCategory::none;
    std::string pattern = (fs::temp_directory_path() / "firmware_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    const fs::path home(pattern);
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

    clock_ = std::make_shared<platform::ManualClock>();
    platform::Clock::setCurrent(clock_);

    case_sim::SimulatorOptions options;
    options.folder = home / "Accessories";
    options.profile.batteryNotificationInterval = 0;
    auto started = case_sim::CaseSimulator::start(std::move(options));
    if (!started) return;
    simulator_ = std::move(started).value();
    socket_ = simulator_->socketPath();

    mainLoop_ = std::thread([] { platform::RunLoop::main().run(); });
    queue_ = tessaryn::TessarynTaskQueue::create();
    auto handlers = std::make_shared<tessaryn::NotificationHandlerTable>();
    tessaryn::TSEASessionController::Dependencies dependencies;
    dependencies.makeResponseObserver = [queue = queue_, handlers] {
      return tessaryn::makeSessionDataReceiver(
          tessaryn::CaseResponseObserver::create(queue, handlers));
    };
    dependencies.cancelAllOperations = [queue = queue_] { queue->cancelAllOperations(); };
    controller_ = tessaryn::TSEASessionController::create(std::move(dependencies));
    queue_->setFrameSink(controller_);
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

    tessaryn::FirmwareUpdater::Dependencies updaterDependencies;
    updaterDependencies.requester = std::make_shared<tessaryn::HardwareCommunicator>(queue_);
    updaterDependencies.cancelAllOperations = [queue = queue_] { queue->cancelAllOperations(); };
    // As the home screen runs it: with a bar and both labels.
    updater_ = tessaryn::FirmwareUpdater::create(std::make_shared<platform::ProgressView>(),
                                                 std::move(updaterDependencies));
    updater_->setProgressStepLabel(stepLabel_);
    updater_->setEstimatedTimeLabel(std::make_shared<platform::Label>());

    // One update to learn its frames, and to warm everything up.
    RawPhone phone(socket_);
    if (!phone.ok() || !update() || !restore(phone)) return;
    for (const auto& request : simulator_->receivedRequests()) {
      if (request.opCode == tessaryn::rawValue(tessaryn::OPCode::OPC_RESET_CASE)) {
        updateFrames_.push_back(request.bytes);
        break;
      }
      updateFrames_.push_back(request.bytes);
    }
    ready_ = updateFrames_.size() == 2 + 2 * (kImageSize / 32) + 2;
  }

  bool ready_ = false;
  fs::path socket_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::unique_ptr<case_sim::CaseSimulator> simulator_;
  std::thread mainLoop_;
  std::shared_ptr<tessaryn::TessarynTaskQueue> queue_;
  std::shared_ptr<tessaryn::TSEASessionController> controller_;
  std::shared_ptr<tessaryn::FirmwareUpdater> updater_;
  std::shared_ptr<platform::Label> stepLabel_ = std::make_shared<platform::Label>();
  std::vector<Bytes> updateFrames_;
};

// Each iteration replays the update's request frames raw and then runs the update through the
// SDK, so that both see the same machine at the same moment; only the SDK's time counts as
// the iteration's, and the ratio compares the two totals.
void BM_FirmwareUpdate256KiB(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& link = FirmwareLink::get();
  if (!link.ready()) {
    state.SkipWithError("the simulated case could not be updated");
    return;
  }
  RawPhone phone(link.socketPath());
  std::chrono::duration<double> raw{0};
  std::chrono::duration<double> whole{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const auto& request : link.updateFrames()) {
      if (!phone.pair(request)) {
        state.SkipWithError("a raw request/reply pair failed");
        return;
      }
    }
    const auto middle = Clock::now();
    if (!link.restore(phone)) {
      state.SkipWithError("the case could not be put back on location 1");
      return;
    }
    const auto updateStart = Clock::now();
    const bool updated = link.update();
    const auto end = Clock::now();
    if (!updated || !link.restore(phone)) {
      state.SkipWithError("the update failed");
      return;
    }
    raw += middle - start;
    whole += end - updateStart;
    state.SetIterationTime(std::chrono::duration<double>(end - updateStart).count());
  }
  const auto count = static_cast<double>(state.iterations());
  const auto pairs = static_cast<double>(link.updateFrames().size());
  state.counters["requests_per_update"] = pairs;
  state.counters["update_seconds"] = whole.count() / count;
  state.counters["raw_pairs_seconds"] = raw.count() / count;
  state.counters["ratio_update_to_raw_time"] = whole.count() / raw.count();
}
BENCHMARK(BM_FirmwareUpdate256KiB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
