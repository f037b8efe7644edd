// The database manager: the one owner of the object model, the persistent container and its
// contexts; the entry through which writers run background work; the save every writer uses;
// and the shared queries, so that every read of a case's rows selects that case the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/store/fetch_request.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/model.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/db_query.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {

// The directory that holds the store; the store file inside it is named after the model.
inline constexpr std::string_view DatabaseFileName = "Tessaryn_1.2.sqlite";

// The container of the framework's store, placed in the app group's database folder.
class TessarynPersistentContainer : public tessaryn::platform::store::PersistentContainer {
 public:
  TessarynPersistentContainer(std::string name,
                              std::shared_ptr<const tessaryn::platform::store::ManagedObjectModel> model);

  // The database folder followed by DatabaseFileName; without one (no app group, or the
  // folder could not be made) the documents folder followed by DatabaseFileName.
  static std::optional<std::filesystem::path> defaultDirectoryURL();
  // The same rule for a given database folder.
  static std::optional<std::filesystem::path> directoryURL(
      const std::optional<std::string>& databaseDirectory);
};

// A typed fetch request for entity class T: its entity is T's class name, and nothing else
// is set.
template <class T>
tessaryn::platform::store::FetchRequest fetchRequest() {
  return tessaryn::platform::store::FetchRequest(std::string(T::entityName));
}

// The object with `object`'s identifier registered in `context`, as a T; null when the
// context cannot have it (deleted, not yet saved where the context can see it, or not a T).
template <class T>
std::shared_ptr<T> getObject(const tessaryn::platform::store::ManagedObject& object,
                             tessaryn::platform::store::ManagedObjectContext& context) {
  auto found = context.existingObject(object.objectID());
  if (!found) return nullptr;
  return std::dynamic_pointer_cast<T>(found.value());
}

// Thread safety: any thread. Blocks given to performBlock() run one at a time, in the order
// they were given, each on a fresh background context, on the queue
// "DatabaseManagerOperationQueue". The view context is safe from any thread; its users need
// not hop to the main queue. A clean stop (the host stopping the main loop) ends, after what the
// stop lets finish, with every save on the disk, waiting up to kStopSyncSeconds for the store's
// sync.
class TSDatabaseManager {
 public:
  static constexpr tessaryn::platform::TimeInterval kStopSyncSeconds = 5.0;

  using Context = tessaryn::platform::store::ManagedObjectContext;
  using ContextPtr = std::shared_ptr<Context>;

  static TSDatabaseManager& shared();

  // Whether the caller runs on the queue performBlock() runs its blocks on: a block there that
  // waits for a later one would wait for ever.
  static bool isOnOperationQueue();

  // The container's view context; the same on every call.
  ContextPtr databaseSaveContext();
  // A new background context on every call.
  ContextPtr memorySaveContext();
  std::shared_ptr<const tessaryn::platform::store::ManagedObjectModel> managedObjectModel();
  // Created and loaded on first read. A store that fails to load is logged once; the
  // container stays, and every later fetch and save through it fails and is logged by its
  // caller.
  std::shared_ptr<tessaryn::platform::store::PersistentContainer> persistentContainer();
  // Replaces the container (a host's own location, or a test's); it is loaded on next read.
  void setPersistentContainer(std::shared_ptr<tessaryn::platform::store::PersistentContainer> container);
  // Loads the store now, without a log line, and answers why it cannot be used. A container
  // that failed is dropped, so the next use tries again (after space was freed, say).
  std::optional<tessaryn::platform::NSError> loadStore();

  // Queues `block`; returns at once.
  static void performBlock(std::function<void(const ContextPtr&)> block);
  // The same, but `condition` is asked first, in the block's turn: when it answers false no
  // context is made (nor the store opened) and the block does not run.
  static void performBlockIf(std::function<bool()> condition,
                             std::function<void(const ContextPtr&)> block);
  // Saves `context` when it has changes. A failure is logged, and the context is rolled back
  // to its last saved state (so the next save is not held back by the failed changes); the
  // error is returned to callers that care. A store that keeps failing (a full disk under a
  // stream of samples) logs at most one line a minute, counting the failures it stands for.
  // The first failure of the file itself posts StoreUnavailable (on the main queue) with its
  // cause; the next one posts it again only after a save has gone through.
  static std::optional<tessaryn::platform::NSError> saveManagedObjectContext(Context& context);

