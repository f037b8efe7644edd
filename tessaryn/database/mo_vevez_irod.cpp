// Case rows: typed access, get-or-insert by serial number, and the flag operations the
// connection lifecycle and enrolment use.
#include "tessaryn/database/mo_vevez_irod.h"

#include <mutex>
#include <sstream>

#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/detail/row_values.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {

using tessaryn::platform::store::Predicate;
using tessaryn::platform::store::Value;

namespace {

using detail::dateOrZero;

std::optional<std::string> optionalText(const Value& value) {
  return value.stringValue();
}

// Serialises the get-or-insert and save of case rows, so two connections reported at once
// cannot both insert a row for the same serial number.
std::mutex& caseRowMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

tessaryn::platform::Date MOVevezIrod::createdAt() const {
  return dateOrZero(value("createdAt"));
}
void MOVevezIrod::setCreatedAt(tessaryn::platform::Date value) {
  setValue("createdAt", value);
}
std::optional<std::string> MOVevezIrod::firmwareVersion() const {
  return optionalText(value("firmwareVersion"));
}
void MOVevezIrod::setFirmwareVersion(const std::optional<std::string>& value) {
  setValue("firmwareVersion", Value(value));
}
bool MOVevezIrod::hasIssue() const {
  return value("hasIssue").boolValue().value_or(false);
}
void MOVevezIrod::setHasIssue(bool value) {
  setValue("hasIssue", value);
}
std::optional<std::string> MOVevezIrod::hwSwIdentifiers() const {
  return optionalText(value("hwSwIdentifiers"));
}
void MOVevezIrod::setHwSwIdentifiers(const std::optional<std::string>& value) {
  setValue("hwSwIdentifiers", Value(value));
}
bool MOVevezIrod::isActive() const {
  return value("isActive").boolValue().value_or(false);
}
void MOVevezIrod::setIsActive(bool value) {
  setValue("isActive", value);
}
bool MOVevezIrod::isRegistered() const {
  return value("isRegistered").boolValue().value_or(false);
}
void MOVevezIrod::setIsRegistered(bool value) {
  setValue("isRegistered", value);
}
bool MOVevezIrod::isSynced() const {
  return value("isSynced").boolValue().value_or(false);
}
void MOVevezIrod::setIsSynced(bool value) {
  setValue("isSynced", value);
}
std::optional<std::string> MOVevezIrod::modelNumber() const {
  return optionalText(value("modelNumber"));
}
void MOVevezIrod::setModelNumber(const std::optional<std::string>& value) {
  setValue("modelNumber", Value(value));
}
std::string MOVevezIrod::serialNumber() const {
  return value("serialNumber").stringValue().value_or("");
}
void MOVevezIrod::setSerialNumber(const std::string& value) {
  setValue("serialNumber", value);
}
tessaryn::platform::Date MOVevezIrod::updatedAt() const {
  return dateOrZero(value("updatedAt"));
}
void MOVevezIrod::setUpdatedAt(tessaryn::platform::Date value) {
  setValue("updatedAt", value);
}

std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> MOVevezIrod::saveContext() {
  return TSDatabaseManager::shared().databaseSaveContext();
}

std::shared_ptr<MOVevezIrod> MOVevezIrod::getVevezIrod(std::string_view serialNumber) {
  auto row = TSDatabaseManager::createOrUpdateManagedObject<MOVevezIrod>(
      *saveContext(), "serialNumber", serialNumber);
  return row ? row.value() : nullptr;
}

std::shared_ptr<MOVevezIrod> MOVevezIrod::saveVevezIrod(const VevezIrodRowValues& details) {
  return saveVevezIrodRow(details).row;
}

MOVevezIrod::SavedRow MOVevezIrod::saveVevezIrodRow(const VevezIrodRowValues& details) {
  std::lock_guard lock(caseRowMutex());
  auto row = getVevezIrod(details.serialNumber);
  if (!row) return {};
  row->setFirmwareVersion(details.firmwareVersion);
  row->setHasIssue(details.hasIssue);
  row->setIsActive(details.isActive);
  row->setIsSynced(false);
  row->setModelNumber(details.modelNumber);
  row->setSerialNumber(details.serialNumber);
  row->setCreatedAt(tessaryn::platform::now());
  row->setUpdatedAt(tessaryn::platform::now());
  if (TSDatabaseManager::saveManagedObjectContext(*saveContext())) {
    // The failed save took the changes back. A row the store holds already is still the
    // case's row (the rows linked to it can be stored); a new one is gone with the save.
    if (row->objectID().isTemporaryID()) return {};
    return {std::move(row), false};
  }
  return {std::move(row), true};
}

std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> VevezIrodOperations::saveContext() {
  return TSDatabaseManager::shared().databaseSaveContext();
}

std::optional<tessaryn::platform::NSError> VevezIrodOperations::saveVevezIrod() {
  return TSDatabaseManager::saveManagedObjectContext(*saveContext());
}

std::optional<std::vector<std::shared_ptr<MOVevezIrod>>>
VevezIrodOperations::getAllActiveVevezIrods() {
  auto request = fetchRequest<MOVevezIrod>();
  request.predicate = Predicate::equal("isActive", true);
  auto rows = saveContext()->fetch(request);
  if (!rows) {
    print(PrintCategory::CoreData, rows.error());
    return std::nullopt;
  }
  std::vector<std::shared_ptr<MOVevezIrod>> active;
  for (const auto& row : rows.value()) {
    if (auto vevezIrod = std::dynamic_pointer_cast<MOVevezIrod>(row)) active.push_back(vevezIrod);
  }
  return active;
}

bool VevezIrodOperations::isVevezIrodRegistered() {
  const auto row = currentVevezIrodRow();
  return row && row->isRegistered();
}

void VevezIrodOperations::setVevezIrodRegistered(bool registered) {
  const auto row = currentVevezIrodRow();
  if (!row) return;
  row->setIsRegistered(registered);
  saveVevezIrod();
}

void VevezIrodOperations::setAllDevicesInactive() {
  std::lock_guard lock(caseRowMutex());
  const auto active = getAllActiveVevezIrods();
  if (!active) return;
  for (const auto& row : *active) row->setIsActive(false);
  TSDatabaseManager::saveManagedObjectContext(*saveContext());
}

std::int16_t MOSensor::id() const {
  return static_cast<std::int16_t>(value("id").integerValue().value_or(0));
}
std::int16_t MOSensor::status() const {
  return static_cast<std::int16_t>(value("status").integerValue().value_or(0));
}
std::int16_t MOSensor::state() const {
  return static_cast<std::int16_t>(value("state").integerValue().value_or(0));
}
std::shared_ptr<MOVevezIrod> MOSensor::vevezIrod() const {
  return std::dynamic_pointer_cast<MOVevezIrod>(object("vevezIrod"));
}

std::shared_ptr<MOSensor> MOSensor::insert(std::uint16_t sensorId, std::uint8_t status,
                                           std::uint8_t state,
                                           const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                           tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MOSensor>();
  if (!row) return nullptr;
  row->setValue("id", static_cast<std::int16_t>(sensorId));
  row->setValue("state", static_cast<std::int16_t>(state));
  row->setValue("status", static_cast<std::int16_t>(status));
  row->setObject("vevezIrod", vevezIrod);
  return row;
}

}  // namespace tessaryn
