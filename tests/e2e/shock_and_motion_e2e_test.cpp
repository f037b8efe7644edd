// Shock events and motion over the whole case link from the simulated case: events in one
// packet run and in many, both kinds interleaved, a truncated packet; the stored events read
// back newest first with their samples in order; the case's shock alert log replayed on request
// and flushed; motion samples turned into an operation-time session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simulated_case_link.h"
#include "support/case_link_fakes.h"
#include "support/full_filesystem.h"
#include "tessaryn/database/unsaved_live_rows.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/mo_vevez_irod.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/sensors/motion_notification_handler.h"
#include "tessaryn/sensors/motion_report.h"
#include "tessaryn/sensors/shock_data_notification_handler.h"
#include "tessaryn/sensors/shock_event_report.h"
#include "tessaryn/settings/tessaryn_settings_access.h"
#include "tools/case_sim/case_shock_events.h"

namespace {

using case_sim::CaseShockEvent;
using case_sim::ShockKind;
using tessaryn::OPCode;
using tessaryn::ShockEvent;
using ::testing::SizeIs;

CaseShockEvent shock(ShockKind kind, int samples, float firstX, std::uint16_t samplingRate = 1600) {
  CaseShockEvent event;
  event.kind = kind;
  event.samplingRate = samplingRate;
  for (int i = 0; i < samples; ++i) {
    const float x = firstX + static_cast<float>(i);
    event.samples.push_back({x, 2 * x, 3 * x, 4 * x});
  }
  return event;
}

std::vector<float> xValues(const ShockEvent& event) {
  std::vector<float> xs;
  for (const auto& sample : event.shocks) xs.push_back(sample.xValue());
  return xs;
}

std::vector<float> numbered(float first, int count) {
  std::vector<float> xs;
  for (int i = 0; i < count; ++i) xs.push_back(first + static_cast<float>(i));
  return xs;
}

// Keeps the rows handed to the upload instead of sending them.
struct RecordedUploads : tessaryn::ShockEventUploadService {
  void submitShockEventData(const std::shared_ptr<tessaryn::MOShockEvent>& row) override {
    std::lock_guard lock(mutex);
    rows.push_back(row);
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<tessaryn::MOShockEvent>> rows;
};

class ShockAndMotionOverCaseLink : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    tessaryn::setShockEventUploadService(uploads_);
    auto container = std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", tessaryn::TSDatabaseManager::shared().managedObjectModel(),
        home_.path() / "Database");
    tessaryn::TSDatabaseManager::shared().setPersistentContainer(container);
    auto row = tessaryn::MOVevezIrod::saveVevezIrod({"SHOCK-CASE", "2.5.4", "VX-1", true, false});
    ASSERT_TRUE(row);
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(row);
    tessaryn::setConnectedSerialNumberSource(
        []() -> std::optional<std::string> { return "SHOCK-CASE"; });
    tessaryn::ShockDataNotificationHandler::resetAssembly();
    tessaryn::OperationTimeNotificationHandler::reset();