  // --- Queries -------------------------------------------------------------------------

  // Logs the number of rows of an entity.
  static void count(std::string_view entityName);

  // The existing row of T whose `parameter` (an attribute, or a key path through a to-one)
  // equals `value`, else a new row of T inserted into `context` and not saved. When the
  // lookup fails the error is logged and returned, and nothing is inserted: inserting then
  // could make a second row for the same key.
  template <class T>
  static tessaryn::platform::store::Result<std::shared_ptr<T>> createOrUpdateManagedObject(
      Context& context, std::string_view parameter, std::string_view value);

  // One aggregate row over the connected case's rows of T created from `fromDate`
  // (inclusive) to `toDate` (exclusive), so that consecutive ranges such as days count each
  // row once; nothing without a connected case, on a failed fetch, or when R declines the row.
  template <class T, QueryResultType R>
  static std::optional<R> getDetails(const std::vector<DBQuery>& query, tessaryn::platform::Date fromDate,
                                     tessaryn::platform::Date toDate);
  // The same aggregate over the rows of the case `serialNumber`, telling a failure from a
  // range without rows: an error when the query cannot run (logged), no value when the range
  // holds no rows (or R declines the row).
  template <class T, QueryResultType R>
  static tessaryn::platform::store::Result<std::optional<R>> queryDetails(
      const std::vector<DBQuery>& query, const std::string& serialNumber,
      tessaryn::platform::Date fromDate, tessaryn::platform::Date toDate);
  // One aggregate column per query, in the same order; an error for a function the store
  // does not compute.
  static tessaryn::platform::store::Result<std::vector<tessaryn::platform::store::ExpressionDescription>>
  getPropertiesToFetch(const std::vector<DBQuery>& query);

  // The connected case's rows of T created from `fromDate` (inclusive, or from the start)
  // to `beforeDate` (exclusive), oldest first. Rows R declines are left out.
  template <class T, HistorialDataType R>
  static std::optional<std::vector<R>> fetchEntries(std::optional<tessaryn::platform::Date> fromDate,
                                                    tessaryn::platform::Date beforeDate);
  // The newest rows of the connected case that satisfy every required predicate, at most
  // `fetchLimit` (0: all), newest first.
  template <class T, HistorialDataType R>
  static std::optional<std::vector<R>> fetchEntries(
      const std::optional<std::vector<tessaryn::platform::store::Predicate>>& requiredPredicates,
      std::size_t fetchLimit);

 private:
  TSDatabaseManager();
  // At a clean stop: waits for the current store's sync, saying so when it does not end.
  void syncSavesAtStop();

  template <class T>
  static tessaryn::platform::store::Result<std::shared_ptr<T>> getEntity(Context& context,
                                                               std::string_view parameter,
                                                               std::string_view value);
  template <class T, HistorialDataType R>
  static std::optional<std::vector<R>> fetchConverted(const tessaryn::platform::store::FetchRequest& request,
                                                      std::string_view errorText);

  tessaryn::platform::DispatchQueue dbManagerOperationQueue_;
  std::mutex mutex_;
  std::shared_ptr<const tessaryn::platform::store::ManagedObjectModel> managedObjectModel_;
  std::shared_ptr<tessaryn::platform::store::PersistentContainer> persistentContainer_;
  bool containerLoaded_ = false;
  // The failed saves of the current container since its last logged one.
  struct SaveFailures {
    std::optional<tessaryn::platform::Clock::Duration> lastLogged;
    std::int64_t unlogged = 0;
    // StoreUnavailable was posted and no save has gone through since.
    bool hostTold = false;
  } saveFailures_;
};

// --- Template definitions ------------------------------------------------------------------

template <class T>
tessaryn::platform::store::Result<std::shared_ptr<T>> TSDatabaseManager::getEntity(Context& context,
                                                                         std::string_view parameter,
                                                                         std::string_view value) {
  auto request = fetchRequest<T>();
  request.predicate =
      tessaryn::platform::store::Predicate::equal(std::string(parameter), tessaryn::platform::store::Value(value));
  auto rows = context.fetch(request);
  if (!rows) {
    print(PrintCategory::Error, rows.error());
    return rows.error();
  }
  // The last in store order: the most recently inserted match.
  if (rows.value().empty()) return std::shared_ptr<T>();
  return std::dynamic_pointer_cast<T>(rows.value().back());
}

