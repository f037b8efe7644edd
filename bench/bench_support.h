// What every comparing benchmark shares: the processor time of the client alone (every thread
// of this process but those of an in-process peer: the case simulator, the HTTP server) beside
// the wall time, a run confined to two processors (the share a phone app gets) beside the
// unconfined one, and temporary folders of its own that are gone afterwards.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client_cpu.h"

namespace bench {

// The two processors a confined run uses: those TESSARYN_BENCH_CORES names ("6,7"), else the
// last two this process may use (the first ones are where the system and other work tend to
// run). Fewer than two allowed processors leaves whatever there is.
inline cpu_set_t twoProcessors(const cpu_set_t& allowed) {
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  if (const char* named = std::getenv("TESSARYN_BENCH_CORES"); named != nullptr && *named) {
    std::stringstream list(named);
    std::string item;
    while (std::getline(list, item, ',') && taken < 2) {
      char* end = nullptr;
      const long cpu = std::strtol(item.c_str(), &end, 10);
      if (end == item.c_str() || cpu < 0 || cpu >= CPU_SETSIZE) continue;
      if (!CPU_ISSET(cpu, &allowed) || CPU_ISSET(cpu, &two)) continue;
      CPU_SET(cpu, &two);
      ++taken;
    }
    if (taken == 2) return two;
    CPU_ZERO(&two);
    taken = 0;
  }
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  return two;
}

// While alive, confines every client thread of the process (and so every thread they start) to
// the two processors twoProcessors() picks; afterwards each thread gets its own set back.
// Threads are found through /proc, so helpers started before the benchmark are confined as
// well. A peer's threads stay where they were: the case and the server are other machines,
// not part of the phone's share.
class TwoProcessors {
 public:
  explicit TwoProcessors(bool confine) {
    if (!confine) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    const cpu_set_t two = twoProcessors(allowed);
    const auto peers = threadIds(true);
    for (const pid_t thread : threadIds(false)) {
      if (std::find(peers.begin(), peers.end(), thread) != peers.end()) continue;
      cpu_set_t own;
      CPU_ZERO(&own);
      if (::sched_getaffinity(thread, sizeof own, &own) != 0) continue;
      if (::sched_setaffinity(thread, sizeof two, &two) == 0) saved_.emplace_back(thread, own);
    }
    whole_ = allowed;
  }
  ~TwoProcessors() {
    if (saved_.empty()) return;
    // Threads started while confined get the whole set the process had.
    for (const pid_t thread : threadIds(false)) ::sched_setaffinity(thread, sizeof whole_, &whole_);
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
  state.counters["peer_threads"] = static_cast<double>(std::max(sdk.peerThreads(), raw.peerThreads()));
  // Ended client threads are read off the process clock, which is less exact: shown when any.
  if (const auto ended = sdk.endedThreads() + raw.endedThreads(); ended > 0) {
    state.counters["ended_threads"] = static_cast<double>(ended);
  }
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
