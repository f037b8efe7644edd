// Run loops over asio: a work guard keeps run() alive while idle, stop() ends it, and
// restart() at the end of each run lets the loop run again. While an event is awaited the
// loop polls for a bounded window before each sleep. A host-driven loop watches an epoll
// descriptor of its own holding an eventfd (rung by every post) and every descriptor the
// loop's sources registered (edge-triggered, as asio registers them), so it becomes readable
// for anything asio would wake run() for.
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/run_loop_polling.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tessaryn/platform/detail/run_loop_context.h"
#include "tessaryn/platform/detail/run_loop_stop_wait.h"

namespace tessaryn::platform {
namespace detail {

struct RunLoopCore {
  asio::io_context io;
  // Makes asio start its reactor at once, so that an idle loop sleeps in epoll rather than in
  // asio's condition variable. A post then costs the poster one epoll_ctl and the loop one
  // epoll_wait; through the condition variable it costs a futex wake, the futex wait, and one
  // more futex wake when the loop lets go of asio's mutex, which glibc takes back marked
  // contended after a condition wait. Any I/O object starts the reactor; an unarmed timer is
  // the smallest.
  asio::steady_timer sleepsInReactor{io};
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive{io.get_executor()};
  std::mutex mutex;
  bool running = false;
  bool stopPending = false;
  // From a stop() that ends run() until run() is entered again (detail::isStopping()).
  bool stopping = false;
  // What a stop lets finish (detail/run_loop_stop_wait.h), under `mutex`.
  struct StopWait {
    std::function<StopWaitCheck()> underWay;
    std::chrono::nanoseconds limit;
  };
  std::vector<StopWait> stopWaits;
  // What runs once a stop's wait is over (detail::addStopEnd()), under `mutex`.
  std::vector<std::function<void()>> stopEnds;
  // Nanoseconds; 0 when the loop never polls.
  std::atomic<std::int64_t> busyPollWindow{0};
  std::atomic<int> awaitedEvents{0};
  // Polling is left off until then (steady-clock nanoseconds) after it was seen to compete
  // for a processor; written only by the thread inside run().
  std::atomic<std::int64_t> pollingPausedUntil{0};

  // The host's side, made by the first eventDescriptor(); -1 until then.
  std::mutex hostMutex;
  int hostEpoll = -1;
  std::atomic<int> hostWake{-1};
  // Set while the eventfd has been rung and not yet drained, so a burst of posts rings once.
  std::atomic<bool> hostWakePending{false};
  // Each watched descriptor with the events that concern it.
  std::map<int, std::uint32_t> watched;