template <class T>
tessaryn::platform::store::Result<std::shared_ptr<T>> TSDatabaseManager::createOrUpdateManagedObject(
    Context& context, std::string_view parameter, std::string_view value) {
  auto existing = getEntity<T>(context, parameter, value);
  if (!existing || existing.value()) return existing;
  return context.template insertNewObject<T>();
}

template <class T, QueryResultType R>
std::optional<R> TSDatabaseManager::getDetails(const std::vector<DBQuery>& query,
                                               tessaryn::platform::Date fromDate, tessaryn::platform::Date toDate) {
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return std::nullopt;
  auto details = queryDetails<T, R>(query, *serialNumber, fromDate, toDate);
  if (!details) return std::nullopt;
  return std::move(details).value();
}

template <class T, QueryResultType R>
tessaryn::platform::store::Result<std::optional<R>> TSDatabaseManager::queryDetails(
    const std::vector<DBQuery>& query, const std::string& serialNumber,
    tessaryn::platform::Date fromDate, tessaryn::platform::Date toDate) {
  using tessaryn::platform::store::Predicate;
  const auto logFailure = [](const tessaryn::platform::NSError& error) {
    std::ostringstream text;
    text << T::entityName << " details error: " << error;
    print(PrintCategory::Error, text.str());
    return error;
  };
  auto properties = getPropertiesToFetch(query);
  if (!properties) return logFailure(properties.error());
  auto context = shared().memorySaveContext();
  auto request = fetchRequest<T>();
  request.predicate = Predicate::andAll(
      {caseFilter(serialNumber),
       Predicate::andAll({Predicate::greaterOrEqual("createdAt", fromDate),
                          Predicate::less("createdAt", toDate)})});
  request.propertiesToFetch = std::move(properties.value());
  auto rows = context->fetchDictionaries(request);
  if (!rows) return logFailure(rows.error());
  if (rows.value().empty()) return std::optional<R>();
  return R::fromResponse(rows.value().front());
}

template <class T, HistorialDataType R>
std::optional<std::vector<R>> TSDatabaseManager::fetchConverted(
    const tessaryn::platform::store::FetchRequest& request, std::string_view errorText) {
  auto context = shared().memorySaveContext();
  auto rows = context->fetch(request);
  if (!rows) {
    std::ostringstream text;
    text << errorText << rows.error();
    print(PrintCategory::Error, text.str());
    return std::nullopt;
  }
  std::vector<R> entries;
  entries.reserve(rows.value().size());
  for (const auto& row : rows.value()) {
    if (auto entry = R::fromManagedObject(*row)) entries.push_back(std::move(*entry));
  }
  return entries;
}

template <class T, HistorialDataType R>
std::optional<std::vector<R>> TSDatabaseManager::fetchEntries(
    std::optional<tessaryn::platform::Date> fromDate, tessaryn::platform::Date beforeDate) {
  using tessaryn::platform::store::Predicate;
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return std::nullopt;
  auto request = fetchRequest<T>();
  const Predicate dates =
      fromDate ? Predicate::andAll({Predicate::greaterOrEqual("createdAt", *fromDate),
                                    Predicate::less("createdAt", beforeDate)})
               : Predicate::less("createdAt", beforeDate);
  request.predicate = Predicate::andAll({caseFilter(*serialNumber), dates});
  request.sortDescriptors = {{"createdAt", true}};
  return fetchConverted<T, R>(request, "Fetch historical entries error ");
}

template <class T, HistorialDataType R>
std::optional<std::vector<R>> TSDatabaseManager::fetchEntries(
    const std::optional<std::vector<tessaryn::platform::store::Predicate>>& requiredPredicates,
    std::size_t fetchLimit) {
  using tessaryn::platform::store::Predicate;
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return std::nullopt;
  auto request = fetchRequest<T>();
  std::vector<Predicate> parts = requiredPredicates.value_or(std::vector<Predicate>{});
  parts.push_back(caseFilter(*serialNumber));
  request.predicate = Predicate::andAll(std::move(parts));
  request.sortDescriptors = {{"createdAt", false}};
  request.fetchLimit = fetchLimit;
  return fetchConverted<T, R>(request, "CRR entries fetch error ");
}

}  // namespace tessaryn
