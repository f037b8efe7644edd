// The live-sample writer: rows for the case current when the sample came, stored a window at a
// time, and at once when the case goes or the host may stop; the inertial reading's four rows; the hop's end and start points; bursts stored in order;
// a motion sample stored by its decoder; a shock event saved at once, its context gone with
// the returned row, and nothing returned when the save fails. Also the clean-up of samples
// older than 30 days on a fixture spanning 40 days.
#include <gtest/gtest.h>

#include <chrono>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <map>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/sample_fixture.h"
#include "support/case_link_fakes.h"
#include "support/host_guide.h"
#include "tessaryn/database/database_cleanup_manager.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/database/environment_records.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/database/sample_entities.h"
#include "tessaryn/database/shock_event_records.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "tessaryn/link/case_response_observer.h"
#include "tessaryn/model/response_parser.h"
#include "tessaryn/platform/application.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace {

using database_test::SampleFixture;
using tessaryn::platform::Date;
using tessaryn::PrimaryCoreDataSynchroniser;
using tessaryn::ShockEvent;

std::vector<std::uint8_t> withFloats(std::size_t size, std::size_t offset,
                                     std::initializer_list<float> values) {
  std::vector<std::uint8_t> bytes(size, 0);
  for (float value : values) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    offset += sizeof value;
  }
  return bytes;
}

tessaryn::Acceleration acceleration(float x) {
  auto bytes = withFloats(tessaryn::Acceleration::kResponseSize, 9, {x, 0, 0});
  bytes[0] = 1;
  return *tessaryn::Acceleration::fromResponse(bytes);
}

tessaryn::Barcode scan(const std::string& text) {
  return tessaryn::Barcode(text, 0, 0, tessaryn::platform::now(), tessaryn::ECBarCodeType::code128,
                           tessaryn::ScanMode::standard);
}

ShockEvent shockEvent(const std::string& name) {
  return ShockEvent("id", name, 1600, 0.2f, {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}, tessaryn::platform::now(),
                    ShockEvent::ShockType::userDefined);
}

class LiveSampleWriterTest : public SampleFixture {
 protected:
  PrimaryCoreDataSynchroniser& writer = PrimaryCoreDataSynchroniser::shared();

  // Read in a context the test keeps, so that relationships can be followed.
  std::vector<std::shared_ptr<tessaryn::platform::store::ManagedObject>> rows(const std::string& entity) {
    if (!reading_) reading_ = tessaryn::TSDatabaseManager::shared().memorySaveContext();
    tessaryn::platform::store::FetchRequest request(entity);
    request.sortDescriptors = {{"createdAt", true}};
    return reading_->fetch(request).value();
  }

 private:
  std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> reading_;
};

// Samples need their case; a shock event waits for it (below), and nothing goes to upload.
TEST_F(LiveSampleWriterTest, NoSampleIsStoredWithoutACurrentCase) {
  tessaryn::UnsavedLiveRows::shared().resetForTesting();
  writer.saveAcceleration(acceleration(1));
  writer.saveEnvironment(tessaryn::Environment(20, 50, 1, tessaryn::platform::now()));
  flushDatabaseQueue();
  EXPECT_EQ(count("MOAcceleration"), 0);
  EXPECT_EQ(count("MOEnvironment"), 0);
  EXPECT_FALSE(writer.saveShockEvent(shockEvent("none")));
  EXPECT_EQ(tessaryn::UnsavedLiveRows::shared().storedWithoutCaseCount(), 1u);
  tessaryn::UnsavedLiveRows::shared().resetForTesting();
}

