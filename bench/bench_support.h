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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace bench {

// Seconds of processor time used by every thread of this process so far, ended ones included.
inline double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Threads of an in-process peer carry this name; the threads they start inherit it.
inline constexpr char kPeerThreadName[] = "bench-peer";

// While alive, names the calling thread as a peer's, so that every thread started meanwhile
// (a simulator's, a server's, and the threads those start later) is left out of the client's
// processor time. Start the peer, and nothing of the client, inside it.
class PeerThreads {
 public:
  PeerThreads() {
    ::prctl(PR_GET_NAME, saved_);
    ::prctl(PR_SET_NAME, kPeerThreadName);
  }
  ~PeerThreads() { ::prctl(PR_SET_NAME, saved_); }
  PeerThreads(const PeerThreads&) = delete;
  PeerThreads& operator=(const PeerThreads&) = delete;

 private:
  char saved_[17] = {};
};

// The ids of this process's threads now running, and of those among them that are a peer's.
inline std::vector<pid_t> threadIds(bool peersOnly) {
  std::vector<pid_t> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const auto thread = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (thread <= 0) continue;
    if (peersOnly) {
      std::string name;
      std::getline(std::ifstream(entry.path() / "comm"), name);
      if (name != kPeerThreadName) continue;
    }
    ids.push_back(thread);
  }
  return ids;
}

// Seconds of processor time one thread of this process has used, exact to the moment of the
// read (a running thread's current slice included); false once the thread has ended.
inline bool threadCpuSeconds(pid_t thread, double& seconds) {
  // The kernel's per-thread scheduler clock of a thread id (what pthread_getcpuclockid gives
  // for a pthread_t), usable for any thread of the process.
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(thread) << 3) | 6);
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return false;
  seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  return true;
}

// Processor time of the client alone over laps: the sum of the exact scheduler clocks of every
// thread of this process that is not a peer's. The process clock minus the peers' clocks is
// not that: the process clock adds up each thread's runtime as of its last scheduler event, so
// a thread running on another processor at a read is counted short there, while its own clock
// is exact. A peer that was busy at a lap's end (the simulator still going back to its poll after
// answering) was thus taken off the client in full but never added, and short laps came out
// cheaper than their own system calls. Threads are listed afresh at each read, so peers and
// client threads that start during a run are counted as what they are. A client thread that
// ends inside a lap (a helper thread joined before the lap ends) can no longer be read; its
// share is what the process clock gained for ended threads over the lap, less what it had
// used at the lap's start.
class ClientCpu {
 public:
  // Starts a lap.
  void begin() { read(start_, startProcess_, false); }
  // Ends the lap: the client's processor time since begin(), in seconds.
  double end() {
    double process = 0;
    read(stop_, process, true);
    return sinceBegin(process, nullptr);
  }
  // Ends the lap for the calling thread now and for the other threads at settle(), whose
  // result is the client's processor time of the lap. For a side whose other threads go on
  // with work of its own after they have woken the caller (going back to their wait): read
  // once they have done so, that work is charged to this side, not to whatever runs next
  // on the calling thread, provided that uses none of those threads.
  void endCaller() { threadCpuSeconds(selfId(), callerEnd_); }
  double settle() {
    double process = 0;
    read(stop_, process, true);
    return sinceBegin(process, &callerEnd_);
  }
  // The calling thread's own processor time now, in seconds.
  static double callerSeconds() {
    double seconds = 0;
    threadCpuSeconds(selfId(), seconds);
    return seconds;
  }
  // The most peer threads seen at one read.
  std::size_t peerThreads() const { return peerThreads_; }
  // Client threads that ended inside a lap, over all laps.
  std::size_t endedThreads() const { return endedThreads_; }

 private:
  struct Thread {
    pid_t id = 0;
    bool peer = false;
    double cpu = 0;
  };

  static pid_t selfId() {
    // Asked once per thread: each system call made when a lap ends would count in it.
    thread_local const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    return self;
  }