  ~RunLoopCore() {
    if (hostEpoll >= 0) ::close(hostEpoll);
    if (const int wake = hostWake.load(); wake >= 0) ::close(wake);
  }
};

namespace {

// How long polling stays off once it was seen to take a processor another thread wanted.
constexpr auto kContendedPollingPause = std::chrono::milliseconds(20);
// How long a poll goes on before it starts to watch for preemption.
constexpr auto kPreemptionCountAfter = std::chrono::microseconds(10);

std::int64_t steadyNanoseconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

bool pollingPaused(const RunLoopCore& core) {
  return steadyNanoseconds(std::chrono::steady_clock::now()) <
         core.pollingPausedUntil.load(std::memory_order_relaxed);
}

// Tells the processor this is a spin, without giving the processor away: a yield that lets
// another thread run would count as the preemption that pauses polling.
inline void relaxWhileSpinning() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// How often the calling thread was preempted while it could have run on.
long involuntarySwitches() {
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_nivcsw;
}

// Polls until a block or event ran, the loop stopped, nothing is awaited any more or the
// window passed; false only when the window passed with nothing to do, or polling is paused.
// Polling only pays while a processor is free for it: once the thread was preempted during a
// window, the loop sleeps at once for a while, so that on a busy machine it does not take
// processor time from the threads that bring the awaited event. Most polls end within a few
// microseconds, too soon to have been preempted, so the count of preemptions (a system call)
// is only taken once a poll has gone on for a while.
bool pollBriefly(RunLoopCore& core, std::chrono::nanoseconds window) {
  const auto start = std::chrono::steady_clock::now();
  if (steadyNanoseconds(start) < core.pollingPausedUntil.load(std::memory_order_relaxed)) {
    return false;
  }
  const auto until = start + window;
  const auto countFrom = start + kPreemptionCountAfter;
  long switchesBefore = -1;
  bool ran = true;
  for (;;) {
    if (core.io.poll_one() > 0 || core.io.stopped()) break;
    if (core.awaitedEvents.load(std::memory_order_acquire) <= 0) break;
    relaxWhileSpinning();
    const auto now = std::chrono::steady_clock::now();
    if (switchesBefore < 0 && now >= countFrom) switchesBefore = involuntarySwitches();
    if (now >= until) {
      ran = false;
      break;
    }
  }
  if (switchesBefore >= 0 && involuntarySwitches() != switchesBefore) {
    core.pollingPausedUntil.store(
        steadyNanoseconds(std::chrono::steady_clock::now() + kContendedPollingPause),
        std::memory_order_relaxed);
  }
  return ran;
}

// The main loop's window from the environment: whole microseconds, 0 for none.
std::chrono::microseconds mainLoopBusyPollWindow() {
  const char* text = std::getenv("TESSARYN_MAIN_LOOP_BUSY_POLL_US");
  if (text == nullptr || *text == '\0') return RunLoopPolling::kDefaultBusyPollWindow;
  long long value = 0;
  const auto end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || value < 0) {
    return RunLoopPolling::kDefaultBusyPollWindow;
  }
  return std::chrono::microseconds(value);
}

void runBlock(const std::function<void()>& block) noexcept {
  block();
}

void ringHost(RunLoopCore& core) {
  const int wake = core.hostWake.load(std::memory_order_seq_cst);
  if (wake < 0 || core.hostWakePending.exchange(true)) return;
  const std::uint64_t one = 1;
  while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void post(RunLoopCore& core, std::function<void()> block) {
  asio::post(core.io, [block = std::move(block)] { runBlock(block); });
  ringHost(core);
}

// Watched descriptors are edge-triggered, as asio watches them: the host is woken by a change,
// and asio's own wait, run by runDue(), finds what changed.
void addToHostEpoll(int epoll, int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLET;
  event.data.fd = fd;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

std::atomic<std::thread::id> mainThreadId{};
thread_local RunLoop* currentLoop = nullptr;

}  // namespace

void postToLoop(const std::weak_ptr<RunLoopCore>& loop, std::function<void()> block) {
  if (auto core = loop.lock()) post(*core, std::move(block));
}

void watchDescriptor(RunLoopCore& core, int fd, WatchedFor watchedFor) {
  // A descriptor read from does not wake the host when it turns writable (each time its peer
  // reads), nor one written to when bytes arrive.
  const std::uint32_t events = watchedFor == WatchedFor::writing
                                   ? EPOLLOUT
                                   : EPOLLIN | EPOLLPRI | EPOLLRDHUP;
  std::lock_guard lock(core.hostMutex);
  core.watched[fd] = events;
  if (core.hostEpoll >= 0) addToHostEpoll(core.hostEpoll, fd, events);
}

void unwatchDescriptor(RunLoopCore& core, int fd) {
  std::lock_guard lock(core.hostMutex);
  core.watched.erase(fd);
  if (core.hostEpoll >= 0) ::epoll_ctl(core.hostEpoll, EPOLL_CTL_DEL, fd, nullptr);
}

asio::io_context& RunLoopAccess::context(RunLoop& loop) {
  return loop.core_->io;
}

std::shared_ptr<RunLoopCore> RunLoopAccess::core(RunLoop& loop) {
  return loop.core_;
}

void addStopWait(RunLoop& loop, std::function<StopWaitCheck()> underWay, TimeInterval limit) {
  const auto core = RunLoopAccess::core(loop);
  std::lock_guard lock(core->mutex);
  core->stopWaits.push_back({std::move(underWay), toDuration(limit)});
}

void addStopEnd(RunLoop& loop, std::function<void()> last) {
  const auto core = RunLoopAccess::core(loop);
  std::lock_guard lock(core->mutex);
  core->stopEnds.push_back(std::move(last));
}

bool isStopping(RunLoop& loop) {
  const auto core = RunLoopAccess::core(loop);
  std::lock_guard lock(core->mutex);
  return core->stopping;
}

// After stop() ended run(): what the stop lets finish, for a bounded moment.
static void waitForWorkUnderWay(RunLoopCore& core) {
  std::vector<RunLoopCore::StopWait> waits;
  {
    std::lock_guard lock(core.mutex);
    waits = core.stopWaits;
  }
  std::vector<StopWaitCheck> checks;
  std::chrono::nanoseconds limit{0};
  for (const auto& wait : waits) {
    auto check = wait.underWay ? wait.underWay() : nullptr;
    if (!check) continue;
    checks.push_back(std::move(check));
    limit = std::max(limit, wait.limit);
  }
  if (checks.empty()) return;
  const auto busy = [&] {
    return std::ranges::any_of(checks, [](const auto& check) { return check(false); });
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(core.mutex);
    core.io.restart();
  }
  // In short slices, so that the checks are asked again however quietly the loop runs.
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    core.io.run_one_for(std::chrono::milliseconds(20));
    if (core.io.stopped()) break;  // stopped again: the host will not wait
  }
  for (const auto& check : checks) check(true);
}

// After stop() ended run(): the wait, then what must follow it.
static void runStopWaits(RunLoopCore& core) {
  waitForWorkUnderWay(core);
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lock(core.mutex);
    ends = core.stopEnds;
  }
  for (const auto& last : ends) last();
}

}  // namespace detail

