// Dispatch queues over the shared worker pool. Each queue keeps a list of waiting items and
// decides which may start; a sync() caller waits in that list like any block and, when its
// turn comes, runs its block on its own thread while the queue counts it as running.
#include "tessaryn/platform/dispatch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/detail/worker_pool.h"
#include "tessaryn/platform/run_loop.h"

namespace tessaryn::platform {
namespace detail {

// Asynchronous blocks pass through enqueue() and sync() callers through syncBlock(). Serial and
// concurrent queues choose what may start from the state in QueueCore while holding its mutex,
// then unlock before they submit work, open a gate or run a block. Whatever was started must
// report its end, through the drain loop, releaseSerial() or finishConcurrent(), or nothing behind
// it would start. A thread-local chain of frames records which queues a thread is inside, which is
// how self-waiting calls are caught. Groups and semaphores are separate counters with their own
// locks; a group hands its notify blocks to DispatchQueue::async().
enum class QueueKind { serial, concurrent, global, main };

// Lets a sync() caller through once the queue has made room for it.
class Gate {
 public:
  // Whoever opens the gate holds a reference to it, so it may notify after letting go of the
  // lock, and the woken waiter does not at once have to wait for that lock.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_one();
  }
  // The flag carries the signal, not the notification: if open() came first, this returns at once.
  // A gate is never closed again, so each waiting caller gets a new one.
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// An item with a gate has no block to run: drainSerial() and start() open the gate instead, and
// the waiting thread runs its own block. Serial queues ignore the barrier flag.
struct QueueItem {
  std::function<void()> block;  // empty for a sync() caller
  bool barrier = false;
  std::shared_ptr<Gate> gate;  // set for a sync() caller
};

struct QueueCore {
  QueueCore(std::string label, QueueKind kind) : label(std::move(label)), kind(kind) {}

  const std::string label;
  const QueueKind kind;

