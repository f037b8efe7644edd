// The calibration input views: what each shows for its sensors, the typing filter (judged on
// the text each edit would produce, partial numbers and prefixes that can still reach the range
// let through), the kinds' presets, when Calibrate is enabled, and what Calibrate stores.
#include "tessaryn/screens/calibration_input_views.h"

#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/main_loop_fixture.h"
#include "tessaryn/platform/ui/controls.h"

namespace ui = tessaryn::platform::ui;
using tessaryn::CalibrationAction;
using tessaryn::CalibrationInputView;
using tessaryn::FunctionalState;
using tessaryn::Sensor;
using tessaryn::SensorId;
using tessaryn::SensorStatus;

namespace {

// Builds a sensor that has not been calibrated yet: its values stay unset until a Calibrate
// succeeds, which the tests use to tell "nothing stored" from "stored".
std::shared_ptr<Sensor> sensorOf(SensorId id) {
  return std::make_shared<Sensor>(FunctionalState::state0, SensorStatus::status0, id);
}

// The view that serves the sensor, configured, with the actions it reported.
struct ConfiguredView {
  std::shared_ptr<CalibrationInputView> view;
  std::shared_ptr<Sensor> sensor;
  // Grows by one entry for each report of the view, in order, so the tests can check both how many
  // actions came and which came first.
  std::vector<CalibrationAction> actions;

  // The sensor exists before the body runs, so its type can choose the view class. Tests that cast
  // the view to SingleFieldView or GyroView rely on this choice, because static_pointer_cast does
  // not check it.
  explicit ConfiguredView(SensorId id) : sensor(sensorOf(id)) {
    switch (sensor->type()) {
      case tessaryn::SensorIdentifier::relativeHumidity:
      case tessaryn::SensorIdentifier::temperature:
      case tessaryn::SensorIdentifier::barometer:
        view = CalibrationInputView::create<tessaryn::SingleFieldView>();
        break;
      case tessaryn::SensorIdentifier::inertialMeasurementUnit:
        view = CalibrationInputView::create<tessaryn::GyroView>();
        break;
      default:
        view = CalibrationInputView::create<tessaryn::MultipleFieldView>();
    }
    // The callback holds this object's address and appends to its actions, so a ConfiguredView has
    // to stay where it was built: a copy or a move would leave the view reporting to the old
    // object. The tests therefore keep each one as a local.
    view->configureSensor(sensor, [this](CalibrationAction action) { actions.push_back(action); });
  }

  // Uses at(), so an index past the view's last field throws instead of reading beyond the vector.
  // The reference is to the view's own control, so edits through it pass through the view.
  ui::TextField& field(std::size_t index) { return *view->fields().at(index).textField; }
  // Picks the kind from the list as the person would.
  void pick(const std::string& kind) {
    const auto& rows = view->dropDown().dataSource();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Returns straight after the pick, so the rows are not read again once the pick has taken
      // effect.
      if (rows[i] == kind) return view->dropDown().pick(i);
    }
    // FAIL() needs a function returning void and leaves only this one: the failure is recorded,
    // but the calling test goes on with the kind it had before.
    FAIL() << "no kind " << kind;
  }
  // Types each character as one keystroke; returns the text that stands.
  std::string type(std::size_t index, const std::string& keys) {
    // Keys are added to the text already there, and a refused key is dropped while the next is
    // still tried. On a 0 to 100 field "1000" passes through "1", "10" and "100", then loses its
    // last zero. The result is the field's full text, not just what this call added.
    for (char key : keys) field(index).insertText(std::string(1, key));
    return field(index).text();
  }
  // Reads a stored value and needs a Calibrate that went through before it, since the values are
  // unset until then. A missing key, or a number stored as something other than float, throws and
  // so fails the test.
  float value(const std::string& key) const {
    return std::any_cast<float>(sensor->values->at(key));
  }
};

class CalibrationInputViews : public test_support::MainLoopFixture {};