TEST_F(LiveSampleWriterTest, EachKindOfSampleBecomesItsRowsOfTheCurrentCase) {
  const auto caseRow = addCase("CASE-A");
  writer.saveAcceleration(acceleration(0.5f));
  auto imuBytes = withFloats(tessaryn::IMU::kResponseSize, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  writer.saveIMU(*tessaryn::IMU::fromResponse(imuBytes));
  writer.saveEnvironment(tessaryn::Environment(20, 50, 1, tessaryn::platform::now()));
  writer.saveDistanceTravel({{10, 11}, {20, 21}, 0.0123456789012345});
  std::vector<std::uint8_t> motion(tessaryn::Motion::kResponseSize, 0);
  motion[0] = 1;
  motion[9] = 1;
  motion[10] = 4;
  const auto decoded = tessaryn::ResponseParser::motion(motion);
  ASSERT_TRUE(decoded);
  writer.saveMotion(*decoded);
  flushDatabaseQueue();

  // The inertial reading: its row, an acceleration row with the case link, and one
  // angular-velocity and one direction row without it.
  EXPECT_EQ(count("MOIMU"), 1);
  EXPECT_EQ(count("MOAcceleration"), 2);
  EXPECT_EQ(count("MOAngularVelocity"), 1);
  EXPECT_EQ(count("MODirection"), 1);
  const auto imu = std::dynamic_pointer_cast<tessaryn::MOIMU>(rows("MOIMU").front());
  EXPECT_FLOAT_EQ(imu->acceleration()->x(), 1);
  EXPECT_EQ(imu->acceleration()->vevezIrod()->serialNumber(), "CASE-A");
  EXPECT_FLOAT_EQ(imu->angularVelocity()->y(), 5);
  EXPECT_FALSE(imu->angularVelocity()->vevezIrod());
  EXPECT_FLOAT_EQ(imu->direction()->z(), 9);
  EXPECT_FLOAT_EQ(imu->direction()->total(), 0);

  const auto hop = std::dynamic_pointer_cast<tessaryn::MODistanceTravelled>(
      rows("MODistanceTravelled").front());
  EXPECT_DOUBLE_EQ(hop->latitude(), 20);
  EXPECT_DOUBLE_EQ(hop->longitude(), 21);
  EXPECT_DOUBLE_EQ(hop->latitudePrevious(), 10);
  EXPECT_DOUBLE_EQ(hop->distance(), 0.0123456789);

  const auto motionRow = std::dynamic_pointer_cast<tessaryn::MOMotion>(rows("MOMotion").front());
  EXPECT_EQ(motionRow->motionState(), "4");
  EXPECT_EQ(motionRow->createdAt(), tessaryn::platform::now());
  EXPECT_EQ(count("MOEnvironment"), 1);
  EXPECT_TRUE(tessaryn::MOEnvironment::fetchLastSavedEnvironments());

  // A sample handed over after the case went is not stored.
  tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
  writer.saveAcceleration(acceleration(2));
  flushDatabaseQueue();
  EXPECT_EQ(count("MOAcceleration"), 2);
  (void)caseRow;
}

TEST_F(LiveSampleWriterTest, ABurstIsStoredCompletelyInOrder) {
  addCase("CASE-A");
  constexpr int kSamples = 5000;
  for (int i = 0; i < kSamples; ++i) {
    writer.saveAcceleration(acceleration(static_cast<float>(i)));
    if (i % 1000 == 0) advance(0.1);
  }
  flushDatabaseQueue();
  tessaryn::platform::store::FetchRequest request("MOAcceleration");  // store order: insertion order
  const auto stored = tessaryn::TSDatabaseManager::shared().memorySaveContext()->fetch(request);
  ASSERT_EQ(stored.value().size(), static_cast<std::size_t>(kSamples));
  for (int i = 0; i < kSamples; ++i) {
    ASSERT_FLOAT_EQ(std::dynamic_pointer_cast<tessaryn::MOAcceleration>(stored.value()[i])->x(),
                    static_cast<float>(i));
  }
}

TEST_F(LiveSampleWriterTest, AWindowOfSamplesIsStoredInOneSaveWhenItEnds) {
  addCase("CASE-A");
  for (int i = 0; i < 3; ++i) writer.saveAcceleration(acceleration(static_cast<float>(i)));
  advance(PrimaryCoreDataSynchroniser::kBatchWindow / 2);
  writer.saveEnvironment(tessaryn::Environment(20, 50, 1, tessaryn::platform::now()));
  drainDatabaseQueue();
  EXPECT_EQ(count("MOAcceleration"), 0);

  advance(PrimaryCoreDataSynchroniser::kBatchWindow / 2);
  drainDatabaseQueue();
  EXPECT_EQ(count("MOAcceleration"), 3);
  EXPECT_EQ(count("MOEnvironment"), 1);

  // The next sample opens a window of its own.
  writer.saveAcceleration(acceleration(3));
  drainDatabaseQueue();
  EXPECT_EQ(count("MOAcceleration"), 3);
  advance(PrimaryCoreDataSynchroniser::kBatchWindow);
  drainDatabaseQueue();
  EXPECT_EQ(count("MOAcceleration"), 4);
}

// The window's samples are not left for the window's end when the case goes or the host may be
// stopped: they are stored at once, under the case they came from.
TEST_F(LiveSampleWriterTest, TheWindowIsStoredAtOnceUnderItsCaseWhenTheCaseGoesOrTheHostMayStop) {
  struct Case {
    const char* name;
    std::function<void()> happen;
    // The serial number of the case current afterwards, if any.
    const char* currentAfter;
  };
  const std::vector<Case> cases = {
      {"the case disconnects",
       [] { tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr); },
       nullptr},
      {"another case becomes current",
       [this] { addCase("CASE-B"); }, "CASE-B"},
      {"the application enters the background",
       [this] {
         tessaryn::platform::Application::shared().enterBackground();
         drainMain();
       },
       "CASE-A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto caseA = addCase("CASE-A");
    const auto before = count("MOAcceleration");
    // The database queue is held until the event has happened, so a save that looks up the
    // current case only when it runs would look after the event.
    std::promise<void> release;
    auto released = release.get_future().share();
    tessaryn::TSDatabaseManager::performBlock([released](const auto&) { released.wait(); });
    for (int i = 0; i < 3; ++i) writer.saveAcceleration(acceleration(static_cast<float>(i)));
    c.happen();
    writer.saveAcceleration(acceleration(99));  // stored only when a case is current
    release.set_value();
    drainDatabaseQueue();

    tessaryn::platform::store::FetchRequest request("MOAcceleration");  // in insertion order
    // Kept while the rows are read, so that their case links can be followed.
    const auto reading = tessaryn::TSDatabaseManager::shared().memorySaveContext();
    const auto stored = reading->fetch(request);
    ASSERT_TRUE(stored);
    std::vector<std::pair<float, std::string>> rowsNow;
    for (std::size_t i = static_cast<std::size_t>(before); i < stored.value().size(); ++i) {
      const auto row = std::dynamic_pointer_cast<tessaryn::MOAcceleration>(stored.value()[i]);
      rowsNow.emplace_back(row->x(), row->vevezIrod() ? row->vevezIrod()->serialNumber() : "");
    }
    std::vector<std::pair<float, std::string>> expected = {
        {0.0f, "CASE-A"}, {1.0f, "CASE-A"}, {2.0f, "CASE-A"}};
    // The sample after the event waits for a window of its own.
    EXPECT_EQ(rowsNow, expected);
    flushDatabaseQueue();
    if (c.currentAfter) {
      EXPECT_EQ(count("MOAcceleration"), before + 4);
    } else {
      EXPECT_EQ(count("MOAcceleration"), before + 3);
    }
    tessaryn::platform::Application::shared().reset();
    (void)caseA;
  }
}

TEST_F(LiveSampleWriterTest, AShockEventIsSavedAtOnceAndItsContextGoesWithTheRow) {
  addCase("CASE-A");
  auto row = writer.saveShockEvent(shockEvent("saved"));
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->hasChanges());
  EXPECT_EQ(row->eventName(), "saved");
  EXPECT_EQ(row->shockEventAccelerations().size(), 2u);
  EXPECT_EQ(count("MOShockEvent"), 1);
  EXPECT_EQ(count("MOShockEventAcceleration"), 2);

  std::weak_ptr<tessaryn::platform::store::ManagedObjectContext> context = row->managedObjectContext();
  ASSERT_FALSE(context.expired());
  row.reset();
  EXPECT_TRUE(context.expired());
}

