// Run loops over asio: a work guard keeps run() alive while idle, stop() ends it, and
// restart() at the end of each run lets the loop run again.
#include "tessaryn/platform/run_loop.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tessaryn::platform {
namespace detail {

struct RunLoopCore {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive{io.get_executor()};
  std::mutex mutex;
  bool running = false;
  bool stopPending = false;
};

namespace {

void runBlock(const std::function<void()>& block) noexcept {
  block();
}

void post(RunLoopCore& core, std::function<void()> block) {
  asio::post(core.io, [block = std::move(block)] { runBlock(block); });
}

std::atomic<std::thread::id> mainThreadId{};
thread_local RunLoop* currentLoop = nullptr;

}  // namespace

void postToLoop(const std::weak_ptr<RunLoopCore>& loop, std::function<void()> block) {
  if (auto core = loop.lock()) post(*core, std::move(block));
}

}  // namespace detail

RunLoop::RunLoop() : core_(std::make_shared<detail::RunLoopCore>()) {}

RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
  // Never destroyed: blocks may still be posted to it while the process exits.
  static RunLoop* loop = new RunLoop;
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

  core_->io.run();
}

void RunLoop::stop() {
  std::lock_guard lock(core_->mutex);
  if (core_->running) {
    core_->io.stop();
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

asio::io_context& RunLoop::context() {
  return core_->io;
}

}  // namespace tessaryn::platform