TEST_F(CalibrationInputViews, EachViewShowsItsSensorsTitlesPromptsRangesAndUnits) {
  struct Row {
    SensorId sensor;
    std::string title;
    // One entry per field, in field order. The units run in parallel and are read with the same
    // index, so both lists of a row must have the same length; only this one is compared with the
    // number of fields.
    std::vector<std::string> placeholders;
    std::vector<std::string> units;
  };
  // The range belongs to the sensor, not to the view class: both temperature sensors share a title
  // and a unit, yet one goes up to 125 and the other to 85.
  const std::vector<Row> rows = {
      {SensorId::relativeHumidity_SiliconLabs,
       "Relative Humidity Sensor Calibration",
       {"0 to 100"},
       {"%"}},
      {SensorId::relativeHumidity_Bosch,
       "Relative Humidity Sensor Calibration",
       {"0 to 100"},
       {"%"}},
      {SensorId::temperature_SiliconLabs,
       "Temperature Sensor Calibration",
       {"-40 to 125"},
       {"\u00B0C"}},
      {SensorId::thermistor, "Temperature Sensor Calibration", {"-40 to 85"}, {"\u00B0C"}},
      {SensorId::barometer_TE, "Barometric Pressure Calibration", {"10 to 2000"}, {"mbar"}},
      {SensorId::accelerometer,
       "Accelerometer Calibration",
       {"-16 to 16", "-16 to 16", "-16 to 16"},
       {"g", "g", "g"}},
      {SensorId::shockEvent,
       "Accelerometer Calibration",
       {"-400 to 400", "-400 to 400", "-400 to 400"},
       {"g", "g", "g"}},
      {SensorId::magnetometer,
       "Magnetometer Calibration",
       {"-1200 to 1200", "-1200 to 1200", "-1200 to 1200"},
       {"\u03BCT", "\u03BCT", "\u03BCT"}},
      // The inertial unit's acceleration in its acceleration range and g, its angular velocity
      // in the sensor's own range and unit.
      {SensorId::inertialMeasurementUnit,
       "IMU Calibration",
       {"-2 to 8", "-2 to 8", "-2 to 8", "-32 to 2560", "-32 to 2560", "-32 to 2560"},
       {"g", "g", "g", "\u00BA/s", "\u00BA/s", "\u00BA/s"}},
  };
  // The lambda uses the rows by reference, so they have to outlive its run. An ASSERT inside it
  // leaves the lambda only, which here skips the remaining rows and the checks after the loop.
  runOnMain([&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(tessaryn::sensorName(row.sensor)));
      ConfiguredView configured(row.sensor);
      // Under "manual" every field shows its range.
      configured.pick("manual");
      EXPECT_EQ(configured.view->titleLabel()->text(), row.title);
      EXPECT_EQ(configured.view->infoLabel()->text(),
                tessaryn::sensorCalibrationDescription(row.sensor));
      // Has to stop on a mismatch, because the loop below indexes the fields by the row's length
      // and one of its accesses is unchecked.
      ASSERT_EQ(configured.view->fields().size(), row.placeholders.size());
      for (std::size_t i = 0; i < row.placeholders.size(); ++i) {
        EXPECT_EQ(configured.field(i).placeholder(), row.placeholders[i]);
        EXPECT_EQ(configured.view->fields()[i].unitLabel->text(), row.units[i]);
      }
      // The order counts as well as the names: the first entry is the one the label shows before
      // anything is picked. The parentheses keep the commas of the braced list from being taken as
      // separate macro arguments.
      EXPECT_EQ(configured.view->dropDown().dataSource(),
                (std::vector<std::string>{"autoDafault", "autoReferenceTarget",
                                          "autoHardwareDefault", "manual"}));
    }
    // The prompt belongs to SingleFieldView rather than to the base class, hence the cast, which
    // is valid only for ids the constructor gives that view. The colon and space at its end are
    // part of the shown text; the field's accessibility label leaves them out.
    ConfiguredView humidity(SensorId::relativeHumidity_Bosch);
    EXPECT_EQ(
        std::static_pointer_cast<tessaryn::SingleFieldView>(humidity.view)->sensorName()->text(),
        "Current Relative Humidity: ");
    ConfiguredView pressure(SensorId::barometer_Bosch);
    EXPECT_EQ(
        std::static_pointer_cast<tessaryn::SingleFieldView>(pressure.view)->sensorName()->text(),
        "Current Barometric Pressure: ");
    ConfiguredView imu(SensorId::inertialMeasurementUnit);
    EXPECT_EQ(std::static_pointer_cast<tessaryn::GyroView>(imu.view)->gyroLabel()->text(),
              "Gyrometer");
    // With no sensor there is a single kind to choose and a placeholder description, but the view
    // must still configure without failing.
    ConfiguredView none(SensorId::none);
    EXPECT_EQ(none.view->dropDown().dataSource(), std::vector<std::string>{"autoDafault"});
    EXPECT_EQ(none.view->infoLabel()->text(), "NA");
  });
}

