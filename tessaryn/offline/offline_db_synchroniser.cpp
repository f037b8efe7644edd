// The uploaders' shared row operations and the shock-event and barcode flushes.
#include "tessaryn/offline/offline_db_synchroniser.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/offline/tessaryn_offline_manager.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/upload_services.h"

namespace tessaryn {

using tessaryn::platform::store::BatchDeleteRequest;
using tessaryn::platform::store::ManagedObject;
using tessaryn::platform::store::Predicate;

namespace {

bool hasAttribute(const TSDatabaseManager::Context& context, std::string_view entityName,
                  std::string_view attribute) {
  const auto* entity = context.model().entity(entityName);
  return entity && entity->attributeIndex(attribute).has_value();
}

// The rows of `entityName` that `parts` select and that still wait to be sent: not synced, and
// not flagged as rows the server will never take (nil counts as not flagged).
Predicate stillToSend(const TSDatabaseManager::Context& context, std::string_view entityName,
                      std::vector<Predicate> parts) {
  parts.push_back(Predicate::equal("isSynced", false));
  if (hasAttribute(context, entityName, kUnsendableAttribute)) {
    parts.push_back(Predicate::notEqual(std::string(kUnsendableAttribute), true));
  }
  return Predicate::andAll(std::move(parts));
}

// The row with that identity in a fresh context, or null when the store has none.
std::shared_ptr<ManagedObject> freshRow(const TSDatabaseManager::ContextPtr& context,
                                        const TessarynOfflineDBSynchroniser::ObjectID& id) {
  if (!id.isValid() || id.isTemporaryID()) return nullptr;
  auto row = context->existingObject(id);
  return row ? row.value() : nullptr;
}

// One pass of a flush: the rows fetched are sent together, and once every upload has ended the
// next pass follows when this one was full (a backlog is left), every row it sent reached the
// server, and the server took one at least. The rows it refused, and those already on their way
// with another pass or path (whose upload says how they end), are left out of the run's later
// passes: two runs that overlap (the server's return and a connection's flush) each go on past
// the other's rows, so the backlog behind them goes in this run, not the next connection's. A
// failure (no answer) leaves the rest for the next run, and so does a pass whose every row the
// server refused. Thread safety: the uploads' completions may come on any thread.
class FlushPass : public std::enable_shared_from_this<FlushPass> {
 public:
  using ObjectIDs = TessarynOfflineDBSynchroniser::ObjectIDs;

  // `leftOut`: the rows the run's earlier passes left out.
  FlushPass(bool full, ObjectIDs leftOut, std::function<void(ObjectIDs leftOut)> nextPass)
      : again_(full),
        leftOut_(std::move(leftOut)),
        nextPass_(std::move(nextPass)),
        resumes_(RetryPolicy::shared().resumes()) {}

  // Counts the upload of row `id` in; answers the completion to hand it, which runs `ended`
  // last: once no upload is in flight, the next pass is queued already. The last row's own mark
  // is saved by then, so the next pass does not fetch it.
  RowUploadCompletion upload(const TessarynOfflineDBSynchroniser::ObjectID& id,
                             std::function<void()> ended) {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    return [self = shared_from_this(), id, ended = std::move(ended)](RowUploadOutcome outcome) {
      {
        std::lock_guard lock(self->mutex_);
        switch (outcome) {
          case RowUploadOutcome::synced:
            self->taken_ = true;
            break;
          case RowUploadOutcome::refused:
          case RowUploadOutcome::alreadyUnderWay:
            self->leftOut_.insert(id);
            break;
          case RowUploadOutcome::failed:
            self->again_ = false;
            if (RetryPolicy::shared().resumes() != self->resumes_) self->failedAfterResume_ = true;
            break;
        }
      }
      self->end();
      ended();
    };
  }
  // Row `id` is on its way with another pass of this uploader.
  void skipped(const TessarynOfflineDBSynchroniser::ObjectID& id) {
    std::lock_guard lock(mutex_);
    leftOut_.insert(id);
  }
  // The retry policy held the pass's later rows back: no next pass follows this one.
  void cutShort() {
    std::lock_guard lock(mutex_);
    again_ = false;
    cut_ = true;
  }
  // Every row of the pass has been handed over.
  void handedOver() { end(); }

