// What every comparing benchmark shares: the processor time the whole process spent (all its
// threads, the in-process peers included) beside the wall time, a run confined to two
// processors (the share a phone app gets) beside the unconfined one, and temporary folders of
// its own that are gone afterwards.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace bench {

// Seconds of processor time used by every thread of this process so far.
inline double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Sums wall and process processor time over the laps of one side of a comparison.
class Stopwatch {
 public:
  void start() {
    wallStart_ = std::chrono::steady_clock::now();
    cpuStart_ = processCpuSeconds();
  }
  // Ends the lap; returns its wall time in seconds.
  double stop() {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
    wall_ += wall;
    cpu_ += processCpuSeconds() - cpuStart_;
    return wall;
  }
  double wall() const { return wall_; }
  double cpu() const { return cpu_; }

 private:
  std::chrono::steady_clock::time_point wallStart_;
  double cpuStart_ = 0;
  double wall_ = 0;
  double cpu_ = 0;
};

// While alive, confines every thread of the process (and so every thread they start) to the
// first two processors it may use; afterwards each thread gets its own set back. Threads are
// found through /proc, so helpers started before the benchmark are confined as well.
class TwoProcessors {
 public:
  explicit TwoProcessors(bool confine) {
    if (!confine) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
      const auto thread = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
      cpu_set_t own;
      CPU_ZERO(&own);
      if (thread <= 0 || ::sched_getaffinity(thread, sizeof own, &own) != 0) continue;
      if (::sched_setaffinity(thread, sizeof two, &two) == 0) saved_.emplace_back(thread, own);
    }
    whole_ = allowed;
  }
  ~TwoProcessors() {
    if (saved_.empty()) return;
    // Threads started while confined get the whole set the process had.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
      const auto thread = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
      if (thread > 0) ::sched_setaffinity(thread, sizeof whole_, &whole_);
    }
    for (auto& [thread, own] : saved_) ::sched_setaffinity(thread, sizeof own, &own);
  }
  TwoProcessors(const TwoProcessors&) = delete;
  TwoProcessors& operator=(const TwoProcessors&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
  cpu_set_t whole_{};
};

// For ->Apply(): runs a benchmark on every processor ("/cores_two:0") and confined to two
// ("/cores_two:1"); the benchmark holds a TwoProcessors(state.range(0) != 0) for its run.
inline void onAllAndTwoProcessors(benchmark::internal::Benchmark* b) {
  b->ArgName("cores_two")->Arg(0)->Arg(1);
}

// One side's wall and processor time per operation, in microseconds, as `<name>_us` and
// `<name>_cpu_us`; and the ratios of two sides' wall and processor times as `<prefix>ratio`
// and `<prefix>cpu_ratio`.
inline void reportSide(benchmark::State& state, const std::string& name, const Stopwatch& side,
                       double operations) {
  state.counters[name + "_us"] = 1e6 * side.wall() / operations;
  state.counters[name + "_cpu_us"] = 1e6 * side.cpu() / operations;
}
inline void reportRatios(benchmark::State& state, const std::string& prefix, const Stopwatch& sdk,
                         const Stopwatch& other) {
  state.counters[prefix + "ratio"] = sdk.wall() / other.wall();
  state.counters[prefix + "cpu_ratio"] = sdk.cpu() / other.cpu();
}

// The ratio of two sides' wall times and of their processor times, and each side's times per
// operation in microseconds.
inline void reportComparison(benchmark::State& state, const Stopwatch& sdk, const Stopwatch& raw,
                             double operations) {
  reportRatios(state, "", sdk, raw);
  reportSide(state, "sdk", sdk, operations);
  reportSide(state, "raw", raw, operations);
}

// Beside reportComparison(): the ratios to a floor, the raw work done with the hand-offs
// between threads that the SDK's threading cannot do without, so that the part of the
// SDK's cost that is its own code shows apart from the part that is its threads.
inline void reportFloor(benchmark::State& state, const Stopwatch& sdk, const Stopwatch& floor,
                        double operations) {
  reportRatios(state, "floor_", sdk, floor);
  reportSide(state, "floor", floor, operations);
}

// A folder of the process's own under the system's temporary folder, removed with this
// object; path() is empty when it could not be made.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bench
