// Scans over the whole case link to the simulated decoder on end cap 1: a barcode in one
// packet and one in several is acknowledged packet by packet, typed as keyboard codes in
// chunks of 25, delivered to the scan observers and stored; a corrupted packet is refused and
// asked for again; a store that cannot take a scan (a full disk, a database file whose syncs
// the disk refuses) keeps it in memory, and the scan still reaches the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "endcaps/connected_case.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "simulated_case_link.h"
#include "support/case_link_fakes.h"
#include "support/full_filesystem.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "support/watched_syncs.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/barcode_upload_seam.h"
#include "tessaryn/webservice/upload_services.h"
#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using tessaryn::Barcode;
using tessaryn::Bytes;
using tessaryn::OPCode;

const Bytes kAckFrame{0x00, 0x03, 0x80, 0x06, 0x04, 0xD0, 0x04, 0x00, 0xFF, 0x28};
const Bytes kResendFrame{0x00, 0x03, 0x80, 0x07, 0x05, 0xD1, 0x04, 0x00, 0x01, 0xFF, 0x25};

// Keeps the rows handed to the upload, with their text, instead of sending them.
struct RecordedScanUploads : tessaryn::BarcodeUploadService {
  void submitBarcodeData(std::shared_ptr<tessaryn::MOBarcode> row) override {
    std::lock_guard lock(mutex);
    texts.push_back(row ? row->barcode() : std::string("(no row)"));
  }
  std::vector<std::string> uploaded() {
    std::lock_guard lock(mutex);
    return texts;
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

class BarcodeScansOverCaseLink : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    auto container = std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", tessaryn::TSDatabaseManager::shared().managedObjectModel(),
        home_.path() / "Database");
    tessaryn::TSDatabaseManager::shared().setPersistentContainer(container);
    auto row = tessaryn::MOVevezIrod::saveVevezIrod({"SCAN-CASE", "2.5.4", "VX-1", true, false});
    ASSERT_TRUE(row);
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(row);
    tessaryn::setConnectedSerialNumberSource(
        []() -> std::optional<std::string> { return "SCAN-CASE"; });

    link_.handlers()->registerHandler<tessaryn::BarcodeScannerNotificationHandler>(
        OPCode::OPC_ENDCAP_A_DATA_OUT);
    auto profile = case_sim::defaultCaseProfile();
    profile.endCap1PartNumber = 0x21;
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories", profile));
    // As the connection manager does before it opens a session: the frames of this session
    // are then the session's own, not those of a connection that ended.
    tessaryn::UnsavedLiveRows::shared().resetForTesting();
    tessaryn::UnsavedLiveRows::shared().accessoryConnected(
        link_.simulator().accessory().serialNumber);
    tessaryn::BarcodeScanReport::registerForBarcodeScanNotification("e2e",
                                                                    [this](const Barcode& barcode) {
                                                                      std::lock_guard lock(mutex_);
                                                                      delivered_.push_back(barcode);
                                                                    });
    advance(0.1);  // deliveries come to observers registered before them
  }
  void TearDown() override {
    tessaryn::setBarcodeUploadService(nullptr);
    tessaryn::BarcodeScanReport::deRegisterForNotification("e2e");
    tessaryn::BarcodeScanReport::setScanMode(tessaryn::ScanMode::hid, nullptr);
    link_.close();
    tessaryn::BarcodeScannerNotificationHandler::resetAssembly();
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
    tessaryn::setConnectedSerialNumberSource(nullptr);
    MainLoopFixture::TearDown();
  }

  std::vector<Barcode> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  // Delivered to the observers and stored: the row is written just after the delivery.
  bool waitForDeliveries(std::size_t count) {
    return waitUntil([&] { return delivered().size() >= count; }) &&
           waitUntil([&] { return stored().size() >= count; });
  }
  std::size_t framesReceived(const Bytes& frame) {
    std::size_t count = 0;
    for (const auto& request : link_.simulator().receivedRequests())
      count += request.bytes == frame;
    return count;
  }
  std::vector<std::string> stored() {
    std::mutex mutex;
    std::optional<std::vector<Barcode>> rows;
    bool done = false;
    tessaryn::MOBarcode::getHistoricalData(0, [&](auto list, auto) {
      std::lock_guard lock(mutex);
      rows = std::move(list);
      done = true;
    });
    const bool answered = waitUntil([&] {
      std::lock_guard lock(mutex);
      return done;
    });
    EXPECT_TRUE(answered);
    std::lock_guard lock(mutex);
    std::vector<std::string> texts;
    if (rows) {
      for (const auto& row : *rows) texts.push_back(row.barcode());
    }
    return texts;
  }
  // The codes the case was asked to type, padding dropped.
  std::vector<std::uint8_t> typedCodes() {
    auto codes = link_.simulator().state().peripherals.typedCodes;
    std::erase(codes, 0x00);
    return codes;
  }

  test_support::TempHome home_;
  endcaps_test::ConnectedCase connected_{
      {{tessaryn::PeripheralId::zebraBCS, tessaryn::EndCapNumber::endCapOne}}};
  e2e::SimulatedCaseLink link_{tessaryn::TessarynTaskQueue::shared()};
  std::mutex mutex_;
  std::vector<Barcode> delivered_;
};

