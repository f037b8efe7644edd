// The 30-day clean-up: one batch deletion per entity on the clean-up queue.
#include "tessaryn/database/database_cleanup_manager.h"

#include <sstream>
#include <string>
#include <vector>

#include "tessaryn/platform/store/fetch_request.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/sample_entities.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/foundation_extensions.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {

namespace {

using tessaryn::platform::store::KeepingReference;
using tessaryn::platform::store::Predicate;

// The length is compared first because the sizes are unsigned: for "CRR" and "Issue", 3 - 5 would
// wrap to a huge offset and substr would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Every issue and configurable-rate record whose upload is still due keeps the samples it
// points at: the record is uploaded with them.
std::vector<KeepingReference> keepingReferences(std::string_view entityName) {
  std::vector<KeepingReference> references;
  const auto model = TSDatabaseManager::shared().managedObjectModel();
  const auto* target = model->entity(entityName);
  if (!target) return references;
  for (const auto& referrer : model->entities()) {
    // Referring entities are chosen by the end of their name alone. A new entity that must hold on
    // to its samples has to end in "Issue" or "CRR", or its samples are deleted by age like the
    // others.
    if (!endsWith(referrer.name(), "Issue") && !endsWith(referrer.name(), "CRR")) continue;
    // With the flag, only rows not marked as synced hold their samples. An entity without it gets
    // no predicate, so each of its rows holds them.
    const bool hasSyncFlag = referrer.attributeIndex("isSynced").has_value();
    for (std::size_t t = 0; t < referrer.toOne.size(); ++t) {
      // toOne and toOneLinks run in parallel: position t gives the destination in one and the
      // index into the relationships in the other. An entity with several links to the target
      // yields one reference for each.
      if (referrer.toOneLinks[t].destination != target->index) continue;
      KeepingReference reference{referrer.name(),
                                 referrer.description.relationships[referrer.toOne[t]].name,
                                 std::nullopt};
      if (hasSyncFlag) reference.predicate = Predicate::notEqual("isSynced", true);
      references.push_back(std::move(reference));
    }
  }
  return references;
}

std::string describeCount(const std::optional<std::int64_t>& count) {
  return count ? "Optional(" + std::to_string(*count) + ")" : "nil";
}

// The number of rows deleted; nothing without a connected case, on a failure (logged) or
// when nothing was old enough.
template <class T>
std::optional<std::int64_t> batchDeleteEntries(std::optional<tessaryn::platform::Date> fromDate,
                                               tessaryn::platform::Date beforeDate) {
  // Looked up when the queued work runs and again for each entity, not when the clean-up was
  // requested.
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return std::nullopt;
  // The start is included and the end is not: from 1 May to 10 May, a row stamped exactly at the
  // start of 10 May stays. Ranges that meet at a date therefore never take a row twice.
  const Predicate dates =
      fromDate ? Predicate::andAll({Predicate::greaterOrEqual("createdAt", *fromDate),
                                    Predicate::less("createdAt", beforeDate)})
               : Predicate::less("createdAt", beforeDate);
  tessaryn::platform::store::BatchDeleteRequest request{std::string(T::entityName),
                                              Predicate::andAll({caseFilter(*serialNumber), dates}),
                                              keepingReferences(T::entityName)};
  auto context = TSDatabaseManager::shared().memorySaveContext();
  auto deleted = context->execute(request);
  if (!deleted) {
    std::ostringstream text;
    text << "Failed to execute request: " << deleted.error();
    print(PrintCategory::CoreData, text.str());
    return std::nullopt;
  }
  // A count of zero is turned into nothing and skips the save, so the log shows "nil" and not
  // "Optional(0)".
  if (deleted.value() <= 0) return std::nullopt;
  TSDatabaseManager::saveManagedObjectContext(*context);
  return deleted.value();
}

// Logs the outcome in each case, so a failed deletion leaves its error line followed by a "nil"
// count.
template <class T>
void clean(std::string_view logText, std::optional<tessaryn::platform::Date> fromDate,
           tessaryn::platform::Date beforeDate) {
  const auto count = batchDeleteEntries<T>(fromDate, beforeDate);
  print(PrintCategory::CoreData, std::string(logText) + describeCount(count));
}

}  // namespace

// The instance is created on first use, which the language makes thread-safe, and is never
// destroyed, so its queue lasts as long as the process.
DatabaseCleanupManager& DatabaseCleanupManager::shared() {
  static auto* instance = new DatabaseCleanupManager();
  return *instance;
}

DatabaseCleanupManager::DatabaseCleanupManager() : databaseCleanupQueue_("DatabaseCleanupQueue") {}

void DatabaseCleanupManager::cleanHistoricalDatabase() {
  cleanDatabase(kCleanDatabaseAfterDays);
}

void DatabaseCleanupManager::cleanDatabase(std::int64_t beforeDays) {
  // The cut-off is fixed at the time of the call, so waiting behind earlier work does not move it.
  // When no date can be worked out, nothing is queued.
  const auto cutOff = dateBeforeDays(tessaryn::platform::now(), beforeDays);
  if (!cutOff) return;
  cleanDatabase(std::nullopt, *cutOff);
}

void DatabaseCleanupManager::cleanDatabase(std::optional<tessaryn::platform::Date> fromDate,
                                           tessaryn::platform::Date beforeDate) {
  // The dates are captured by value because the caller has returned by the time the block runs.
  // All three deletions share one block, so work queued afterwards sees either none or all of them
  // finished.
  databaseCleanupQueue_.async([fromDate, beforeDate] {
    clean<MOAcceleration>("MOAcceleration batch delete count: ", fromDate, beforeDate);
    clean<MOEnvironment>("MOEnvironment batch delete count: ", fromDate, beforeDate);
    clean<MOShockEvent>("MOShockEvent batch delete count: ", fromDate, beforeDate);
  });
}

// Relies on the queue being serial: the block simply takes its place behind the clean-ups queued
// so far, and later ones wait for it.
void DatabaseCleanupManager::afterCleanups(std::function<void()> block) {
  databaseCleanupQueue_.async(std::move(block));
}

}  // namespace tessaryn
