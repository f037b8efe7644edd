// The case firmware rows, one per case, on a background context of their own: the updater
// writes a row as it learns what the case runs, and says so when the row did not reach the
// file.
#include "tessaryn/database/case_firmware_records.h"

#include <sstream>

#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/store/fetch_request.h"

namespace tessaryn {
namespace {

using tessaryn::platform::store::Predicate;

constexpr std::string_view kEntity = "MOCaseFirmware";

// Turns a stored integer back into a byte. The range test comes before the cast because a larger
// number would wrap: 300 would become 44. Values from 0 to 255 pass, so this does not limit the
// result to the locations 1 and 2.
std::optional<std::uint8_t> location(const tessaryn::platform::store::Value& value) {
  const auto raw = value.integerValue();
  if (!raw || *raw < 0 || *raw > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(*raw);
}

template <class Error>
void logFailure(const std::string& what, const Error& error) {
  std::ostringstream text;
  text << "Case firmware row: " << what << ": " << error;
  print(PrintCategory::CoreData, text.str());
}

// Both serial numbers must match. load() and save() share this request, so they look for the case
// by the same rule.
tessaryn::platform::store::FetchRequest requestFor(const std::string& accessorySerialNumber,
                                                 const std::string& serialNumber) {
  tessaryn::platform::store::FetchRequest request{std::string(kEntity)};
  request.predicate =
      Predicate::andAll({Predicate::equal("accessorySerialNumber", accessorySerialNumber),
                         Predicate::equal("serialNumber", serialNumber)});
  return request;
}

}  // namespace

std::optional<CaseFirmwareRecord> CaseFirmwareRecords::load(
    const std::string& accessorySerialNumber, const std::string& serialNumber) {
  auto context = TSDatabaseManager::shared().memorySaveContext();
  auto rows = context->fetch(requestFor(accessorySerialNumber, serialNumber));
  if (!rows) {
    logFailure("not read", rows.error());
    return std::nullopt;
  }
  // Having no row is an ordinary answer and is not logged, unlike a failed read.
  if (rows.value().empty()) return std::nullopt;
  const auto& row = rows.value().back();
  // A missing or out-of-range location still yields a record, with lastStarted empty; that differs
  // from having no row.
  return CaseFirmwareRecord{location(row->value("lastStartedLocation"))};
}

bool CaseFirmwareRecords::save(const std::string& accessorySerialNumber,
                               const std::string& serialNumber, const CaseFirmwareRecord& record) {
  auto context = TSDatabaseManager::shared().memorySaveContext();
  auto rows = context->fetch(requestFor(accessorySerialNumber, serialNumber));
  if (!rows) {
    logFailure("not read", rows.error());
    return false;
  }
  // Inserts when nothing matches; otherwise the existing row is updated, so repeated saves do not
  // pile up rows.
  auto row = rows.value().empty() ? context->insertNewObject(kEntity) : rows.value().back();
  if (!row) {
    print(PrintCategory::CoreData, "Case firmware row: not inserted");
    return false;
  }
  // A new row needs both serial numbers, or the next request would not find it. On an existing row
  // they rewrite the same values.
  row->setValue("accessorySerialNumber", accessorySerialNumber);
  row->setValue("serialNumber", serialNumber);
  // An empty lastStarted is written too, replacing the location stored before.
  row->setValue("lastStartedLocation", tessaryn::platform::store::Value(record.lastStarted));
  // The save call returns an error if there was one, so the negation gives true on success.
  return !TSDatabaseManager::saveManagedObjectContext(*context);
}

}  // namespace tessaryn