TEST_F(LiveSampleWriterTest, AShockEventWhoseSaveFailsIsKeptUntilTheStoreTakesIt) {
  auto& held = tessaryn::UnsavedLiveRows::shared();
  held.resetForTesting();
  addCase("CASE-A");
  // Another connection holds the store's write lock beyond the store's busy time-out.
  const auto file = tessaryn::TSDatabaseManager::shared().persistentContainer()->storeURL();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  clearLog();
  EXPECT_FALSE(writer.saveShockEvent(shockEvent("blocked")));
  EXPECT_EQ(logged("Save context error: "), 1u);
  // Kept in memory while the store refuses it; a look meanwhile stores nothing.
  EXPECT_EQ(held.count(), 1u);
  EXPECT_TRUE(held.storeHeld().shockEvents.empty());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(count("MOShockEvent"), 0);

  // With the store free again it is stored whole, under its case, and handed on for upload.
  const auto stored = held.storeHeld();
  ASSERT_EQ(stored.shockEvents.size(), 1u);
  EXPECT_FALSE(stored.shockEvents[0]->objectID().isTemporaryID());
  EXPECT_EQ(stored.shockEvents[0]->eventName(), "blocked");
  EXPECT_EQ(stored.shockEvents[0]->shockEventAccelerations().size(), 2u);
  EXPECT_EQ(held.count(), 0u);
  EXPECT_EQ(count("MOShockEvent"), 1);
  EXPECT_EQ(count("MOShockEventAcceleration"), 2);
  const auto saved = writer.saveShockEvent(shockEvent("free again"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(count("MOShockEvent"), 2);
}

// What comes before the session's case row is current is stored at once, with no case, so that
// a kill loses none of it, and goes to its case once that row is current.
TEST_F(LiveSampleWriterTest, RowsBeforeTheCaseRowAreStoredAtOnceAndGoToTheirCase) {
  auto& held = tessaryn::UnsavedLiveRows::shared();
  held.resetForTesting();
  EXPECT_FALSE(writer.saveShockEvent(shockEvent("first moments")));
  EXPECT_FALSE(tessaryn::MOBarcode::storeBarcode(scan("EARLY-1")));
  EXPECT_EQ(held.count(), 0u);
  EXPECT_EQ(held.storedWithoutCaseCount(), 2u);
  EXPECT_EQ(count("MOShockEvent"), 1);
  EXPECT_EQ(count("MOShockEventAcceleration"), 2);
  EXPECT_EQ(count("MOBarcode"), 1);
  // Another case's row, not current, takes nothing; a look meanwhile changes nothing.
  addCase("CASE-OTHER", false);
  EXPECT_TRUE(held.storeHeld().shockEvents.empty());

  held.caseIdentified("CASE-B");
  addCase("CASE-B");
  const auto stored = held.storeHeld();
  ASSERT_EQ(stored.shockEvents.size(), 1u);
  ASSERT_EQ(stored.barcodes.size(), 1u);
  EXPECT_EQ(stored.shockEvents[0]->eventName(), "first moments");
  EXPECT_EQ(stored.barcodes[0]->barcode(), "EARLY-1");
  for (const auto& row : {std::static_pointer_cast<tessaryn::platform::store::ManagedObject>(
                              stored.shockEvents[0]),
                          std::static_pointer_cast<tessaryn::platform::store::ManagedObject>(
                              stored.barcodes[0])}) {
    const auto owner = std::dynamic_pointer_cast<tessaryn::MOVevezIrod>(row->object("vevezIrod"));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->serialNumber(), "CASE-B");
  }
  // Placed, not stored a second time.
  EXPECT_EQ(count("MOShockEvent"), 1);
  EXPECT_EQ(count("MOBarcode"), 1);
  EXPECT_EQ(held.storedWithoutCaseCount(), 0u);
  EXPECT_TRUE(held.empty());
}

// A connection that ends before its case row is current keeps its rows, stored and held alike:
// they wait for the case of its accessory, which another case's row does not take from them,
// and go to that case when it is current again. Nothing is dropped.
TEST_F(LiveSampleWriterTest, RowsOfASessionThatEndsBeforeItsCaseWaitForTheCaseOfItsAccessory) {
  auto& held = tessaryn::UnsavedLiveRows::shared();
  held.resetForTesting();
  clearLog();
  held.accessoryConnected("ACC-A");
  EXPECT_FALSE(writer.saveShockEvent(shockEvent("gone early")));
  EXPECT_FALSE(tessaryn::MOBarcode::storeBarcode(scan("EARLY-A")));
  held.hold(shockEvent("held"), std::nullopt);  // one the store could not take
  held.sessionEnded();
  EXPECT_EQ(logged("The case went before its identity was read: 3 scans and shock events wait "
                   "for the case of accessory ACC-A"),
            1u);
  EXPECT_EQ(held.unstored().dropped, 0);
  EXPECT_EQ(count("MOShockEvent"), 1);
  EXPECT_EQ(count("MOBarcode"), 1);
  // What a stop would say waits for its case: the two stored.
  const std::map<std::string, std::size_t> waitingForA{{"ACC-A", 2}};
  EXPECT_EQ(held.waitingForTheirCase(), waitingForA);

  // Another case comes first: it takes none of them.
  held.accessoryConnected("ACC-B");
  addCase("CASE-B");
  auto stored = held.storeHeld();
  EXPECT_TRUE(stored.shockEvents.empty());
  EXPECT_TRUE(stored.barcodes.empty());
  EXPECT_EQ(held.waitingForTheirCase(), waitingForA);

  // The case of ACC-A comes back; its identity read this time.
  tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
  held.sessionEnded();
  held.accessoryConnected("ACC-A");
  held.caseIdentified("CASE-A");
  addCase("CASE-A");
  stored = held.storeHeld();
  ASSERT_EQ(stored.shockEvents.size(), 2u);
  ASSERT_EQ(stored.barcodes.size(), 1u);
  EXPECT_EQ(stored.barcodes[0]->barcode(), "EARLY-A");
  for (const auto& row : {std::static_pointer_cast<tessaryn::platform::store::ManagedObject>(
                              stored.shockEvents[0]),
                          std::static_pointer_cast<tessaryn::platform::store::ManagedObject>(
                              stored.shockEvents[1]),
                          std::static_pointer_cast<tessaryn::platform::store::ManagedObject>(
                              stored.barcodes[0])}) {
    const auto owner = std::dynamic_pointer_cast<tessaryn::MOVevezIrod>(row->object("vevezIrod"));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->serialNumber(), "CASE-A");
  }
  EXPECT_EQ(count("MOShockEvent"), 2);
  EXPECT_TRUE(held.storeHeld().barcodes.empty());
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(held.waitingForTheirCase().empty());
  EXPECT_EQ(held.unstored().total(), 0);
}