RunLoop::RunLoop() : core_(std::make_shared<detail::RunLoopCore>()) {}

RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
  // Never destroyed: blocks may still be posted to it while the process exits.
  static RunLoop* loop = [] {
    auto* made = new RunLoop;
    RunLoopPolling::setBusyPollWindow(*made, detail::mainLoopBusyPollWindow());
    return made;
  }();
  return *loop;
}

bool RunLoop::isMainThread() {
  return detail::mainThreadId.load() == std::this_thread::get_id();
}

RunLoop* RunLoop::current() {
  return detail::currentLoop;
}

void RunLoop::run() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->running) throw std::logic_error("RunLoop::run: the loop is already running");
    if (core_->stopPending) {
      core_->stopPending = false;
      return;
    }
    core_->running = true;
    core_->stopping = false;
  }
  const bool isMain = this == &main();
  RunLoop* outer = detail::currentLoop;
  detail::currentLoop = this;
  if (isMain) detail::mainThreadId.store(std::this_thread::get_id());
  // Undone also when a handler registered straight on the context throws out of run().
  struct Leave {
    RunLoop& loop;
    RunLoop* outer;
    bool isMain;
    ~Leave() {
      if (isMain) detail::mainThreadId.store(std::thread::id{});
      detail::currentLoop = outer;
      std::lock_guard lock(loop.core_->mutex);
      loop.core_->running = false;
      loop.core_->io.restart();
    }
  } leave{*this, outer, isMain};

  // One block or event at a time, so that the loop can choose before each sleep whether to
  // poll first.
  auto& core = *core_;
  while (!core.io.stopped()) {
    if (core.awaitedEvents.load(std::memory_order_acquire) > 0) {
      const std::chrono::nanoseconds window(core.busyPollWindow.load(std::memory_order_relaxed));
      if (window > std::chrono::nanoseconds::zero() && detail::pollBriefly(core, window)) continue;
    }
    if (core.io.run_one() == 0) break;
  }
  detail::runStopWaits(core);
}

void RunLoop::stop() {
  std::lock_guard lock(core_->mutex);
  if (core_->running) {
    core_->io.stop();
    core_->stopping = true;
  } else {
    core_->stopPending = true;
  }
}

bool RunLoop::isRunning() const {
  std::lock_guard lock(core_->mutex);
  return core_->running;
}

