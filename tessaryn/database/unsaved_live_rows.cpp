// The held scans and shock events, and the one save that stores those that can be stored.
#include "tessaryn/database/unsaved_live_rows.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <map>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "tessaryn/core/installed.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/notification_center.h"

namespace tessaryn {

namespace {

using tessaryn::platform::store::ManagedObject;
using tessaryn::platform::store::ObjectID;
using tessaryn::platform::store::Predicate;
using IdSet = std::unordered_set<ObjectID, tessaryn::platform::store::ObjectIDHash>;

Installed<std::function<void(bool)>>& waker() {
  static auto* installed = new Installed<std::function<void(bool)>>();
  return *installed;
}

void wake(bool atOnce = false) {
  if (const auto run = waker().get()) run(atOnce);
}

// Where the count of drops held back by the once-a-minute limit is written at the minute's end.
tessaryn::platform::DispatchQueue& dropLog() {
  static auto* queue = new tessaryn::platform::DispatchQueue("UnsavedRowsDropLog");
  return *queue;
}

// The stored row of the case with that serial number in `context`, or null.
std::shared_ptr<MOVevezIrod> caseRow(const std::string& serialNumber,
                                     tessaryn::platform::store::ManagedObjectContext& context) {
  auto request = fetchRequest<MOVevezIrod>();
  request.predicate = Predicate::equal("serialNumber", serialNumber);
  request.fetchLimit = 1;
  auto rows = context.fetch(request);
  if (!rows || rows.value().empty()) return nullptr;
  return std::dynamic_pointer_cast<MOVevezIrod>(rows.value().front());
}

// Inserts the row of `value` for `owner` (none: no case yet); does not save.
std::shared_ptr<ManagedObject> insertRow(const UnsavedLiveRows::Value& value,
                                         const std::shared_ptr<MOVevezIrod>& owner,
                                         tessaryn::platform::store::ManagedObjectContext& context) {
  if (const auto* barcode = std::get_if<Barcode>(&value)) {
    return MOBarcode::insert(*barcode, owner, context);
  }
  return MOShockEvent::insert(std::get<ShockEvent>(value), owner, context);
}

// The rows of both kinds stored with no case.
std::vector<std::shared_ptr<ManagedObject>> rowsWithoutCase(
    tessaryn::platform::store::ManagedObjectContext& context) {
  std::vector<std::shared_ptr<ManagedObject>> found;
  for (const auto entity : {MOBarcode::entityName, MOShockEvent::entityName}) {
    tessaryn::platform::store::FetchRequest request{std::string(entity)};
    // A key path through an empty relationship reads as nil; no case row has a nil serial.
    request.predicate = Predicate::equal("vevezIrod.serialNumber", tessaryn::platform::store::Value());
    auto rows = context.fetch(request);
    if (!rows) continue;
    found.insert(found.end(), rows.value().begin(), rows.value().end());
  }
  return found;
}

// A row that keeps the context it lives in for as long as it is held.
template <class Row>
std::shared_ptr<Row> owningContext(std::shared_ptr<Row> row, TSDatabaseManager::ContextPtr context) {
  struct Owner {
    TSDatabaseManager::ContextPtr context;
    std::shared_ptr<Row> row;
  };
  auto owner = std::make_shared<Owner>(Owner{std::move(context), row});
  return std::shared_ptr<Row>(owner, row.get());
}

}  // namespace

UnsavedLiveRows& UnsavedLiveRows::shared() {
  static auto* instance = new UnsavedLiveRows();
  return *instance;
}

void UnsavedLiveRows::setWaker(std::function<void(bool atOnce)> run) {
  waker().set(std::move(run));
}

void UnsavedLiveRows::caseRowBecameCurrent() {
  bool leftoversDue = false;
  {
    std::lock_guard lock(mutex_);
    leftoversDue = !leftoversAdopted_;
  }
  if (leftoversDue || !empty()) wake(true);
}

void UnsavedLiveRows::wakeRetry() { wake(); }

void UnsavedLiveRows::dropOldestLocked() {
  // The oldest row not in an upload goes; one being uploaded is told its outcome later.
  auto oldest = std::find_if(rows_.begin(), rows_.end(),
                             [](const Held& held) { return !held.sending; });
  if (oldest == rows_.end()) oldest = rows_.begin();
  // One whose upload is under way is counted by its outcome.
  if (oldest->sending) {
    droppedWhileSending_.emplace(oldest->id, oldest->left || oldest->sentUnanswered);
  } else if (!oldest->sent) {
    // Its last request's outcome counts: no answer after an earlier refusal is no answer.
    countDroppedLocked(oldest->sentUnanswered ? std::nullopt : oldest->refusedWith,
                       oldest->goesWithAtMost, oldest->sentUnanswered);
  }
  countLostLocked(1, oldest->sent ? 1 : 0);
  rows_.erase(oldest);
  ++droppedUnlogged_;
  const auto now = tessaryn::platform::Clock::current().uptime();
  if (droppedLogged_ && now - *droppedLogged_ < kDropLogInterval) {
    // Held back; the line at the end of this minute counts it, whether dropping goes on or
    // has stopped by then.
    if (!dropLineDue_) {
      dropLineDue_ = true;
      dropLog().asyncAfter(tessaryn::platform::toSeconds(*droppedLogged_ + kDropLogInterval - now),
                           [this] { logHeldBackDrops(); });
    }
    return;
  }
  logDropsLocked(now);
}

void UnsavedLiveRows::logDropsLocked(tessaryn::platform::Clock::Duration now) {
  droppedLogged_ = now;
  std::ostringstream text;
  text << "Unsaved rows over the limit of " << kCapacity << ": " << droppedUnlogged_
       << " oldest dropped";
  droppedUnlogged_ = 0;
  print(PrintCategory::Error, text.str());
}

void UnsavedLiveRows::logHeldBackDrops() {
  std::lock_guard lock(mutex_);
  dropLineDue_ = false;
  if (droppedUnlogged_ == 0) return;
  logDropsLocked(tessaryn::platform::Clock::current().uptime());
}

void UnsavedLiveRows::logDropsHeldBack() {
  std::lock_guard lock(mutex_);
  if (droppedUnlogged_ == 0) return;
  logDropsLocked(tessaryn::platform::Clock::current().uptime());
}

void UnsavedLiveRows::countLostLocked(std::int64_t count, std::int64_t reachedServer) {
  if (count == 0) return;
  dropped_ += count;
  droppedReachedServer_ += reachedServer;
  // One post tells the host of every drop until the main queue runs it.
  if (std::exchange(droppedUntold_, droppedUntold_ + count) != 0) return;
  tessaryn::platform::DispatchQueue::main().async([this] {
    std::int64_t told = 0;
    {
      std::lock_guard lock(mutex_);
      told = std::exchange(droppedUntold_, 0);
    }
    if (told == 0) return;
    tessaryn::platform::NotificationCenter::defaultCenter().post(
        NotificationName::UnsavedRowsDropped, std::any(told));
  });
}

void UnsavedLiveRows::countDroppedLocked(std::optional<long> refusedWith,
                                         std::size_t refusedAmong, bool unanswered) {
  if (refusedWith && refusedAmong == 1) {
    ++droppedRefused_[*refusedWith];
  } else if (refusedWith) {
    ++droppedRefusedWithOthers_;
  } else if (unanswered) {
    ++droppedUnanswered_;
  }
}

UnsavedLiveRows::Unstored UnsavedLiveRows::unstored() const {
  std::lock_guard lock(mutex_);
  Unstored counted{rows_.size(),      dropped_,           droppedReachedServer_,
                   droppedRefused_,   droppedUnanswered_, droppedRefusedWithOthers_};
  for (const auto& held : rows_) {
    if (held.sent) {
      ++counted.reachedServer;
    } else if ((held.sending && held.left) || held.sentUnanswered) {
      // Its answer has not come, or never came: the server may have it.
      ++counted.sentUnconfirmed;
    } else if (held.refusedWith && held.goesWithAtMost == 1) {
      ++counted.refusedByStatus[*held.refusedWith];
    } else if (held.refusedWith) {
      // Refused only in requests with other rows: the refusal may be theirs.
      ++counted.refusedWithOthers;
    }
  }
  for (const auto& [id, left] : droppedWhileSending_) counted.sentUnconfirmed += left ? 1 : 0;
  return counted;
}

void UnsavedLiveRows::hold(Value value, std::optional<std::string> serialNumber) {
  holdFrom(std::move(value), std::move(serialNumber), std::nullopt);
}

void UnsavedLiveRows::holdFrom(Value value, std::optional<std::string> serialNumber,
                               std::optional<std::string> endedAccessory) {
  {
    std::lock_guard lock(mutex_);
    if (rows_.size() >= kCapacity) dropOldestLocked();
    // A row of a connection that ended is of no session under way: it waits for its
    // accessory's case as those of a session that ended do.
    rows_.push_back(Held{.id = nextId_++,
                         .value = std::move(value),
                         .serialNumber = std::move(serialNumber),
                         .session = endedAccessory ? kNoSession : session_,
                         .accessory = endedAccessory ? std::move(*endedAccessory) : accessory_});
  }
  wake();
}

std::optional<std::string> UnsavedLiveRows::endedConnectionAccessory() const {
  const auto* from = handledFrameAccessory();
  if (!from) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (*from == accessory_) return std::nullopt;
  return *from;
}

std::optional<ObjectID> UnsavedLiveRows::storeWithoutCase(const Value& value,
                                                         const std::string& accessorySerialNumber) {
  auto context = TSDatabaseManager::shared().memorySaveContext();
  std::optional<ObjectID> stored;
  context->performAndWait([&] {
    const auto row = insertRow(value, nullptr, *context);
    if (!row) return;
    if (!accessorySerialNumber.empty()) row->setValue(kAccessoryAttribute, accessorySerialNumber);
    if (TSDatabaseManager::saveManagedObjectContext(*context)) return;
    stored = row->objectID();
  });
  return stored;
}

void UnsavedLiveRows::keepForCase(Value value, std::optional<std::string> serialNumber) {
  // Handled after its connection ended: the case known now (if any) is another connection's.
  auto ended = endedConnectionAccessory();
  if (ended) serialNumber.reset();
  std::string accessory;
  {
    std::lock_guard lock(mutex_);
    accessory = ended ? *ended : accessory_;
  }
  const auto stored = storeWithoutCase(value, accessory);
  if (!stored) return holdFrom(std::move(value), std::move(serialNumber), std::move(ended));
  bool counted = false;
  {
    std::lock_guard lock(mutex_);
    if (ended) {
      leftBehind_.emplace_back(*stored, std::move(*ended));
    } else {
      storedWithoutCase_.push_back(StoredWithoutCase{*stored, std::move(serialNumber), session_});
    }
    counted = stopCounted_;
  }
  if (counted) {
    // The stop's count is written: the line of a row stored since keeps the stop's lines true.
    print(PrintCategory::PublicRelease,
          "Stopping: 1 more scan or shock event is stored without its case; it goes to " +
              (accessory.empty() ? std::string("the case connected next")
                                 : "the case of accessory " + accessory + " when it connects"));
  }
  // Its case row may have become current while it was being stored.
  wake();
}

void UnsavedLiveRows::holdCaseRow(const VevezIrodRowValues& values) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(caseRows_, [&](const VevezIrodRowValues& held) {
      return held.serialNumber == values.serialNumber;
    });
    caseRows_.push_back(values);
  }
  wake();
}

