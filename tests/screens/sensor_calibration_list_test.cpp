// The sensor calibration list: the connected case's sensors as rows, and a row opening the
// calibration screen with the input view for its sensor's kind.
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/platform/ui/events.h"
#include "tessaryn/platform/ui/keyboard.h"
#include "tessaryn/screens/activity_manager.h"
#include "tessaryn/screens/keyboard_animation.h"
#include "tessaryn/screens/sensor_calibration_screens.h"
#include "tessaryn/screens/tessaryn_screens.h"

namespace ui = tessaryn::platform::ui;
using tessaryn::SensorId;

namespace {

// The pieces build on one another: connect() puts a local record behind the connected-case source,
// presentList() shows the list over a bare root, and the tests then drive the controllers by hand.
// Everything that touches views goes through runOnMain, with drainMain() between steps whose
// effects arrive on a later main turn. TearDown undoes the process-wide state, so no test inherits
// a case or a keyboard binding.
class SensorCalibrationList : public test_support::MainLoopFixture {
 protected:
  void TearDown() override {
    runOnMain([this] {
      // A test that stops early on a failed assertion can leave a calibration screen open, and
      // with it the shared keyboard observer bound. Tests that closed their screens have already
      // unbound it, hence the check.
      if (auto& keyboard = tessaryn::KeyboardAnimation::sharedInstance(); keyboard.isBound()) {
        keyboard.endKeyboardObservation();
      }
      window_.reset();
      // An empty function means no connected case, which is the state the tests that skip
      // connect() start from.
      tessaryn::setConnectedVevezIrodSource({});
      // The details were built from record_ and stored back in it, so clearing them undoes that
      // mutual link. record_ is null in tests that never called connect().
      if (record_) record_->setVevezirodSensorDetails(std::nullopt);
    });
    // The base goes last because the cleanup above still needs its main loop.
    MainLoopFixture::TearDown();
  }

  // Must run before presentList(), so that the list finds the sensors when it loads. The order of
  // ids becomes the order of the rows.
  void connect(const std::vector<SensorId>& ids) {
    using namespace tessaryn;
    record_ = std::make_shared<VevezIrodDetails>("80", "2.5.4", "SERIAL-1", "Vintra, iOS, BCS",
                                                 true, false, "MAIN", 4660, 1);
    std::vector<Sensor> sensors;
    // State and status are the same for each sensor, so the rows can differ only through the id.
    for (const auto id : ids)
      sensors.emplace_back(FunctionalState::state1, SensorStatus::status0, id);
    record_->setVevezirodSensorDetails(
        DeviceDetails(HostDevice{}, std::nullopt, record_, sensors, {}));
    // The lambda holds its own shared pointer and not the fixture, so the record stays alive for
    // as long as this source is installed.
    setConnectedVevezIrodSource([record = record_] { return record; });
  }

  // The list from the storyboard, presented over a root screen as the home screen does.
  std::shared_ptr<tessaryn::SensorCalibrationListViewController> presentList() {
    // The scenes have to be registered before the storyboard is asked for one by name.
    tessaryn::registerTessarynScenes();
    window_ = std::make_shared<ui::Window>();
    root_ = std::make_shared<ui::ViewController>();
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
    auto list = std::dynamic_pointer_cast<tessaryn::SensorCalibrationListViewController>(
        ui::Storyboard::named("Tessaryn")
            ->instantiateViewController("SensorCalibrationListViewController"));
    root_->present(list, true);
    return list;
  }

