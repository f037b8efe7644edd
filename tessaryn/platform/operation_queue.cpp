// Operations and their queue. The queue hears every operation's didChange of isFinished
// (after the operation's observers): with isFinished() then true, it removes the operation
// and lets the next one start. The queue never calls into an operation while holding its own lock,
// since an operation may hold its own lock while it announces.
#include "tessaryn/platform/operation_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <stdexcept>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/detail/worker_pool.h"

namespace tessaryn::platform {

std::string Operation::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void Operation::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

void Operation::cancel() {
  if (cancelled_.load()) return;
  setBaseFlag(OperationKey::isCancelled, cancelled_, true);
}

void Operation::start() {
  if (!isCancelled()) {
    setBaseFlag(OperationKey::isExecuting, executing_, true);
    main();
    setBaseFlag(OperationKey::isExecuting, executing_, false);
  }
  setBaseFlag(OperationKey::isFinished, finished_, true);
}

void Operation::setBaseFlag(OperationKey key, std::atomic<bool>& flag, bool value) {
  willChangeValue(key);
  flag.store(value);
  didChangeValue(key);
}

Operation::ObserverToken Operation::addObserver(Observer observer) {
  auto added = std::make_shared<const Observer>(std::move(observer));
  std::shared_ptr<const ObserverList> replaced;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto list =
      observers_ ? std::make_shared<ObserverList>(*observers_) : std::make_shared<ObserverList>();
  const ObserverToken token = ++lastToken_;
  list->emplace_back(token, std::move(added));
  replaced = std::exchange(observers_, std::move(list));
  observed_.store(true, std::memory_order_release);
  return token;
}

void Operation::removeObserver(ObserverToken token) {
  std::shared_ptr<const ObserverList> replaced;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (!observers_) return;
  const auto matches = [token](const auto& entry) { return entry.first == token; };
  if (std::none_of(observers_->begin(), observers_->end(), matches)) return;
  std::shared_ptr<ObserverList> list;
  if (observers_->size() > 1) {
    list = std::make_shared<ObserverList>();
    list->reserve(observers_->size() - 1);
    std::copy_if(observers_->begin(), observers_->end(), std::back_inserter(*list),
                 [&matches](const auto& entry) { return !matches(entry); });
  }
  replaced = std::exchange(observers_, std::move(list));
}

void Operation::setQueue(std::shared_ptr<detail::OperationQueueCore> queue) {
  std::shared_ptr<detail::OperationQueueCore> replaced;  // released outside the lock
  std::lock_guard lock(mutex_);
  replaced = std::exchange(queue_, std::move(queue));
}

namespace detail {
namespace {
thread_local const OperationQueueCore* currentQueue = nullptr;

void runStart(Operation& operation) noexcept {
  operation.start();
}

// The operations a StartNextHere on this thread holds back, with their queues.
struct HeldStarts {
  int depth = 0;
  int afterTaskDepth = 0;  // StartNextAfterThisTask
  using Held =
      std::vector<std::pair<std::shared_ptr<const OperationQueueCore>, std::shared_ptr<Operation>>>;
  Held held;
  // An emptied list kept for its storage: a request per StartNextHere would otherwise cost an
  // allocation each.
  Held spare;
};
// Destroyed when its own thread ends, the only one that reads it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
thread_local HeldStarts heldStarts;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

void startOnThisThread(const OperationQueueCore* queue, Operation& operation) {
  // Finished while it waited for a thread (someone else finished it): nothing to run.
  if (operation.isFinished()) return;
  const OperationQueueCore* outer = currentQueue;
  currentQueue = queue;
  runStart(operation);
  currentQueue = outer;
}
}  // namespace

struct OperationQueueCore : std::enable_shared_from_this<OperationQueueCore> {
  struct Entry {
    std::shared_ptr<Operation> operation;
    bool started = false;
  };

  mutable std::mutex mutex;
  std::condition_variable emptied;
  // Threads in waitUntilAllOperationsAreFinished(): a queue that empties after every
  // operation (one chunk at a time, say) then wakes nobody, not even in user space.
  int emptyWaiters = 0;
  std::string name;
  int maxConcurrent = OperationQueue::kDefaultMaxConcurrentOperationCount;
  std::deque<Entry> entries;  // unfinished, in the order added
  // entries.size(), for a look without the lock: a queue that warns of a backlog asks after
  // every add.
  std::atomic<std::size_t> count{0};
  std::size_t executing = 0;

  std::deque<Entry>::iterator find(const Operation& operation) {
    return std::find_if(entries.begin(), entries.end(),
                        [&operation](const Entry& e) { return e.operation.get() == &operation; });
  }

  // Under the lock: marks the operations that may start now and hands them to the pool in
  // order. The pool's lock is only ever taken inside ours, and the pool calls nothing back.
  // `mayHold`: the start may be held back by a StartNextHere on this thread (for what an
  // operation's adding or finishing made startable).
  void startStartable(bool mayHold = false) {
    for (Entry& entry : entries) {
      if (entry.started) continue;
      if (maxConcurrent >= 0 && executing >= static_cast<std::size_t>(maxConcurrent)) break;
      entry.started = true;
      ++executing;
      // A cancelled one only answers: it keeps its turn behind whatever the finishing thread
      // does next.
      if (mayHold && heldStarts.depth > 0 && !entry.operation->isCancelled()) {
        heldStarts.held.emplace_back(shared_from_this(), entry.operation);
        continue;
      }
      PoolTask start = [self = shared_from_this(), operation = entry.operation] {
        startOnThisThread(self.get(), *operation);
      };
      if (mayHold && heldStarts.afterTaskDepth > 0 && WorkerPool::runAfterCurrentTask(start)) {
        continue;
      }
      WorkerPool::shared().submit(std::move(start));
    }
  }