// A scan and a shock event read on a connection and handled after it ended (the processing
// queue behind the unplug) are that accessory's: they wait for its case, under its name in a
// stop's count, whether no case or another accessory's case is current by then, and the case
// current takes neither. A row stored with no case after a stop's count gets a line of its own.
TEST_F(LiveSampleWriterTest, RowsReadBeforeTheirConnectionEndedGoToTheCaseOfItsAccessory) {
  auto& held = tessaryn::UnsavedLiveRows::shared();
  held.resetForTesting();
  clearLog();
  auto handlers = std::make_shared<tessaryn::NotificationHandlerTable>();
  handlers->registerHandler(test_support::kImu, [&](const std::optional<tessaryn::Bytes>& data) {
    const std::string name = data && data->front() == 1 ? "late" : "late, another case current";
    EXPECT_FALSE(writer.saveShockEvent(shockEvent(name)));
    EXPECT_FALSE(tessaryn::MOBarcode::storeBarcode(scan(name)));
  });
  auto observer = tessaryn::CaseResponseObserver::create(tessaryn::TessarynTaskQueue::create(),
                                                         handlers);
  observer->setAccessory("ACC-A");
  const auto handle = [&](std::uint8_t which) {
    observer->didReceiveData(test_support::notificationFrame(test_support::kImu, {which}));
    ASSERT_TRUE(waitUntil([&] { return observer->receivedDataQueue().operationCount() == 0; }));
  };

  held.accessoryConnected("ACC-A");
  held.sessionEnded();  // the unplug, met before the frame read ahead of it is handled
  handle(1);
  held.accessoryConnected("ACC-B");
  held.caseIdentified("CASE-B");
  addCase("CASE-B");
  handle(2);
  EXPECT_EQ(held.waitingForTheirCaseAtStop(),
            (std::map<std::string, std::size_t>{{"ACC-A", 4}}));
  EXPECT_TRUE(held.storeHeld().barcodes.empty());
  handle(1);
  EXPECT_EQ(logged("Stopping: 1 more scan or shock event is stored without its case; it goes "
                   "to the case of accessory ACC-A when it connects"),
            2u);

  tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
  held.sessionEnded();
  held.accessoryConnected("ACC-A");
  held.caseIdentified("CASE-A");
  addCase("CASE-A");
  const auto stored = held.storeHeld();
  EXPECT_EQ(stored.barcodes.size(), 3u);
  EXPECT_EQ(stored.shockEvents.size(), 3u);
  for (const auto& row : stored.barcodes) {
    const auto owner = std::dynamic_pointer_cast<tessaryn::MOVevezIrod>(row->object("vevezIrod"));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->serialNumber(), "CASE-A");
  }
  EXPECT_TRUE(held.waitingForTheirCase().empty());
}

