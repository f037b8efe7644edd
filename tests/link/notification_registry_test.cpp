// The notification table (which opcodes have a handler, and what happens to the others) and
// the observer registry's minimum intervals, delivered on the main queue.
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/link/notification_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tessaryn/platform/run_loop.h"
#include "tessaryn/lifecycle/lifecycle_seams.h"
#include "tessaryn/link/notification_posting.h"
#include "support/case_link_fakes.h"
#include "support/main_loop_fixture.h"

namespace tessaryn {
namespace {

using test_support::CapturedLog;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// --- Handler table ---------------------------------------------------------------------------

// Every row of the table has its handler registered in the shared table, once the framework
// is set up.
TEST(NotificationHandlerTable, EveryOpcodeHasItsHandler) {
  installNotificationHandlers();
  EXPECT_THAT(NotificationHandlerTable::shared()->unhandledOpCodes(), IsEmpty());
}

// The nineteen rows and their seventeen handler types, spelled out: a handler name is what
// the log shows for an opcode whose handler is missing.
TEST(NotificationHandlerTable, EachOpcodeNamesItsHandlerType) {
  const std::pair<OPCode, std::string_view> expected[] = {
      {OPCode::OPC_CASE_BATT_STATUS, "BatteryStatusNotificationHandler"},
      {OPCode::OPC_SHOCK_ALERT_EVENT, "UserDefinedShockDataNotificationHandler"},
      {OPCode::OPC_PERMANENT_SHOCK_ALERT_EVENT, "TessarynDefinedShockDataNotificationHandler"},
      {OPCode::OPC_READ_MOTION, "MotionNotificationHandler"},
      {OPCode::OPC_MOTION_EVENT, "MotionEventNotificationHandler"},
      {OPCode::OPC_READ_ACCELEROMETER, "AccelerationNotificationHandler"},
      {OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, "EnvironmentNotificationHandler"},
      {OPCode::OPC_BAROMETRIC_ALERT_EVENT, "BarometricAlertNotificationHandler"},
      {OPCode::OPC_HEAT_INDEX_ALERT_EVENT, "HeatIndexAlertNotificationHandler"},
      {OPCode::OPC_GET_GPIO_STATES, "EAButtonPressUnpressNotificationHandler"},
      {OPCode::OPC_GET_ACTION_BUTTON_STATUS, "ActionButtonNotificationHandler"},
      {OPCode::OPC_ENDCAP_A_DATA_OUT, "BarcodeScannerNotificationHandler"},
      {OPCode::OPC_BACKCAP_B_USB_DATA_IN, "MPOSResponseNotificationHandler"},
      {OPCode::OPC_BACKCAP_A_USB_DATA_IN, "MPOSResponseNotificationHandler"},
      {OPCode::OPC_MPOS_Device_Connection_Status, "MPOSDeviceConnectionNotificationHandler"},
      {OPCode::OPC_READ_IMU_SENSOR_6D, "IMUNotificationHandler"},
      {OPCode::OPC_READ_IMU_SENSOR_9D, "IMUNotificationHandler"},
      {OPCode::OPC_IMU_ALERT_EVENT, "IMUIssueNotificationHandler"},
      {OPCode::OPC_CALIBRATION_STATUS, "SensorCalibrationNotificationHandler"},
  };
  const auto& entries = NotificationHandlerTable::entries();
  ASSERT_EQ(entries.size(), std::size(expected));
  std::set<std::string_view> handlerTypes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].opCode, expected[i].first) << "row " << i;
    EXPECT_EQ(entries[i].handlerType, expected[i].second) << caseName(expected[i].first);
    handlerTypes.insert(entries[i].handlerType);
  }
  EXPECT_EQ(handlerTypes.size(), 17u);
}

struct CountingHandler {
  static inline std::vector<std::optional<Bytes>> received;
  static void parseData(const std::optional<Bytes>& data) { received.push_back(data); }
};