std::optional<VevezIrodRowValues> UnsavedLiveRows::heldCaseRow(
    const std::string& serialNumber) const {
  std::lock_guard lock(mutex_);
  for (const auto& held : caseRows_) {
    if (held.serialNumber == serialNumber) return held;
  }
  return std::nullopt;
}

std::vector<VevezIrodRowValues> UnsavedLiveRows::heldCaseRows() const {
  std::lock_guard lock(mutex_);
  return caseRows_;
}

void UnsavedLiveRows::caseRowSaved(const std::string& serialNumber) {
  std::lock_guard lock(mutex_);
  std::erase_if(caseRows_, [&](const VevezIrodRowValues& held) {
    return held.serialNumber == serialNumber;
  });
}

UnsavedLiveRows::Stored UnsavedLiveRows::storeHeld(bool withUploadsUnderWay) {
  // Two stores at once (the retry's and a stop's) would both store the rows they both saw.
  std::lock_guard storing(storeMutex_);
  std::vector<Held> snapshot;
  // The held rows with no case that go to the current case row.
  std::unordered_set<std::uint64_t> forSession;
  std::vector<StoredWithoutCase> waiting;
  // Every row stored with no case that waits in its session: none of them is left over.
  IdSet ours;
  std::uint64_t session = 0;
  std::string accessory;
  bool leftoversDue = false;
  const auto current = currentVevezIrodRow();
  {
    std::lock_guard lock(mutex_);
    session = session_;
    accessory = accessory_;
    for (const auto& held : rows_) {
      if (held.sending && !withUploadsUnderWay) continue;
      snapshot.push_back(held);
      if (!held.serialNumber && goesToSessionCaseLocked(held)) forSession.insert(held.id);
    }
    for (const auto& row : storedWithoutCase_) {
      ours.insert(row.id);
      waiting.push_back(row);
    }
    leftoversDue = current && !leftoversAdopted_;
  }
  if (snapshot.empty() && waiting.empty() && !leftoversDue) return {};
  auto context = TSDatabaseManager::shared().memorySaveContext();
  std::unordered_set<std::uint64_t> storedIds;
  // Rows stored with no case that have their case now, or are gone.
  IdSet placed;
  // Rows an earlier process left that wait for another accessory's case, by its serial number.
  std::map<std::string, std::size_t> waitingElsewhere;
  std::string currentSerial;
  std::vector<std::shared_ptr<MOBarcode>> barcodes;
  std::vector<std::shared_ptr<MOShockEvent>> shockEvents;
  bool saved = false;
  context->performAndWait([&] {
    std::map<std::string, std::shared_ptr<MOVevezIrod>> cases;
    const auto currentCopy = current ? getObject<MOVevezIrod>(*current, *context) : nullptr;
    // The case a row goes to: the one named, else the session's current row.
    const auto ownerOf = [&](const std::optional<std::string>& serialNumber,
                             bool sessionCase) -> std::shared_ptr<MOVevezIrod> {
      if (!serialNumber) return sessionCase ? currentCopy : nullptr;
      auto found = cases.find(*serialNumber);
      if (found == cases.end()) {
        found = cases.emplace(*serialNumber, caseRow(*serialNumber, *context)).first;
      }
      return found->second;
    };
    const auto handOn = [&](const std::shared_ptr<ManagedObject>& row) {
      if (auto barcode = std::dynamic_pointer_cast<MOBarcode>(row)) {
        barcodes.push_back(std::move(barcode));
      } else if (auto shockEvent = std::dynamic_pointer_cast<MOShockEvent>(row)) {
        shockEvents.push_back(std::move(shockEvent));
      }
    };
    for (const auto& held : snapshot) {
      const auto owner = ownerOf(held.serialNumber, forSession.contains(held.id));
      if (!owner) continue;
      const auto row = insertRow(held.value, owner, *context);
      if (!row) continue;
      if (held.sent) {
        row->setValue("isSynced", true);
        row->setValue("updatedAt", tessaryn::platform::now());
      } else {
        handOn(row);
      }
      storedIds.insert(held.id);
    }
    for (const auto& waits : waiting) {
      auto found = context->existingObject(waits.id);
      if (!found || !found.value() || found.value()->object("vevezIrod")) {
        placed.insert(waits.id);  // gone (a clean-up), or placed already
        continue;
      }
      const auto owner = ownerOf(waits.serialNumber, waits.session == session);
      if (!owner || !found.value()->setObject("vevezIrod", owner)) continue;
      handOn(found.value());
      placed.insert(waits.id);
    }
    if (leftoversDue && currentCopy) {
      currentSerial = currentCopy->serialNumber();
      // What an earlier process, or a connection that ended, stored before its case row was
      // current goes to the case of the accessory it came from, and to no other. A row that
      // names no accessory (its descriptor named none) can only go to the case connected now.
      for (const auto& row : rowsWithoutCase(*context)) {
        if (ours.contains(row->objectID())) continue;
        const auto from = row->value(kAccessoryAttribute).stringValue().value_or(std::string());
        if (!from.empty() && from != accessory) {
          ++waitingElsewhere[from];
          continue;
        }
        if (!row->setObject("vevezIrod", currentCopy)) continue;
        handOn(row);
        placed.insert(row->objectID());
      }
    }
    if (!context->hasChanges()) {
      saved = true;
      return;
    }
    saved = !TSDatabaseManager::saveManagedObjectContext(*context);
  });
  if (!saved) return {};
  {
    std::lock_guard lock(mutex_);
    if (leftoversDue) leftoversAdopted_ = true;
    std::erase_if(rows_, [&](const Held& held) { return storedIds.contains(held.id); });
    std::erase_if(storedWithoutCase_,
                  [&](const StoredWithoutCase& row) { return placed.contains(row.id); });
    std::erase_if(leftBehind_, [&](const auto& row) { return placed.contains(row.first); });
  }
  if (!storedIds.empty()) {
    print(PrintCategory::CoreData, "Stored " + std::to_string(storedIds.size()) +
                                       " rows kept while they could not be saved");
  }
  for (const auto& [from, count] : waitingElsewhere) {
    print(PrintCategory::PublicRelease,
          std::to_string(count) + " scans and shock events stored before their case was known "
          "wait for the case of accessory " + from + "; case " + currentSerial +
          " does not take them");
  }
  Stored stored;
  for (auto& row : barcodes) stored.barcodes.push_back(owningContext(std::move(row), context));
  for (auto& row : shockEvents) {
    stored.shockEvents.push_back(owningContext(std::move(row), context));
  }
  return stored;
}

