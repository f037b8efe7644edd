// What the benchmarks that run the simulated case in-process share: a temporary folder, a
// phone end of the socket without the SDK, and the simulated case with the main loop on a
// thread of its own and an open session over the framework's request queue.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "bench_support.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/link/session_controller.h"
#include "tessaryn/link/task_queue.h"
#include "tools/case_sim/case_simulator.h"

namespace bench {

// A new folder under the system's temporary folder named `prefix` and a random suffix;
// empty when it could not be made.
inline std::filesystem::path makeTemporaryFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A phone end without the SDK: blocking writes and reads on a connection of its own.
// Thread safety: one thread at a time.
class RawSocket {
 public:
  explicit RawSocket(const std::filesystem::path& socket) {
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
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Writes all of `bytes` in one write; false when the write fell short.
  bool write(const tessaryn::Bytes& bytes) {
    // A case that restarts drops the connection: that is a failed write, not SIGPIPE.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Makes every read, also one waiting now, end as if the stream had ended.
  void endReading() { ::shutdown(fd_, SHUT_RD); }
  // Reads exactly `count` bytes; false when the stream ended or failed first.
  bool readExactly(std::uint8_t* into, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
      const auto n = ::read(fd_, into + got, count - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// The simulated case `profile` (no battery notifications) in `folder`; null when it could not
// start. The case is another machine: its threads' processor time is not the client's.
inline std::unique_ptr<case_sim::CaseSimulator> startSimulatedCase(
    const std::filesystem::path& folder,
    case_sim::CaseProfile profile = case_sim::defaultCaseProfile()) {
  case_sim::SimulatorOptions options;
  options.folder = folder;
  options.profile = std::move(profile);
  options.profile.batteryNotificationInterval = 0;
  const PeerThreads peer;
  auto started = case_sim::CaseSimulator::start(std::move(options));
  if (!started) return nullptr;
  return std::move(started).value();
}

// Thread safety: open and close on one thread; the accessors from any thread once open.
class SimulatedCaseSession {
 public:
  SimulatedCaseSession() = default;
  SimulatedCaseSession(const SimulatedCaseSession&) = delete;
  SimulatedCaseSession& operator=(const SimulatedCaseSession&) = delete;
  ~SimulatedCaseSession() { close(); }

  // What a session is wired to: by default a request queue and a notification table of its own
  // (no handlers) and the built-in case.
  struct Wiring {
    std::shared_ptr<tessaryn::TessarynTaskQueue> taskQueue;
    std::shared_ptr<tessaryn::NotificationHandlerTable> handlers;
    case_sim::CaseProfile profile = case_sim::defaultCaseProfile();
  };

  // Starts the simulated case in `folder` (no battery notifications), runs the main loop on a
  // thread of its own and opens a session; true once its write stream is open.
  bool open(const std::filesystem::path& folder) { return open(folder, Wiring()); }
  bool open(const std::filesystem::path& folder, Wiring wiring) {
    simulator_ = startSimulatedCase(folder, std::move(wiring.profile));
    if (!simulator_) return false;

    mainLoop_ = std::thread([] { tessaryn::platform::RunLoop::main().run(); });
    queue_ = wiring.taskQueue ? std::move(wiring.taskQueue) : tessaryn::TessarynTaskQueue::create();
    auto handlers = wiring.handlers ? std::move(wiring.handlers)
                                    : std::make_shared<tessaryn::NotificationHandlerTable>();
    tessaryn::TSEASessionController::Dependencies dependencies;
    dependencies.makeResponseObserver = [queue = queue_, handlers] {
      return tessaryn::makeSessionDataReceiver(
          tessaryn::CaseResponseObserver::create(queue, handlers));
    };
    dependencies.endSession = [queue = queue_](std::uint64_t session) {
      queue->endSession(session);
    };
    controller_ = tessaryn::TSEASessionController::create(std::move(dependencies));
    queue_->setFrameSink(controller_);
    controller_->setupController(
        {simulator_->accessory(), std::string(case_sim::kDefaultProtocolString)});

    return openSession(false);
  }

  // Opens the session again to the case as it is now: after a reset it has restarted under a
  // new connection ID, and the session to the case before it has ended.
  bool reopen() { return openSession(true); }

  // Closes the session, takes the case away and stops the main loop; again does nothing.
  void close() {
    if (controller_) controller_->closeSession();
    simulator_.reset();
    if (mainLoop_.joinable()) {
      tessaryn::platform::RunLoop::main().stop();
      mainLoop_.join();
    }
  }

  std::filesystem::path socketPath() const { return simulator_->socketPath(); }
  case_sim::CaseSimulator& simulator() { return *simulator_; }
  const std::shared_ptr<tessaryn::TessarynTaskQueue>& taskQueue() const { return queue_; }
  const std::shared_ptr<tessaryn::TSEASessionController>& controller() const { return controller_; }

 private:
  bool openSession(bool again) {
    std::promise<tessaryn::SessionStatus> opened;
    tessaryn::platform::RunLoop::main().async([&] {
      if (again) {
        controller_->closeSession();
        controller_->setupController(
            {simulator_->accessory(), std::string(case_sim::kDefaultProtocolString)});
      }
      opened.set_value(controller_->openSession());
    });
    if (opened.get_future().get() != tessaryn::SessionStatus::open) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (controller_->writeStreamStatus() != tessaryn::platform::StreamStatus::open) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::unique_ptr<case_sim::CaseSimulator> simulator_;
  std::thread mainLoop_;
  std::shared_ptr<tessaryn::TessarynTaskQueue> queue_;
  std::shared_ptr<tessaryn::TSEASessionController> controller_;
};

}  // namespace bench