 private:
  void end() {
    ObjectIDs leftOut;
    {
      std::lock_guard lock(mutex_);
      if (--pending_ != 0) return;
      if (!again_ || !taken_) {
        // Ended by the server's trouble, or held back by the policy: the flush goes again
        // when the policy says a turn may go (its back-off over, the drain's pace), or when
        // another path's good answer shows the server back. Back while this pass ran (the
        // flush it resumed met this pass's rows in flight): the next run goes now.
        auto& policy = RetryPolicy::shared();
        if (cut_ || policy.serverInTrouble() || policy.loginRefused()) {
          policy.tellWhenRetryDue();
        } else if (policy.resumes() != resumes_ && !failedAfterResume_) {
          TessarynOfflineManager::shared().resumeFlushes();
        }
        return;
      }
      leftOut = std::move(leftOut_);
    }
    nextPass_(std::move(leftOut));
  }

  std::mutex mutex_;
  // The pass itself counts as one until every row is handed over.
  std::size_t pending_ = 1;
  bool again_;
  bool taken_ = false;
  bool cut_ = false;
  ObjectIDs leftOut_;
  std::function<void(ObjectIDs)> nextPass_;
  // The server's returns when the pass began, and whether an upload failed after one since.
  const std::uint64_t resumes_;
  bool failedAfterResume_ = false;
};

// The rows each flush sent as the probe since the server was last back: the next probe is the
// oldest row not tried yet, or the one tried longest ago, so that a row whose request is never
// answered (a proxy that drops its body) cannot stand for the server while others could go.
class ProbedRows {
 public:
  // Keeps, of `rows` (oldest first), the one that goes as the probe.
  template <class Row>
  void choose(std::vector<std::shared_ptr<Row>>& rows) {
    if (rows.empty()) return;
    std::lock_guard lock(mutex_);
    const auto resumes = RetryPolicy::shared().resumes();
    if (resumes != resumes_ || tried_.size() > kMost) {
      tried_.clear();
      resumes_ = resumes;
    }
    auto chosen = rows.begin();
    std::uint64_t chosenAt = UINT64_MAX;
    for (auto row = rows.begin(); row != rows.end(); ++row) {
      const auto found = tried_.find((*row)->objectID());
      const std::uint64_t at = found == tried_.end() ? 0 : found->second;
      if (at < chosenAt) {
        chosen = row;
        chosenAt = at;
      }
    }
    tried_[(*chosen)->objectID()] = ++probes_;
    rows = {*chosen};
  }