bool UnsavedLiveRows::goesToSessionCaseLocked(const Held& held) const {
  if (held.session == session_) return true;
  // Of a connection that ended before its case was known: it waits for its accessory's case,
  // as a stored row does; one that names no accessory goes to the case connected now.
  return held.accessory.empty() || held.accessory == accessory_;
}

void UnsavedLiveRows::caseIdentified(const std::string& serialNumber) {
  std::lock_guard lock(mutex_);
  for (auto& held : rows_) {
    if (!held.serialNumber && goesToSessionCaseLocked(held)) held.serialNumber = serialNumber;
  }
  for (auto& row : storedWithoutCase_) {
    if (!row.serialNumber && row.session == session_) row.serialNumber = serialNumber;
  }
}

std::vector<UnsavedLiveRows::Held> UnsavedLiveRows::takeUnsent(const std::string& serialNumber) {
  const auto now = tessaryn::platform::Clock::current().uptime();
  std::lock_guard lock(mutex_);
  std::vector<Held> unsent;
  for (auto& held : rows_) {
    if (held.sent || held.sending || held.serialNumber != serialNumber) continue;
    if (held.goesAgainAt && now < *held.goesAgainAt) continue;
    held.sending = true;
    unsent.push_back(held);
  }
  return unsent;
}

