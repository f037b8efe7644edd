// The host device's row on the view context.
#include "tessaryn/database/host_device_records.h"

#include <sstream>

#include "tessaryn/platform/device.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {

// Keeps this device's row in the store and reads the active one back. Writing looks the row up by
// vendor identifier, copies the given pairs onto it and saves; reading filters on the `isActive`
// flag instead, so a row is found only once some pair has set that flag. An unset column reads as
// nothing, an empty text or false.
std::optional<std::string> MOHostDevice::apnsToken() const {
  return value("apnsToken").stringValue();
}
std::string MOHostDevice::serialNumber() const {
  return value("serialNumber").stringValue().value_or("");
}
bool MOHostDevice::isActive() const {
  return value("isActive").boolValue().value_or(false);
}

std::shared_ptr<tessaryn::platform::store::ManagedObjectContext>
HostDeviceOperations::managedObjectContext() {
  return TSDatabaseManager::shared().databaseSaveContext();
}

void HostDeviceOperations::addNewHostDevice(const tessaryn::platform::store::Dictionary& data) {
  const auto vendorIdentifier = tessaryn::platform::Device::current().identifierForVendor();
  if (!vendorIdentifier) return;
  auto context = managedObjectContext();
  auto row = TSDatabaseManager::createOrUpdateManagedObject<MOHostDevice>(*context, "serialNumber",
                                                                          *vendorIdentifier);
  // Either the lookup failed or it gave no row; nothing has been changed yet, so there is nothing
  // to save.
  if (!row || !row.value()) return;
  // Columns that `data` does not name keep what an earlier call stored.
  for (const auto& [key, value] : data) {
    if (!row.value()->setValue(key, value)) {
      print(PrintCategory::CoreData, "Host device: no attribute " + key + " for the given value");
    }
  }
  // Comes after the loop so that a `serialNumber` pair in `data` cannot rekey the row; the next
  // call would then miss it and create a second one.
  row.value()->setValue("serialNumber", *vendorIdentifier);
  TSDatabaseManager::saveManagedObjectContext(*context);
}

std::shared_ptr<MOHostDevice> HostDeviceOperations::getActiveHostDevice() {
  auto request = fetchRequest<MOHostDevice>();
  request.predicate = tessaryn::platform::store::Predicate::equal("isActive", true);
  auto rows = managedObjectContext()->fetch(request);
  if (!rows) {
    std::ostringstream text;
    text << rows.error();
    print(PrintCategory::CoreData, text.str());
    return nullptr;
  }
  if (rows.value().empty()) return nullptr;
  return std::dynamic_pointer_cast<MOHostDevice>(rows.value().front());
}

// Nothing can mean no active row, a failed fetch, or an active row without a token.
std::optional<std::string> HostDeviceOperations::getAPNSToken() {
  const auto row = getActiveHostDevice();
  if (!row) return std::nullopt;
  return row->apnsToken();
}

}  // namespace tessaryn