    const auto& handlers = link_.handlers();
    handlers->registerHandler<tessaryn::UserDefinedShockDataNotificationHandler>(
        OPCode::OPC_SHOCK_ALERT_EVENT);
    handlers->registerHandler<tessaryn::TessarynDefinedShockDataNotificationHandler>(
        OPCode::OPC_PERMANENT_SHOCK_ALERT_EVENT);
    handlers->registerHandler<tessaryn::MotionNotificationHandler>(OPCode::OPC_READ_MOTION);
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories"));
    // As the connection manager does before it opens a session: the frames of this session
    // are then the session's own, not those of a connection that ended.
    tessaryn::UnsavedLiveRows::shared().resetForTesting();
    tessaryn::UnsavedLiveRows::shared().accessoryConnected(
        link_.simulator().accessory().serialNumber);
    tessaryn::ShockEventReport::registerForNotification("e2e", [this](const ShockEvent& event) {
      std::lock_guard lock(mutex_);
      delivered_.push_back(event);
    });
    advance(0.1);  // deliveries come to observers registered before them
  }
  void TearDown() override {
    tessaryn::setShockEventUploadService(nullptr);
    tessaryn::ShockEventReport::deRegisterForNotification("e2e");
    link_.close();
    tessaryn::OperationTimeNotificationHandler::reset();
    tessaryn::OperationTimeNotificationHandler::queue().sync([] {});
    tessaryn::ShockDataNotificationHandler::resetAssembly();
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
    tessaryn::setConnectedSerialNumberSource(nullptr);
    MainLoopFixture::TearDown();
  }

  std::size_t deliveredCount() {
    drainMain();
    std::lock_guard lock(mutex_);
    return delivered_.size();
  }

  std::vector<ShockEvent> history() {
    std::mutex mutex;
    std::optional<std::vector<ShockEvent>> events;
    bool done = false;
    tessaryn::ShockEventReport().getHistoricalShockEvents(0, [&](auto list) {
      std::lock_guard lock(mutex);
      events = std::move(list);
      done = true;
    });
    EXPECT_TRUE(waitUntil([&] {
      drainMain();
      std::lock_guard lock(mutex);
      return done;
    }));
    std::lock_guard lock(mutex);
    return events.value_or(std::vector<ShockEvent>{});
  }
  std::size_t storedRows() {
    auto counted = tessaryn::TSDatabaseManager::shared().memorySaveContext()->count(
        tessaryn::platform::store::FetchRequest("MOShockEvent"));
    return counted ? static_cast<std::size_t>(counted.value()) : 0;
  }
  bool waitForStoredRows(std::size_t count) {
    return waitUntil([&] { return storedRows() >= count; });
  }
  // An event is stored before it is handed to the observers, and the clock may move on only
  // once it has been: two handed over at one moment would be one delivery.
  bool waitForStoredAndDelivered(std::size_t rows, std::size_t delivered) {
    return waitForStoredRows(rows) && waitUntil([&] { return deliveredCount() >= delivered; });
  }

  test_support::TempHome home_;
  e2e::SimulatedCaseLink link_{tessaryn::TessarynTaskQueue::shared()};
  std::mutex mutex_;
  std::vector<ShockEvent> delivered_;
  std::shared_ptr<RecordedUploads> uploads_ = std::make_shared<RecordedUploads>();
};

TEST_F(ShockAndMotionOverCaseLink, EventsOfEveryShapeAreStoredAndReadBackNewestFirst) {
  test_support::CapturedLog log;
  auto& simulator = link_.simulator();
  // One event in two packets, one in five.
  simulator.sendShockEvents({shock(ShockKind::userDefined, 2, 0, 100)});
  ASSERT_TRUE(waitForStoredAndDelivered(1, 1));
  advance(1);
  simulator.sendShockEvents({shock(ShockKind::userDefined, 12, 10, 200)}, false, 3);
  ASSERT_TRUE(waitForStoredAndDelivered(2, 2));
  advance(1);
  // Both kinds at once, their packets interleaved.
  simulator.sendShockEvents(
      {shock(ShockKind::userDefined, 7, 30, 300), shock(ShockKind::tessarynDefined, 9, 50, 900)},
      true, 2);
  ASSERT_TRUE(waitForStoredAndDelivered(4, 3));
  advance(1);
  // A middle packet cut inside its second sample: the whole sample before the cut is kept.
  auto packets = case_sim::shockEventPackets(shock(ShockKind::userDefined, 5, 70, 400), 2);
  ASSERT_EQ(packets.size(), 3u);
  packets[1].resize(2 + 16 + 10);
  for (const auto& packet : packets) {
    simulator.sendNotification(OPCode::OPC_SHOCK_ALERT_EVENT, packet);
  }
  ASSERT_TRUE(waitForStoredAndDelivered(5, 4));

  const auto events = history();
  ASSERT_THAT(events, SizeIs(4));  // the Tessaryn-defined event is not among them
  EXPECT_EQ(events[0].samplingRate(), 400);
  EXPECT_EQ(xValues(events[0]), (std::vector<float>{70, 71, 72, 74}));
  EXPECT_EQ(events[1].samplingRate(), 300);
  EXPECT_EQ(xValues(events[1]), numbered(30, 7));
  EXPECT_EQ(events[2].samplingRate(), 200);
  EXPECT_EQ(xValues(events[2]), numbered(10, 12));
  EXPECT_EQ(events[2].shocks[5].zValue(), 45.0f);
  EXPECT_EQ(events[2].shocks[5].magnitude(), 60.0f);
  EXPECT_EQ(events[3].samplingRate(), 100);
  EXPECT_EQ(xValues(events[3]), numbered(0, 2));

  EXPECT_EQ(deliveredCount(), 4u);
  EXPECT_THAT(log.linesWith("packet claims 2 samples but holds 1; 1 kept"), SizeIs(1));
  // A row is handed to the upload after it is stored, on the thread that parsed the event.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(uploads_->mutex);
    return uploads_->rows.size() == 5;
  }));
  std::lock_guard lock(uploads_->mutex);
  EXPECT_THAT(uploads_->rows, SizeIs(5));
}