// A screen reader names each field by what it holds, as the screen shows it beside the field
// (the prompt of a single value, the axis and group of three), then its range and unit: the range
// alone ("0 to 100") says what may be typed, not what it is.
TEST_F(CalibrationInputViews, EachFieldIsNamedByWhatItHolds) {
  // Each name joins the label, the range and the unit: "x", "-16 to 16" and "g" give "x (-16 to 16
  // g)". The inertial unit has two sets of axes, so its last three names start with the group, or
  // two fields would both be called x.
  const struct {
    SensorId sensor;
    std::vector<std::string> names;
  } rows[] = {
      {SensorId::relativeHumidity_Bosch, {"Current Relative Humidity (0 to 100 %)"}},
      {SensorId::temperature_SiliconLabs, {"Current Ambient Temperature (-40 to 125 \u00B0C)"}},
      {SensorId::barometer_TE, {"Current Barometric Pressure (10 to 2000 mbar)"}},
      {SensorId::accelerometer, {"x (-16 to 16 g)", "y (-16 to 16 g)", "z (-16 to 16 g)"}},
      {SensorId::inertialMeasurementUnit,
       {"x (-2 to 8 g)", "y (-2 to 8 g)", "z (-2 to 8 g)", "Gyrometer x (-32 to 2560 \u00BA/s)",
        "Gyrometer y (-32 to 2560 \u00BA/s)", "Gyrometer z (-32 to 2560 \u00BA/s)"}},
  };
  runOnMain([&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(tessaryn::sensorName(row.sensor)));
      // No kind is picked here: the names have to be in place as soon as the view is configured.
      ConfiguredView configured(row.sensor);
      ASSERT_EQ(configured.view->fields().size(), row.names.size());
      for (std::size_t i = 0; i < row.names.size(); ++i) {
        EXPECT_EQ(configured.field(i).accessibilityLabel(), row.names[i]);
      }
    }
  });
}