  void add(const std::shared_ptr<Operation>& operation) {
    // In place before the operation is listed: from then on its finish reaches finished().
    operation->setQueue(shared_from_this());
    bool gone = false;
    {
      std::lock_guard lock(mutex);
      // Finished by someone else meanwhile: finished() found nothing to take out, so it is
      // not listed. Once listed, a finish that comes after this look waits for the lock and
      // then finds it.
      if (operation->isFinished()) {
        gone = true;
      } else {
        entries.push_back({operation});
        count.store(entries.size(), std::memory_order_release);
      }
      startStartable(true);
      if (entries.empty() && emptyWaiters > 0) emptied.notify_all();
    }
    if (gone) operation->setQueue(nullptr);
  }

  void finished(Operation& operation) {
    std::shared_ptr<Operation> keep;  // released outside the lock
    {
      std::lock_guard lock(mutex);
      auto it = find(operation);
      if (it == entries.end()) return;
      if (it->started) --executing;
      keep = std::move(it->operation);
      entries.erase(it);
      count.store(entries.size(), std::memory_order_release);
      startStartable(true);
      if (entries.empty() && emptyWaiters > 0) emptied.notify_all();
    }
    operation.setQueue(nullptr);
  }
};

}  // namespace detail

void Operation::announce(OperationKey key, ChangePhase phase) {
  const bool finishing = key == OperationKey::isFinished && phase == ChangePhase::didChange;
  // Most operations are heard by their queue alone, and only of their finish: every other
  // announcement then costs nothing, where it took the lock and a reference to the list.
  if (!finishing && !observed_.load(std::memory_order_acquire)) return;
  std::shared_ptr<const ObserverList> observers;
  std::shared_ptr<detail::OperationQueueCore> queue;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
    if (finishing) queue = queue_;
  }
  if (observers) {
    for (const auto& entry : *observers) (*entry.second)(*this, key, phase);
  }
  if (queue && isFinished()) queue->finished(*this);
}

OperationQueue::OperationQueue(std::string name)
    : core_(std::make_shared<detail::OperationQueueCore>()) {
  core_->name = std::move(name);
}

OperationQueue::~OperationQueue() = default;

std::string OperationQueue::name() const {
  std::lock_guard lock(core_->mutex);
  return core_->name;
}

void OperationQueue::setName(std::string name) {
  std::lock_guard lock(core_->mutex);
  core_->name = std::move(name);
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(core_->mutex);
  return core_->maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  std::lock_guard lock(core_->mutex);
  core_->maxConcurrent = count < 0 ? kDefaultMaxConcurrentOperationCount : count;
  core_->startStartable();
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
  if (!operation) throw std::invalid_argument("OperationQueue::addOperation: no operation");
  if (operation->isFinished()) {
    throw std::invalid_argument("OperationQueue::addOperation: the operation \"" +
                                operation->name() + "\" has already finished");
  }
  if (operation->enqueued_.exchange(true)) {
    throw std::invalid_argument("OperationQueue::addOperation: the operation \"" +
                                operation->name() + "\" is already in a queue");
  }
  core_->add(operation);
}

void OperationQueue::addOperation(std::function<void()> block) {
  addOperation(std::make_shared<BlockOperation>(std::move(block)));
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::shared_ptr<Operation>> operations;
  operations.reserve(core_->entries.size());
  for (const auto& entry : core_->entries) operations.push_back(entry.operation);
  return operations;
}

std::size_t OperationQueue::operationCount() const {
  return core_->count.load(std::memory_order_acquire);
}

void OperationQueue::cancelAllOperations() {
  for (const auto& operation : operations()) operation->cancel();
}

bool OperationQueue::waitUntilAllOperationsAreFinished(TimeInterval timeout) {
  std::unique_lock lock(core_->mutex);
  ++core_->emptyWaiters;
  const bool emptied = core_->emptied.wait_for(lock, toDuration(std::max(timeout, 0.0)),
                                               [this] { return core_->entries.empty(); });
  --core_->emptyWaiters;
  return emptied;
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(core_->mutex);
  ++core_->emptyWaiters;
  core_->emptied.wait(lock, [this] { return core_->entries.empty(); });
  --core_->emptyWaiters;
}

bool OperationQueue::isCurrent() const {
  return detail::currentQueue == core_.get();
}

OperationQueue::StartNextHere::StartNextHere() {
  ++detail::heldStarts.depth;
}

OperationQueue::StartNextHere::~StartNextHere() {
  auto& starts = detail::heldStarts;
  if (--starts.depth > 0) return;
  if (starts.held.empty()) return;
  // Taken first: what finishes inside these starts is no longer held.
  auto held = std::move(starts.spare);
  held.swap(starts.held);
  for (auto& [queue, operation] : held) detail::startOnThisThread(queue.get(), *operation);
  held.clear();
  if (held.capacity() > starts.spare.capacity()) starts.spare = std::move(held);
}

OperationQueue::StartNextAfterThisTask::StartNextAfterThisTask() {
  ++detail::heldStarts.afterTaskDepth;
}

OperationQueue::StartNextAfterThisTask::~StartNextAfterThisTask() {
  --detail::heldStarts.afterTaskDepth;
}

}  // namespace tessaryn::platform
