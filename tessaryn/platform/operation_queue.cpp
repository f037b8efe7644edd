// Operations and their queue. The queue watches every operation's announcements: the
// didChange of isFinished, with isFinished() then true, removes the operation and lets the
// next one start. The queue never calls into an operation while holding its own lock,
// since an operation may hold its own lock while it announces.
#include "tessaryn/platform/operation_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <stdexcept>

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

void Operation::announce(OperationKey key, ChangePhase phase) {
  std::shared_ptr<const ObserverList> observers;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
  }
  if (!observers) return;
  for (const auto& entry : *observers) (*entry.second)(*this, key, phase);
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
  std::vector<std::pair<std::shared_ptr<const OperationQueueCore>, std::shared_ptr<Operation>>> held;
};
thread_local HeldStarts heldStarts;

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
    Operation::ObserverToken observer = 0;  // 0 until registered
    bool ready = false;                     // its observer is in place
    bool started = false;
  };

  mutable std::mutex mutex;
  std::condition_variable emptied;
  std::string name;
  int maxConcurrent = OperationQueue::kDefaultMaxConcurrentOperationCount;
  std::deque<Entry> entries;  // unfinished, in the order added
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
      if (!entry.ready) break;
      if (maxConcurrent >= 0 && executing >= static_cast<std::size_t>(maxConcurrent)) break;
      entry.started = true;
      ++executing;
      // A cancelled one only answers: it keeps its turn behind whatever the finishing thread
      // does next.
      if (mayHold && heldStarts.depth > 0 && !entry.operation->isCancelled()) {
        heldStarts.held.emplace_back(shared_from_this(), entry.operation);
        continue;
      }
      std::function<void()> start = [self = shared_from_this(), operation = entry.operation] {
        startOnThisThread(self.get(), *operation);
      };
      if (mayHold && heldStarts.afterTaskDepth > 0 && WorkerPool::runAfterCurrentTask(start)) {
        continue;
      }
      WorkerPool::shared().submit(std::move(start));
    }
  }

  void add(const std::shared_ptr<Operation>& operation) {
    {
      std::lock_guard lock(mutex);
      entries.push_back({operation});
    }
    auto observer = operation->addObserver([self = shared_from_this()](
                                               Operation& op, OperationKey key, ChangePhase phase) {
      if (key == OperationKey::isFinished && phase == ChangePhase::didChange && op.isFinished()) {
        self->finished(op);
      }
    });
    const bool finishedAlready = operation->isFinished();
    bool gone = false;
    {
      std::lock_guard lock(mutex);
      // Looked for from the back, where it was just put: a queue holding thousands of
      // operations (a firmware image's blocks) would otherwise be walked whole per addition.
      const auto back = std::find_if(entries.rbegin(), entries.rend(), [&](const Entry& e) {
        return e.operation.get() == operation.get();
      });
      auto it = back == entries.rend() ? entries.end() : std::prev(back.base());
      if (it == entries.end()) {
        gone = true;  // finished between the two steps; finished() could not unregister
      } else if (finishedAlready) {
        entries.erase(it);
        gone = true;
      } else {
        it->observer = observer;
        it->ready = true;
      }
      startStartable(true);
      if (entries.empty()) emptied.notify_all();
    }
    if (gone) operation->removeObserver(observer);
  }

  void finished(Operation& operation) {
    Operation::ObserverToken observer = 0;
    std::shared_ptr<Operation> keep;  // released outside the lock
    {
      std::lock_guard lock(mutex);
      auto it = find(operation);
      if (it == entries.end()) return;
      if (it->started) --executing;
      observer = it->observer;
      keep = std::move(it->operation);
      entries.erase(it);
      startStartable(true);
      if (entries.empty()) emptied.notify_all();
    }
    if (observer != 0) operation.removeObserver(observer);
  }
};

}  // namespace detail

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
  std::lock_guard lock(core_->mutex);
  return core_->entries.size();
}

void OperationQueue::cancelAllOperations() {
  for (const auto& operation : operations()) operation->cancel();
}

bool OperationQueue::waitUntilAllOperationsAreFinished(TimeInterval timeout) {
  std::unique_lock lock(core_->mutex);
  return core_->emptied.wait_for(lock, toDuration(std::max(timeout, 0.0)),
                                 [this] { return core_->entries.empty(); });
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(core_->mutex);
  core_->emptied.wait(lock, [this] { return core_->entries.empty(); });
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
  // Taken first: what finishes inside these starts is no longer held.
  auto held = std::move(starts.held);
  starts.held.clear();
  for (auto& [queue, operation] : held) detail::startOnThisThread(queue.get(), *operation);
}

OperationQueue::StartNextAfterThisTask::StartNextAfterThisTask() {
  ++detail::heldStarts.afterTaskDepth;
}

OperationQueue::StartNextAfterThisTask::~StartNextAfterThisTask() {
  --detail::heldStarts.afterTaskDepth;
}

}  // namespace tessaryn::platform