TEST_F(ShockAndMotionOverCaseLink, AnEventThatCannotBeStoredIsDeliveredKeptAndStoredOnceThereIsRoom) {
  auto& held = tessaryn::UnsavedLiveRows::shared();
  {
    test_support::FullFilesystem full;
    if (!full.active()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
    link_.simulator().sendShockEvents({shock(ShockKind::userDefined, 3, 5)});
    ASSERT_TRUE(waitUntil([&] { return held.count() == 1; }));
  }
  ASSERT_TRUE(waitUntil([&] { return deliveredCount() == 1; }));
  EXPECT_EQ(storedRows(), 0u);
  {
    std::lock_guard lock(uploads_->mutex);
    EXPECT_TRUE(uploads_->rows.empty());  // the retry sends it, from memory or once stored
  }
  // With room again it is stored whole and handed on for its upload.
  const auto kept = held.storeHeld();
  ASSERT_EQ(kept.shockEvents.size(), 1u);
  EXPECT_EQ(kept.shockEvents[0]->shockEventAccelerations().size(), 3u);
  EXPECT_EQ(storedRows(), 1u);
}

TEST_F(ShockAndMotionOverCaseLink, TheCasesLogIsReplayedOnRequestAndFlushed) {
  auto& simulator = link_.simulator();
  simulator.sendShockEvents({shock(ShockKind::userDefined, 3, 0)});
  ASSERT_TRUE(waitForStoredRows(1));

  tessaryn::ShockEventReport report;
  // Answered on the main thread: `error` is written before the count that publishes it.
  std::atomic<int> answers{0};
  std::optional<tessaryn::platform::NSError> error{tessaryn::platform::NSError{"x", 1, "unset"}};
  report.getShockAlertLogs([&](auto events, auto failure) {
    EXPECT_FALSE(events);
    error = failure;
    ++answers;
  });
  ASSERT_TRUE(waitUntil([&] {
    drainMain();
    return answers == 1;
  }));
  EXPECT_FALSE(error);
  // The logged event comes again after the reply and is stored like a live one.
  ASSERT_TRUE(waitForStoredRows(2));
  EXPECT_EQ(xValues(history().at(0)), numbered(0, 3));

  std::atomic<bool> flushed{false};
  report.flushShockAlertLogs([&](auto failure) {
    EXPECT_FALSE(failure);
    flushed = true;
  });
  ASSERT_TRUE(waitUntil([&] {
    drainMain();
    return flushed.load();
  }));
  EXPECT_TRUE(simulator.state().shockLog.events.empty());
  drainMain();
  EXPECT_EQ(answers, 1);
}

TEST_F(ShockAndMotionOverCaseLink, MotionSamplesBecomeAnOperationTimeSession) {
  std::mutex mutex;
  std::size_t motions = 0;
  std::vector<tessaryn::OperationTime> sessions;
  tessaryn::MotionReport::registerForNotification("e2e", [&](const tessaryn::Motion&) {
    std::lock_guard lock(mutex);
    ++motions;
  });
  tessaryn::MotionReport::registerForNotificationForOperationTime(
      "e2e", [&](const tessaryn::OperationTime& session) {
        std::lock_guard lock(mutex);
        sessions.push_back(session);
      });
  advance(0.1);
  const auto observed = [&](std::size_t count) {
    return waitUntil([&] {
      drainMain();
      std::lock_guard lock(mutex);
      return motions >= count;
    });
  };
  // Each sample is stamped when it is decoded, which is before it is observed.
  link_.simulator().sendMotion(true);
  ASSERT_TRUE(observed(1));
  advance(420);
  link_.simulator().sendMotion(false);
  ASSERT_TRUE(observed(2));
  ASSERT_TRUE(waitUntil([&] {
    drainMain();
    std::lock_guard lock(mutex);
    return !sessions.empty();
  }));
  tessaryn::MotionReport::deRegisterForNotification("e2e");
  tessaryn::MotionReport::deRegisterForNotificationForOperationTime("e2e");

  std::lock_guard lock(mutex);
  ASSERT_THAT(sessions, SizeIs(1));
  EXPECT_EQ(sessions[0].motionTime, 420);
}

}  // namespace