TEST(NotificationHandlerTable, RegisteredHandlerTypeReceivesThePayload) {
  NotificationHandlerTable table;
  CountingHandler::received.clear();
  ASSERT_TRUE(table.registerHandler<CountingHandler>(OPCode::OPC_READ_IMU_SENSOR_9D));
  EXPECT_THAT(table.unhandledOpCodes(),
              ::testing::Not(::testing::Contains(OPCode::OPC_READ_IMU_SENSOR_9D)));
  EXPECT_EQ(table.unhandledOpCodes().size(), NotificationHandlerTable::kEntryCount - 1);

  auto handler = table.action(OPCode::OPC_READ_IMU_SENSOR_9D);
  ASSERT_TRUE(handler);
  (*handler)(Bytes{0x01});
  (*handler)(std::nullopt);
  EXPECT_THAT(CountingHandler::received, ElementsAre(Bytes{0x01}, std::nullopt));
}

TEST(NotificationHandlerTable, OpcodesWithoutHandlerAreLogged) {
  NotificationHandlerTable table;
  CapturedLog log;
  EXPECT_FALSE(table.action(OPCode::OPC_READ_SENSOR_ID));
  EXPECT_FALSE(table.action(OPCode::OPC_BACKCAP_A_USB_DATA_IN));
  EXPECT_FALSE(table.registerHandler(OPCode::OPC_READ_SENSOR_ID, [](const auto&) {}));
  EXPECT_FALSE(table.registerHandler(OPCode::OPC_READ_MOTION, nullptr));
  EXPECT_THAT(log.errorLines(),
              ElementsAre(HasSubstr("Action not defined for this OPCode: OPC_READ_SENSOR_ID"),
                          HasSubstr("MPOSResponseNotificationHandler for "
                                    "OPC_BACKCAP_A_USB_DATA_IN is not available in this build"),
                          HasSubstr("OPC_READ_SENSOR_ID"), HasSubstr("OPC_READ_MOTION")));
}

// --- Observer registry -------------------------------------------------------------------------

class TessarynNotificationCenterTest : public test_support::MainLoopFixture {
 protected:
  struct Delivery {
    std::string observer;
    double postedAt;  // seconds after the start
    bool onMainThread;
  };

  TessarynNotificationCenter<double>::CompletionHandler recorder(std::string observer) {
    return [this, observer](const double& postedAt) {
      std::lock_guard lock(mutex_);
      deliveries_.push_back({observer, postedAt, tessaryn::platform::RunLoop::isMainThread()});
    };
  }

  // Posts at each time (seconds after the start of the test) and waits for the deliveries.
  void postAt(const std::vector<double>& times) {
    for (double time : times) {
      advance(time - elapsed_);
      elapsed_ = time;
      NotificationPosting::post(center_, time);
    }
    drainMain();
  }

  std::vector<double> deliveredTo(const std::string& observer) {
    std::lock_guard lock(mutex_);
    std::vector<double> times;
    for (const auto& delivery : deliveries_) {
      EXPECT_TRUE(delivery.onMainThread);
      if (delivery.observer == observer) times.push_back(delivery.postedAt);
    }
    return times;
  }

