// The vintra-case-sim executable: it appears in the accessory folder it is given, answers
// there, presses its buttons on SIGUSR1 and SIGUSR2, and leaves nothing behind when it is told
// to stop. Every wait is bounded: a simulator that does not stop is killed, and the test says
// how far it got and what its threads were waiting in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/link/op_code.h"

#ifdef VINTRA_CASE_SIM_EXECUTABLE

namespace {

namespace fs = std::filesystem;
using test_support::kSafetyTimeout;
using test_support::waitUntil;

// The simulator's process: killed and reaped when the test leaves early, so that a failure
// never leaves it running (holding the test program's output open).
class Simulator {
 public:
  Simulator(const fs::path& folder, const fs::path& log) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (out < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(126);
      ::execl(VINTRA_CASE_SIM_EXECUTABLE, VINTRA_CASE_SIM_EXECUTABLE, "--accessory-dir", folder.c_str(),
              "--name", "exe", "--quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
  }
  ~Simulator() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  pid_t pid() const { return pid_; }

  // Its wait status once it has ended within `limit`; else nothing, and it runs on.
  std::optional<int> ended(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = 0;
    return status;
  }

  // What each of its threads is waiting in, as the kernel names it ("do_epoll_wait" ...).
  std::string threads() const {
    std::string text;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      auto wait = test_support::readText(task.path() / "wchan");
      text += (text.empty() ? "" : ", ") + (wait.empty() ? std::string("running") : wait);
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
};

// Reads `count` bytes within `limit`; fewer when the connection ends or the time is up.
std::vector<std::uint8_t> readWithin(int fd, std::size_t count, std::chrono::seconds limit) {
  std::vector<std::uint8_t> bytes;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (bytes.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buffer[64];
    const auto n = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

std::string folderText(const fs::path& folder) {
  std::string text;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    text += (text.empty() ? "" : " ") + entry.path().filename().string();
  }
  return text.empty() ? "nothing" : text;
}

class CaseSimExecutable : public ::testing::TestWithParam<int> {};

TEST_P(CaseSimExecutable, AnswersInItsFolderAndCleansUpOnTheSignal) {
  test_support::TempHome home;
  const fs::path folder = home.path() / "Accessories";
  const fs::path log = home.path() / "case-sim.log";
  Simulator simulator(folder, log);
  ASSERT_GT(simulator.pid(), 0);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(folder / "exe.json"); }))
      << "the descriptor did not appear; the simulator wrote: " << test_support::readText(log);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = (folder / "exe.sock").string();
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::uint8_t request[] = {0x00, 0x0B, 0x00, 0x00};
  ASSERT_EQ(::write(fd, request, sizeof request), 4);
  EXPECT_EQ(readWithin(fd, 8, kSafetyTimeout),
            (std::vector<std::uint8_t>{0x01, 0x0B, 0x00, 0x00, 0x03, 2, 5, 4}));

  // A button press: two notifications of the action buttons' state, pressed then released.
  ASSERT_EQ(::kill(simulator.pid(), SIGUSR1), 0);
  const auto opCode = tessaryn::rawValue(tessaryn::OPCode::OPC_GET_ACTION_BUTTON_STATUS);
  for (const char* which : {"press", "release"}) {
    const auto head = readWithin(fd, 5, kSafetyTimeout);
    ASSERT_EQ(head.size(), 5u) << "no notification of the button's " << which;
    EXPECT_EQ(head[0], 0x02) << which;
    EXPECT_EQ(head[1] | head[2] << 8, opCode) << which;
    EXPECT_EQ(readWithin(fd, head[4], kSafetyTimeout).size(), head[4]) << which;
  }
  ::close(fd);

  ASSERT_EQ(::kill(simulator.pid(), GetParam()), 0);
  const auto status = simulator.ended(kSafetyTimeout);
  ASSERT_TRUE(status) << "still running " << kSafetyTimeout.count() << " s after signal " << GetParam()
                      << "; its threads wait in: " << simulator.threads() << "; the folder holds "
                      << folderText(folder) << "; it wrote: " << test_support::readText(log);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "wait status " << *status << "; it wrote: " << test_support::readText(log);
  EXPECT_EQ(folderText(folder), "nothing") << "descriptor and socket removed";
}

INSTANTIATE_TEST_SUITE_P(Signals, CaseSimExecutable, ::testing::Values(SIGINT, SIGTERM));

}  // namespace

#endif  // VINTRA_CASE_SIM_EXECUTABLE