// A process killed before its case row was current leaves its rows stored with no case; the
// next process gives them to the first case row current.
TEST_F(LiveSampleWriterTest, RowsAKilledProcessLeftWithoutTheirCaseGoToTheNextCurrentCase) {
  auto& held = tessaryn::UnsavedLiveRows::shared();
  held.resetForTesting();
  EXPECT_FALSE(writer.saveShockEvent(shockEvent("before the kill")));
  EXPECT_FALSE(tessaryn::MOBarcode::storeBarcode(scan("KILLED-1")));
  held.resetForTesting();  // what the killed process had in memory is gone
  EXPECT_TRUE(held.storeHeld().shockEvents.empty());  // no case row current yet
  addCase("CASE-C");
  const auto stored = held.storeHeld();
  ASSERT_EQ(stored.shockEvents.size(), 1u);
  ASSERT_EQ(stored.barcodes.size(), 1u);
  EXPECT_EQ(stored.barcodes[0]->barcode(), "KILLED-1");
  const auto owner = std::dynamic_pointer_cast<tessaryn::MOVevezIrod>(
      stored.shockEvents[0]->object("vevezIrod"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->serialNumber(), "CASE-C");
  // Once: a second look finds nothing more.
  const auto again = held.storeHeld();
  EXPECT_TRUE(again.shockEvents.empty());
  EXPECT_TRUE(again.barcodes.empty());
}

// Rows stored before the case was known keep the serial number of the accessory they came
// from: what a killed process left goes to that accessory's case only, however many other
// cases are current before it comes back, and the wait is logged.
TEST_F(LiveSampleWriterTest, RowsAKilledProcessLeftGoOnlyToTheCaseOfTheirAccessory) {
  auto& held = tessaryn::UnsavedLiveRows::shared();
  held.resetForTesting();
  clearLog();
  held.accessoryConnected("ACC-CASE");
  EXPECT_FALSE(writer.saveShockEvent(shockEvent("before the kill")));
  EXPECT_FALSE(tessaryn::MOBarcode::storeBarcode(scan("KILLED-1")));
  held.resetForTesting();  // what the killed process had in memory is gone

  // The next launch meets another case first: that case keeps its own early rows and takes
  // none of the others.
  held.accessoryConnected("ACC-OTHER");
  EXPECT_FALSE(tessaryn::MOBarcode::storeBarcode(scan("OTHER-1")));
  addCase("CASE-OTHER");
  auto stored = held.storeHeld();
  ASSERT_EQ(stored.barcodes.size(), 1u);
  EXPECT_EQ(stored.barcodes[0]->barcode(), "OTHER-1");
  EXPECT_TRUE(stored.shockEvents.empty());
  EXPECT_EQ(logged("2 scans and shock events stored before their case was known wait for the "
                   "case of accessory ACC-CASE; case CASE-OTHER does not take them"),
            1u);
  EXPECT_TRUE(held.storeHeld().barcodes.empty());

  // A case whose accessory names no serial number takes none of them either.
  tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
  held.sessionEnded();
  held.accessoryConnected("");
  addCase("CASE-NAMELESS");
  EXPECT_TRUE(held.storeHeld().barcodes.empty());

  // Their own case comes back: they are its rows.
  tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
  held.sessionEnded();
  held.accessoryConnected("ACC-CASE");
  addCase("CASE-A");
  stored = held.storeHeld();
  ASSERT_EQ(stored.shockEvents.size(), 1u);
  ASSERT_EQ(stored.barcodes.size(), 1u);
  EXPECT_EQ(stored.barcodes[0]->barcode(), "KILLED-1");
  for (const auto& row : {std::static_pointer_cast<tessaryn::platform::store::ManagedObject>(
                              stored.shockEvents[0]),
                          std::static_pointer_cast<tessaryn::platform::store::ManagedObject>(
                              stored.barcodes[0])}) {
    const auto owner = std::dynamic_pointer_cast<tessaryn::MOVevezIrod>(row->object("vevezIrod"));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->serialNumber(), "CASE-A");
  }
  EXPECT_TRUE(held.storeHeld().barcodes.empty());
  held.resetForTesting();
}