  // The client's processor time from begin() to the last read; `callerEnd`, when given,
  // stands for the calling thread's clock at the end.
  double sinceBegin(double process, const double* callerEnd) {
    const pid_t self = selfId();
    double client = 0;
    double startAll = 0;
    double stopAll = 0;
    double endedAtStart = 0;
    bool ended = false;
    for (const Thread& thread : stop_) {
      stopAll += thread.cpu;
      if (thread.peer) continue;
      const auto before = find(start_, thread.id);
      const double now = callerEnd != nullptr && thread.id == self ? *callerEnd : thread.cpu;
      client += now - (before ? before->cpu : 0.0);
    }
    for (const Thread& thread : start_) {
      startAll += thread.cpu;
      if (thread.peer || find(stop_, thread.id)) continue;
      endedAtStart += thread.cpu;
      ended = true;
      ++endedThreads_;
    }
    if (ended) {
      // What the process clock holds beyond its live threads is the runtime of the threads
      // that ended; its growth over the lap is the whole life of those that ended in it.
      const double endedLives = (process - stopAll) - (startProcess_ - startAll);
      client += std::max(0.0, endedLives - endedAtStart);
    }
    return client;
  }

  static const Thread* find(const std::vector<Thread>& threads, pid_t id) {
    for (const Thread& thread : threads) {
      if (thread.id == id) return &thread;
    }
    return nullptr;
  }

  // Lists the threads and reads their clocks and the process clock. The reading thread's
  // clock is read last when a lap begins and first when it ends, so that the reading itself
  // stays outside the lap as far as it can.
  void read(std::vector<Thread>& into, double& process, bool ending) {
    const pid_t self = selfId();
    double own = 0;
    if (ending) {
      threadCpuSeconds(self, own);
      process = processCpuSeconds();
    }  // else read last, below
    into.clear();
    std::size_t peers = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
      while (const dirent* entry = ::readdir(tasks)) {
        const auto id = static_cast<pid_t>(std::atoi(entry->d_name));
        if (id <= 0) continue;
        Thread thread{id, false, own};
        // Names are read for threads not seen at the last read only.
        const Thread* seen = find(known_, id);
        thread.peer = seen != nullptr ? seen->peer : isPeer(id);
        if (id != self && !threadCpuSeconds(id, thread.cpu)) continue;  // ended meanwhile
        if (thread.peer) ++peers;
        into.push_back(thread);
      }
      ::closedir(tasks);
    }
    peerThreads_ = std::max(peerThreads_, peers);
    known_ = into;
    if (!ending) {
      process = processCpuSeconds();
      Thread* mine = nullptr;
      for (Thread& thread : into) {
        if (thread.id == self) mine = &thread;
      }
      if (mine != nullptr) threadCpuSeconds(self, mine->cpu);
    }
  }

  static bool isPeer(pid_t id) {
    std::string name;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(id) + "/comm"), name);
    return name == kPeerThreadName;
  }

  std::vector<Thread> start_;
  std::vector<Thread> stop_;
  std::vector<Thread> known_;
  double startProcess_ = 0;
  double callerEnd_ = 0;
  std::size_t peerThreads_ = 0;
  std::size_t endedThreads_ = 0;
};

// Sums wall time and the client's processor time over the laps of one side of a comparison.
// The clocks are read outside the wall-time lap.
class Stopwatch {
 public:
  // Whose processor time a lap counts.
  enum class Threads {
    client,  // every thread of the process but a peer's
    caller,  // the calling thread alone: for a side that does all its work on it (the raw one)
  };
  explicit Stopwatch(Threads threads = Threads::client) : callerOnly_(threads == Threads::caller) {}

  void start() {
    if (callerOnly_) {
      callerStart_ = ClientCpu::callerSeconds();
    } else {
      client_.begin();
    }
    wallStart_ = std::chrono::steady_clock::now();
  }
  // Ends the lap; returns its wall time in seconds.
  double stop() {
    const double wall = stopWall();
    cpu_ += callerOnly_ ? ClientCpu::callerSeconds() - callerStart_ : client_.end();
    return wall;
  }
  // Ends the lap for the wall clock and the calling thread; the other threads' share is read
  // at settle() (see ClientCpu::endCaller()). Returns the lap's wall time in seconds.
  double stopCaller() {
    const double wall = stopWall();
    client_.endCaller();
    return wall;
  }
  void settle() { cpu_ += client_.settle(); }

  double wall() const { return wall_; }
  double cpu() const { return cpu_; }
  // The peer threads whose processor time is left out.
  std::size_t peerThreads() const { return client_.peerThreads(); }
  // Client threads that ended inside a lap (their share is taken from the process clock).
  std::size_t endedThreads() const { return client_.endedThreads(); }

 private:
  double stopWall() {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
    wall_ += wall;
    return wall;
  }

  const bool callerOnly_;
  ClientCpu client_;
  std::chrono::steady_clock::time_point wallStart_;
  double callerStart_ = 0;
  double wall_ = 0;
  double cpu_ = 0;
};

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
