// The calibration screen over the whole case link to the simulated case, with the report it
// makes itself over the process-wide request path: for each sensor kind and calibration kind
// the frames the case received, the overlay while it works, the "Error" alert for a failed
// status, and the 200 s wait for a status on the driven clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/outcome.h"
#include "support/temp_home.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/tessaryn_error.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/screens/activity_manager.h"
#include "tessaryn/screens/keyboard_animation.h"
#include "tessaryn/screens/sensor_calibration_screens.h"
#include "tessaryn/sensors/alert_reports.h"
#include "tessaryn/sensors/sensor_calibration.h"
#include "tools/case_sim/case_simulator.h"

namespace ui = tessaryn::platform::ui;
using tessaryn::Bytes;
using tessaryn::OPCode;
using tessaryn::SensorId;

namespace {

// One calibration request as the case received it. Equality covers the op code and every payload
// byte, so comparing two vectors of frames also checks how many were sent and in which order.
struct Frame {
  OPCode opCode;
  Bytes payload;
  bool operator==(const Frame&) const = default;
};

// Builds the payload a calibration request should have: sensor type, calibration type, the byte
// image of each value in order, then a closing zero byte. For example, `frame(env, 7, 2, {45.5f})`
// gives 07, 02, the image of 45.5 and 00.
Frame frame(OPCode opCode, std::uint8_t sensorType, std::uint8_t calibrationType,
            std::vector<float> values) {
  Bytes payload{sensorType, calibrationType};
  for (float value : values) {
    const auto image = tessaryn::DataConvertible<float>::data(value);
    payload.insert(payload.end(), image.begin(), image.end());
  }
  payload.push_back(0);
  return {opCode, payload};
}

// Text for a failed comparison. It holds the payloads only, so two frames that differ just in
// their op code print alike.
std::string describe(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) out += tessaryn::hexString(f.payload) + " ";
  return out;
}

// The test body runs beside the main loop, so whatever touches the window, the screen or the alert
// goes through `runOnMain`, while the waits stay outside it. `calibrate` works on the screen the
// last `open` made.
class CalibrationScreenOverCaseLink : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    // A fatal failure here skips the test body but not `TearDown`, so `link_.close()` also runs
    // after an `open` that failed.
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories"));
    // Registered before any test can tap Calibrate, so no status can arrive ahead of its handler.
    link_.handlers()->registerHandler<tessaryn::SensorCalibrationNotificationHandler>(
        OPCode::OPC_CALIBRATION_STATUS);
  }
  void TearDown() override {
    runOnMain([this] {
      // The keyboard observer is shared by the whole process. Left bound, it would carry this
      // test's screen into the next test; the check covers a test that ended before anything was
      // bound.
      if (auto& keyboard = tessaryn::KeyboardAnimation::sharedInstance(); keyboard.isBound()) {
        keyboard.endKeyboardObservation();
      }
      screen_.reset();
      root_.reset();
      window_.reset();
    });
    link_.close();
    MainLoopFixture::TearDown();
  }

  // The calibration screen of a sensor, presented over a root screen.
  void open(SensorId id) {
    // Each call builds a new window, root and screen, so a test that opens several sensors in turn
    // carries no typed text or picked kind from one to the next.
    runOnMain([&] {
      window_ = std::make_shared<ui::Window>();
      root_ = std::make_shared<ui::ViewController>();
      window_->setRootViewController(root_);
      window_->makeKeyAndVisible();
      screen_ = std::make_shared<tessaryn::SensorCalibrationSettingViewController>();
      // The sensor is set before the screen is presented, so the screen already knows its kind
      // when it appears. Only the ID varies; state and status are the same for every test.
      screen_->setSelectedSensor(
          tessaryn::Sensor(tessaryn::FunctionalState::state1, tessaryn::SensorStatus::status0, id));
      root_->present(screen_, false);
    });
  }

  // Picks the kind, types into the fields and taps Calibrate as a finger would.
  void calibrate(const std::string& kind, const std::vector<std::string>& typed) {
    // An `ASSERT` in this lambda ends only the lambda. The test goes on after it and usually fails
    // a second time at its next wait.
    runOnMain([&] {
      auto input = screen_->inputView();
      ASSERT_TRUE(input);
      const auto& rows = input->dropDown().dataSource();
      // The kind is matched letter for letter against the list's rows. A kind that is not among
      // them leaves the list untouched.
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] == kind) input->dropDown().pick(i);
      }
      for (std::size_t i = 0; i < typed.size(); ++i) {
        // Typed values fill the fields from the first on, and `at` throws if there are more values
        // than fields. For the inertial unit the first three are acceleration and the last three
        // angular velocity.
        auto& field = *input->fields().at(i).textField;
        // Keys go in one at a time, "-4" as "-" and then "4", so each passes through the field's
        // own input handling. The check after the loop shows that none was refused or changed.
        for (char key : typed[i]) field.insertText(std::string(1, key));
        ASSERT_EQ(field.text(), typed[i]);
      }
      const auto button = input->calibrationButton();
      // The tap takes a point, not a view, so the button's centre is first converted out of the
      // button's own coordinates.
      ui::UIEvents::tap(button->convert(button->bounds().center(), nullptr));
    });
  }

  // The simulator's list grows over the whole test, so callers that send more than once compare
  // with the count they took earlier.
  std::vector<Frame> calibrationFrames() {
    std::vector<Frame> frames;
    for (const auto& request : link_.simulator().receivedRequests()) {
      if (case_sim::isCalibrationOpCode(request.opCode)) {
        frames.push_back({static_cast<OPCode>(request.opCode), request.payload});
      }
    }
    return frames;
  }

  bool screenShown() {
    return runOnMain([this] { return root_->presentedViewController() == screen_; });
  }
  bool covered() {
    return runOnMain([this] { return tessaryn::activityManager(*screen_) != nullptr; });
  }
  // Null both when nothing is presented and when something other than an alert is, so waits can
  // poll it. The returned pointer keeps the alert readable after it is dismissed.
  std::shared_ptr<ui::AlertController> alert() {
    return runOnMain([this] {
      return std::dynamic_pointer_cast<ui::AlertController>(screen_->presentedViewController());
    });
  }

  // Once this answers, every reply before it has been processed on the phone.
  void waitForEarlierReplies() {
    test_support::Outcome<std::vector<tessaryn::EnvironmentIssueCondition>,
                          std::optional<tessaryn::platform::NSError>>
        barrier;
    // Any request with a reply would do as the barrier, as long as `calibrationFrames` does not
    // count it.
    environment_.getTemperatureAlertCondition(barrier.completion());
    barrier.wait(harness());
  }

  test_support::TempHome home_;
  // The screen makes its own report and is not handed this link's requester, so the link has to
  // run over the shared queue for the screen's requests to reach the simulator.
  e2e::SimulatedCaseLink link_{tessaryn::TessarynTaskQueue::shared()};
  // Initialised from `link_`, so it must stay declared after it.
  tessaryn::EnvironmentIssueReport environment_ =
      tessaryn::RequesterAccess::make<tessaryn::EnvironmentIssueReport>(link_.requester());
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::ViewController> root_;
  std::shared_ptr<tessaryn::SensorCalibrationSettingViewController> screen_;
};