// Every row never stored is counted, with those of them the server took: those held at the
// end and those dropped over the bound on the way. The host hears of each drop.
TEST_F(LiveSampleWriterTest, EveryRowNeverStoredIsCountedAndToldToTheHost) {
  auto& held = tessaryn::UnsavedLiveRows::shared();
  held.resetForTesting();
  std::int64_t told = 0;
  std::size_t posts = 0;
  std::set<std::string> threads;
  auto& center = tessaryn::platform::NotificationCenter::defaultCenter();
  const auto observer = center.addObserver(
      tessaryn::NotificationName::UnsavedRowsDropped,
      [&](const tessaryn::platform::Notification& notification) {
        threads.insert(test_support::observedThread(tessaryn::platform::RunLoop::isMainThread()));
        const auto* count = notification.objectAs<std::int64_t>();
        told += count ? *count : 0;
        ++posts;
      });
  // Ten rows are sent from memory: six reach the server, one is refused, three are still on
  // their way.
  for (int i = 0; i < 10; ++i) held.hold(scan("SENT-" + std::to_string(i)), "CASE-A");
  const auto sending = held.takeUnsent("CASE-A");
  ASSERT_EQ(sending.size(), 10u);
  for (std::size_t i = 0; i < 6; ++i) held.uploadEnded(sending[i].id, {true});
  held.uploadEnded(sending[6].id, {false, 422, 1});
  // 2400 in all: 400 dropped, the oldest not on their way first (the six the server took and
  // the one it refused).
  for (std::size_t i = 10; i < tessaryn::UnsavedLiveRows::kCapacity + 400; ++i) {
    held.hold(shockEvent("held"), "CASE-A");
  }
  // Of the three still on their way, one reaches the server after all, one went in a request
  // of three the server refused (the refusal may be another row's: it is not counted refused),
  // and one has left for the server, unanswered. Of the rows still held, one is refused alone,
  // and one went out and its connection closed without an answer: the server may have it.
  held.uploadEnded(sending[7].id, {true});
  held.uploadEnded(sending[9].id, {false, 422, 3}, std::chrono::seconds(10));
  held.uploadLeft(sending[8].id);
  const auto rest = held.takeUnsent("CASE-A");
  ASSERT_GE(rest.size(), 2u);
  held.uploadEnded(rest.back().id, {false, 422, 1});
  held.uploadLeft(rest.front().id);
  held.uploadEnded(rest.front().id, {});
  const auto unstored = held.unstored();
  EXPECT_EQ(unstored.held, tessaryn::UnsavedLiveRows::kCapacity);
  EXPECT_EQ(unstored.dropped, 400);
  EXPECT_EQ(unstored.total(), 2400);
  EXPECT_EQ(unstored.reachedServer, 7);
  EXPECT_EQ(unstored.refusedByStatus, (std::map<long, std::int64_t>{{422, 2}}));
  EXPECT_EQ(unstored.refusedWithOthers, 1);
  EXPECT_EQ(unstored.sentUnconfirmed, 2);
  EXPECT_EQ(unstored.lost(), 2400 - 7 - 2 - 1 - 2);
  drainMain();
  EXPECT_EQ(told, 400);
  EXPECT_GE(posts, 1u);
  EXPECT_EQ(threads, std::set<std::string>{test_support::documentedThread(
                         tessaryn::NotificationName::UnsavedRowsDropped)});
  center.removeObserver(observer);
  held.resetForTesting();
}

