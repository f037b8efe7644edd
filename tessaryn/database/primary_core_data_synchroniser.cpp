// The live-sample writer's window of samples and its synchronous shock-event save.
#include "tessaryn/database/primary_core_data_synchroniser.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <utility>

#include "tessaryn/platform/application.h"
#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/notification_center.h"

#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/sample_entities.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/database/unsaved_live_rows.h"

namespace tessaryn {

namespace {

using Context = tessaryn::platform::store::ManagedObjectContext;
using CaseRow = std::shared_ptr<MOVevezIrod>;
using tessaryn::platform::Date;
using tessaryn::platform::store::ManagedObject;

// A row's times as if it had been inserted when its sample was handed over, not when the
// window's save ran: its update time, and its creation time unless the sample carries its own.
void stamp(ManagedObject& row, Date handedOver, bool created) {
  if (created) row.setValue("createdAt", handedOver);
  row.setValue("updatedAt", handedOver);
}

// One overload per kind of sample: the rows its entity's constructor makes.
struct InsertRow {
  const CaseRow& vevezIrod;
  Context& context;
  Date handedOver;
  void operator()(const Acceleration& sample) const {
    stamp(*MOAcceleration::insert(sample, vevezIrod, context), handedOver, false);
  }
  void operator()(const Motion& sample) const {
    stamp(*MOMotion::insert(sample, vevezIrod, context), handedOver, false);
  }
  void operator()(const IMU& sample) const {
    const auto row = MOIMU::insert(sample, vevezIrod, context);
    stamp(*row, handedOver, true);
    stamp(*row->acceleration(), handedOver, false);
    stamp(*row->angularVelocity(), handedOver, true);
    stamp(*row->direction(), handedOver, true);
  }
  void operator()(const Environment& sample) const {
    stamp(*MOEnvironment::insert(sample, vevezIrod, context), handedOver, false);
  }
  void operator()(const DistanceTravelled& hop) const {
    stamp(*MODistanceTravelled::insert(hop.toLocation, hop.fromLocation, hop.distance, vevezIrod,
                                       context),
          handedOver, true);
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

PrimaryCoreDataSynchroniser::PrimaryCoreDataSynchroniser() {
  // A host in the background may be suspended or ended without notice: the window goes to the
  // store first. The writer lives as long as the process, so the observer is never removed.
  tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      tessaryn::platform::ApplicationDidEnterBackgroundNotification,
      [this](const tessaryn::platform::Notification&) { flush(); });
  std::atexit([] { shared().flushAndWait(); });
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
  // The sample belongs to the case it came from, whatever is current when the window ends.
  auto vevezIrod = currentVevezIrodRow();
  if (!vevezIrod) return;
  const auto handedOver = tessaryn::platform::now();
  std::lock_guard lock(mutex_);
  if (pending_.vevezIrod && pending_.vevezIrod != vevezIrod) queueSave(takeBatchLocked());
  const bool opens = pending_.samples.empty();
  pending_.vevezIrod = std::move(vevezIrod);
  pending_.samples.push_back({std::move(sample), handedOver});
  if (!opens) return;
  // The timer only hands the window to the database queue, as a clock's timer must.
  auto clock = tessaryn::platform::Clock::currentShared();
  clock->schedule(clock->uptime() + std::chrono::duration_cast<tessaryn::platform::Clock::Duration>(
                                        std::chrono::duration<double>(kBatchWindow)),
                  [this, window = window_] {
                    std::lock_guard lock(mutex_);
                    // Flushed meanwhile: the samples waiting now belong to a later window, with
                    // a timer of its own.
                    if (window != window_ || pending_.samples.empty()) return;
                    queueSave(takeBatchLocked());
                  });
}

PrimaryCoreDataSynchroniser::Batch PrimaryCoreDataSynchroniser::takeBatchLocked() {
  ++window_;
  return std::exchange(pending_, {});
}

void PrimaryCoreDataSynchroniser::flush() {
  std::lock_guard lock(mutex_);
  if (!pending_.samples.empty()) queueSave(takeBatchLocked());
}

bool PrimaryCoreDataSynchroniser::flushAndWait(tessaryn::platform::TimeInterval timeout) {
  if (TSDatabaseManager::isOnOperationQueue()) {
    // Waiting for the queue from inside one of its blocks would never end: stored here.
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      if (pending_.samples.empty()) return true;
      batch = takeBatchLocked();
    }
    auto context = TSDatabaseManager::shared().memorySaveContext();
    context->performAndWait([&] { store(batch, *context); });
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(mutex_);
    if (pending_.samples.empty()) return true;
    // Queued under the lock, so that windows reach the database queue in their order.
    queueSave(takeBatchLocked());
    TSDatabaseManager::performBlock([done](const TSDatabaseManager::ContextPtr&) { done->set_value(); });
  }
  return done->get_future().wait_for(std::chrono::duration<double>(timeout)) ==
         std::future_status::ready;
}

void PrimaryCoreDataSynchroniser::queueSave(Batch batch) {
  // Called with the writer's lock held, so that windows reach the queue in their order.
  TSDatabaseManager::performBlock(
      [batch = std::make_shared<Batch>(std::move(batch))](const TSDatabaseManager::ContextPtr& context) {
        store(*batch, *context);
      });
}

void PrimaryCoreDataSynchroniser::store(const Batch& batch, Context& context) {
  // The case row may have been deleted since (a clean-up): its samples go with it.
  const auto vevezIrod = getObject<MOVevezIrod>(*batch.vevezIrod, context);
  if (!vevezIrod) return;
  for (const auto& [sample, handedOver] : batch.samples) {
    std::visit(InsertRow{vevezIrod, context, handedOver}, sample);
  }
  TSDatabaseManager::saveManagedObjectContext(context);
}

std::shared_ptr<MOShockEvent> PrimaryCoreDataSynchroniser::saveShockEvent(
    const ShockEvent& shockEvent) {
  if (!currentVevezIrodRow() || UnsavedLiveRows::shared().endedConnectionAccessory()) {
    // The session's case row is not current yet or could not be saved: the event is stored
    // now, and goes to the row once it is current (an event read before its connection ended,
    // to its own accessory's case).
    UnsavedLiveRows::shared().keepForCase(shockEvent, connectedSerialNumber());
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