  TessarynNotificationCenter<double> center_;
  double elapsed_ = 0;
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

std::vector<double> every(double step, double last) {
  std::vector<double> times;
  for (double t = step; t <= last; t += step) times.push_back(t);
  return times;
}

// An observer gets a post only once more than its interval has passed since its last delivery
// (at first, since it registered); posts in between are not kept for it.
TEST_F(TessarynNotificationCenterTest, MinimumIntervalDecidesWhichPostsAreDelivered) {
  struct Case {
    std::string name;
    double interval;
    std::vector<double> posts;
    std::vector<double> delivered;
  };
  const Case cases[] = {
      {"5 s, posted at once and after 3 s and 6 s", 5.0, {0, 3, 6}, {6}},
      {"0 s, every post after the registration instant", 0.0, {0, 0.5, 0.5, 1}, {0.5, 1}},
      {"1 s, posted every 2 s", 1.0, every(2, 36), every(2, 36)},
      {"10 s, posted every 2 s", 10.0, every(2, 36), {12, 24, 36}},
      {"exactly the interval after is not yet due", 2.0, {2, 2.5, 4.5, 4.6}, {2.5, 4.6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center_.registerForNotification(c.name, c.interval, recorder(c.name));
    postAt(c.posts);
    EXPECT_THAT(deliveredTo(c.name), ElementsAreArray(c.delivered));
    center_.deRegisterForNotification(c.name);
    // The next case starts from a fresh origin.
    advance(1000);
    elapsed_ = 0;
    std::lock_guard lock(mutex_);
    deliveries_.clear();
  }
}

TEST_F(TessarynNotificationCenterTest, ObserversOfOneSourceAreTimedEachOnItsOwn) {
  center_.registerForNotification("fast", 1.0, recorder("fast"));
  center_.registerForNotification("slow", 10.0, recorder("slow"));
  postAt(every(2, 36));
  EXPECT_THAT(deliveredTo("fast"), ElementsAreArray(every(2, 36)));
  EXPECT_THAT(deliveredTo("slow"), ElementsAre(12, 24, 36));
}

TEST_F(TessarynNotificationCenterTest, RegisteringAgainReplacesCallbackAndRestartsWaiting) {
  center_.registerForNotification("card", 5.0, recorder("first"));
  postAt({4});
  center_.registerForNotification("card", 5.0, recorder("second"));
  postAt({6, 9, 9.5});
  EXPECT_THAT(deliveredTo("first"), IsEmpty());
  EXPECT_THAT(deliveredTo("second"), ElementsAre(9.5));
}

TEST_F(TessarynNotificationCenterTest, DeregisteredObserverGetsNothing) {
  center_.registerForNotification("a", 0.0, recorder("a"));
  center_.deRegisterForNotification("a");
  center_.deRegisterForNotification("never registered");
  postAt({1, 2});
  EXPECT_THAT(deliveredTo("a"), IsEmpty());
  EXPECT_FALSE(center_.hasObservers());
}

TEST_F(TessarynNotificationCenterTest, MinimumIntervalAndPresenceOfObservers) {
  EXPECT_EQ(center_.minTimeInterval(), std::nullopt);
  EXPECT_FALSE(center_.hasObservers());
  center_.registerForNotification("hourly", 3600, recorder("hourly"));
  center_.registerForNotification("minutely", 60, recorder("minutely"));
  EXPECT_EQ(center_.minTimeInterval(), 60.0);
  EXPECT_TRUE(center_.hasObservers());
}

// A callback runs without the registry's lock, so it may change the registry.
TEST_F(TessarynNotificationCenterTest, CallbackMayDeregisterItself) {
  int calls = 0;
  center_.registerForNotification("once", 0.0, [&](const double&) {
    ++calls;
    center_.deRegisterForNotification("once");
  });
  postAt({1, 2});
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(center_.hasObservers());
}

// A delivery already queued for an observer is dropped when the observer goes before it runs:
// removed by another observer's callback, removed or replaced meanwhile on the main queue.
TEST_F(TessarynNotificationCenterTest, ObserverRemovedBeforeItsDeliveryRunsIsNotCalled) {
  center_.registerForNotification("a", 0.0, [&](const double&) {
    center_.deRegisterForNotification("b");
  });
  center_.registerForNotification("b", 0.0, recorder("b"));
  postAt({1});
  EXPECT_THAT(deliveredTo("b"), IsEmpty());

  center_.registerForNotification("c", 0.0, recorder("c"));
  center_.registerForNotification("d", 0.0, recorder("old d"));
  advance(1);
  runOnMain([&] {
    NotificationPosting::post(center_, 2);
    center_.deRegisterForNotification("c");
    center_.registerForNotification("d", 0.0, recorder("new d"));
  });
  postAt({3});
  EXPECT_THAT(deliveredTo("c"), IsEmpty());
  EXPECT_THAT(deliveredTo("old d"), IsEmpty());
  EXPECT_THAT(deliveredTo("new d"), ElementsAre(3));
}

// Each observer receives a copy of its own, apart from the poster's value.
TEST_F(TessarynNotificationCenterTest, EachObserverGetsItsOwnCopy) {
  TessarynNotificationCenter<std::vector<int>> center;
  std::mutex mutex;
  std::vector<const std::vector<int>*> seen;
  for (const char* name : {"a", "b", "c"}) {
    center.registerForNotification(name, 0.0, [&](const std::vector<int>& value) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(value, (std::vector<int>{1, 2, 3}));
      seen.push_back(&value);
    });
  }
  advance(1);
  const std::vector<int> posted{1, 2, 3};
  // Posted from the main queue, so that every delivery is queued (and alive) before any runs.
  runOnMain([&] { NotificationPosting::post(center, posted); });
  drainMain();
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::set<const std::vector<int>*>(seen.begin(), seen.end()).size(), 3u);
  EXPECT_THAT(seen, ::testing::Not(::testing::Contains(&posted)));
}

}  // namespace
}  // namespace tessaryn
