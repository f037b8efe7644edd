// The held scans and shock events, and the one save that stores those that can be stored.
#include "tessaryn/database/unsaved_live_rows.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "tessaryn/core/installed.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/dispatch.h"

namespace tessaryn {

namespace {

using tessaryn::platform::store::ManagedObject;
using tessaryn::platform::store::Predicate;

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
  if (!empty()) wake(true);
}

void UnsavedLiveRows::wakeRetry() { wake(); }

void UnsavedLiveRows::dropOldestLocked() {
  // The oldest row not in an upload goes; one being uploaded is told its outcome later.
  const auto oldest = std::find_if(rows_.begin(), rows_.end(),
                                   [](const Held& held) { return !held.sending; });
  rows_.erase(oldest == rows_.end() ? rows_.begin() : oldest);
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

void UnsavedLiveRows::hold(Value value, std::optional<std::string> serialNumber) {
  {
    std::lock_guard lock(mutex_);
    if (rows_.size() >= kCapacity) dropOldestLocked();
    rows_.push_back(
        Held{nextId_++, std::move(value), std::move(serialNumber), false, false, session_});
  }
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
  std::uint64_t session = 0;
  {
    std::lock_guard lock(mutex_);
    session = session_;
    for (const auto& held : rows_) {
      if (!held.sending || withUploadsUnderWay) snapshot.push_back(held);
    }
  }
  if (snapshot.empty()) return {};
  const auto current = currentVevezIrodRow();
  auto context = TSDatabaseManager::shared().memorySaveContext();
  std::unordered_set<std::uint64_t> storedIds;
  std::vector<std::shared_ptr<MOBarcode>> barcodes;
  std::vector<std::shared_ptr<MOShockEvent>> shockEvents;
  bool saved = false;
  context->performAndWait([&] {
    std::map<std::string, std::shared_ptr<MOVevezIrod>> cases;
    const auto currentCopy = current ? getObject<MOVevezIrod>(*current, *context) : nullptr;
    for (const auto& held : snapshot) {
      std::shared_ptr<MOVevezIrod> owner = held.session == session ? currentCopy : nullptr;
      if (held.serialNumber) {
        auto found = cases.find(*held.serialNumber);
        if (found == cases.end()) {
          found = cases.emplace(*held.serialNumber, caseRow(*held.serialNumber, *context)).first;
        }
        owner = found->second;
      }
      if (!owner) continue;
      std::shared_ptr<ManagedObject> row;
      if (const auto* barcode = std::get_if<Barcode>(&held.value)) {
        auto inserted = MOBarcode::insert(*barcode, owner, *context);
        if (inserted && !held.sent) barcodes.push_back(inserted);
        row = inserted;
      } else {
        auto inserted = MOShockEvent::insert(std::get<ShockEvent>(held.value), owner, *context);
        if (inserted && !held.sent) shockEvents.push_back(inserted);
        row = inserted;
      }
      if (!row) continue;
      if (held.sent) {
        row->setValue("isSynced", true);
        row->setValue("updatedAt", tessaryn::platform::now());
      }
      storedIds.insert(held.id);
    }
    if (storedIds.empty()) return;
    saved = !TSDatabaseManager::saveManagedObjectContext(*context);
  });
  if (!saved) return {};
  {
    std::lock_guard lock(mutex_);
    std::erase_if(rows_, [&](const Held& held) { return storedIds.contains(held.id); });
  }
  print(PrintCategory::CoreData,
        "Stored " + std::to_string(storedIds.size()) + " rows kept while they could not be saved");
  Stored stored;
  for (auto& row : barcodes) stored.barcodes.push_back(owningContext(std::move(row), context));
  for (auto& row : shockEvents) {
    stored.shockEvents.push_back(owningContext(std::move(row), context));
  }
  return stored;
}

void UnsavedLiveRows::caseIdentified(const std::string& serialNumber) {
  std::lock_guard lock(mutex_);
  for (auto& held : rows_) {
    if (!held.serialNumber && held.session == session_) held.serialNumber = serialNumber;
  }
}

std::vector<UnsavedLiveRows::Held> UnsavedLiveRows::takeUnsent(const std::string& serialNumber) {
  std::lock_guard lock(mutex_);
  std::vector<Held> unsent;
  for (auto& held : rows_) {
    if (held.sent || held.sending || held.serialNumber != serialNumber) continue;
    held.sending = true;
    unsent.push_back(held);
  }
  return unsent;
}

void UnsavedLiveRows::uploadEnded(std::uint64_t id, bool taken) {
  std::lock_guard lock(mutex_);
  for (auto& held : rows_) {
    if (held.id != id) continue;
    held.sending = false;
    held.sent = held.sent || taken;
    return;
  }
}

void UnsavedLiveRows::sessionEnded() {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    dropped = std::erase_if(rows_, [](const Held& held) { return !held.serialNumber; });
    ++session_;
  }
  if (dropped == 0) return;
  print(PrintCategory::Error, "The case went before its row was stored: " +
                                  std::to_string(dropped) +
                                  " scans and shock events of that session dropped");
}

bool UnsavedLiveRows::empty() const {
  std::lock_guard lock(mutex_);
  return rows_.empty() && caseRows_.empty();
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
  droppedUnlogged_ = 0;
  droppedLogged_.reset();
  dropLineDue_ = false;
}

}  // namespace tessaryn