// What the case's firmware expects: sensor type and calibration type fixed per sensor kind, the
// values as they stand in the fields, whatever kind was picked in the list.
TEST_F(CalibrationScreenOverCaseLink, EachSensorSendsItsFixedTypesAndTheValuesShown) {
  struct Row {
    SensorId sensor;
    std::string kind;
    std::vector<std::string> typed;
    std::vector<Frame> sent;
  };
  const auto env = OPCode::OPC_ENVIRONMENT_CALIBRATION;
  const auto acc = OPCode::OPC_ACCELERATION_CALIBRATION;
  const auto imu = OPCode::OPC_IMU_CALIBRATION;
  const std::vector<Row> rows = {
      {SensorId::relativeHumidity_SiliconLabs, "manual", {"45.5"}, {frame(env, 7, 2, {45.5f})}},
      {SensorId::relativeHumidity_Bosch, "autoDafault", {}, {frame(env, 7, 2, {0})}},
      // No kind picked: the typed value goes as it is.
      {SensorId::relativeHumidity_Bosch, "", {"40"}, {frame(env, 7, 2, {40})}},
      {SensorId::temperature_SiliconLabs, "autoReferenceTarget", {"21"}, {frame(env, 5, 2, {21})}},
      // Every temperature sensor is sent as the Silicon Labs one, a thermistor too.
      {SensorId::thermistor, "manual", {"-4"}, {frame(env, 5, 2, {-4})}},
      {SensorId::barometer_TE, "autoHardwareDefault", {"1013"}, {frame(env, 8, 2, {1013})}},
      {SensorId::barometer_Bosch, "autoDafault", {}, {frame(env, 8, 2, {0})}},
      {SensorId::accelerometer, "autoDafault", {}, {frame(acc, 3, 3, {0, 0, 1})}},
      {SensorId::shockEvent, "manual", {"1", "2", "3"}, {frame(acc, 4, 3, {1, 2, 3})}},
      {SensorId::magnetometer,
       "autoReferenceTarget",
       {"10", "-20", "30"},
       {frame(imu, 2, 5, {10, -20, 30})}},
      {SensorId::magnetometer, "autoDafault", {}, {frame(imu, 2, 5, {0, 0, 1})}},
      // The inertial unit: acceleration first, then angular velocity.
      {SensorId::inertialMeasurementUnit,
       "autoDafault",
       {},
       {frame(imu, 0, 1, {0, 0, 1}), frame(imu, 1, 1, {0, 0, 1})}},
      {SensorId::inertialMeasurementUnit,
       "manual",
       {"1", "-2", "8", "250", "0", "-32"},
       {frame(imu, 0, 1, {1, -2, 8}), frame(imu, 1, 1, {250, 0, -32})}},
  };
  // Frames already checked in earlier rows. The first eleven rows send one frame each and the
  // twelfth two, so the last row's slice starts at 13.
  std::size_t before = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(tessaryn::sensorName(row.sensor)) + " " + row.kind);
    open(row.sensor);
    // Without this check the wait below would pass at once for a screen that never appeared.
    ASSERT_TRUE(screenShown());
    calibrate(row.kind, row.typed);
    ASSERT_TRUE(waitUntil([this] { return !screenShown(); })) << "the screen closes on success";
    EXPECT_FALSE(covered());
    const auto frames = calibrationFrames();
    const std::vector<Frame> sent(frames.begin() + static_cast<std::ptrdiff_t>(before),
                                  frames.end());
    EXPECT_EQ(sent, row.sent) << describe(sent);
    before = frames.size();
  }
}

