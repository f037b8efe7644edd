// The host device's row: the push-notification token the host hands the framework, with a few
// identity texts of the device, one row per vendor identifier. Also the two entities the model
// carries for completeness and nothing reads or writes (service provider, user).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/value.h"
#include "tessaryn/database/tessaryn_managed_object.h"

namespace tessaryn {

// Thread safety: as tessaryn::platform::store::ManagedObject.
class MOHostDevice : public TessarynManagedObject {
 public:
  static constexpr std::string_view entityName = "MOHostDevice";

  std::optional<std::string> apnsToken() const;
  std::string serialNumber() const;
  bool isActive() const;
};

// Thread safety: any thread; the operations work on the view context.
class HostDeviceOperations {
 public:
  static std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> managedObjectContext();

  // Creates or updates this device's row (keyed by the platform's vendor identifier) with
  // every pair of `data` and saves. Without a vendor identifier nothing is stored. Keys that
  // name no attribute, or values of the wrong kind, are skipped and logged; the row's key is
  // always the vendor identifier.
  static void addNewHostDevice(const tessaryn::platform::store::Dictionary& data);
  // The first row marked active, or nothing (a failed fetch is logged).
  static std::shared_ptr<MOHostDevice> getActiveHostDevice();
  // That row's push token, or nothing.
  static std::optional<std::string> getAPNSToken();
};

}  // namespace tessaryn
