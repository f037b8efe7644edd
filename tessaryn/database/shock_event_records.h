// Shock events: one MOShockEvent row per complete event with its samples in the order the
// case sent them, the models rebuilt from stored rows, and the newest user-defined events.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_managed_object.h"
#include "tessaryn/model/shock_event.h"

namespace tessaryn {

// Thread safety: as tessaryn::platform::store::ManagedObject.
class MOShockEventAcceleration : public TessarynManagedObject {
 public:
  static constexpr std::string_view entityName = "MOShockEventAcceleration";

  float x() const;
  float y() const;
  float z() const;
  float magnitude() const;
  float total() const;

  // Not yet attached to an event; the event's insert does that.
  static std::shared_ptr<MOShockEventAcceleration> insert(
      const ShockData& shockData, tessaryn::platform::store::ManagedObjectContext& context);
};

// Thread safety: as tessaryn::platform::store::ManagedObject; the class operations from any thread.
class MOShockEvent : public TessarynManagedObject {
 public:
  static constexpr std::string_view entityName = "MOShockEvent";

  tessaryn::platform::Date createdAt() const;
  std::string eventName() const;
  float fallTime() const;
  float height() const;
  float samplingRate() const;
  std::uint16_t type() const;
  std::vector<std::shared_ptr<MOShockEventAcceleration>> shockEventAccelerations() const;

  // The event row and one sample row per shock, in order; stamped with the event's time.
  static std::shared_ptr<MOShockEvent> insert(const ShockEvent& shockEvent,
                                              const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                              tessaryn::platform::store::ManagedObjectContext& context);

  // The connected case's newest user-defined events, at most `fetchLimit` (0: all), newest
  // first. The completion runs on a global queue; nothing without a connected case or on a
  // failed fetch.
  static void getHistoricalData(
      std::size_t fetchLimit,
      std::function<void(std::optional<std::vector<ShockEvent>>)> completionHandler);
};

// The models rebuilt from stored rows; nothing for a row of another entity. A rebuilt event
// gets a fresh identifier each time.
std::optional<ShockData> shockDataFromManagedObject(const tessaryn::platform::store::ManagedObject& row);
std::optional<ShockEvent> shockEventFromManagedObject(const tessaryn::platform::store::ManagedObject& row);

}  // namespace tessaryn
