// The vintra-case-sim executable: it appears in the accessory folder it is given, answers
// there, and leaves nothing behind when it is told to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/main_loop_fixture.h"
#include "support/temp_home.h"

#ifdef VINTRA_CASE_SIM_EXECUTABLE

namespace {

namespace fs = std::filesystem;
using test_support::waitUntil;

class CaseSimExecutable : public ::testing::TestWithParam<int> {};

TEST_P(CaseSimExecutable, AnswersInItsFolderAndCleansUpOnTheSignal) {
  test_support::TempHome home;
  const fs::path folder = home.path() / "Accessories";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(VINTRA_CASE_SIM_EXECUTABLE, VINTRA_CASE_SIM_EXECUTABLE, "--accessory-dir",
            folder.c_str(), "--name", "exe", "--quiet", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path socket = folder / "exe.sock";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(folder / "exe.json"); }));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = socket.string();
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::uint8_t request[] = {0x00, 0x0B, 0x00, 0x00};
  ASSERT_EQ(::write(fd, request, sizeof request), 4);
  std::uint8_t reply[8] = {};
  std::size_t got = 0;
  while (got < sizeof reply) {
    const auto n = ::read(fd, reply + got, sizeof reply - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(std::vector<std::uint8_t>(reply, reply + 8),
            (std::vector<std::uint8_t>{0x01, 0x0B, 0x00, 0x00, 0x03, 2, 5, 4}));
  ::close(fd);

  ASSERT_EQ(::kill(child, GetParam()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::is_empty(folder)) << "descriptor and socket removed";
}

INSTANTIATE_TEST_SUITE_P(Signals, CaseSimExecutable, ::testing::Values(SIGINT, SIGTERM));

}  // namespace

#endif  // VINTRA_CASE_SIM_EXECUTABLE