void UnsavedLiveRows::uploadLeft(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (auto& held : rows_) {
    if (held.id != id) continue;
    held.left = held.sending;
    return;
  }
  if (const auto found = droppedWhileSending_.find(id); found != droppedWhileSending_.end()) {
    found->second = true;
  }
}

void UnsavedLiveRows::uploadEnded(std::uint64_t id, const HeldRowUploadOutcome& outcome,
                                  tessaryn::platform::Clock::Duration afterRefusal) {
  std::lock_guard lock(mutex_);
  for (auto& held : rows_) {
    if (held.id != id) continue;
    // Neither taken nor refused after its request went out: the server may have it.
    if (!outcome.taken && !outcome.refusedWith && held.left) held.sentUnanswered = true;
    if (outcome.refusedWith) held.sentUnanswered = false;
    held.sending = false;
    held.left = false;
    held.sent = held.sent || outcome.taken;
    if (outcome.refusedWith) {
      held.refusedWith = outcome.refusedWith;
      ++held.refusals;
      held.goesAgainAt = tessaryn::platform::Clock::current().uptime() + afterRefusal;
      held.goesWithAtMost = outcome.refusedAmong;
    } else if (outcome.setAside) {
      // Dropped alone while the server answers the others: it waits the refused rows' wait,
      // alone, so that it never rides again with the rows behind it.
      ++held.refusals;
      held.goesAgainAt = tessaryn::platform::Clock::current().uptime() + afterRefusal;
      held.goesWithAtMost = 1;
    }
    return;
  }
  // Dropped over the bound while it was on its way: what the server made of it still counts.
  const auto dropped = droppedWhileSending_.find(id);
  if (dropped == droppedWhileSending_.end()) return;
  const bool wentOut = dropped->second;
  droppedWhileSending_.erase(dropped);
  if (outcome.taken) {
    ++droppedReachedServer_;
  } else {
    countDroppedLocked(outcome.refusedWith, outcome.refusedAmong, wentOut);
  }
}