 private:
  static constexpr std::size_t kMost = 10000;
  std::mutex mutex_;
  std::uint64_t resumes_ = 0;
  std::uint64_t probes_ = 0;
  std::unordered_map<TessarynOfflineDBSynchroniser::ObjectID, std::uint64_t,
                     tessaryn::platform::store::ObjectIDHash>
      tried_;
};

ProbedRows& probedRows() {
  static auto* rows = new ProbedRows();
  return *rows;
}

// One pass of a flush: the fetched rows, oldest first, go in as few requests as their
// endpoint's array body takes once the retry policy gives the pass a turn. While the endpoint
// is in trouble or the server refuses the case's login, one row goes as the probe once the
// back-off is over, and none otherwise; after the server's return one request goes a turn, at
// the drain's pace. Either way the pass ends with the rows the policy held back left in the
// store, and the policy tells the offline manager when the next may go, which runs the flush
// again. With no hold, every request goes at once. `send` uploads the rows with what the turn
// spent, in at most the requests given.
template <class Row, class Stored, class Send>
void sendRows(TessarynOfflineDBSynchroniser& uploader, std::vector<std::shared_ptr<Row>>& rows,
              TessarynOfflineDBSynchroniser::ObjectIDs leftOut,
              std::function<void(TessarynOfflineDBSynchroniser::ObjectIDs)> nextPass,
              const Send& send) {
  auto& policy = RetryPolicy::shared();
  const auto turn = policy.takeTurn(RetryPolicy::Work::waited, RetryPolicy::Needs::login,
                                    storedRowEndpoint(*rows.front()), /*bulk=*/true);
  if (!turn) return;
  const bool full = rows.size() == TessarynOfflineDBSynchroniser::kMaxRowsPerPass;
  if (turn->probe) probedRows().choose(rows);
  auto pass = std::make_shared<FlushPass>(full, std::move(leftOut), std::move(nextPass));
  // A probe, or a turn of the pace, is one request: what it leaves is told unsent, and the
  // policy's tell runs the flush again.
  if (turn->single()) pass->cutShort();
  std::vector<Stored> batch;
  batch.reserve(rows.size());
  for (const auto& row : rows) {
    const auto id = row->objectID();
    // The service's guard, shared with the live path, refuses a row already on its way.
    if (!uploader.beginUpload(id)) {
      pass->skipped(id);
      continue;
    }
    batch.push_back({row, pass->upload(id, [&uploader, id] { uploader.endUpload(id); })});
  }
  if (!batch.empty()) send(std::move(batch), turn->spent, turn->single() ? 1 : SIZE_MAX);
  pass->handedOver();
}

}  // namespace

TessarynOfflineDBSynchroniser::TessarynOfflineDBSynchroniser()
    : queue_("DatabaseSaveQueueIssues") {}

std::optional<TessarynOfflineDBSynchroniser::FetchedRows<ManagedObject>>
TessarynOfflineDBSynchroniser::fetchRows(std::string_view entityName, const ObjectIDs& leaveOut,
                                         std::size_t limit) {
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return std::nullopt;
  auto context = TSDatabaseManager::shared().memorySaveContext();
  tessaryn::platform::store::FetchRequest request{std::string(entityName)};
  request.predicate = stillToSend(*context, entityName, {caseFilter(*serialNumber)});
  request.sortDescriptors = {{"createdAt", true}};
  // The rows the server refused wait out their own back-off (a row refused alone, or closed
  // without an answer while the server answers the others) before a flush sends them again.
  auto waiting = refusedRowsWaiting();
  waiting.insert(leaveOut.begin(), leaveOut.end());
  // Nor do the rows whose upload is under way, or that the server took while their synced mark
  // waits for the disk: a flush that met them first would take a turn and send nothing, every
  // time, while the rows behind them wait.
  for (const auto& id : storedRowsUnderWay()) waiting.insert(id);
  {
    std::lock_guard lock(mutex_);
    waiting.insert(inFlight_.begin(), inFlight_.end());
  }
  // The rows left out are among the oldest: as many more are fetched, and they are dropped.
  request.fetchLimit = limit + waiting.size();
  auto rows = context->fetch(request);
  if (!rows) {
    std::ostringstream text;
    text << "CRR entries fetch error " << rows.error();
    print(PrintCategory::Error, text.str());
    return std::nullopt;
  }
  auto& fetched = rows.value();
  std::erase_if(fetched, [&](const auto& row) { return waiting.contains(row->objectID()); });
  if (fetched.size() > limit) fetched.resize(limit);
  return FetchedRows<ManagedObject>{std::move(context), std::move(fetched)};
}

std::optional<std::int64_t> TessarynOfflineDBSynchroniser::countWaitingRows() {
  auto context = TSDatabaseManager::shared().memorySaveContext();
  std::int64_t total = 0;
  for (const auto entityName : {MOBarcode::entityName, MOShockEvent::entityName}) {
    tessaryn::platform::store::FetchRequest request{std::string(entityName)};
    request.predicate = stillToSend(*context, entityName, {});
    auto counted = context->count(request);
    if (!counted) return std::nullopt;
    total += counted.value();
  }
  return total;
}

void TessarynOfflineDBSynchroniser::markAsSynched(const ObjectID& id, std::function<void()> done) {
  queue_.async([id, done = std::move(done)] {
    auto context = TSDatabaseManager::shared().memorySaveContext();
    if (auto row = freshRow(context, id)) {
      const auto& entity = row->entity();
      if (entity.attributeIndex("isSynced")) row->setValue("isSynced", true);
      if (entity.attributeIndex("updatedAt")) row->setValue("updatedAt", tessaryn::platform::now());
      TSDatabaseManager::saveManagedObjectContext(*context);
    }
    if (done) done();
  });
}

void TessarynOfflineDBSynchroniser::markAsUnsendable(const ObjectID& id) {
  queue_.async([id] {
    auto context = TSDatabaseManager::shared().memorySaveContext();
    auto row = freshRow(context, id);
    if (!row || !row->entity().attributeIndex(kUnsendableAttribute)) return;
    row->setValue(std::string(kUnsendableAttribute), true);
    TSDatabaseManager::saveManagedObjectContext(*context);
  });
}

void TessarynOfflineDBSynchroniser::deleteSynchedObject(const ObjectID& id) {
  queue_.async([id] {
    auto context = TSDatabaseManager::shared().memorySaveContext();
    auto row = freshRow(context, id);
    if (!row) return;
    context->deleteObject(row);
    TSDatabaseManager::saveManagedObjectContext(*context);
  });
}

void TessarynOfflineDBSynchroniser::deleteSynched(std::string_view entityName) {
  auto context = TSDatabaseManager::shared().memorySaveContext();
  BatchDeleteRequest request{std::string(entityName), Predicate::equal("isSynced", true)};
  auto deleted = context->execute(request);
  std::ostringstream text;
  if (!deleted) {
    text << "Failed at deleting synched objects : " << deleted.error();
  } else if (deleted.value() > 0) {
    text << "CRR offline batch delete count: " << deleted.value();
  } else {
    return;
  }
  print(PrintCategory::CoreData, text.str());
}

bool TessarynOfflineDBSynchroniser::beginUpload(const ObjectID& id) {
  std::lock_guard lock(mutex_);
  return inFlight_.insert(id).second;
}

void TessarynOfflineDBSynchroniser::endUpload(const ObjectID& id) {
  std::lock_guard lock(mutex_);
  inFlight_.erase(id);
}

std::size_t TessarynOfflineDBSynchroniser::uploadsInFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_.size();
}