// The rows dropped past the bound, as the log lines count them.
std::int64_t droppedInLog(const std::vector<std::string>& lines) {
  std::int64_t total = 0;
  for (const auto& line : lines) {
    const auto at = line.find("Unsaved rows over the limit of ");
    if (at == std::string::npos) continue;
    const auto colon = line.find(": ", at);
    total += std::stoll(line.substr(colon + 2));
  }
  return total;
}

// Every dropped row is counted: at once for the first, then one line a minute at most, and
// the drops of the minute in which dropping stopped once that minute is over.
TEST_F(LiveSampleWriterTest, EveryDroppedRowIsCountedInTheLogAtMostOnceAMinute) {
  auto& held = tessaryn::UnsavedLiveRows::shared();
  held.resetForTesting();
  clearLog();
  const auto lines = [&] { return logged("Unsaved rows over the limit of "); };
  const auto holdMany = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) held.hold(shockEvent("held"), "CASE-A");
  };
  holdMany(tessaryn::UnsavedLiveRows::kCapacity + 300);
  EXPECT_EQ(held.count(), tessaryn::UnsavedLiveRows::kCapacity);
  EXPECT_EQ(lines(), 1u);
  EXPECT_EQ(droppedInLog(logLines()), 1);
  advance(30);
  holdMany(200);  // still within the first minute
  EXPECT_EQ(lines(), 1u);
  advance(31);
  ASSERT_TRUE(waitUntil([&] { return lines() == 2u; }));
  EXPECT_EQ(droppedInLog(logLines()), 500);
  // Dropping stopped: nothing more to say, however long it stays so.
  advance(120);
  EXPECT_EQ(lines(), 2u);
  // A new spell starts with a line of its own.
  holdMany(7);
  EXPECT_EQ(lines(), 3u);
  advance(61);
  ASSERT_TRUE(waitUntil([&] { return lines() == 4u; }));
  EXPECT_EQ(droppedInLog(logLines()), 507);
  held.resetForTesting();
}

// --- The 30-day clean-up ----------------------------------------------------------------

class HistoricalCleanupTest : public SampleFixture {
 protected:
  void SetUp() override {
    SampleFixture::SetUp();
    // A zone without daylight saving, so that a calendar day is 86400 s here.
    zone_.emplace("TZ", "UTC0");
    tzset();
  }
  void TearDown() override {
    zone_.reset();
    tzset();
    SampleFixture::TearDown();
  }

