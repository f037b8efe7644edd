// Case rows: typed access, get-or-insert by serial number, and the flag operations the
// connection lifecycle and enrolment use.
#include "tessaryn/database/mo_vevez_irod.h"

#include <map>
#include <mutex>
#include <sstream>

#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/detail/row_values.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/dispatch.h"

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

// The registered marks the store could not take (a full disk), by case serial number: what the
// server said of the case holds in this launch all the same, read in place of its row's flag
// until a save stores it. Tried again every kRetrySeconds while any waits. The marks belong to
// the store they were refused by, and the retries to the clock they were timed on: another
// store (a test's next one) holds none of them, and a new clock starts retries of its own.
class HeldRegisteredMarks {
 public:
  static constexpr double kRetrySeconds = 5.0;
  using Store = std::shared_ptr<tessaryn::platform::store::PersistentContainer>;

  // Answers whether a retry must be scheduled (none is, on the clock in use).
  bool hold(const Store& store, const std::string& serialNumber, bool registered) {
    std::lock_guard lock(mutex_);
    keepTo(store);
    marks_[serialNumber] = registered;
    const auto clock = tessaryn::platform::Clock::currentShared();
    if (retrying_ && retryClock_.lock() == clock) return false;
    retrying_ = true;
    retryClock_ = clock;
    return true;
  }
  std::optional<bool> held(const Store& store, const std::string& serialNumber) {
    std::lock_guard lock(mutex_);
    keepTo(store);
    const auto found = marks_.find(serialNumber);
    if (found == marks_.end()) return std::nullopt;
    return found->second;
  }
  // The case's mark is in the store: none is held for it any more.
  void forget(const std::string& serialNumber) {
    std::lock_guard lock(mutex_);
    marks_.erase(serialNumber);
  }
  std::map<std::string, bool> all(const Store& store) {
    std::lock_guard lock(mutex_);
    keepTo(store);
    return marks_;
  }
  // Answers whether a retry must follow: marks still wait. Otherwise the retry ends.
  bool retryAgain() {
    std::lock_guard lock(mutex_);
    retrying_ = !marks_.empty();
    return retrying_;
  }

 private:
  // Marks refused by another store than `store` are not its own: they go.
  void keepTo(const Store& store) {
    if (store_.lock() == store) return;
    marks_.clear();
    store_ = store;
  }

  std::mutex mutex_;
  std::weak_ptr<tessaryn::platform::store::PersistentContainer> store_;
  std::map<std::string, bool> marks_;
  bool retrying_ = false;
  std::weak_ptr<tessaryn::platform::Clock> retryClock_;
};

HeldRegisteredMarks::Store currentStore() {
  return TSDatabaseManager::shared().persistentContainer();
}

// Never destroyed: its retry may run while the process exits.
HeldRegisteredMarks& heldMarks() {
  static auto* marks = new HeldRegisteredMarks();
  return *marks;
}

// The stored row of that serial number; never inserts one.
std::shared_ptr<MOVevezIrod> storedCaseRow(const std::string& serialNumber) {
  if (const auto current = currentVevezIrodRow();
      current && current->serialNumber() == serialNumber) {
    return current;
  }
  auto request = fetchRequest<MOVevezIrod>();
  request.predicate = Predicate::equal("serialNumber", serialNumber);
  auto rows = MOVevezIrod::saveContext()->fetch(request);
  if (!rows || rows.value().empty()) return nullptr;
  return std::dynamic_pointer_cast<MOVevezIrod>(rows.value().front());
}

// Writes the case's registered mark; answers whether the store took it. A failed save took
// the change back. Called under caseRowMutex().
bool writeRegisteredMark(MOVevezIrod& row, bool registered) {
  if (row.objectID().isTemporaryID()) return false;  // the row itself waits for the store
  row.setIsRegistered(registered);
  return !TSDatabaseManager::saveManagedObjectContext(*MOVevezIrod::saveContext());
}

void retryHeldMarks();

void scheduleMarkRetry() {
  static auto* queue = new tessaryn::platform::DispatchQueue("RegisteredMarkRetryQueue");
  queue->asyncAfter(HeldRegisteredMarks::kRetrySeconds, retryHeldMarks);
}

void retryHeldMarks() {
  for (const auto& [serialNumber, registered] : heldMarks().all(currentStore())) {
    const auto row = storedCaseRow(serialNumber);
    if (!row) continue;
    std::lock_guard lock(caseRowMutex());
    // A mark set since is the case's, held or stored.
    if (heldMarks().held(currentStore(), serialNumber) != registered) continue;
    if (!writeRegisteredMark(*row, registered)) continue;
    heldMarks().forget(serialNumber);
    print(PrintCategory::PublicRelease,
          "The enrolment state of case " + serialNumber + " kept in memory is stored now");
  }
  if (heldMarks().retryAgain()) scheduleMarkRetry();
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
  if (!row) return false;
  return heldMarks().held(currentStore(), row->serialNumber()).value_or(row->isRegistered());
}

void VevezIrodOperations::setVevezIrodRegistered(bool registered) {
  const auto row = currentVevezIrodRow();
  if (!row) return;
  const auto serialNumber = row->serialNumber();
  bool wasHeld = false;
  {
    std::lock_guard lock(caseRowMutex());
    if (writeRegisteredMark(*row, registered)) {
      heldMarks().forget(serialNumber);
      return;
    }
    // The store refused it: the case is as the server said all the same, for this launch.
    wasHeld = heldMarks().held(currentStore(), serialNumber).has_value();
    if (heldMarks().hold(currentStore(), serialNumber, registered)) scheduleMarkRetry();
  }
  if (!wasHeld) {
    print(PrintCategory::Error,
          "The enrolment state of case " + serialNumber +
              " could not be stored; it holds in memory and is stored once the store takes "
              "writes again");
  }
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
