// What the benchmarks that run the example host and the simulators as programs of their own
// share: a child process ended when its object goes, a private home for each, the case
// simulator started and listed, the organisation simulator started and its URL read, and a
// failure kept for the repetitions after it. The programs' paths come from the build
// (TESSARYN_CASE_SIM_PROGRAM, TESSARYN_ORG_SIM_PROGRAM).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace host_processes {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A positive number of seconds (or a factor) from the environment; `fallback` when unset or not
// one.
inline double secondsFromEnvironment(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return end && *end == '\0' && value > 0 ? value : fallback;
}

// A text from the environment; `fallback` when unset or empty.
inline std::string textFromEnvironment(const char* name, const char* fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::string(text) : std::string(fallback);
}

inline void pinTo(pid_t pid, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

// A program of the build tree in a process of its own, with its output in a file, pinned to
// `cpu` unless it is -1; ended with SIGTERM (then SIGKILL) when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
        const fs::path& output, int cpu = -1) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) pinTo(pid_, cpu);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the process to end by itself: its exit status, -1 when it did not exit.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // utime + stime so far, in seconds; nothing once the process is gone.
  std::optional<double> cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // Past the command name, which may hold spaces: the state is field 3, utime field 14.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field && values.size() < 13) values.push_back(field);
    if (values.size() < 13) return std::nullopt;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(values[11]) + std::stod(values[12])) / ticks;
  }

 private:
  pid_t pid_ = -1;
};

// This process's environment with TESSARYN_HOME set to `home`, and no accessory folder of the
// caller's: each program finds its peers under its own home.
inline std::vector<std::string> environmentWithHome(const fs::path& home) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (text.starts_with("TESSARYN_HOME=") || text.starts_with("TESSARYN_ACCESSORY_DIR=")) {
      continue;
    }
    entries.push_back(text);
  }
  entries.push_back("TESSARYN_HOME=" + home.string());
  return entries;
}

inline fs::path makeTemporaryFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// How long a simulator may take to start: a sanitized build beside other benchmarks on the
// same cores has taken more than 10 s. The wait ends as soon as it is ready.
constexpr std::chrono::seconds kStartBound{60};

inline bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

inline std::optional<fs::path> accessoryDescriptor(const fs::path& home) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home / "Accessories", error)) {
    if (entry.path().extension() == ".json") return entry.path();
  }
  return std::nullopt;
}

// The case simulator in `home` with `arguments` beside --quiet, started and its accessory
// listed; none if it was not listed in time.
inline std::unique_ptr<Child> startCase(const fs::path& home, int cpu,
                                        const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> command{TESSARYN_CASE_SIM_PROGRAM, "--quiet"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto child =
      std::make_unique<Child>(command, environmentWithHome(home), home / "case-sim.out", cpu);
  if (!waitFor([&] { return accessoryDescriptor(home).has_value(); }, kStartBound)) {
    return nullptr;
  }
  return child;
}

// The organisation simulator with `arguments`, its CA in `home`/org-ca (ca.pem is the file to
// trust) and its output in `home`/org-sim.out.
struct OrgSim {
  std::unique_ptr<Child> process;
  std::string url;  // empty if it did not say it serves in time
  fs::path caFile;
};

inline OrgSim startOrgSim(const fs::path& home, int cpu,
                          const std::vector<std::string>& arguments) {
  std::vector<std::string> command{TESSARYN_ORG_SIM_PROGRAM, "--ca-dir",
                                   (home / "org-ca").string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  OrgSim sim;
  sim.caFile = home / "org-ca" / "ca.pem";
  sim.process =
      std::make_unique<Child>(command, environmentWithHome(home), home / "org-sim.out", cpu);
  constexpr std::string_view kServing = "tessaryn-org-sim: serving ";
  waitFor(
      [&] {
        std::ifstream out(home / "org-sim.out");
        std::string line;
        while (std::getline(out, line)) {
          if (line.starts_with(kServing)) {
            sim.url = line.substr(kServing.size());
            return true;
          }
        }
        return false;
      },
      kStartBound);
  return sim;
}

// A repetition's failure, kept for the repetitions after it: the benchmark library (1.7) reads
// memory it never filled when it sums repetitions whose first failed and a later one did not,
// and aborts. One failure fails them all, which is what it means anyway.
class RepeatedFailure {
 public:
  // Whether an earlier repetition failed; if so, this one is failed with its reason.
  bool failedBefore(benchmark::State& state) const {
    if (reason_.empty()) return false;
    state.SkipWithError(reason_.c_str());
    return true;
  }
  void fail(benchmark::State& state, std::string reason) {
    reason_ = std::move(reason);
    state.SkipWithError(reason_.c_str());
  }

 private:
  std::string reason_;
};

}  // namespace host_processes
