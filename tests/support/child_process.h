// For tests whose subject ends its process (exit(), a kill): it runs in a child process of its
// own, this test program again with one test, and the parent judges it by its exit status and
// what it wrote, the sanitizer reports on its standard error among it, since gtest's own
// verdict never leaves such a process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs this program again with the tests `filter` names and the environment with the
// `NAME=value` entries of `extra` in place of any variable of those names; with a `log`, its
// standard error goes there and its standard output to /dev/null. Everything the child needs
// is made before the fork.
inline pid_t startThisProgramAgain(const std::string& filter, const std::vector<std::string>& extra,
                                   const std::optional<std::filesystem::path>& log = {}) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view variable(*entry);
    const auto replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& set) {
      return variable.starts_with(std::string_view(set).substr(0, set.find('=') + 1));
    });
    if (!replaced) variables.emplace_back(variable);
  }
  variables.insert(variables.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filterFlag = "--gtest_filter=" + filter;
  char* argv[] = {program.data(), filterFlag.data(), nullptr};
  const pid_t child = fork();
  if (child == 0) {
    if (log) {
      const int fd = ::open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
    }
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  return child;
}

// The exit status, or -1 (the child killed) when it has not ended within `limit`.
inline int waitForChild(pid_t child, std::chrono::seconds limit) {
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

// The first `count` of the framework's own functions on a report's stacks: which one met the
// freed or racing memory, and which freed it.
inline std::string frameworkFrames(const std::string& report, int count) {
  std::istringstream lines(report);
  std::string frames;
  int found = 0;
  for (std::string line; found < count && std::getline(lines, line);) {
    const auto hash = line.find_first_not_of(' ');
    if (hash == std::string::npos || line[hash] != '#') continue;
    const auto function = line.find(' ', hash) + 1;
    if (line.compare(function, 10, "tessaryn::") != 0) continue;
    frames += (found++ ? " | " : "") + line.substr(function, line.find(" /", function) - function);
  }
  return found ? frames : "(no framework frame)";
}

// What went wrong with a child that ended with `status` and wrote `log`: nothing when it exited
// with 0 and no sanitizer reported; else a line naming the status and where the first report
// points (`frames` of the framework's functions), and the report itself or the log's end.
struct ChildFault {
  std::string summary;
  std::string detail;
};
inline std::optional<ChildFault> childFault(int status, const std::string& log, int frames) {
  const auto tsan = log.find("WARNING: ThreadSanitizer");
  const auto asan = log.find("ERROR: AddressSanitizer");
  if (status == 0 && tsan == std::string::npos && asan == std::string::npos) return std::nullopt;
  const auto from = std::min(tsan, asan);
  const std::string exitStatus = "exit status " + std::to_string(status);
  if (from == std::string::npos) {
    return ChildFault{
        exitStatus,
        exitStatus + "\n" + log.substr(log.size() - std::min<std::size_t>(log.size(), 3000))};
  }
  return ChildFault{frameworkFrames(log.substr(from), frames),
                    exitStatus + "\n" + log.substr(from, 4000)};
}

// Stops run one after another, each a child of its own with a home of its own under `parent`
// ("stop-N", its log "stop-N.log"), and the verdict on all of them.
class ChildStops {
 public:
  explicit ChildStops(std::filesystem::path parent) : parent_(std::move(parent)) {}

  // Runs stop `number` (this program again with the tests `filter` names and the `extra`
  // variables beside TESSARYN_HOME) and waits for it; its log's text. `label` says in a
  // failure's line which stop it was.
  std::string run(int number, const std::string& filter, std::vector<std::string> extra,
                  const std::string& label) {
    const auto home = parent_ / ("stop-" + std::to_string(number));
    std::filesystem::create_directory(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const auto log = parent_ / ("stop-" + std::to_string(number) + ".log");
    extra.push_back("TESSARYN_HOME=" + home.string());
    ++stops_;
    const pid_t child = startThisProgramAgain(filter, extra, log);
    const int status = child > 0 ? waitForChild(child, std::chrono::seconds(120)) : -1;
    auto text = readText(log);
    if (const auto fault = childFault(status, text, 3)) {
      failures_.push_back(label + ": " + fault->detail);
      summary_ += label + ": " + fault->summary + "\n";
    }
    return text;
  }

  bool passed() const { return failures_.empty(); }
  // How many stops failed, a line for each, and the first in full.
  std::string report() const {
    return std::to_string(failures_.size()) + " of " + std::to_string(stops_) + " stops:\n" +
           summary_ + "the first in full:\n" + (failures_.empty() ? std::string() : failures_.front());
  }

 private:
  std::filesystem::path parent_;
  int stops_ = 0;
  std::vector<std::string> failures_;
  std::string summary_;
};

}  // namespace test_support