  void waitForCleanups() {
    std::promise<void> done;
    tessaryn::DatabaseCleanupManager::shared().afterCleanups([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(test_support::kSafetyTimeout), std::future_status::ready);
  }

  // Rows of the three cleaned entities and of two others, stamped `age` before now.
  void samplesAged(const Writing& w, double age) {
    const Date at = tessaryn::platform::now() + -age;
    auto& context = *w.context;
    tessaryn::MOAcceleration::insert(acceleration(1), w.vevezIrod, context)->setValue("createdAt", at);
    tessaryn::MOEnvironment::insert(tessaryn::Environment(20, 50, 1, at), w.vevezIrod, context);
    tessaryn::MOShockEvent::insert(
        ShockEvent("id", "e", 800, 0.1f, {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}}, at,
                   ShockEvent::ShockType::userDefined),
        w.vevezIrod, context);
    auto motion = context.insertNewObject("MOMotion");
    motion->setObject("vevezIrod", w.vevezIrod);
    motion->setValue("createdAt", at);
    tessaryn::MODistanceTravelled::insert({}, {}, 1, w.vevezIrod, context)
        ->setValue("createdAt", at);
  }

  std::optional<test_support::ScopedEnvironment> zone_;
};

TEST_F(HistoricalCleanupTest, ExactlyTheStandAloneSamplesOlderThanThirtyDaysGo) {
  constexpr double kDay = 86400;
  const auto caseA = addCase("CASE-A");
  const auto caseB = addCase("CASE-B", false);
  auto a = writing(caseA);
  auto b = writing(caseB);
  // One set a day for 40 days, the 30th exactly at the cut-off.
  for (int day = 0; day < 40; ++day) {
    samplesAged(a, day * kDay);
    samplesAged(b, day * kDay);
  }
  // Old accelerations that inertial records point at: one awaiting upload, one uploaded.
  const auto keptBy = [&](bool synced) {
    auto sample = tessaryn::MOAcceleration::insert(acceleration(7), a.vevezIrod, *a.context);
    sample->setValue("createdAt", tessaryn::platform::now() + -35 * kDay);
    for (const char* record : {"MOIMUIssue", "MOIMUCRR"}) {
      auto row = a.context->insertNewObject(record);
      row->setObject("vevezIrod", a.vevezIrod);
      row->setValue("isSynced", synced);
      row->setObject("acceleration", sample);
    }
  };
  keptBy(false);
  keptBy(true);
  ASSERT_FALSE(a.context->save());
  ASSERT_FALSE(b.context->save());
  EXPECT_EQ(count("MOAcceleration"), 82);
  EXPECT_EQ(count("MOShockEventAcceleration"), 160);

  clearLog();
  tessaryn::DatabaseCleanupManager::shared().cleanHistoricalDatabase();
  waitForCleanups();
  // Case A's days 31 to 39 go, with the uploaded record's sample and the events' samples.
  EXPECT_EQ(logged("MOAcceleration batch delete count: Optional(10)"), 1u);
  EXPECT_EQ(logged("MOEnvironment batch delete count: Optional(9)"), 1u);
  EXPECT_EQ(logged("MOShockEvent batch delete count: Optional(9)"), 1u);
  EXPECT_EQ(count("MOAcceleration"), 82 - 10);
  EXPECT_EQ(count("MOEnvironment"), 80 - 9);
  EXPECT_EQ(count("MOShockEvent"), 80 - 9);
  EXPECT_EQ(count("MOShockEventAcceleration"), 160 - 18);
  EXPECT_EQ(count("MOMotion"), 80);
  EXPECT_EQ(count("MODistanceTravelled"), 80);
  EXPECT_EQ(count("MOIMUIssue"), 2);

  // What stays of case A starts exactly at the cut-off.
  tessaryn::platform::store::FetchRequest oldest("MOEnvironment");
  oldest.predicate = tessaryn::caseFilter("CASE-A");
  oldest.sortDescriptors = {{"createdAt", true}};
  oldest.fetchLimit = 1;
  const auto first = tessaryn::TSDatabaseManager::shared().memorySaveContext()->fetch(oldest);
  EXPECT_EQ(first.value().front()->value("createdAt").dateValue(), tessaryn::platform::now() + -30 * kDay);

  // A second clean-up finds nothing; without a connected case nothing is touched.
  clearLog();
  tessaryn::DatabaseCleanupManager::shared().cleanHistoricalDatabase();
  connect(std::nullopt);
  tessaryn::DatabaseCleanupManager::shared().cleanDatabase(1);
  waitForCleanups();
  EXPECT_EQ(logged("batch delete count: nil"), 6u);
  EXPECT_EQ(count("MOEnvironment"), 80 - 9);
}

}  // namespace
