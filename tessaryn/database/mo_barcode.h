// The stored scans: one MOBarcode row per decoded barcode, linked to its case; the day's count
// of scans that the daily sync uploads; and the latest scans read back for the scanner
// report's history.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/platform/store/model.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/tessaryn_managed_object.h"
#include "tessaryn/model/barcode.h"

namespace tessaryn {

// Thread safety: as tessaryn::platform::store::ManagedObject; the class operations from any thread.
class MOBarcode : public TessarynManagedObject {
 public:
  static constexpr std::string_view entityName = "MOBarcode";

  // The entity's own columns, added to its description in the schema.
  static void addAttributes(tessaryn::platform::store::EntityDescription& description);

  std::string barcode() const;
  std::int16_t barcodeType() const;
  std::int16_t scanMode() const;
  std::optional<tessaryn::platform::Date> createdAt() const;

  // Inserts the row of `barcode` for `vevezIrod` (registered in `context`); does not save.
  static std::shared_ptr<MOBarcode> insert(const Barcode& barcode,
                                           const std::shared_ptr<MOVevezIrod>& vevezIrod,
                                           tessaryn::platform::store::ManagedObjectContext& context);

  // Stores `barcode` for the current case on a context of its own and saves, before
  // returning. Nothing is stored, and false returned, when no case row is current or the save
  // fails (logged).
  static bool saveBarcode(const Barcode& barcode);
  // The same, answering the saved row, which keeps its context alive for as long as it is held
  // (the upload reads it and marks it synced later). Null when no case row is current (the
  // session's case row is not current yet, or could not be saved): the scan is then stored
  // with no case by UnsavedLiveRows and goes to the row once it is current. Null too when the
  // save fails (logged): the scan is then kept in memory, stored once it can be and sent from
  // memory meanwhile.
  static std::shared_ptr<MOBarcode> storeBarcode(const Barcode& barcode);

  // Up to `fetchLimit` (0: all) stored scans of the connected case, newest first. Returns at
  // once; the completion runs on the global queue with the list, or with caseNotConnected
  // when no case is connected, or the unknown error when the fetch fails.
  static void getHistoricalData(
      std::size_t fetchLimit,
      std::function<void(std::optional<std::vector<Barcode>>, std::optional<tessaryn::platform::NSError>)>
          completionHandler);
};

// The scans of one period, as the daily sync uploads them.
struct BarcodeScanDetails {
  std::int64_t count = 0;
  tessaryn::platform::Date createdDate;
  std::int64_t entriesCount = 0;

  // From one aggregate row: "scanCount" (a whole number), "createdDate", "entriesCount".
  static std::optional<BarcodeScanDetails> fromResponse(const tessaryn::platform::store::Dictionary& row);
  // The connected case's scans created strictly between the two dates; none without a case,
  // on a failed query, or for a period without scans.
  static std::optional<BarcodeScanDetails> getBarcodeScanDetails(tessaryn::platform::Date fromDate,
                                                                 tessaryn::platform::Date toDate);
  // The scans of the case `serialNumber` created in [fromDate, toDate): an error when the
  // query fails, no value for a period without scans.
  static tessaryn::platform::store::Result<std::optional<BarcodeScanDetails>> queryBarcodeScanDetails(
      const std::string& serialNumber, tessaryn::platform::Date fromDate, tessaryn::platform::Date toDate);
  // The stand-in for a day without scans.
  static BarcodeScanDetails getDummyBarcodeScanDetail(tessaryn::platform::Date forDate) {
    return {0, forDate, 0};
  }
};

// A stored row read back as a Barcode (both lengths 0).
struct StoredBarcode {
  Barcode barcode;
  static std::optional<StoredBarcode> fromManagedObject(
      const tessaryn::platform::store::ManagedObject& managedObject);
};

}  // namespace tessaryn