void UnsavedLiveRows::sessionEnded() {
  std::size_t waiting = 0;
  std::string accessory;
  {
    std::lock_guard lock(mutex_);
    accessory = accessory_;
    waiting = static_cast<std::size_t>(std::count_if(
        rows_.begin(), rows_.end(),
        [&](const Held& held) { return !held.serialNumber && held.session == session_; }));
    // The rows stored with no case are left over from now on, as a killed process's are: the
    // look for its case row takes those of each session's accessory.
    waiting += static_cast<std::size_t>(
        std::erase_if(storedWithoutCase_, [&](const StoredWithoutCase& row) {
          if (row.serialNumber || row.session != session_) return false;
          leftBehind_.emplace_back(row.id, accessory_);
          return true;
        }));
    ++session_;
    accessory_.clear();
    leftoversAdopted_ = false;
  }
  if (waiting == 0) return;
  print(PrintCategory::General | PrintCategory::PublicRelease,
        "The case went before its identity was read: " + std::to_string(waiting) +
            " scans and shock events wait for " +
            (accessory.empty() ? std::string("the case connected next")
                               : "the case of accessory " + accessory));
}

void UnsavedLiveRows::accessoryConnected(std::string accessorySerialNumber) {
  std::lock_guard lock(mutex_);
  accessory_ = std::move(accessorySerialNumber);
}

