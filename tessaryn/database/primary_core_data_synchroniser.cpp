// The live-sample writer's queue of samples and its synchronous shock-event save.
#include "tessaryn/database/primary_core_data_synchroniser.h"

#include <utility>

#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/sample_entities.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/database/unsaved_live_rows.h"

namespace tessaryn {

namespace {

using Context = tessaryn::platform::store::ManagedObjectContext;
using CaseRow = std::shared_ptr<MOVevezIrod>;

// One overload per kind of sample: the row its entity's constructor makes.
struct InsertRow {
  const CaseRow& vevezIrod;
  Context& context;
  void operator()(const Acceleration& sample) const {
    MOAcceleration::insert(sample, vevezIrod, context);
  }
  void operator()(const Motion& sample) const { MOMotion::insert(sample, vevezIrod, context); }
  void operator()(const IMU& sample) const { MOIMU::insert(sample, vevezIrod, context); }
  void operator()(const Environment& sample) const {
    MOEnvironment::insert(sample, vevezIrod, context);
  }
  void operator()(const DistanceTravelled& hop) const {
    MODistanceTravelled::insert(hop.toLocation, hop.fromLocation, hop.distance, vevezIrod, context);
  }
};

// The current case row's copy in `context`; null without a current case row or a copy.
CaseRow currentCaseRow(Context& context) {
  const auto current = currentVevezIrodRow();
  if (!current) return nullptr;
  return getObject<MOVevezIrod>(*current, context);
}

}  // namespace

PrimaryCoreDataSynchroniser& PrimaryCoreDataSynchroniser::shared() {
  static auto* instance = new PrimaryCoreDataSynchroniser();
  return *instance;
}

void PrimaryCoreDataSynchroniser::saveAcceleration(const Acceleration& acceleration) {
  enqueue(acceleration);
}
void PrimaryCoreDataSynchroniser::saveMotion(const Motion& motion) { enqueue(motion); }
void PrimaryCoreDataSynchroniser::saveIMU(const IMU& imu) { enqueue(imu); }
void PrimaryCoreDataSynchroniser::saveEnvironment(const Environment& environment) {
  enqueue(environment);
}
void PrimaryCoreDataSynchroniser::saveDistanceTravel(const DistanceTravelled& distance) {
  enqueue(distance);
}

void PrimaryCoreDataSynchroniser::enqueue(Sample sample) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(sample));
  if (blockQueued_) return;
  blockQueued_ = true;
  queueBlock();
}

std::vector<PrimaryCoreDataSynchroniser::Sample> PrimaryCoreDataSynchroniser::takeBatch() {
  std::lock_guard lock(mutex_);
  blockQueued_ = false;
  return std::exchange(pending_, {});
}

void PrimaryCoreDataSynchroniser::queueBlock() {
  // The batch is taken in the block's turn, so samples handed over until then join it; the
  // store is not opened while no case is current.
  auto batch = std::make_shared<std::vector<Sample>>();
  TSDatabaseManager::performBlockIf(
      [this, batch] {
        *batch = takeBatch();
        return !batch->empty() && currentVevezIrodRow() != nullptr;
      },
      [batch](const TSDatabaseManager::ContextPtr& context) {
        const auto vevezIrod = currentCaseRow(*context);
        if (!vevezIrod) return;
        const InsertRow insert{vevezIrod, *context};
        for (const auto& sample : *batch) std::visit(insert, sample);
        TSDatabaseManager::saveManagedObjectContext(*context);
      });
}

std::shared_ptr<MOShockEvent> PrimaryCoreDataSynchroniser::saveShockEvent(
    const ShockEvent& shockEvent) {
  if (!currentVevezIrodRow()) {
    // The session's case row is not current yet or could not be saved: the event is kept
    // until it can be stored under it.
    UnsavedLiveRows::shared().hold(shockEvent, connectedSerialNumber());
    return nullptr;
  }
  auto context = TSDatabaseManager::shared().memorySaveContext();
  std::shared_ptr<MOShockEvent> row;
  std::string serialNumber;
  bool saved = false;
  context->performAndWait([&] {
    const auto vevezIrod = currentCaseRow(*context);
    if (!vevezIrod) return;
    serialNumber = vevezIrod->serialNumber();
    row = MOShockEvent::insert(shockEvent, vevezIrod, *context);
    saved = !TSDatabaseManager::saveManagedObjectContext(*context);
  });
  if (!row) return nullptr;
  if (!saved) {
    // The save failed (logged; a full disk, say) and took the row out of its context: the
    // event is kept, stored once the store takes it again and sent from memory meanwhile.
    UnsavedLiveRows::shared().hold(shockEvent, serialNumber);
    return nullptr;
  }
  // The row shares ownership of its context, which goes when the caller lets go of the row.
  struct Owner {
    TSDatabaseManager::ContextPtr context;
    std::shared_ptr<MOShockEvent> row;
  };
  auto owner = std::make_shared<Owner>(Owner{std::move(context), row});
  return std::shared_ptr<MOShockEvent>(owner, row.get());
}

}  // namespace tessaryn