// Plays key sequences into a field and compares what is left. Since each key is judged on its own,
// a row shows where the filter first refuses and whether later keys still get through.
TEST_F(CalibrationInputViews, TypingKeepsOnlyPartialNumbersThatCanStillReachTheRange) {
  struct Row {
    SensorId sensor;
    // Counted from zero; for the inertial unit 0 to 2 are acceleration and 3 to 5 angular
    // velocity.
    std::size_t field;
    std::string keys;
    std::string stands;
  };
  // A few rows traced: ".5" loses the point, which may not come first, and keeps "5". "16.5" on a
  // limit of 16 stops at "16.", still worth 16. A lone minus stands for humidity, whose range
  // starts at 0, but not for the barometer, whose range starts at 10, so "-1" leaves "1" there.
  // "05" stays "0", as no digit may follow a leading zero.
  const std::vector<Row> rows = {
      // One value.
      {SensorId::relativeHumidity_SiliconLabs, 0, "1000", "100"},
      {SensorId::relativeHumidity_SiliconLabs, 0, "-5", "-"},
      {SensorId::relativeHumidity_SiliconLabs, 0, ".5", "5"},
      {SensorId::relativeHumidity_SiliconLabs, 0, "5.", "5."},
      {SensorId::relativeHumidity_SiliconLabs, 0, "5-", "5"},
      {SensorId::relativeHumidity_SiliconLabs, 0, "12.5", "12.5"},
      {SensorId::relativeHumidity_SiliconLabs, 0, "1a2", "12"},
      {SensorId::relativeHumidity_SiliconLabs, 0, "05", "0"},
      {SensorId::thermistor, 0, "-401", "-40"},
      {SensorId::thermistor, 0, "86", "8"},
      {SensorId::thermistor, 0, "85", "85"},
      {SensorId::temperature_SiliconLabs, 0, "126", "12"},
      {SensorId::temperature_SiliconLabs, 0, "125", "125"},
      // A barometer's range starts at 10: its first digit is a prefix, not a value.
      {SensorId::barometer_TE, 0, "10", "10"},
      {SensorId::barometer_Bosch, 0, "5", "5"},
      {SensorId::barometer_TE, 0, "2001", "200"},
      {SensorId::barometer_TE, 0, "2000", "2000"},
      {SensorId::barometer_TE, 0, "-1", "1"},
      {SensorId::barometer_TE, 0, "9999", "999"},
      // Three axes.
      {SensorId::accelerometer, 2, "16.5", "16."},
      {SensorId::accelerometer, 0, "-17", "-1"},
      {SensorId::shockEvent, 1, "4000", "400"},
      {SensorId::shockEvent, 0, "-401", "-40"},
      {SensorId::magnetometer, 2, "1200", "1200"},
      {SensorId::magnetometer, 0, "1201", "120"},
      // The inertial unit: acceleration -2 to 8, angular velocity -32 to 2560.
      {SensorId::inertialMeasurementUnit, 0, "9", ""},
      {SensorId::inertialMeasurementUnit, 1, "8.5", "8."},
      {SensorId::inertialMeasurementUnit, 2, "-3", "-"},
      {SensorId::inertialMeasurementUnit, 2, "-2", "-2"},
      {SensorId::inertialMeasurementUnit, 3, "2561", "256"},
      {SensorId::inertialMeasurementUnit, 4, "2560", "2560"},
      {SensorId::inertialMeasurementUnit, 5, "-33", "-3"},
      {SensorId::inertialMeasurementUnit, 5, "-32", "-32"},
  };
  runOnMain([&] {
    for (const auto& row : rows) {
      // A new view for each row, so typing starts from an empty field and no earlier row can
      // influence the result.
      ConfiguredView configured(row.sensor);
      configured.pick("manual");
      EXPECT_EQ(configured.type(row.field, row.keys), row.stands)
          << tessaryn::sensorName(row.sensor) << " field " << row.field << " typed " << row.keys;
    }
  });
}

// Asks the filter directly, with a range given as start and length and the text to put in its
// place. Asking changes nothing: the field holds "50" through all four questions, so each answer
// is worked out from that same text.
TEST_F(CalibrationInputViews, AnEditIsJudgedOnTheTextItWouldProduce) {
  runOnMain([] {
    ConfiguredView humidity(SensorId::relativeHumidity_SiliconLabs);
    humidity.pick("manual");
    auto& field = humidity.field(0);
    humidity.type(0, "50");
    // Selecting all and typing 7 gives 7, not 507.
    EXPECT_TRUE(humidity.view->shouldChangeCharacters(field, {0, 2}, "7"));
    // A length of zero replaces nothing, so the 7 goes in front of "50" and makes 750, above the
    // limit of 100.
    EXPECT_FALSE(humidity.view->shouldChangeCharacters(field, {0, 0}, "7"))
        << "750 is out of range";
    // Replaces one character from position 1 with nothing, which turns "50" into "5".
    EXPECT_TRUE(humidity.view->shouldChangeCharacters(field, {1, 1}, "")) << "taking back the 0";
    EXPECT_FALSE(humidity.view->shouldChangeCharacters(field, {0, 2}, "12x"))
        << "a paste with a letter";
    field.setText("");
    // Inserted in one call, unlike type(), which would send four separate edits; here the filter
    // sees "12.5" at once.
    field.insertText("12.5");
    EXPECT_EQ(field.text(), "12.5") << "a paste is one edit";

    ConfiguredView pressure(SensorId::barometer_TE);
    pressure.pick("manual");
    pressure.type(0, "10");
    // Leaves "1", below the minimum of 10 but still the start of 10. If the filter judged
    // deletions by the range alone, a typed value could not be taken back digit by digit.
    pressure.field(0).deleteBackward();
    EXPECT_EQ(pressure.field(0).text(), "1") << "a deletion may leave a prefix";
  });
}