  // Guards all the fields below. The label and kind are const, so they are read without it.
  std::mutex mutex;
  std::deque<QueueItem> waiting;
  // While this is false the waiting list is empty, because both change under one lock. Whoever
  // sets it to true must start a drain or release the queue later.
  bool busy = false;            // serial: a drain task or a sync() caller holds the queue
  std::size_t running = 0;      // concurrent: ordinary blocks started and not yet ended
  bool barrierRunning = false;  // concurrent
};

namespace {

// The queues whose blocks the calling thread is inside, innermost first.
struct Frame {
  const QueueCore* queue;
  const Frame* outer;
};
thread_local const Frame* innermost = nullptr;

// Links a frame on the stack into the thread's chain. The chain points into this object, so it
// must not be copied or moved, and scopes must end in reverse order of their creation.
class FrameScope {
 public:
  explicit FrameScope(const QueueCore& queue) : frame_{&queue, innermost} { innermost = &frame_; }
  ~FrameScope() { innermost = frame_.outer; }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  Frame frame_;
};

// Searches the whole chain, not just the innermost frame: a block of A that syncs onto B is still
// inside A, and a sync back onto A from there would wait for itself.
bool isInside(const QueueCore& queue) {
  for (const Frame* frame = innermost; frame; frame = frame->outer) {
    if (frame->queue == &queue) return true;
  }
  return false;
}

void runBlock(const QueueCore& queue, const std::function<void()>& block) noexcept {
  FrameScope scope(queue);
  block();
}

// Runs `release` when the scope ends, also when a sync() block throws.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// Serial queues: one drain task at a time takes items in order.

void drainSerial(const std::shared_ptr<QueueCore>& queue) {
  for (;;) {
    // Declared inside the loop so that a finished block and its captures are destroyed before the
    // next item is taken, and without the lock held.
    QueueItem item;
    {
      std::lock_guard lock(queue->mutex);
      // Finding the list empty and clearing busy happen under one lock. An item added just
      // afterwards therefore sees an idle queue and starts a new drain, so none is left stranded.
      if (queue->waiting.empty()) {
        queue->busy = false;
        return;
      }
      item = std::move(queue->waiting.front());
      queue->waiting.pop_front();
    }
    if (item.gate) {
      item.gate->open();  // the sync() caller holds the queue now and releases it later
      return;
    }
    // Runs unlocked, so the block may itself queue more work here; this loop picks it up on a
    // later pass.
    runBlock(*queue, item.block);
  }
}

void startDrain(std::shared_ptr<QueueCore> queue) {
  WorkerPool::shared().submit([queue = std::move(queue)] { drainSerial(queue); });
}

// Only the call that turns busy from false to true submits a drain. If three blocks arrive before
// the first drain ends, the first call submits it and the other two just append.
void enqueueSerial(const std::shared_ptr<QueueCore>& queue, QueueItem item) {
  bool idle;
  {
    std::lock_guard lock(queue->mutex);
    queue->waiting.push_back(std::move(item));
    idle = !queue->busy;
    queue->busy = true;
  }
  if (idle) startDrain(queue);
}

// Leaves busy set when items wait, so that an enqueue slipping in before startDrain() does not
// start a second drain. The remaining items go to the pool, not to the thread that made the sync()
// call.
void releaseSerial(const std::shared_ptr<QueueCore>& queue) {
  bool more;
  {
    std::lock_guard lock(queue->mutex);
    more = !queue->waiting.empty();
    queue->busy = more;
  }
  if (more) startDrain(queue);
}

// Concurrent queues: ordinary items start while no barrier runs; a barrier starts when
// nothing runs, and nothing starts after it until it has ended.

std::vector<QueueItem> takeStartable(QueueCore& queue) {
  // The caller must hold the queue's mutex. Items are counted as running here, before they really
  // start, so a later call cannot admit a barrier beside them. With A, B, barrier C and D waiting
  // on an idle queue, A and B are taken and running becomes 2; C stops the loop, which also keeps
  // D from overtaking it. Once both have ended, C is taken alone and D waits for it.
  std::vector<QueueItem> startable;
  while (!queue.waiting.empty() && !queue.barrierRunning) {
    QueueItem& front = queue.waiting.front();
    if (front.barrier) {
      if (queue.running > 0) break;
      queue.barrierRunning = true;
    } else {
      ++queue.running;
    }
    startable.push_back(std::move(front));
    queue.waiting.pop_front();
  }
  return startable;
}

// Declared early because start() and finishConcurrent() call each other.
void finishConcurrent(const std::shared_ptr<QueueCore>& queue, bool barrier);

// Call without the mutex, with items from takeStartable(), which has already counted them. A gated
// item is not finished here: its sync() caller calls finishConcurrent() after running its block.
void start(const std::shared_ptr<QueueCore>& queue, std::vector<QueueItem> items) {
  for (QueueItem& item : items) {
    if (item.gate) {
      item.gate->open();
      continue;
    }
    WorkerPool::shared().submit([queue, item = std::move(item)] {
      runBlock(*queue, item.block);
      finishConcurrent(queue, item.barrier);
    });
  }
}

void finishConcurrent(const std::shared_ptr<QueueCore>& queue, bool barrier) {
  std::vector<QueueItem> startable;
  {
    std::lock_guard lock(queue->mutex);
    // The flag must match the one the item was admitted with, since it selects which count to
    // undo. The last ordinary block to end can let a barrier in; a barrier's end can release every
    // item up to the next barrier.
    if (barrier) {
      queue->barrierRunning = false;
    } else {
      --queue->running;
    }
    startable = takeStartable(*queue);
  }
  start(queue, std::move(startable));
}

void enqueueConcurrent(const std::shared_ptr<QueueCore>& queue, QueueItem item) {
  std::vector<QueueItem> startable;
  {
    std::lock_guard lock(queue->mutex);
    // Even an item that can start at once goes through the list, so it cannot pass those already
    // waiting.
    queue->waiting.push_back(std::move(item));
    startable = takeStartable(*queue);
  }
  start(queue, std::move(startable));
}

void enqueue(const std::shared_ptr<QueueCore>& queue, QueueItem item) {
  switch (queue->kind) {
    case QueueKind::serial:
      enqueueSerial(queue, std::move(item));
      break;
    case QueueKind::concurrent:
      enqueueConcurrent(queue, std::move(item));
      break;
    case QueueKind::global:
      WorkerPool::shared().submit(
          [queue, block = std::move(item.block)] { runBlock(*queue, block); });
      break;
    case QueueKind::main:
      RunLoop::main().async([queue, block = std::move(item.block)] { runBlock(*queue, block); });
      break;
  }
}

[[noreturn]] void throwSelfDeadlock(const QueueCore& queue, const char* call) {
  throw std::logic_error(std::string("DispatchQueue::") + call + " onto queue \"" + queue.label +
                         "\" from a block of that queue would wait for itself");
}

void syncOnMain(const std::shared_ptr<QueueCore>& queue, const std::function<void()>& block) {
  // The main thread would block here while the run loop it has to serve waits for it.
  if (RunLoop::isMainThread()) throwSelfDeadlock(*queue, "sync");
  auto done = std::make_shared<Gate>();
  // Capturing the block by reference works because this call does not return until the gate opens.
  // The gate is shared because open() notifies after unlocking, when the waiter may already have
  // dropped its own reference.
  RunLoop::main().async([queue, done, &block] {
    runBlock(*queue, block);
    done->open();
  });
  done->wait();
}

void syncSerial(const std::shared_ptr<QueueCore>& queue, const std::function<void()>& block) {
  if (isInside(*queue)) throwSelfDeadlock(*queue, "sync");
  std::shared_ptr<Gate> gate;
  bool idle = false;
  {
    std::lock_guard lock(queue->mutex);
    if (!queue->busy && queue->waiting.empty()) {
      queue->busy = true;  // free: take it at once
    } else {
      gate = std::make_shared<Gate>();
      queue->waiting.push_back({nullptr, false, gate});
      idle = !queue->busy;
      queue->busy = true;
    }
  }
  if (idle) startDrain(queue);
  // drainSerial() leaves busy set when it opens the gate, so the queue already belongs to this
  // thread on waking.
  if (gate) gate->wait();
  // Declared before the frame so that it is destroyed after it: the thread leaves the chain first,
  // and only then may the next item start.
  ScopeExit release([&queue] { releaseSerial(queue); });
  FrameScope scope(*queue);
  block();
}

}  // namespace
}  // namespace detail

using detail::QueueCore;
using detail::QueueKind;

DispatchQueue::DispatchQueue(std::string label, Attributes attributes)
    : core_(std::make_shared<QueueCore>(std::move(label), attributes == Attributes::serial
                                                              ? QueueKind::serial
                                                              : QueueKind::concurrent)) {}

DispatchQueue DispatchQueue::main() {
  // The pointer is never deleted, so the queue stays usable while static objects are being
  // destroyed at exit.
  static const auto* core =
      new std::shared_ptr<QueueCore>(std::make_shared<QueueCore>("main", QueueKind::main));
  return DispatchQueue(*core);
}

DispatchQueue DispatchQueue::global() {
  static const auto* core =
      new std::shared_ptr<QueueCore>(std::make_shared<QueueCore>("global", QueueKind::global));
  return DispatchQueue(*core);
}

const std::string& DispatchQueue::label() const {
  return core_->label;
}

bool DispatchQueue::isCurrent() const {
  if (core_->kind == QueueKind::main) return RunLoop::isMainThread();
  // Looks at the innermost frame only: inside a sync() from A onto B, this is true for B and false
  // for A.
  return detail::innermost && detail::innermost->queue == core_.get();
}

std::string DispatchQueue::currentLabel() {
  if (detail::innermost) return detail::innermost->queue->label;
  if (RunLoop::isMainThread()) return main().label();
  return {};
}

void DispatchQueue::async(std::function<void()> block) {
  detail::enqueue(core_, {std::move(block), false, nullptr});
}

void DispatchQueue::asyncBarrier(std::function<void()> block) {
  detail::enqueue(core_, {std::move(block), true, nullptr});
}

void DispatchQueue::asyncAfter(TimeInterval seconds, std::function<void()> block) {
  // Written as a negation because NaN fails every ordering comparison; testing for seconds <= 0
  // would let it through to the clock.
  if (!(seconds > 0)) {
    async(std::move(block));
    return;
  }
  auto clock = Clock::currentShared();
  clock->schedule(
      clock->uptime() + toDuration(seconds),
      [queue = *this, block = std::move(block)]() mutable { queue.async(std::move(block)); });
}

void DispatchQueue::syncBlock(const std::function<void()>& block, bool barrier) {
  switch (core_->kind) {
    case QueueKind::main:
      detail::syncOnMain(core_, block);
      return;
    case QueueKind::global:
      detail::runBlock(*core_, block);
      return;
    case QueueKind::serial:
      detail::syncSerial(core_, block);
      return;
    case QueueKind::concurrent:
      break;
  }
  if (detail::isInside(*core_)) {
    if (barrier) detail::throwSelfDeadlock(*core_, "syncBarrier");
    // This thread already counts as running on the queue; queueing behind a waiting
    // barrier would wait for ourselves.
    detail::FrameScope scope(*core_);
    // Not counted separately: the enclosing block's own count or barrier flag lasts until it ends
    // and covers this one too.
    block();
    return;
  }
  std::shared_ptr<detail::Gate> gate;
  std::vector<detail::QueueItem> startable;
  bool admitted = false;
  {
    std::lock_guard lock(core_->mutex);
    // The list must be empty even for an ordinary caller. With one block running and a barrier
    // waiting, no barrier runs yet, but entering now would overtake it.
    if (core_->waiting.empty() && !core_->barrierRunning && (!barrier || core_->running == 0)) {
      // Room for this caller now and nobody ahead of it: no gate, nothing else to start.
      if (barrier) {
        core_->barrierRunning = true;
      } else {
        ++core_->running;
      }
      admitted = true;
    } else {
      gate = std::make_shared<detail::Gate>();
      core_->waiting.push_back({nullptr, barrier, gate});
      startable = detail::takeStartable(*core_);
      for (const auto& item : startable) admitted = admitted || item.gate == gate;
      std::erase_if(startable, [&gate](const auto& item) { return item.gate == gate; });
    }
  }
  detail::start(core_, std::move(startable));
  if (!admitted) gate->wait();
  detail::ScopeExit release([this, barrier] { detail::finishConcurrent(core_, barrier); });
  detail::FrameScope scope(*core_);
  block();
}

struct DispatchGroup::State {
  std::mutex mutex;
  std::condition_variable emptied;
  long count = 0;
  std::vector<std::pair<DispatchQueue, std::function<void()>>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void DispatchGroup::leave() {
  std::vector<std::pair<DispatchQueue, std::function<void()>>> due;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count == 0) throw std::logic_error("DispatchGroup::leave without a matching enter");
    if (--state_->count > 0) return;
    // Taken under the lock and queued after it, so no queue code runs while the group is locked.
    // An enter() arriving in between does not hold these blocks back.
    due.swap(state_->notifications);
    state_->emptied.notify_all();
  }
  for (auto& [queue, block] : due) queue.async(std::move(block));
}