// --- Shock events --------------------------------------------------------------------------

ShockEventDBSynchroniser& ShockEventDBSynchroniser::shared() {
  static auto* instance = new ShockEventDBSynchroniser();
  return *instance;
}

void ShockEventDBSynchroniser::syncShockEvents() { flush({}); }

void ShockEventDBSynchroniser::flush(ObjectIDs leftOut) {
  queue().async([this, leftOut = std::move(leftOut)]() mutable {
    auto fetched = fetchNotSynchedEntries<MOShockEvent>(leftOut, kMaxRowsPerPass);
    if (!fetched || fetched->rows.empty()) return;
    sendRows<MOShockEvent, AddShockEventService::StoredShockEvent>(
        *this, fetched->rows, std::move(leftOut),
        [this](ObjectIDs next) { flush(std::move(next)); },
        [](std::vector<AddShockEventService::StoredShockEvent> rows, double spent,
           std::size_t requests) {
          AddShockEventService::submitStoredShockEvents(std::move(rows), spent, requests);
        });
  });
}

// --- Barcode scans -------------------------------------------------------------------------

BarcodeDBSynchroniser& BarcodeDBSynchroniser::shared() {
  static auto* instance = new BarcodeDBSynchroniser();
  return *instance;
}

bool BarcodeDBSynchroniser::barcodesAllowed() {
  const auto settings = TessarynSettings::shared().mobileDataTransferSettings();
  if (!settings || !settings->barcodeTransactionRecords) return false;
  switch (TessarynReachability::shared().reachabilityStatus()) {
    case tessaryn::platform::NetworkStatus::reachableViaWiFi:
      return true;
    case tessaryn::platform::NetworkStatus::reachableViaWWAN:
      return settings->barcodeTransactionCellularOrWifi;
    default:
      return false;
  }
}

void BarcodeDBSynchroniser::syncBarcodes() { flush({}); }

void BarcodeDBSynchroniser::flush(ObjectIDs leftOut) {
  // Each pass asks the settings and the network again.
  if (!barcodesAllowed()) return;
  queue().async([this, leftOut = std::move(leftOut)]() mutable {
    auto fetched = fetchNotSynchedEntries<MOBarcode>(leftOut, kMaxRowsPerPass);
    if (!fetched || fetched->rows.empty()) return;
    sendRows<MOBarcode, AddBarcodeService::StoredScan>(
        *this, fetched->rows, std::move(leftOut),
        [this](ObjectIDs next) { flush(std::move(next)); },
        [](std::vector<AddBarcodeService::StoredScan> rows, double spent, std::size_t requests) {
          AddBarcodeService::submitStoredBarcodes(std::move(rows), spent, requests);
        });
  });
}

}  // namespace tessaryn