// Calibrate is stricter than the typing filter: text that may stand in a field, such as "1" for a
// barometer or "-", is not yet a value that may be sent.
TEST_F(CalibrationInputViews, CalibrateIsEnabledOnlyForCompleteValuesInRange) {
  runOnMain([] {
    ConfiguredView pressure(SensorId::barometer_TE);
    pressure.pick("manual");
    EXPECT_FALSE(pressure.view->isCalibrateEnabled());
    // Unavailable as a control too, so that it is drawn and announced as disabled.
    EXPECT_FALSE(pressure.view->calibrationButton()->isEnabled());
    pressure.type(0, "1");
    EXPECT_FALSE(pressure.view->isCalibrateEnabled()) << "1 mbar is only on its way to a value";
    // Appended to the "1" already there, making "10", the lowest pressure allowed; the limits
    // themselves count as in range.
    pressure.type(0, "0");
    EXPECT_TRUE(pressure.view->isCalibrateEnabled());
    EXPECT_TRUE(pressure.view->calibrationButton()->isEnabled());

    ConfiguredView humidity(SensorId::relativeHumidity_SiliconLabs);
    humidity.pick("manual");
    humidity.type(0, "-");
    EXPECT_FALSE(humidity.view->isCalibrateEnabled()) << "a lone minus";
    // Text set behind the filter's back: Calibrate checks the range again and sends nothing.
    humidity.field(0).setText("150");
    // Calls the handler directly, so the button's disabled state cannot stop it and the handler's
    // own check is what gets tested. With 150 against a limit of 100 it must neither report an
    // action nor create the sensor's values.
    humidity.view->calibrateClicked();
    EXPECT_TRUE(humidity.actions.empty());
    EXPECT_FALSE(humidity.sensor->values);
    // A trailing point is accepted as a finished number: "5." is stored as 5.
    humidity.field(0).setText("5.");
    humidity.view->calibrateClicked();
    EXPECT_EQ(humidity.value("value"), 5.0f);
  });
}

// Follows one view through typing, the preset and the other kinds. A preset fills and locks the
// field, while the other kinds empty and unlock it; values and actions change only when Calibrate
// is clicked.
TEST_F(CalibrationInputViews, KindsOnlyFillInTheFieldsAndAreNotStored) {
  runOnMain([] {
    // Configured: the list shows the first kind, but the field waits for typing.
    ConfiguredView humidity(SensorId::relativeHumidity_SiliconLabs);
    // The label already names the first kind although its preset has not been applied. Picking
    // that same kind further down is what fills in the 0 and locks the field.
    EXPECT_EQ(humidity.view->dropDownLabel()->text(), "autoDafault");
    EXPECT_TRUE(humidity.field(0).isUserInteractionEnabled());
    EXPECT_TRUE(humidity.field(0).text().empty());
    EXPECT_FALSE(humidity.view->isCalibrateEnabled());
    // Searches for a part of the note, so the rest of its wording can change without failing the
    // test.
    EXPECT_NE(humidity.view->kindNote()->text().find("same way for every kind"),
              std::string::npos);
    // The note sits between the list and the fields, over neither.
    const auto note = humidity.view->kindNote()->frame();
    EXPECT_GE(note.minY(), humidity.view->dropDownLabel()->frame().maxY());
    EXPECT_LE(note.maxY(), humidity.field(0).frame().minY());
    humidity.type(0, "45");
    humidity.view->calibrateClicked();
    EXPECT_EQ(humidity.value("value"), 45.0f);
    EXPECT_EQ(humidity.sensor->values->size(), 1u) << "the kind is not handed on";

    // Replaces the typed 45 with the preset. Since 45 was the value stored last, reading 0 after
    // the next Calibrate proves that the preset was written.
    humidity.pick("autoDafault");
    EXPECT_EQ(humidity.field(0).text(), "0");
    EXPECT_FALSE(humidity.field(0).isUserInteractionEnabled());
    EXPECT_TRUE(humidity.field(0).isHighlighted());
    EXPECT_TRUE(humidity.view->isCalibrateEnabled());
    humidity.view->calibrateClicked();
    EXPECT_EQ(humidity.value("value"), 0.0f) << "the preset, a number, never NaN";

    for (const char* kind : {"autoReferenceTarget", "autoHardwareDefault", "manual"}) {
      SCOPED_TRACE(kind);
      // Goes back to the preset first, so each kind starts from a filled, locked and highlighted
      // field and has something to undo.
      humidity.pick("autoDafault");
      humidity.pick(kind);
      EXPECT_EQ(humidity.view->dropDownLabel()->text(), kind);
      EXPECT_TRUE(humidity.field(0).text().empty());
      EXPECT_TRUE(humidity.field(0).isUserInteractionEnabled());
      EXPECT_FALSE(humidity.field(0).isHighlighted());
      EXPECT_FALSE(humidity.view->isCalibrateEnabled());
      humidity.type(0, "45");
      humidity.pick(kind);
      EXPECT_TRUE(humidity.field(0).text().empty()) << "picking a kind again applies it again";
    }

    // The preset is not held against the range: a barometer's starts at 10.
    ConfiguredView pressure(SensorId::barometer_Bosch);
    // The preset is 0, which typing could not make valid here, yet Calibrate is enabled and stores
    // it.
    pressure.pick("autoDafault");
    EXPECT_TRUE(pressure.view->isCalibrateEnabled());
    pressure.view->calibrateClicked();
    EXPECT_EQ(pressure.value("value"), 0.0f);
    // One action for the typed 45 and one for the preset. The picks and typing in the loop above
    // add none, as they never click Calibrate.
    EXPECT_EQ(humidity.actions.size(), 2u);
    EXPECT_EQ(pressure.actions.size(), 1u);
  });
}

