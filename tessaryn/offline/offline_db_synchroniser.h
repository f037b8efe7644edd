// The uploaders of rows that could not be sent when they were made: shock events, barcode
// scans and stored issues. Each uploader runs its flushes one at a time on a serial queue of
// its own and keeps the identifiers of the rows whose upload it has started and not yet seen
// end, so a row is never sent twice at once. The shock-event and barcode flushes fetch at most
// 200 unsynced rows of the connected case per pass, oldest first, leaving out the rows already
// on their way (with another pass or path, or taken with their synced mark not yet saved), and
// send them in as few requests as their endpoint's array body takes: a backlog goes in full
// requests, whose pace the retry policy bounds. They run the next pass while a pass was full and
// every upload it sent reached the server, taken or refused, and one at least was taken, so that
// a backlog drains in one connection past a row the server refuses, which the later passes of
// that run leave out: it goes again with the next flush. The issues flush fetches at most 100
// rows, each its own request. A row that can never be sent is flagged and leaves the fetch
// window, so it cannot hold back newer rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/store/managed_object.h"

namespace tessaryn {

// The attribute that marks a row the server can never be sent; only entities that can hold
// such rows declare it.
inline constexpr std::string_view kUnsendableAttribute = "isUnsendable";

// Thread safety: every member may be called from any thread. Each fetch works on a fresh
// context of the calling thread's own (the rows it answers are confined to that thread), each
// marking on a fresh context on the uploader's queue.
class TessarynOfflineDBSynchroniser {
 public:
  using ObjectID = tessaryn::platform::store::ObjectID;
  using ObjectIDs = std::unordered_set<ObjectID, tessaryn::platform::store::ObjectIDHash>;
  static constexpr std::size_t kMaxFetchLimit = 100;
  // The rows of one pass of the shock-event and barcode flushes: a full request's.
  static constexpr std::size_t kMaxRowsPerPass = 200;

  virtual ~TessarynOfflineDBSynchroniser() = default;
  TessarynOfflineDBSynchroniser(const TessarynOfflineDBSynchroniser&) = delete;
  TessarynOfflineDBSynchroniser& operator=(const TessarynOfflineDBSynchroniser&) = delete;

  // Fetched rows with the context they live in: a row reads its relationships through its
  // context, so the context is kept as long as the rows are.
  template <class T>
  struct FetchedRows {
    TSDatabaseManager::ContextPtr context;
    std::vector<std::shared_ptr<T>> rows;
  };

  // The connected case's unsynced rows of T, oldest first, at most `limit`, without those
  // flagged unsendable, those in `leaveOut` and those whose upload is under way; nothing without
  // a connected case or when the fetch fails ("CRR entries fetch error ..." in Error). Runs on
  // the calling thread, on a fresh context.
  template <class T>
  std::optional<FetchedRows<T>> fetchNotSynchedEntries(const ObjectIDs& leaveOut = {},
                                                       std::size_t limit = kMaxFetchLimit);

  // How many scans and shock events of every case the store holds unsynced and not flagged
  // unsendable: the rows that wait to be sent. On the calling thread, on a fresh context; none
  // when the store cannot be read.
  static std::optional<std::int64_t> countWaitingRows();

  // On the uploader's queue: the row, when it still exists, gets isSynced true and updatedAt
  // now (as far as its entity has them) and is saved. `done`, if given, runs afterwards there.
  void markAsSynched(const ObjectID& id, std::function<void()> done = {});
  // On the uploader's queue: the row, when it still exists and its entity has the flag, is
  // flagged unsendable and saved; it stays unsynced.
  void markAsUnsendable(const ObjectID& id);
  // On the uploader's queue: deletes the row when it still exists.
  void deleteSynchedObject(const ObjectID& id);
  // On the uploader's queue: deletes the synced rows of T of every case in the store itself.
  template <class T>
  void deleteSynchedObjects();

  // The in-flight set: begin answers false when the row's upload is already under way.
  bool beginUpload(const ObjectID& id);
  void endUpload(const ObjectID& id);
  std::size_t uploadsInFlight() const;

  tessaryn::platform::DispatchQueue& queue() { return queue_; }

 protected:
  TessarynOfflineDBSynchroniser();

 private:
  std::optional<FetchedRows<tessaryn::platform::store::ManagedObject>> fetchRows(
      std::string_view entityName, const ObjectIDs& leaveOut, std::size_t limit);
  static void deleteSynched(std::string_view entityName);

  tessaryn::platform::DispatchQueue queue_;
  mutable std::mutex mutex_;
  ObjectIDs inFlight_;
};

// Shock events go on Wi-Fi and cellular alike, through the live upload's service (whose own
// in-flight guard the live path shares).
class ShockEventDBSynchroniser final : public TessarynOfflineDBSynchroniser {
 public:
  static ShockEventDBSynchroniser& shared();
  // Queues one flush and returns.
  void syncShockEvents();

 private:
  ShockEventDBSynchroniser() = default;
  // One pass, leaving out the rows the run's earlier passes left out.
  void flush(ObjectIDs leftOut);
};

// Scans go only while the settings document switches barcode transactions on, on Wi-Fi, or
// on cellular when the document allows it.
class BarcodeDBSynchroniser final : public TessarynOfflineDBSynchroniser {
 public:
  static BarcodeDBSynchroniser& shared();
  // Checks the settings and the network on the calling thread, then queues one flush.
  void syncBarcodes();
  // Whether scans may go now.
  static bool barcodesAllowed();

 private:
  BarcodeDBSynchroniser() = default;
  void flush(ObjectIDs leftOut);
};

// --- Template definitions ------------------------------------------------------------------

template <class T>
std::optional<TessarynOfflineDBSynchroniser::FetchedRows<T>>
TessarynOfflineDBSynchroniser::fetchNotSynchedEntries(const ObjectIDs& leaveOut,
                                                      std::size_t limit) {
  auto fetched = fetchRows(T::entityName, leaveOut, limit);
  if (!fetched) return std::nullopt;
  FetchedRows<T> typed{std::move(fetched->context), {}};
  typed.rows.reserve(fetched->rows.size());
  for (auto& row : fetched->rows) {
    if (auto cast = std::dynamic_pointer_cast<T>(row)) typed.rows.push_back(std::move(cast));
  }
  return typed;
}

template <class T>
void TessarynOfflineDBSynchroniser::deleteSynchedObjects() {
  queue_.async([] { deleteSynched(T::entityName); });
}

}  // namespace tessaryn
