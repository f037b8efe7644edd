// The processor time of a benchmark's client alone: every thread of this process but those of
// an in-process peer (the case simulator, the HTTP server), and its laps. Apart from the
// benchmark library, so that its own tests need none.
#pragma once

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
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

// Context switches (voluntary and not) of the client's threads so far: those of the whole
// process, ended threads included (the kernel keeps an ended thread's count with its
// process), less those of the peer threads running now. A client thread that ends inside a lap
// keeps its switches in the count; a peer thread that ends inside one leaves its own there, so
// such a lap comes out long, never short. Take laps with switchesBetween().
inline std::uint64_t clientContextSwitches() {
  std::uint64_t peers = 0;
  for (const pid_t thread : threadIds(true)) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") == std::string::npos) continue;
      peers += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto process = static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
  return process - std::min(process, peers);
}

// The client's context switches between two reads of clientContextSwitches(), 0 when the
// second is the smaller: the process's count and its peers' are not read at one instant, so a
// lap in which the client did nothing may read a switch or two below its start, which an
// unsigned difference would turn into some 1.8e19.
inline std::uint64_t switchesBetween(std::uint64_t before, std::uint64_t after) {
  return after > before ? after - before : 0;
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

}  // namespace bench
