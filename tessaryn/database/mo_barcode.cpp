// Barcode rows: written from a decoded scan, read back for the history and the daily count.
#include "tessaryn/database/mo_barcode.h"

#include <utility>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/db_query.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {

using tessaryn::platform::store::AttributeType;

void MOBarcode::addAttributes(tessaryn::platform::store::EntityDescription& description) {
  description.makeObject = tessaryn::platform::store::EntityDescription::classOf<MOBarcode>();
  description.attributes.push_back({"barcode", AttributeType::string, true, {}});
  description.attributes.push_back({"barcodeType", AttributeType::integer16, true, {}});
  description.attributes.push_back({"scanMode", AttributeType::integer16, true, {}});
  description.attributes.push_back(
      {UnsavedLiveRows::kAccessoryAttribute, AttributeType::string, true, {}});
}

std::string MOBarcode::barcode() const {
  return value("barcode").stringValue().value_or(std::string());
}

std::int16_t MOBarcode::barcodeType() const {
  return static_cast<std::int16_t>(value("barcodeType").integerValue().value_or(0));
}

std::int16_t MOBarcode::scanMode() const {
  return static_cast<std::int16_t>(value("scanMode").integerValue().value_or(0));
}

std::optional<tessaryn::platform::Date> MOBarcode::createdAt() const {
  return value("createdAt").dateValue();
}

std::shared_ptr<MOBarcode> MOBarcode::insert(const Barcode& barcode,
                                             const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                             tessaryn::platform::store::ManagedObjectContext& context) {
  auto row = context.insertNewObject<MOBarcode>();
  if (!row) return nullptr;
  row->setObject("vevezIrod", vevezIrod);
  row->setValue("barcode", barcode.barcode());
  row->setValue("createdAt", barcode.timeStamp());
  row->setValue("scanMode", static_cast<std::int16_t>(rawValue(barcode.scanMode())));
  row->setValue("barcodeType", static_cast<std::int16_t>(rawValue(barcode.barcodeType())));
  return row;
}

bool MOBarcode::saveBarcode(const Barcode& barcode) {
  const auto row = storeBarcode(barcode);
  return row && !row->objectID().isTemporaryID();
}

std::shared_ptr<MOBarcode> MOBarcode::storeBarcode(const Barcode& barcode) {
  const auto current = currentVevezIrodRow();
  if (!current || UnsavedLiveRows::shared().endedConnectionAccessory()) {
    // The session's case row is not current yet (its details are still being read) or could
    // not be saved: the scan is stored now, and goes to the row once it is current. A scan
    // read before its connection ended goes to its own accessory's case, not the current one.
    UnsavedLiveRows::shared().keepForCase(barcode, connectedSerialNumber());
    return nullptr;
  }
  auto context = TSDatabaseManager::shared().memorySaveContext();
  const auto vevezIrod = getObject<MOVevezIrod>(*current, *context);
  if (!vevezIrod) return nullptr;
  const auto serialNumber = vevezIrod->serialNumber();
  auto row = insert(barcode, vevezIrod, *context);
  if (!row) return nullptr;
  if (TSDatabaseManager::saveManagedObjectContext(*context)) {
    // The save failed (logged; a full disk, say): the scan is kept, stored once the store
    // takes it again and sent from memory meanwhile.
    UnsavedLiveRows::shared().hold(barcode, serialNumber);
    return nullptr;
  }
  // The row shares ownership of its context, which goes when the last holder lets go.
  struct Owner {
    TSDatabaseManager::ContextPtr context;
    std::shared_ptr<MOBarcode> row;
  };
  auto owner = std::make_shared<Owner>(Owner{std::move(context), row});
  return std::shared_ptr<MOBarcode>(owner, row.get());
}

void MOBarcode::getHistoricalData(
    std::size_t fetchLimit,
    std::function<void(std::optional<std::vector<Barcode>>, std::optional<tessaryn::platform::NSError>)>
        completionHandler) {
  tessaryn::platform::DispatchQueue::global().async([fetchLimit, completion = std::move(completionHandler)] {
    // The history is the connected case's: without one there is nothing to select by, and the
    // host is told so rather than given the store's catch-all.
    if (!connectedSerialNumber()) {
      if (completion) completion(std::nullopt, makeNSError(HwCommunicationErrorCode::caseNotConnected));
      return;
    }
    auto stored =
        TSDatabaseManager::fetchEntries<MOBarcode, StoredBarcode>(std::nullopt, fetchLimit);
    if (!completion) return;
    if (!stored) return completion(std::nullopt, makeNSError(ErrorCode::unknown));
    std::vector<Barcode> barcodes;
    barcodes.reserve(stored->size());
    for (auto& entry : *stored) barcodes.push_back(std::move(entry.barcode));
    completion(std::move(barcodes), std::nullopt);
  });
}

std::optional<BarcodeScanDetails> BarcodeScanDetails::fromResponse(
    const tessaryn::platform::store::Dictionary& row) {
  const auto scanCount = row.find("scanCount");
  if (scanCount == row.end()) return std::nullopt;
  const auto count = scanCount->second.integerValue();
  if (!count) return std::nullopt;
  const auto created = row.find("createdDate");
  if (created == row.end() || !created->second.dateValue()) return std::nullopt;
  const auto entries = row.find("entriesCount");
  if (entries == row.end() || !entries->second.integerValue()) return std::nullopt;
  return BarcodeScanDetails{*count, *created->second.dateValue(), *entries->second.integerValue()};
}

namespace {

const std::vector<DBQuery>& scanCountColumns() {
  static const auto* columns = new std::vector<DBQuery>{
      {DBQuery::Function::count, "barcode", "scanCount", AttributeType::float32},
      {DBQuery::Function::max, "createdAt", "createdDate", AttributeType::date},
      {DBQuery::Function::count, "createdAt", "entriesCount", AttributeType::integer64},
  };
  return *columns;
}

}  // namespace

std::optional<BarcodeScanDetails> BarcodeScanDetails::getBarcodeScanDetails(tessaryn::platform::Date fromDate,
                                                                            tessaryn::platform::Date toDate) {
  return TSDatabaseManager::getDetails<MOBarcode, BarcodeScanDetails>(scanCountColumns(), fromDate,
                                                                      toDate);
}

tessaryn::platform::store::Result<std::optional<BarcodeScanDetails>>
BarcodeScanDetails::queryBarcodeScanDetails(const std::string& serialNumber,
                                            tessaryn::platform::Date fromDate,
                                            tessaryn::platform::Date toDate) {
  return TSDatabaseManager::queryDetails<MOBarcode, BarcodeScanDetails>(
      scanCountColumns(), serialNumber, fromDate, toDate);
}

std::optional<StoredBarcode> StoredBarcode::fromManagedObject(
    const tessaryn::platform::store::ManagedObject& managedObject) {
  const auto* row = dynamic_cast<const MOBarcode*>(&managedObject);
  if (!row) return std::nullopt;
  return StoredBarcode{
      Barcode(row->barcode(), 0, 0, row->createdAt().value_or(tessaryn::platform::Date{}),
              fromType<ECBarCodeType>(static_cast<std::uint8_t>(row->barcodeType())),
              scanMode(static_cast<std::uint8_t>(row->scanMode())))};
}

}  // namespace tessaryn
