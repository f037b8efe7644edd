// A host that leaves while it starts: the core app builds its window and screens, served to a
// browser display, while the case simulator scans and the organisation simulator answers, and
// another thread of the host calls exit() at a random moment from launch on. Whatever the
// framework's threads still read while the exit handlers run must outlive them. Each stop runs
// in a child process of its own (this program again, with one test); under the thread
// sanitizer a use of freed memory or a race with a destructor shows in the child's report, and
// under the address sanitizer the use of freed memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_home.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/webservice/web_service_url.h"
#include "tools/org_sim/org_simulator.h"
#include "tools/ui_display/ui_display.h"

#ifdef VINTRA_CASE_SIM_EXECUTABLE

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Set for the child only: the server's address and CA file, and when the child's other thread
// calls exit(), in milliseconds from the child's start.
constexpr const char* kServerVariable = "TESSARYN_STARTUP_EXIT_SERVER";
constexpr const char* kCaVariable = "TESSARYN_STARTUP_EXIT_CA";
constexpr const char* kExitMsVariable = "TESSARYN_STARTUP_EXIT_MS";

constexpr int kStops = 12;
// The stops spread over this span from launch: up to past the moment the window and its
// screens are built in a sanitized build on a loaded machine.
constexpr int kSpanMs = 3000;

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct HostDevice : tessaryn::PeripheralDetailDataSource {
  std::string getSerialNumber() override { return "HOST-STARTUP-EXIT"; }
  std::string getFirmwareVersion() override { return "1.0"; }
};

// The host's side, as tessaryn-host --core-app --ui 0 --server URL does it: the exit comes from
// a thread of the host's own, whatever the main thread is doing then.
TEST(StartupExitChild, BuildsTheCoreAppUntilAnotherThreadExits) {
  const char* server = std::getenv(kServerVariable);
  const char* ca = std::getenv(kCaVariable);
  const char* exitMs = std::getenv(kExitMsVariable);
  if (!server || !ca || !exitMs) GTEST_SKIP() << "started by the start-up exit test only";
  std::thread([ms = std::atoi(exitMs)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::exit(0);
  }).detach();

  tessaryn::WebServiceSettings::setServerUrl(server);
  tessaryn::WebServiceSettings::setCaFile(ca);
  // Nothing here is destroyed: the process leaves with all of it in use.
  static const auto* hostDevice = new std::shared_ptr<HostDevice>(std::make_shared<HostDevice>());
  auto& loop = tessaryn::platform::RunLoop::main();
  loop.async([] {
    if (const auto error = tessaryn::TessarynManager::build(
            tessaryn::TessarynConfig(true, "group.startup.exit"), *hostDevice)) {
      std::fprintf(stderr, "startup-exit child: cannot start: %s\n",
                   error->localizedDescription.c_str());
      std::_Exit(3);
    }
  });
  auto* display = new tessaryn::tools::UIDisplay();
  display->start(0);
  loop.run();
  std::fprintf(stderr, "startup-exit child: the main loop ended before the exit\n");
  std::_Exit(3);
}

// Runs this program again with the child's test alone, its standard error into `log`.
pid_t startChild(const fs::path& log, const std::vector<std::string>& extra) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("TESSARYN_HOME=") || variable.starts_with("TESSARYN_ACCESSORY_DIR=")) {
      continue;
    }
    variables.emplace_back(variable);
  }
  variables.insert(variables.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=StartupExitChild.*";
  char* argv[] = {program.data(), filter.data(), nullptr};
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  return child;
}

// The exit status, or -1 (the child killed) when it has not ended within `limit`.
int waitForChild(pid_t child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The framework's own functions on a report's stacks, the first few: where the freed or
// racing memory was met and where it was freed.
std::string frameworkFrames(const std::string& report) {
  std::istringstream lines(report);
  std::string frames;
  int found = 0;
  for (std::string line; found < 3 && std::getline(lines, line);) {
    const auto hash = line.find_first_not_of(' ');
    if (hash == std::string::npos || line[hash] != '#') continue;
    const auto function = line.find(' ', hash) + 1;
    if (line.compare(function, 10, "tessaryn::") != 0) continue;
    frames += (found++ ? " | " : "") + line.substr(function, line.find(" /", function) - function);
  }
  return found ? frames : "(no framework frame)";
}

// One vintra-case-sim process scanning for the whole test; every child finds it in the same
// accessory folder.
class ScanningCase {
 public:
  explicit ScanningCase(const fs::path& folder) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, STDERR_FILENO);
      ::execl(VINTRA_CASE_SIM_EXECUTABLE, VINTRA_CASE_SIM_EXECUTABLE, "--accessory-dir",
              folder.c_str(), "--name", "case", "--scan", "STARTUP-EXIT", "--quiet",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ScanningCase() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ScanningCase(const ScanningCase&) = delete;
  ScanningCase& operator=(const ScanningCase&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(StartupExit, AHostThatExitsWhileItBuildsItsScreensLeavesCleanly) {
  test_support::TempHome home;
  org_sim::OrgSimulator server;
  server.start();
  const auto caFile = home.path() / "ca.pem";
  std::ofstream(caFile) << server.ca().certificatePem();
  const auto accessories = home.path() / "Accessories";
  fs::create_directory(accessories);
  fs::permissions(accessories, fs::perms::owner_all, fs::perm_options::replace);
  ScanningCase scanningCase(accessories);

  // Each stop at a random moment of its own share of the span, so that the stops cover it
  // whatever the draw; the seed is in the message when one fails.
  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  constexpr int kShareMs = kSpanMs / kStops;
  std::uniform_int_distribution<int> withinShare(0, kShareMs - 1);

  std::vector<std::string> failures;
  std::string summary;
  for (int stop = 0; stop < kStops; ++stop) {
    const int exitMs = stop * kShareMs + withinShare(random);
    const auto childHome = home.path() / ("stop-" + std::to_string(stop));
    fs::create_directory(childHome);
    fs::permissions(childHome, fs::perms::owner_all, fs::perm_options::replace);
    const auto log = home.path() / ("stop-" + std::to_string(stop) + ".log");
    const pid_t child = startChild(
        log, {"TESSARYN_HOME=" + childHome.string(),
              "TESSARYN_ACCESSORY_DIR=" + accessories.string(),
              std::string(kServerVariable) + "=" + server.baseUrl(),
              std::string(kCaVariable) + "=" + caFile.string(),
              std::string(kExitMsVariable) + "=" + std::to_string(exitMs)});
    ASSERT_GT(child, 0);
    const int status = waitForChild(child, std::chrono::seconds(120));
    const auto text = readText(log);
    const auto tsan = text.find("WARNING: ThreadSanitizer");
    const auto asan = text.find("ERROR: AddressSanitizer");
    if (status == 0 && tsan == std::string::npos && asan == std::string::npos) continue;
    const auto from = std::min(tsan, asan);
    const std::string where = "stop " + std::to_string(stop) + " at " +
                              std::to_string(exitMs) + " ms: exit status " +
                              std::to_string(status);
    failures.push_back(where + "\n" +
                       (from == std::string::npos
                            ? text.substr(text.size() - std::min<std::size_t>(text.size(), 3000))
                            : text.substr(from, 4000)));
    summary += where + ", " +
               (from == std::string::npos ? std::string("no report")
                                          : frameworkFrames(text.substr(from))) +
               "\n";
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kStops << " stops (seed " << seed
                                << "):\n"
                                << summary << "the first in full:\n"
                                << (failures.empty() ? std::string() : failures.front());
}

}  // namespace

#endif  // VINTRA_CASE_SIM_EXECUTABLE