TEST_F(CalibrationScreenOverCaseLink, AFailedStatusShowsTheErrorAlertAndKeepsTheScreen) {
  case_sim::CalibrationBehaviour failing;
  failing.status = 0;
  link_.simulator().setCalibrationBehaviour(failing);
  open(SensorId::relativeHumidity_SiliconLabs);
  calibrate("manual", {"45"});
  ASSERT_TRUE(waitUntil([this] { return alert() != nullptr; }));
  const auto shown = alert();
  runOnMain([&] {
    EXPECT_EQ(shown->alertTitle(), "Error");
    EXPECT_EQ(shown->message(),
              tessaryn::makeNSError(tessaryn::ErrorCode::deviceIOError).localizedDescription);
    // Fatal, because the lines below index the first action.
    ASSERT_EQ(shown->actions().size(), 1u);
    EXPECT_EQ(shown->actions()[0]->title(), "Ok");
    EXPECT_EQ(shown->actions()[0]->style(), ui::AlertActionStyle::cancel);
    EXPECT_EQ(tessaryn::activityManager(*screen_), nullptr);
    EXPECT_EQ(screen_->inputView()->fields()[0].textField->text(), "45") << "the typed value stays";
    shown->tapAction(0);
  });
  EXPECT_TRUE(screenShown());
  EXPECT_FALSE(alert());

  // The inertial unit's first request failing sends nothing more.
  link_.simulator().setCalibrationBehaviour(failing);
  // Taken before the new screen opens; the failed humidity request is already in it.
  const auto sentBefore = calibrationFrames().size();
  runOnMain([this] { screen_->backTapped(); });
  open(SensorId::inertialMeasurementUnit);
  calibrate("autoDafault", {});
  ASSERT_TRUE(waitUntil([this] { return alert() != nullptr; }));
  // A second request would have been queued by now, but it reaches the case later.
  waitForEarlierReplies();
  // A successful inertial calibration sends two frames, so one more than before means that only
  // the acceleration request went out.
  EXPECT_EQ(calibrationFrames().size(), sentBefore + 1);
}

TEST_F(CalibrationScreenOverCaseLink, NoStatusWithin200SecondsEndsInTheTimeoutAlert) {
  case_sim::CalibrationBehaviour silent;
  silent.sendStatus = false;
  link_.simulator().setCalibrationBehaviour(silent);
  open(SensorId::shockEvent);
  calibrate("autoDafault", {});
  // The clock may move only once the request is with the case and its reply is handled. Otherwise
  // the wait for the status might begin after part of the time had already passed.
  ASSERT_TRUE(waitUntil([this] { return calibrationFrames().size() == 1; }));
  waitForEarlierReplies();
  EXPECT_TRUE(covered()) << "the overlay stays while the case works";
  advance(199.5);
  EXPECT_TRUE(covered());
  EXPECT_FALSE(alert());
  // 199.5 + 0.5 makes exactly 200 s, so the two steps show that the timeout comes neither half a
  // second early nor late.
  advance(0.5);
  ASSERT_TRUE(waitUntil([this] { return alert() != nullptr; }));
  EXPECT_EQ(alert()->message(), "Request Timeout");
  EXPECT_FALSE(covered());
  EXPECT_TRUE(screenShown());
}

}  // namespace