std::string UnsavedLiveRows::sessionAccessory() const {
  std::lock_guard lock(mutex_);
  return accessory_;
}

bool UnsavedLiveRows::empty() const {
  std::lock_guard lock(mutex_);
  return rows_.empty() && caseRows_.empty() && storedWithoutCase_.empty();
}

std::size_t UnsavedLiveRows::storedWithoutCaseCount() const {
  std::lock_guard lock(mutex_);
  return storedWithoutCase_.size();
}

std::map<std::string, std::size_t> UnsavedLiveRows::waitingForTheirCaseAtStop() {
  std::lock_guard lock(mutex_);
  stopCounted_ = true;
  return waitingForTheirCaseLocked();
}

std::map<std::string, std::size_t> UnsavedLiveRows::waitingForTheirCase() const {
  std::lock_guard lock(mutex_);
  return waitingForTheirCaseLocked();
}

std::map<std::string, std::size_t> UnsavedLiveRows::waitingForTheirCaseLocked() const {
  std::map<std::string, std::size_t> waiting;
  if (!storedWithoutCase_.empty()) waiting[accessory_] += storedWithoutCase_.size();
  for (const auto& [id, accessory] : leftBehind_) ++waiting[accessory];
  return waiting;
}

std::size_t UnsavedLiveRows::count() const {
  std::lock_guard lock(mutex_);
  return rows_.size();
}

std::size_t UnsavedLiveRows::sendingCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(rows_.begin(), rows_.end(), [](const Held& held) { return held.sending; }));
}

std::size_t UnsavedLiveRows::sentCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(rows_.begin(), rows_.end(), [](const Held& held) { return held.sent; }));
}

void UnsavedLiveRows::resetForTesting() {
  std::lock_guard lock(mutex_);
  rows_.clear();
  caseRows_.clear();
  storedWithoutCase_.clear();
  leftBehind_.clear();
  stopCounted_ = false;
  leftoversAdopted_ = false;
  accessory_.clear();
  dropped_ = 0;
  droppedReachedServer_ = 0;
  droppedRefused_.clear();
  droppedRefusedWithOthers_ = 0;
  droppedUnanswered_ = 0;
  droppedWhileSending_.clear();
  droppedUntold_ = 0;
  droppedUnlogged_ = 0;
  droppedLogged_.reset();
  dropLineDue_ = false;
}

}  // namespace tessaryn