// Views with several fields share one Calibrate button, so a single empty or unfinished field
// keeps it disabled. A preset fills all the fields at once.
TEST_F(CalibrationInputViews, ThreeAxisAndInertialPresetsAndTheirValidation) {
  runOnMain([] {
    ConfiguredView accelerometer(SensorId::accelerometer);
    EXPECT_FALSE(accelerometer.view->isCalibrateEnabled()) << "no preset before a pick";
    accelerometer.pick("autoDafault");
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_FALSE(accelerometer.field(i).isUserInteractionEnabled());
    // The preset is not the same for each axis: z rests at 1 while x and y rest at 0, as the
    // stored values below confirm.
    EXPECT_EQ(accelerometer.field(2).text(), "1");
    EXPECT_TRUE(accelerometer.view->isCalibrateEnabled());
    accelerometer.view->calibrateClicked();
    EXPECT_EQ(accelerometer.value("xValue"), 0.0f);
    EXPECT_EQ(accelerometer.value("yValue"), 0.0f);
    EXPECT_EQ(accelerometer.value("zValue"), 1.0f);

    // Has to undo the whole preset, text, lock and highlight, on each axis; any text left behind
    // would be joined with the keys typed next.
    accelerometer.pick("manual");
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(accelerometer.field(i).text().empty());
      EXPECT_TRUE(accelerometer.field(i).isUserInteractionEnabled());
      EXPECT_FALSE(accelerometer.field(i).isHighlighted());
    }
    accelerometer.type(0, "1");
    accelerometer.type(1, "-2");
    EXPECT_FALSE(accelerometer.view->isCalibrateEnabled());
    accelerometer.type(2, "-");
    EXPECT_FALSE(accelerometer.view->isCalibrateEnabled());
    // Completes the minus typed before it, so the field reads "-3" and the stored z value is -3.
    accelerometer.type(2, "3");
    EXPECT_TRUE(accelerometer.view->isCalibrateEnabled());
    accelerometer.view->calibrateClicked();
    EXPECT_EQ(accelerometer.value("yValue"), -2.0f);
    EXPECT_EQ(accelerometer.value("zValue"), -3.0f);

    ConfiguredView imu(SensorId::inertialMeasurementUnit);
    // Fields that touch read as one: each stands apart from the next and the last from the
    // buttons, and each is named by its axis.
    for (std::size_t i = 0; i + 1 < 6; ++i) {
      EXPECT_LT(imu.field(i).frame().maxY(), imu.field(i + 1).frame().minY()) << i;
    }
    EXPECT_LT(imu.field(5).frame().maxY(), imu.view->calibrationButton()->frame().minY())
        << "the sixth field clears the buttons";
    // Compares just the start of the label, because the range and unit follow it: two characters
    // for "x ", twelve for "Gyrometer y ".
    EXPECT_EQ(imu.field(0).accessibilityLabel().substr(0, 2), "x ");
    EXPECT_EQ(imu.field(4).accessibilityLabel().substr(0, 12), "Gyrometer y ");
    imu.pick("autoDafault");
    // In field order, acceleration x, y, z and then angular velocity x, y, z, so the two ones are
    // the z fields, stored as zValue and qyroZ.
    const std::vector<std::string> resting = {"0", "0", "1", "0", "0", "1"};
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(imu.field(i).text(), resting[i]) << i;
      EXPECT_TRUE(imu.field(i).isHighlighted());
    }
    imu.view->calibrateClicked();
    EXPECT_EQ(imu.value("zValue"), 1.0f);
    EXPECT_EQ(imu.value("qyroZ"), 1.0f);

    imu.pick("autoHardwareDefault");
    // Fills the acceleration half only. Calibrate must wait for the other half, where 250 lies
    // within -32 to 2560.
    for (std::size_t i = 0; i < 3; ++i) imu.type(i, "1");
    EXPECT_FALSE(imu.view->isCalibrateEnabled());
    for (std::size_t i = 3; i < 6; ++i) imu.type(i, "250");
    EXPECT_TRUE(imu.view->isCalibrateEnabled());
    imu.view->calibrateClicked();
    EXPECT_EQ(imu.value("qyroY"), 250.0f);
    // The preset was stored earlier from this same view, so the count also shows that a second
    // Calibrate adds no further entries.
    EXPECT_EQ(imu.sensor->values->size(), 6u) << "six values and nothing else";
  });
}

