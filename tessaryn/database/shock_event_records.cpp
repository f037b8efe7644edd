// Shock-event rows with their ordered samples, the models rebuilt from them, and the history.
#include "tessaryn/database/shock_event_records.h"

#include <cmath>

#include "tessaryn/database/detail/row_values.h"
#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/store/fetch_request.h"
#include "tessaryn/platform/uuid.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/raw_enumeration.h"

namespace tessaryn {

namespace {

using detail::floatOf;

// Moves shock events between the ShockEvent model and store rows, in both directions. Writing
// makes one event row and attaches a sample row for each shock; reading casts the row to its
// class, rebuilds the samples in relation order and then the model. The two sides meet only in the
// attribute names given as strings, so a key changed in an insert must change in its getter too.
// The history query runs the read path on a global queue, with StoredShockEvent as the result type
// it hands to the database manager's fetch.
struct StoredShockEvent {
  ShockEvent event;
  static std::optional<StoredShockEvent> fromManagedObject(
      const tessaryn::platform::store::ManagedObject& managedObject) {
    auto event = shockEventFromManagedObject(managedObject);
    if (!event) return std::nullopt;
    return StoredShockEvent{std::move(*event)};
  }
};

}  // namespace

float MOShockEventAcceleration::x() const { return floatOf(*this, "x"); }
float MOShockEventAcceleration::y() const { return floatOf(*this, "y"); }
float MOShockEventAcceleration::z() const { return floatOf(*this, "z"); }
float MOShockEventAcceleration::magnitude() const { return floatOf(*this, "magnitude"); }
float MOShockEventAcceleration::total() const { return floatOf(*this, "total"); }

std::shared_ptr<MOShockEventAcceleration> MOShockEventAcceleration::insert(
    const ShockData& shockData, tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MOShockEventAcceleration>();
  row->setValue("x", shockData.xValue());
  row->setValue("y", shockData.yValue());
  row->setValue("z", shockData.zValue());
  // Magnitude and total are stored as the model gives them and read back the same way; neither is
  // worked out again from x, y and z.
  row->setValue("magnitude", shockData.magnitude());
  row->setValue("total", shockData.total());
  return row;
}

tessaryn::platform::Date MOShockEvent::createdAt() const {
  // A row without a date reads as a default-constructed Date, so a caller cannot tell a missing
  // value from that date.
  return value("createdAt").dateValue().value_or(tessaryn::platform::Date{});
}
std::string MOShockEvent::eventName() const {
  return value("eventName").stringValue().value_or("");
}
float MOShockEvent::fallTime() const { return floatOf(*this, "fallTime"); }
float MOShockEvent::height() const { return floatOf(*this, "height"); }
float MOShockEvent::samplingRate() const { return floatOf(*this, "samplingRate"); }
std::uint16_t MOShockEvent::type() const {
  // A missing type reads as 0. The cast keeps only the low 16 bits, so a stored 65537 would read
  // as 1.
  return static_cast<std::uint16_t>(value("type").integerValue().value_or(0));
}
std::vector<std::shared_ptr<MOShockEventAcceleration>> MOShockEvent::shockEventAccelerations()
    const {
  std::vector<std::shared_ptr<MOShockEventAcceleration>> samples;
  for (const auto& row : objects("shockEventAccelerations")) {
    // A related row of another class casts to null and is left out, so the result can be shorter
    // than the relation.
    if (auto sample = std::dynamic_pointer_cast<MOShockEventAcceleration>(row)) {
      samples.push_back(std::move(sample));
    }
  }
  return samples;
}

std::shared_ptr<MOShockEvent> MOShockEvent::insert(const ShockEvent& shockEvent,
                                                   const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                                   tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MOShockEvent>();
  row->setObject("vevezIrod", vevezIrod);
  // The model's whole-number rate is kept as a float, which is exact up to 16,777,216; reading
  // truncates it back, so 1600 returns as 1600.
  row->setValue("samplingRate", static_cast<float>(shockEvent.samplingRate()));
  row->setValue("fallTime", shockEvent.fallTime());
  row->setValue("eventName", shockEvent.eventName());
  row->setValue("height", shockEvent.freeFallHeight());
  // The samples are added in the order of `shocks`, which is the order a rebuilt event gets them
  // in. They are made in the event's own context, as related rows must be.
  for (const auto& shock : shockEvent.shocks) {
    row->addObject("shockEventAccelerations", MOShockEventAcceleration::insert(shock, context));
  }
  // The base class fills an unset createdAt with the current time on insertion; this replaces it
  // with the time of the event itself.
  row->setValue("createdAt", shockEvent.timeStamp());
  row->setValue("type", rawValue(shockEvent.shockType()));
  return row;
}

void MOShockEvent::getHistoricalData(
    std::size_t fetchLimit,
    std::function<void(std::optional<std::vector<ShockEvent>>)> completionHandler) {
  // The handler is moved into the block because the caller has long returned when it runs. It is
  // called once on either path and must not be empty, or the call throws.
  tessaryn::platform::DispatchQueue::global().async(
      [fetchLimit, completionHandler = std::move(completionHandler)] {
        // The type condition is part of the fetch, so the limit counts user-defined events only,
        // not rows that would be dropped afterwards.
        const std::vector<tessaryn::platform::store::Predicate> userDefined = {tessaryn::platform::store::Predicate::equal(
            "type", rawValue(ShockEvent::ShockType::userDefined))};
        auto rows =
            TSDatabaseManager::fetchEntries<MOShockEvent, StoredShockEvent>(userDefined, fetchLimit);
        // Nothing means the fetch gave no result. A fetch that matched no rows goes on as an empty
        // vector, so the handler can tell the two apart.
        if (!rows) {
          completionHandler(std::nullopt);
          return;
        }
        std::vector<ShockEvent> events;
        events.reserve(rows->size());
        for (auto& row : *rows) events.push_back(std::move(row.event));
        completionHandler(std::move(events));
      });
}

std::optional<ShockData> shockDataFromManagedObject(const tessaryn::platform::store::ManagedObject& row) {
  const auto* sample = dynamic_cast<const MOShockEventAcceleration*>(&row);
  if (!sample) return std::nullopt;
  return ShockData(sample->x(), sample->y(), sample->z(), sample->magnitude(), sample->total());
}

std::optional<ShockEvent> shockEventFromManagedObject(const tessaryn::platform::store::ManagedObject& row) {
  const auto* event = dynamic_cast<const MOShockEvent*>(&row);
  if (!event) return std::nullopt;
  std::vector<ShockData> shocks;
  for (const auto& sample : event->shockEventAccelerations()) {
    if (auto shock = shockDataFromManagedObject(*sample)) shocks.push_back(*shock);
  }
  // Any stored value other than the user-defined one, a missing type's 0 included unless that is
  // its raw value, counts as Tessaryn-defined.
  const auto type = event->type() == rawValue(ShockEvent::ShockType::userDefined)
                        ? ShockEvent::ShockType::userDefined
                        : ShockEvent::ShockType::tessarynDefined;
  // The stored height is not handed to the model, which gets the fall time. A fractional rate
  // loses its fraction: 1599.9 becomes 1599.
  return ShockEvent(tessaryn::platform::makeUUIDString(), event->eventName(),
                    static_cast<std::int64_t>(std::trunc(event->samplingRate())), event->fallTime(),
                    std::move(shocks), event->createdAt(), type);
}

}  // namespace tessaryn