  std::shared_ptr<tessaryn::VevezIrodDetails> record_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::ViewController> root_;
};

// Names are checked row by row because some are close or equal: the two accelerometers differ only
// in "Low G" and "High G", and both temperature sensors share one title.
TEST_F(SensorCalibrationList, ListsEveryConnectedSensorAndOpensItsCalibrationScreen) {
  connect({SensorId::accelerometer, SensorId::relativeHumidity_SiliconLabs,
           SensorId::temperature_SiliconLabs, SensorId::barometer_TE, SensorId::shockEvent,
           SensorId::inertialMeasurementUnit, SensorId::magnetometer, SensorId::thermistor});
  const auto list = runOnMain([this] { return presentList(); });
  ASSERT_TRUE(list);
  // The table reloads on a later turn of the main queue.
  drainMain();
  // A failed ASSERT inside this lambda leaves only the lambda, not the test body.
  runOnMain([&] {
    auto& table = *list->tableView();
    ASSERT_EQ(table.numberOfRows(0), 8u);
    const std::vector<std::string> names = {"Accelerometer, Low G",  "Relative Humidity Sensor",
                                            "Temperature Sensor",    "Barometric Pressure Sensor",
                                            "Accelerometer, High G", "Inertial Measurement Unit",
                                            "Magnetometer",          "Temperature Sensor"};
    for (std::size_t row = 0; row < names.size(); ++row) {
      auto cell =
          std::dynamic_pointer_cast<tessaryn::SensorCalibrationCell>(table.cellForRow({0, row}));
      ASSERT_TRUE(cell) << row;
      EXPECT_EQ(cell->titleLabel()->text(), names[row]);
      EXPECT_EQ(cell->selectionStyle(), ui::TableViewCell::SelectionStyle::none);
      EXPECT_EQ(list->heightForRow(table, {0, row}), 44);
    }

    struct Expect {
      // Index into the ids given to connect(): row 5 is the inertial unit, row 1 the humidity
      // sensor, row 6 the magnetometer.
      std::size_t row;
      const char* title;
      std::size_t fields;
    };
    // Keeping the last screen alive also keeps its address in use, so a new screen can't compare
    // equal by chance.
    std::shared_ptr<ui::ViewController> previous;
    // The magnetometer comes twice in a row, which would expose a screen that is cached per sensor
    // and shown again.
    for (const auto& expect :
         {Expect{5, "IMU Calibration", 6}, Expect{1, "Relative Humidity Sensor Calibration", 1},
          Expect{6, "Magnetometer Calibration", 3}, Expect{6, "Magnetometer Calibration", 3}}) {
      list->didSelectRow(table, {0, expect.row});
      auto screen = std::dynamic_pointer_cast<tessaryn::SensorCalibrationSettingViewController>(
          list->presentedViewController());
      ASSERT_TRUE(screen) << expect.row;
      EXPECT_NE(screen, previous) << "each selection opens a fresh screen";
      ASSERT_TRUE(screen->inputView());
      EXPECT_EQ(screen->inputView()->titleLabel()->text(), expect.title);
      EXPECT_EQ(screen->inputView()->fields().size(), expect.fields);
      EXPECT_TRUE(tessaryn::KeyboardAnimation::sharedInstance().isBound()) << "bound while shown";
      EXPECT_EQ(tessaryn::KeyboardAnimation::sharedInstance().extraBottomSpace(), 100);
      // Cancel closes the screen, sending nothing.
      screen->inputView()->cancelClicked();
      EXPECT_FALSE(list->presentedViewController());
      // Closing must release the shared observer, or it would stay tied to a screen that is gone.
      EXPECT_FALSE(tessaryn::KeyboardAnimation::sharedInstance().isBound());
      previous = screen;
    }
    list->backTapped();
    EXPECT_FALSE(root_->presentedViewController());
  });
}

// With the keyboard up for any field, the field, Cancel and Calibrate all lie above the keys, and
// the screen comes back to rest when the keyboard goes.
TEST_F(SensorCalibrationList, TheKeyboardCoversNeitherTheFieldNorTheButtons) {
  // These three give input views with one, six and three fields, in row order.
  connect({SensorId::relativeHumidity_SiliconLabs, SensorId::inertialMeasurementUnit,
           SensorId::magnetometer});
  const auto list = runOnMain([this] { return presentList(); });
  ASSERT_TRUE(list);
  drainMain();
  for (const std::size_t row : {0u, 1u, 2u}) {
    std::shared_ptr<tessaryn::SensorCalibrationSettingViewController> screen;
    ui::Point resting;
    runOnMain([&] {
      list->didSelectRow(*list->tableView(), {0, row});
      screen = std::dynamic_pointer_cast<tessaryn::SensorCalibrationSettingViewController>(
          list->presentedViewController());
      ASSERT_TRUE(screen && screen->inputView()) << row;
      resting = screen->view()->frame().origin;
    });
    // The assertion in the lambda can't end the test, so it is repeated here before screen is
    // dereferenced.
    ASSERT_TRUE(screen);
    const auto& fields = runOnMain([&] { return screen->inputView()->fields(); });
    // Focus passes straight from one field to the next without being resigned, so the position is
    // also checked when the keyboard is already up.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      runOnMain([&] { ASSERT_TRUE(fields[i].textField->becomeFirstResponder()); });
      // The screen's move is given its main turns before anything is measured.
      drainMain();
      runOnMain([&] {
        const double keysTop = ui::Keyboard::shared().frame().minY();
        const auto input = screen->inputView();
        for (const auto& view : {std::static_pointer_cast<ui::View>(fields[i].textField),
                                 std::static_pointer_cast<ui::View>(input->cancelButton()),
                                 std::static_pointer_cast<ui::View>(input->calibrationButton())}) {
          // Converting to no view gives window coordinates, which include the screen's shift and
          // can be compared with the keyboard's frame.
          const ui::Rect shown = view->convert(view->bounds(), nullptr);
          EXPECT_LE(shown.maxY(), keysTop) << "row " << row << ", field " << i << ": "
                                           << view->accessibilityIdentifier() << " under the keys";
          // Without this lower bound, a screen pushed up too far would pass the check against the
          // keys.
          EXPECT_GE(shown.minY(), 0) << "row " << row << ", field " << i << ": "
                                     << view->accessibilityIdentifier() << " above the screen";
        }
      });
    }
    // After the loop the last field holds the focus, so resigning it is what sends the keyboard
    // away.
    runOnMain([&] { fields.back().textField->resignFirstResponder(); });
    drainMain();
    runOnMain([&] {
      EXPECT_EQ(screen->view()->frame().origin, resting) << row;
      // The screen must be closed before the next row can present its own from the same list.
      screen->backTapped();
    });
  }
}