// Calibrates once so that there are stored values to protect, then edits and cancels.
TEST_F(CalibrationInputViews, CancelReportsAndLeavesTheValuesAlone) {
  runOnMain([] {
    ConfiguredView magnetometer(SensorId::magnetometer);
    magnetometer.pick("autoDafault");
    magnetometer.view->calibrateClicked();
    // Copied before the edit, so the comparison holds whatever the magnetometer's preset is.
    const auto before = magnetometer.value("zValue");
    magnetometer.pick("manual");
    magnetometer.type(0, "5");
    magnetometer.view->cancelClicked();
    // Checks the order as well: the calibration from the preset first, then the cancel, with
    // nothing reported for the pick or the typing between them.
    EXPECT_EQ(magnetometer.actions, (std::vector<CalibrationAction>{CalibrationAction::calibrate,
                                                                    CalibrationAction::cancel}));
    EXPECT_EQ(magnetometer.value("zValue"), before);
  });
}

TEST_F(CalibrationInputViews, TheKindListOpensBelowItsLabel) {
  runOnMain([] {
    auto window = std::make_shared<ui::Window>();
    // The view is placed in a visible window before its list is opened; the check on the label's
    // window below confirms that it got there.
    window->makeKeyAndVisible();
    ConfiguredView shock(SensorId::shockEvent);
    window->addSubview(shock.view);
    auto& list = shock.view->dropDown();
    EXPECT_EQ(list.cellHeight(), 44) << "each row a tap target";
    // Clear of the label: a list over it would hide what it is the list of.
    EXPECT_EQ(list.bottomOffset(),
              (ui::Point{0, shock.view->dropDownLabel()->bounds().height() + 2}));
    // Configuration already selects the first row, in step with the label, before the list has
    // been opened. An empty selection would fail here too.
    EXPECT_EQ(list.indexForSelectedRow(), std::optional<std::size_t>(0));
    ASSERT_TRUE(shock.view->dropDownLabel()->window());
    ASSERT_EQ(list.anchorView(), shock.view->dropDownLabel());
    shock.view->dropDownTapped();
    EXPECT_TRUE(list.isVisible());
    // Picking a row both closes the open list and updates the label, so no separate dismissal is
    // needed.
    shock.pick("autoHardwareDefault");
    EXPECT_FALSE(list.isVisible());
    EXPECT_EQ(shock.view->dropDownLabel()->text(), "autoHardwareDefault");
  });
}

}  // namespace