void DispatchGroup::async(DispatchQueue queue, std::function<void()> block) {
  // Must come before queueing: otherwise the block could finish and call leave() before it was
  // counted, or a waiter could find the group empty.
  enter();
  queue.async([group = *this, block = std::move(block)]() mutable {
    block();
    group.leave();
  });
}

void DispatchGroup::notify(DispatchQueue queue, std::function<void()> block) {
  {
    std::lock_guard lock(state_->mutex);
    // Tested and appended under the lock leave() uses, so the last leave() either sees this entry
    // or has already brought the count to zero.
    if (state_->count > 0) {
      state_->notifications.emplace_back(std::move(queue), std::move(block));
      return;
    }
  }
  queue.async(std::move(block));
}

bool DispatchGroup::wait(TimeInterval timeout) {
  std::unique_lock lock(state_->mutex);
  // Returns the condition as it stands at the end, so a group that empties just at the deadline
  // still gives true. A zero or negative timeout only polls.
  return state_->emptied.wait_for(lock, toDuration(std::max(timeout, 0.0)),
                                  [this] { return state_->count == 0; });
}

void DispatchGroup::wait() {
  std::unique_lock lock(state_->mutex);
  // The count is tested again on waking: if a new enter() gets in first, the thread goes on
  // waiting.
  state_->emptied.wait(lock, [this] { return state_->count == 0; });
}

struct DispatchSemaphore::State {
  std::mutex mutex;
  std::condition_variable changed;
  long value;
};

DispatchSemaphore::DispatchSemaphore(long value) : state_(std::make_unique<State>()) {
  // A negative start must be made up first: from -1, two signals bring the value to 1 before one
  // wait() can pass.
  state_->value = value;
}

DispatchSemaphore::~DispatchSemaphore() = default;

void DispatchSemaphore::signal() {
  std::lock_guard lock(state_->mutex);
  ++state_->value;
  // Notifies with the lock held, so a woken thread cannot return from wait() before this call is
  // done with the condition variable.
  state_->changed.notify_one();
}

void DispatchSemaphore::wait() {
  std::unique_lock lock(state_->mutex);
  // The value is tested again on waking, since another thread may have taken the signal first.
  // Testing and taking share one lock, so one signal lets one thread through.
  state_->changed.wait(lock, [this] { return state_->value > 0; });
  --state_->value;
}

bool DispatchSemaphore::wait(TimeInterval timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, toDuration(std::max(timeout, 0.0)),
                                [this] { return state_->value > 0; })) {
    return false;
  }
  --state_->value;
  return true;
}

}  // namespace tessaryn::platform
