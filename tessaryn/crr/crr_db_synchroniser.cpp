// One resend run: fetch a batch of the connected case's unsynced rows of the kind, oldest
// first; publish, confirm and delete them one by one; fetch again after a full batch.
#include "tessaryn/crr/crr_db_synchroniser.h"

#include <sstream>
#include <thread>

#include "tessaryn/crr/mqtt_publisher.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/auth_token.h"

namespace tessaryn {

namespace {

using tessaryn::platform::store::FetchRequest;
using tessaryn::platform::store::ManagedObjectContext;
using tessaryn::platform::store::Predicate;

std::string_view entityName(CRRKind kind) {
  switch (kind) {
    case CRRKind::acceleration: return MOAccelerationCRR::entityName;
    case CRRKind::temperature: return MOTemperatureCRR::entityName;
    case CRRKind::humidity: return MOHumidityCRR::entityName;
    case CRRKind::heatIndex: return MOHeatIndexCRR::entityName;
    case CRRKind::altitude: return MOAltitudeCRR::entityName;
    case CRRKind::location: return MOLocationCRR::entityName;
    case CRRKind::distanceTravelled: return MODistanceTravelledCRR::entityName;
    case CRRKind::imu: return MOIMUCRR::entityName;
  }
  return {};
}

// The connected case's unsynced rows, oldest first, at most one batch; nothing without a
// connected case or when the fetch fails (logged).
std::optional<std::vector<std::shared_ptr<tessaryn::platform::store::ManagedObject>>> fetchBatch(
    CRRKind kind, ManagedObjectContext& context) {
  const auto serialNumber = connectedSerialNumber();
  if (!serialNumber) return std::nullopt;
  FetchRequest request{std::string(entityName(kind))};
  request.predicate =
      Predicate::andAll({caseFilter(*serialNumber), Predicate::notEqual("isSynced", true)});
  request.sortDescriptors = {{"createdAt", true}};
  request.fetchLimit = CRRDBSynchroniser::kMaxFetchLimit;
  auto rows = context.fetch(request);
  if (!rows) {
    std::ostringstream text;
    text << "CRR entries fetch error " << rows.error();
    print(PrintCategory::Error, text.str());
    return std::nullopt;
  }
  return rows.value();
}

}  // namespace

CRRDBSynchroniser& CRRDBSynchroniser::shared() {
  static auto* instance = new CRRDBSynchroniser();
  return *instance;
}

CRRDBSynchroniser::CRRDBSynchroniser() : databaseSaveQueueIssues_("DatabaseSaveQueueIssues") {}

void CRRDBSynchroniser::sync(CRRKind kind) {
  databaseSaveQueueIssues_.async([this, kind] { run(kind); });
}

void CRRDBSynchroniser::afterQueuedRuns(std::function<void()> block) {
  databaseSaveQueueIssues_.async(std::move(block));
}

void CRRDBSynchroniser::run(CRRKind kind) {
  const auto token = storedAccessToken();
  if (!token) return;
  auto context = TSDatabaseManager::shared().memorySaveContext();
  for (;;) {
    const auto rows = fetchBatch(kind, *context);
    if (!rows || rows->empty()) return;
    print(PrintCategory::CRR, "Resending " + std::to_string(rows->size()) + " stored records of " +
                                  std::string(entityName(kind)));
    for (const auto& object : *rows) {
      if (stopSynchingEntries()) return;
      if (object->objectID().isTemporaryID()) continue;
      const auto* row = dynamic_cast<const MOCRRRow*>(object.get());
      const auto payload = row ? crr_payload::stored(kind, *row, *token) : std::nullopt;
      if (!payload) continue;
      // The row goes only once its record is on the broker's connection; a record that met
      // no publisher, or a connection that ended, keeps it for the next connection.
      if (!TessarynMQTTQueue::publishDataAndWait(MQTTPublish(*payload, topic(kind)), kWriteTimeout)) {
        print(PrintCategory::CRR, "Resend of " + std::string(entityName(kind)) +
                                      " stopped: the record was not published");
        return;
      }
      if (auto record = std::dynamic_pointer_cast<MOIMUCRR>(object)) {
        MOIMUCRR::deleteWithChildren(record, *context);
      } else {
        context->deleteObject(object);
      }
      // A deletion that cannot be saved would hand the same row out again: end the run.
      if (TSDatabaseManager::saveManagedObjectContext(*context)) return;
      std::this_thread::sleep_for(kPause);
    }
    if (rows->size() < kMaxFetchLimit) return;
  }
}

}  // namespace tessaryn