void RunLoop::async(std::function<void()> block) {
  detail::post(*core_, std::move(block));
}

void RunLoop::asyncAfter(TimeInterval seconds, std::function<void()> block) {
  if (!(seconds > 0)) {
    async(std::move(block));
    return;
  }
  auto clock = Clock::currentShared();
  std::weak_ptr<detail::RunLoopCore> loop = core_;
  clock->schedule(
      clock->uptime() + toDuration(seconds),
      [loop, block = std::move(block)]() mutable { detail::postToLoop(loop, std::move(block)); });
}

void RunLoop::setBusyPollWindow(std::int64_t microseconds) {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::microseconds(microseconds))
          .count();
  core_->busyPollWindow.store(nanoseconds > 0 ? nanoseconds : 0, std::memory_order_relaxed);
}

std::int64_t RunLoop::busyPollWindowMicroseconds() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::nanoseconds(core_->busyPollWindow.load(std::memory_order_relaxed)))
      .count();
}

void RunLoop::beginAwaitingEvent() {
  // Not the first, or its event has been and gone already.
  if (core_->awaitedEvents.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  // A loop asleep in its event wait would only start polling after its next event; the
  // wake-up overlaps with the awaited event's own way here. While polling is paused the
  // wake-up would only cost the awaited event a second one.
  if (core_->busyPollWindow.load(std::memory_order_relaxed) > 0 && !detail::pollingPaused(*core_)) {
    asio::post(core_->io, [] {});
  }
}

void RunLoop::endAwaitingEvent() {
  core_->awaitedEvents.fetch_sub(1, std::memory_order_acq_rel);
}

bool RunLoop::isAwaitingEvent() const {
  return core_->awaitedEvents.load(std::memory_order_acquire) > 0;
}

int RunLoop::eventDescriptor() {
  auto& core = *core_;
  std::lock_guard lock(core.hostMutex);
  if (core.hostEpoll >= 0) return core.hostEpoll;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    ::close(epoll);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
  for (const auto& [fd, events] : core.watched) detail::addToHostEpoll(epoll, fd, events);
  core.hostEpoll = epoll;
  core.hostWake.store(wake, std::memory_order_seq_cst);
  // Whatever was posted before the host looked is due at once.
  detail::ringHost(core);
  return epoll;
}

std::size_t RunLoop::runDue() {
  // Enough to empty a burst of replies and notifications, few enough that the host's own
  // events wait at most a few milliseconds.
  constexpr std::size_t kBatch = 256;
  auto& core = *core_;
  {
    std::lock_guard lock(core.mutex);
    if (core.running) throw std::logic_error("RunLoop::runDue: the loop is already running");
    core.running = true;
  }
  const bool isMain = this == &main();
  RunLoop* outer = detail::currentLoop;
  detail::currentLoop = this;
  if (isMain) detail::mainThreadId.store(std::this_thread::get_id());
  struct Leave {
    detail::RunLoopCore& core;
    RunLoop* outer;
    bool isMain;
    ~Leave() {
      if (isMain) detail::mainThreadId.store(std::thread::id{});
      detail::currentLoop = outer;
      std::lock_guard lock(core.mutex);
      core.running = false;
      // A stop() from a block ends this call; the next one runs again.
      if (core.io.stopped()) core.io.restart();
    }
  } leave{core, outer, isMain};

  // Drained before asio looks, so that anything arriving from here on wakes the host again.
  // The count is read before the flag is cleared: a post whose ring fell between the two
  // would otherwise have its ring read away while the flag stayed set, and no later post
  // would ring again. A post that finds the flag still set is already queued for asio.
  if (const int wake = core.hostWake.load(); wake >= 0) {
    std::uint64_t count = 0;
    while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
    }
    core.hostWakePending.store(false);
    epoll_event events[64];
    while (::epoll_wait(core.hostEpoll, events, 64, 0) == 64) {
    }
  }
  std::size_t ran = 0;
  while (ran < kBatch && core.io.poll_one() > 0) ++ran;
  if (ran == kBatch) detail::ringHost(core);
  return ran;
}

}  // namespace tessaryn::platform