TEST_F(SensorCalibrationList, WithoutACaseTheListIsEmptyAndASensorOfNoKindGetsTheThreeAxisView) {
  const auto list = runOnMain([this] { return presentList(); });
  drainMain();
  runOnMain([&] {
    EXPECT_EQ(list->tableView()->numberOfRows(0), 0u);
    EXPECT_TRUE(list->sensors().empty());

    auto screen = std::make_shared<tessaryn::SensorCalibrationSettingViewController>();
    // The sensor is set before presenting, since the input view is chosen when the screen loads.
    screen->setSelectedSensor(tessaryn::Sensor(tessaryn::FunctionalState::state0,
                                               tessaryn::SensorStatus::status0, SensorId::none));
    list->present(screen, false);
    ASSERT_TRUE(std::dynamic_pointer_cast<tessaryn::MultipleFieldView>(screen->inputView()));
    // Nothing to calibrate: Calibrate stores the values but no request is planned.
    screen->inputView()->calibrateClicked();
    // Unlike Cancel, Calibrate leaves the screen open here.
    EXPECT_EQ(list->presentedViewController(), screen);
    EXPECT_TRUE(tessaryn::calibrationPlan(*screen->selectedSensor()).empty());

    // A screen loaded without a sensor shows no input view; Back still closes it.
    screen->backTapped();
    auto empty = std::make_shared<tessaryn::SensorCalibrationSettingViewController>();
    list->present(empty, false);
    EXPECT_FALSE(empty->inputView());
    EXPECT_TRUE(empty->sensorSubView()->subviews().empty());
    empty->backTapped();
    EXPECT_FALSE(list->presentedViewController());
  });
}

// Calls calibrateSensor directly, past the input view, to pass values that the fields would not
// produce.
TEST_F(SensorCalibrationList, ValuesThatAreNotFloatsSendNothing) {
  const auto list = runOnMain([this] { return presentList(); });
  runOnMain([&] {
    auto screen = std::make_shared<tessaryn::SensorCalibrationSettingViewController>();
    screen->setSelectedSensor(tessaryn::Sensor(tessaryn::FunctionalState::state0,
                                               tessaryn::SensorStatus::status0,
                                               SensorId::relativeHumidity_SiliconLabs));
    list->present(screen, false);
    // std::any matches exact types only: 45.0 is a double and the second value a string, so
    // neither reads as float. The third is a float but stands under another key.
    const std::vector<std::map<std::string, std::any>> refused = {
        {{"value", 45.0}},
        {{"value", std::string("45")}},
        {{"other", 45.0f}},
    };
    for (const auto& values : refused) {
      // A fresh copy each time, so the values of one case don't reach the next.
      auto sensor = *screen->selectedSensor();
      sensor.values = values;
      screen->calibrateSensor(sensor);
      EXPECT_FALSE(tessaryn::activityManager(*screen)) << "no overlay, nothing sent";
      EXPECT_EQ(list->presentedViewController(), screen);
    }
  });
}

}  // namespace
