// The uploaders' shared row operations and the shock-event and barcode flushes.
#include "tessaryn/offline/offline_db_synchroniser.h"

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/core/tessaryn_reachability.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/settings/tessaryn_settings.h"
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

// The row with that identity in a fresh context, or null when the store has none.
std::shared_ptr<ManagedObject> freshRow(const TSDatabaseManager::ContextPtr& context,
                                        const TessarynOfflineDBSynchroniser::ObjectID& id) {
  if (!id.isValid() || id.isTemporaryID()) return nullptr;
  auto row = context->existingObject(id);
  return row ? row.value() : nullptr;
}

// One pass of a flush: the rows fetched are sent together, and once every upload has ended the
// next pass follows when this one was full (a backlog is left) and every row in it reached the
// server; a failure, or a row already on its way with another pass, leaves the rest for the
// next run. Thread safety: the uploads' completions may come on any thread.
class FlushPass : public std::enable_shared_from_this<FlushPass> {
 public:
  FlushPass(bool full, std::function<void()> nextPass)
      : again_(full), nextPass_(std::move(nextPass)) {}

  // Counts one upload in; answers the completion to hand the upload, which runs `ended` last:
  // once no upload is in flight, the next pass is queued already. The last row's own mark is
  // saved by then, so the next pass does not fetch it.
  RowUploadCompletion upload(std::function<void()> ended) {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    return [self = shared_from_this(), ended = std::move(ended)](bool synced) {
      self->end(synced);
      ended();
    };
  }
  void skipped() {
    std::lock_guard lock(mutex_);
    again_ = false;
  }
  // Every row of the pass has been handed over.
  void handedOver() { end(true); }

 private:
  void end(bool synced) {
    bool next = false;
    {
      std::lock_guard lock(mutex_);
      if (!synced) again_ = false;
      next = --pending_ == 0 && again_;
    }
    if (next) nextPass_();
  }

  std::mutex mutex_;
  // The pass itself counts as one until every row is handed over.
  std::size_t pending_ = 1;
  bool again_;
  std::function<void()> nextPass_;
};

}  // namespace

TessarynOfflineDBSynchroniser::TessarynOfflineDBSynchroniser()
    : queue_("DatabaseSaveQueueIssues") {}

std::optional<TessarynOfflineDBSynchroniser::FetchedRows<ManagedObject>>
TessarynOfflineDBSynchroniser::fetchRows(std::string_view entityName) {
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return std::nullopt;
  auto context = TSDatabaseManager::shared().memorySaveContext();
  tessaryn::platform::store::FetchRequest request{std::string(entityName)};
  std::vector<Predicate> parts{caseFilter(*serialNumber), Predicate::equal("isSynced", false)};
  // Nil counts as not flagged.
  if (hasAttribute(*context, entityName, kUnsendableAttribute)) {
    parts.push_back(Predicate::notEqual(std::string(kUnsendableAttribute), true));
  }
  request.predicate = Predicate::andAll(std::move(parts));
  request.sortDescriptors = {{"createdAt", true}};
  request.fetchLimit = kMaxFetchLimit;
  auto rows = context->fetch(request);
  if (!rows) {
    std::ostringstream text;
    text << "CRR entries fetch error " << rows.error();
    print(PrintCategory::Error, text.str());
    return std::nullopt;
  }
  return FetchedRows<ManagedObject>{std::move(context), std::move(rows.value())};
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

void ShockEventDBSynchroniser::syncShockEvents() {
  queue().async([this] {
    auto fetched = fetchNotSynchedEntries<MOShockEvent>();
    if (!fetched) return;
    auto pass = std::make_shared<FlushPass>(fetched->rows.size() == kMaxFetchLimit,
                                            [this] { syncShockEvents(); });
    for (const auto& row : fetched->rows) {
      // The service's guard, shared with the live path, refuses a row already on its way.
      if (!beginUpload(row->objectID())) {
        pass->skipped();
        continue;
      }
      const auto id = row->objectID();
      AddShockEventService::submitShockEventData(row,
                                                 pass->upload([this, id] { endUpload(id); }));
    }
    pass->handedOver();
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

void BarcodeDBSynchroniser::syncBarcodes() {
  if (!barcodesAllowed()) return;
  queue().async([this] {
    auto fetched = fetchNotSynchedEntries<MOBarcode>();
    if (!fetched) return;
    // The next pass asks the settings and the network again.
    auto pass = std::make_shared<FlushPass>(fetched->rows.size() == kMaxFetchLimit,
                                            [this] { syncBarcodes(); });
    for (const auto& row : fetched->rows) {
      if (!beginUpload(row->objectID())) {
        pass->skipped();
        continue;
      }
      const auto id = row->objectID();
      AddBarcodeService::submitBarcodeData(row, pass->upload([this, id] { endUpload(id); }));
    }
    pass->handedOver();
  });
}

}  // namespace tessaryn
