// Barcode rows: what a stored scan keeps, the history of the connected case newest first, and
// the count of one day's scans for the daily sync.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database_fixture.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using database_test::DatabaseFixture;
using tessaryn::Barcode;
using tessaryn::BarcodeScanDetails;
using tessaryn::ECBarCodeType;
using tessaryn::MOBarcode;
using tessaryn::ScanMode;

class BarcodeRowsTest : public DatabaseFixture {
 protected:
  // Sets both things the barcode code depends on: the current case row, without which saveBarcode
  // refuses a scan, and the connected serial, without which the history gives an error.
  void connectCase(const std::string& serialNumber) {
    auto row = tessaryn::MOVevezIrod::saveVevezIrod({serialNumber, "2.5.4", "VX-1", true, false});
    ASSERT_TRUE(row);
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(row);
    connect(serialNumber);
  }
  static Barcode scan(const std::string& text, double at,
                      ECBarCodeType type = ECBarCodeType::code128, ScanMode mode = ScanMode::hid) {
    return Barcode(text, 10, 12, tessaryn::platform::Date{at}, type, mode);
  }
  // Turns the callback of getHistoricalData into a return value. The mutex guards the result
  // because the callback may arrive on another thread. If it does not come in time, the
  // expectation fails and the caller gets a pair with neither list nor error.
  std::pair<std::optional<std::vector<Barcode>>, std::optional<tessaryn::platform::NSError>> history(
      std::size_t limit) {
    std::mutex mutex;
    std::optional<std::pair<std::optional<std::vector<Barcode>>, std::optional<tessaryn::platform::NSError>>>
        result;
    MOBarcode::getHistoricalData(limit, [&](auto list, auto error) {
      std::lock_guard lock(mutex);
      result.emplace(std::move(list), std::move(error));
    });
    EXPECT_TRUE(waitUntil([&] {
      std::lock_guard lock(mutex);
      return result.has_value();
    }));
    std::lock_guard lock(mutex);
    return result.value_or(std::make_pair(std::nullopt, std::nullopt));
  }
  static std::vector<std::string> texts(const std::vector<Barcode>& barcodes) {
    std::vector<std::string> out;
    for (const auto& b : barcodes) out.push_back(b.barcode());
    return out;
  }
};

TEST_F(BarcodeRowsTest, StoredScanReadsBackWithItsTypeModeAndTime) {
  // Without a current case row there is nothing to link the scan to, so saving reports false.
  EXPECT_FALSE(MOBarcode::saveBarcode(scan("NOCASE", 1000)));  // no current case row
  connectCase("CASE-A");
  ASSERT_TRUE(
      MOBarcode::saveBarcode(scan("A-1", 1000, ECBarCodeType::code128, ScanMode::standard)));
  const auto [list, error] = history(0);
  ASSERT_FALSE(error);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const Barcode& read = (*list)[0];
  EXPECT_EQ(read.barcode(), "A-1");
  EXPECT_EQ(read.barcodeType(), ECBarCodeType::code128);
  EXPECT_EQ(read.scanMode(), ScanMode::standard);
  EXPECT_EQ(read.timeStamp().sinceReferenceDate, 1000);
  // Neither length survives storage: both read back as 0, although scan() builds its barcodes with
  // 10 and 12.
  EXPECT_EQ(read.expectedStringLength(), 0);
  EXPECT_EQ(read.receivedStringLength(), 0);
}

TEST_F(BarcodeRowsTest, HistoryIsTheConnectedCasesNewestFirst) {
  connectCase("CASE-A");
  // Times run from 1000 to 1011 in step with the names, so A11 is the newest and a limit of 5 ends
  // at A7.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(MOBarcode::saveBarcode(scan("A" + std::to_string(i), 1000 + i)));
  connectCase("CASE-B");
  // At 5000 this scan is newer than all of CASE-A's; it would head the list below if the history
  // were not limited to the connected case.
  ASSERT_TRUE(MOBarcode::saveBarcode(scan("B0", 5000)));
  connectCase("CASE-A");

  EXPECT_EQ(texts(*history(5).first), (std::vector<std::string>{"A11", "A10", "A9", "A8", "A7"}));
  // A limit of 0 means no limit: all twelve scans come back.
  EXPECT_EQ(history(0).first->size(), 12u);

  connect(std::nullopt);
  const auto [list, error] = history(5);
  // No connection gives an error and no list at all, which callers can tell apart from a case with
  // an empty history.
  EXPECT_FALSE(list);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->localizedDescription, "Smart case is not connected, please connect the case.");
}

// A period holds its start and not its end, so a scan at midnight counts on one day only.
TEST_F(BarcodeRowsTest, DailyCountCoversTheScansFromThePeriodsStartUpToItsEnd) {
  connectCase("CASE-A");
  for (double at : {1000.0, 1500.0, 1600.0, 1700.0, 2000.0}) {
    ASSERT_TRUE(MOBarcode::saveBarcode(scan("S", at)));
  }
  // The scan at 1000 lies on the start and counts, the one at 2000 lies on the end and does not,
  // which leaves four.
  const auto details =
      BarcodeScanDetails::getBarcodeScanDetails(tessaryn::platform::Date{1000}, tessaryn::platform::Date{2000});
  ASSERT_TRUE(details);
  EXPECT_EQ(details->count, 4);
  EXPECT_EQ(details->entriesCount, 4);
  // The record takes the date of the newest scan it counted, 1700, not a bound of the period.
  EXPECT_EQ(details->createdDate.sinceReferenceDate, 1700);
  // A period without scans gives no details rather than a count of 0; the dummy below is the
  // explicit zero record, dated with whatever date it is given.
  EXPECT_FALSE(
      BarcodeScanDetails::getBarcodeScanDetails(tessaryn::platform::Date{3000}, tessaryn::platform::Date{4000}));
  const auto dummy = BarcodeScanDetails::getDummyBarcodeScanDetail(tessaryn::platform::Date{4000});
  EXPECT_EQ(dummy.count, 0);
  EXPECT_EQ(dummy.entriesCount, 0);
  EXPECT_EQ(dummy.createdDate.sinceReferenceDate, 4000);
}

}  // namespace