TEST_F(BarcodeScansOverCaseLink, OnePacketScanIsAcknowledgedTypedDeliveredAndStored) {
  test_support::CapturedLog log;
  link_.simulator().scanBarcode("Ab1-x");
  ASSERT_TRUE(waitForDeliveries(1));
  ASSERT_TRUE(
      waitUntil([&] { return link_.simulator().state().peripherals.typedCodes.size() == 25; }));

  const auto barcode = delivered()[0];
  EXPECT_EQ(barcode.barcode(), "Ab1-x");
  EXPECT_EQ(barcode.barcodeType(), tessaryn::ECBarCodeType::code128);
  EXPECT_EQ(barcode.scanMode(), tessaryn::ScanMode::hid);
  EXPECT_EQ(framesReceived(kAckFrame), 1u);
  EXPECT_EQ(typedCodes(), (std::vector<std::uint8_t>{0x84, 0x05, 0x1E, 0x2D, 0x1B}));
  EXPECT_EQ(stored(), std::vector<std::string>{"Ab1-x"});
  // The scan's text stays out of the release categories.
  for (const auto& line : log.lines()) {
    if (line.rfind("ER|", 0) == 0 || line.rfind("PR|", 0) == 0 || line.rfind("WS|", 0) == 0) {
      EXPECT_EQ(line.find("Ab1-x"), std::string::npos) << line;
    }
  }
}

TEST_F(BarcodeScansOverCaseLink, ScanInSeveralPacketsIsAcknowledgedPacketByPacket) {
  const std::string text = "TESSARYN-0123456789-abcdefghij";  // 30 characters, 4 packets
  link_.simulator().scanBarcode(text, 8);
  ASSERT_TRUE(waitForDeliveries(1));
  ASSERT_TRUE(
      waitUntil([&] { return link_.simulator().state().peripherals.typedCodes.size() == 50; }));
  EXPECT_EQ(delivered()[0].barcode(), text);
  EXPECT_EQ(framesReceived(kAckFrame), 4u);
  EXPECT_EQ(typedCodes().size(), text.size());
  EXPECT_EQ(stored(), std::vector<std::string>{text});
}

TEST_F(BarcodeScansOverCaseLink, StandardModeTypesNothing) {
  tessaryn::BarcodeScanReport::setScanMode(tessaryn::ScanMode::standard, nullptr);
  link_.simulator().scanBarcode("PLAIN");
  ASSERT_TRUE(waitForDeliveries(1));
  EXPECT_EQ(delivered()[0].scanMode(), tessaryn::ScanMode::standard);
  EXPECT_TRUE(waitUntil([&] { return framesReceived(kAckFrame) == 1; }));
  // Codes would be typed before the delivery, through the same one-at-a-time request path.
  ASSERT_TRUE(e2e::waitForEarlierRequests(*link_.requester()));
  EXPECT_TRUE(link_.simulator().state().peripherals.typedCodes.empty());
}

TEST_F(BarcodeScansOverCaseLink, CorruptedPacketIsRefusedAndAskedForAgain) {
  link_.simulator().sendCorruptedScan("GOOD1");
  ASSERT_TRUE(waitForDeliveries(1));
  // Only the packet sent again counts: one delivery, one row, one acknowledgement.
  EXPECT_EQ(framesReceived(kResendFrame), 1u);
  EXPECT_EQ(delivered()[0].barcode(), "GOOD1");
  EXPECT_TRUE(waitUntil([&] { return framesReceived(kAckFrame) == 1; }));
  EXPECT_EQ(stored(), std::vector<std::string>{"GOOD1"});
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(BarcodeScansOverCaseLink, CommandsAreAcknowledgedByTheDecoder) {
  tessaryn::BarcodeScanReport report;
  std::mutex mutex;
  std::vector<std::optional<tessaryn::platform::NSError>> answers;
  const auto record = [&](std::optional<tessaryn::platform::NSError> error) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(error));
  };
  report.startScan(record);
  report.getScannerRevision(record);
  report.wakeup(record);
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return answers.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_THAT(answers, ::testing::Each(std::nullopt));
  EXPECT_TRUE(link_.simulator().state().peripherals.decoder.scanning);
}

TEST_F(BarcodeScansOverCaseLink, AScanThatCannotBeStoredIsDeliveredKeptAndStoredOnceThereIsRoom) {
  auto uploads = std::make_shared<RecordedScanUploads>();
  tessaryn::setBarcodeUploadService(uploads);
  auto& held = tessaryn::UnsavedLiveRows::shared();
  {
    test_support::FullFilesystem full;
    if (!full.active()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
    link_.simulator().scanBarcode("DISK-FULL-1");
    ASSERT_TRUE(waitUntil([&] { return delivered().size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return held.count() == 1; }));
  }
  EXPECT_EQ(delivered()[0].barcode(), "DISK-FULL-1");
  EXPECT_TRUE(stored().empty());
  // Kept for the retry, which sends it from memory or stores it; not the live upload's.
  EXPECT_TRUE(uploads->uploaded().empty());

  // With room again the next scan is stored as before, and the kept one once it is looked at.
  advance(1);  // past the observer's last delivery
  link_.simulator().scanBarcode("ROOM-AGAIN");
  ASSERT_TRUE(waitUntil([&] { return delivered().size() == 2; }));
  // The handler stores the row and then hands it to the upload, on the case link's thread:
  // the upload is the later of the two, so it is what the test waits for.
  ASSERT_TRUE(waitUntil([&] { return !uploads->uploaded().empty(); }));
  EXPECT_EQ(uploads->uploaded(), std::vector<std::string>{"ROOM-AGAIN"});
  EXPECT_EQ(stored(), std::vector<std::string>{"ROOM-AGAIN"});
  const auto kept = held.storeHeld();
  ASSERT_EQ(kept.barcodes.size(), 1u);
  EXPECT_EQ(kept.barcodes[0]->barcode(), "DISK-FULL-1");
  EXPECT_EQ(held.count(), 0u);
  auto scans = stored();
  std::sort(scans.begin(), scans.end());
  EXPECT_EQ(scans, (std::vector<std::string>{"DISK-FULL-1", "ROOM-AGAIN"}));
}

// The same link with the store's database file refusing its syncs (the log's taken), watched
// from before the store opens.
class BarcodeScansWhileTheDatabaseFileRefusesItsSyncs : public BarcodeScansOverCaseLink {
 protected:
  // Fills the store's log past `bytes` from a connection of the test's own, into a table the
  // scans do not use, as a long run of other rows would.
  void fillLog(std::uintmax_t bytes) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home_.path() / "Database" / "Tessaryn.sqlite").c_str(), &db),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO \"MOServiceProvider\" (\"carrier\") VALUES (?)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    const std::string filler(3000, 'f');
    while (logSize() < bytes) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (int row = 0; row < 100; ++row) {
        sqlite3_bind_text(insert, 1, filler.c_str(), static_cast<int>(filler.size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
      }
      ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  std::uintmax_t logSize() {
    std::error_code error;
    const auto size =
        std::filesystem::file_size(home_.path() / "Database" / "Tessaryn.sqlite-wal", error);
    return error ? 0 : size;
  }

  test_support::WatchedSyncs watched_;
};

// The database file refuses its syncs, so the log can no longer be copied into it. Before, the
// sync thread tried again after each commit, copying the whole log each time, and the log grew
// for as long as it lasted without a word. Now the refusal is told, and the log stops at its
// bound: the scans after it are kept in memory instead; every scan reaches the host, and each is
// stored once the disk takes the copy again.
TEST_F(BarcodeScansWhileTheDatabaseFileRefusesItsSyncs, EveryScanIsDeliveredAndTheLogStaysBounded) {
  const test_support::CapturedLog log;
  auto& held = tessaryn::UnsavedLiveRows::shared();
  watched_.refuseDatabaseSyncs(true);
  // A log past the 2,000 pages (8 MiB) to which a refused copy holds it.
  fillLog(9u << 20);
  link_.simulator().scanBarcode("SCAN-0");
  ASSERT_TRUE(waitUntil([&] { return delivered().size() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return !log.linesWith("refused to sync the database file").empty(); }));
  const auto bounded = logSize();

  const std::vector<std::string> scans{"SCAN-0", "SCAN-1", "SCAN-2", "SCAN-3"};
  for (std::size_t i = 1; i < scans.size(); ++i) {
    advance(1);  // past the observer's last delivery, and the copy's first back-off
    link_.simulator().scanBarcode(scans[i]);
    ASSERT_TRUE(waitUntil([&] { return delivered().size() == i + 1; }));
  }
  // Those after the refusal came are kept in memory, none lost.
  ASSERT_TRUE(waitUntil([&] { return held.count() >= scans.size() - 1; }));
  std::vector<std::string> texts;
  for (const auto& barcode : delivered()) texts.push_back(barcode.barcode());
  EXPECT_EQ(texts, scans);
  EXPECT_EQ(stored().size() + held.count(), scans.size());
  EXPECT_EQ(logSize(), bounded) << "the log grew past its bound";
  const auto errors = log.linesWith("refused to sync the database file");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors.front().starts_with("ER|")) << errors.front();

  // The disk takes the copy again: the log is copied back at the next try and the kept scans
  // are stored.
  watched_.refuseDatabaseSyncs(false);
  advance(60);
  ASSERT_TRUE(waitUntil([&] { return logSize() < bounded; }));
  const auto kept = held.count();
  EXPECT_EQ(held.storeHeld().barcodes.size(), kept);
  auto rows = stored();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, scans);
}

}  // namespace
