// The calibration screen's three input views: one value (humidity, temperature, pressure), x/y/z
// (accelerometer, shock sensor, magnetometer) and the inertial unit's acceleration and angular
// velocity. One base does the work; each view only names its fields, their keys, ranges, units
// and resting presets. A view sends nothing to the case: on Calibrate it writes the reference
// values into the sensor's `values` and tells the screen.
//
// The kind picked in the list only fills in the fields: "autoDafault" puts in the resting
// values and locks them, every other kind empties the fields for typing. The case is told a
// calibration fixed per sensor whatever the kind, and a note under the list says so.
//
// Thread safety: main thread only, as every view.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaryn/model/sensor.h"
#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/sensors/sensor_calibration.h"

namespace tessaryn {

// What an input view reports to the calibration screen.
enum class CalibrationAction { cancel, calibrate };

// The typing rules, on their own. A partial number is what a number passes through while it is
// typed: "", "-", digits with at most one full stop after at least one digit ("5."), no leading
// zero before another digit.
bool isPartialNumber(std::string_view text);
// Whether `text`, a partial number, can still become a number in `range` by typing more at its
// end ("1" can become 10 to 2000; "-" anything negative or -0).
bool canGrowIntoRange(std::string_view text, SensorRange range);
// The whole text as a 32-bit float within `range` (both ends included), or nothing.
std::optional<float> completeValueInRange(std::string_view text, SensorRange range);

class CalibrationInputView : public tessaryn::platform::ui::View,
                             public tessaryn::platform::ui::TextFieldDelegate {
 public:
  using CompletionHandler = std::function<void(CalibrationAction)>;

  struct FieldDefinition {
    std::string key;
    SensorRange range;
    std::string unit;
    // Shown and locked under "autoDafault"; sent as it is, not held against the range.
    std::string restingPreset;
  };
  struct Field {
    FieldDefinition definition;
    std::shared_ptr<tessaryn::platform::ui::TextField> textField;
    std::shared_ptr<tessaryn::platform::ui::Label> unitLabel;
  };

  ~CalibrationInputView() override;

  // A view with its subviews, as the nib gives it: the calibration screen's area below its
  // header on the 667-point screen.
  template <class V>
  static std::shared_ptr<V> create(tessaryn::platform::ui::Rect frame = {0, 0, 375, 603}) {
    auto view = std::shared_ptr<V>(new V(frame));
    view->build();
    return view;
  }

  // Stores the handler and the sensor (shared with the screen, which reads `values` back), sets
  // the texts, the fields and the list of kinds. No preset is applied until a kind is picked:
  // the fields start empty for typing.
  void configureSensor(std::shared_ptr<Sensor> sensor, CompletionHandler completionHandler);

  // The actions the view's controls send.
  void dropDownTapped();
  void calibrateClicked();
  void cancelClicked();
  void textFieldDidChange();

  // Judges the text the edit would produce: a partial number that can still grow into the
  // field's range. Without a sensor every edit is refused.
  bool shouldChangeCharacters(tessaryn::platform::ui::TextField& field,
                              tessaryn::platform::ui::TextRange range,
                              const std::string& replacement) override;

  const std::vector<Field>& fields() const { return fields_; }
  const std::shared_ptr<tessaryn::platform::ui::Label>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<tessaryn::platform::ui::Label>& infoLabel() const { return infoLabel_; }
  const std::shared_ptr<tessaryn::platform::ui::Label>& dropDownLabel() const {
    return dropDownLabel_;
  }
  // Under the list: what a kind does and does not change.
  const std::shared_ptr<tessaryn::platform::ui::Label>& kindNote() const { return kindNote_; }
  const std::shared_ptr<tessaryn::platform::ui::Button>& calibrationButton() const {
    return calibrationButton_;
  }
  const std::shared_ptr<tessaryn::platform::ui::Button>& cancelButton() const {
    return cancelButton_;
  }
  tessaryn::platform::ui::DropDown& dropDown() { return *dropDown_; }
  SupportedCalibrationType selectedCalibrationType() const { return selectedType_; }
  bool isCalibrateEnabled() const;

 protected:
  explicit CalibrationInputView(tessaryn::platform::ui::Rect frame);
  // Makes the subviews; a view can only be a superview once it is owned.
  void build();
  virtual void buildOwnViews() {}

  // The view's fields for the sensor, in order.
  virtual std::vector<FieldDefinition> fieldDefinitions(const Sensor& sensor) const = 0;
  // Title and prompt texts for the sensor.
  virtual void applyTexts(const Sensor& sensor) = 0;
  // Where the fields start, below the view's own heading.
  virtual double fieldsTop() const { return 206; }
  // A heading before the field at `index`, if the view wants one.
  virtual std::shared_ptr<tessaryn::platform::ui::Label> headingBefore(std::size_t index) {
    (void)index;
    return nullptr;
  }

  std::shared_ptr<tessaryn::platform::ui::Label> makeLabel(tessaryn::platform::ui::Rect frame,
                                                           double size, bool bold);

 private:
  void buildFields(const Sensor& sensor);
  void setupDropDown(const std::vector<SupportedCalibrationType>& kinds);
  // Draws the calibration type on the label and gives it to the button as its value.
  void showKind(const std::string& kind);
  void applyPreset(SupportedCalibrationType kind);
  void checkForValidations();
  // The field's value as Calibrate would store it, or none while it is not a complete one.
  std::optional<float> valueOf(const Field& field) const;
  void setCalibrateEnabled(bool enabled);
  const Field* fieldOf(const tessaryn::platform::ui::TextField& textField) const;

  std::shared_ptr<tessaryn::platform::ui::Label> titleLabel_;
  std::shared_ptr<tessaryn::platform::ui::Label> infoLabel_;
  std::shared_ptr<tessaryn::platform::ui::Label> dropDownLabel_;
  std::shared_ptr<tessaryn::platform::ui::Label> kindNote_;
  std::shared_ptr<tessaryn::platform::ui::Button> dropDownButton_;
  std::shared_ptr<tessaryn::platform::ui::Button> calibrationButton_;
  std::shared_ptr<tessaryn::platform::ui::Button> cancelButton_;
  std::unique_ptr<tessaryn::platform::ui::DropDown> dropDown_;
  std::vector<Field> fields_;
  std::vector<std::shared_ptr<tessaryn::platform::ui::View>> fieldViews_;
  CompletionHandler completionhandler_;
  std::shared_ptr<Sensor> selectedSensor_;
  SupportedCalibrationType selectedType_ = SupportedCalibrationType::autoDefault;
};

// Humidity, temperature or pressure: one value under "value".
class SingleFieldView final : public CalibrationInputView {
 public:
  const std::shared_ptr<tessaryn::platform::ui::Label>& sensorName() const { return sensorName_; }

 protected:
  friend class CalibrationInputView;
  using CalibrationInputView::CalibrationInputView;
  std::vector<FieldDefinition> fieldDefinitions(const Sensor& sensor) const override;
  void applyTexts(const Sensor& sensor) override;
  std::shared_ptr<tessaryn::platform::ui::Label> headingBefore(std::size_t index) override;
  void buildOwnViews() override;

 private:
  std::shared_ptr<tessaryn::platform::ui::Label> sensorName_;
};

// Accelerometer, shock sensor, magnetometer (and a sensor of no kind): "xValue", "yValue",
// "zValue" in the sensor's one range; at rest 0, 0, 1.
class MultipleFieldView final : public CalibrationInputView {
 public:
 protected:
  friend class CalibrationInputView;
  using CalibrationInputView::CalibrationInputView;
  std::vector<FieldDefinition> fieldDefinitions(const Sensor& sensor) const override;
  void applyTexts(const Sensor& sensor) override;
};

// The inertial unit: acceleration "xValue", "yValue", "zValue" in the inertial unit's
// acceleration range and "g" (at rest 0, 0, 1), then angular velocity "qyroX", "qyroY", "qyroZ"
// in the sensor's range and unit (preset 0, 0, 1 as well).
class GyroView final : public CalibrationInputView {
 public:
  const std::shared_ptr<tessaryn::platform::ui::Label>& gyroLabel() const { return gyroLabel_; }

 protected:
  friend class CalibrationInputView;
  using CalibrationInputView::CalibrationInputView;
  std::vector<FieldDefinition> fieldDefinitions(const Sensor& sensor) const override;
  void applyTexts(const Sensor& sensor) override;
  std::shared_ptr<tessaryn::platform::ui::Label> headingBefore(std::size_t index) override;
  void buildOwnViews() override;

 private:
  std::shared_ptr<tessaryn::platform::ui::Label> gyroLabel_;
};

// The nibs "SingleFieldView", "MultipleFieldView" and "GyroView"; later calls do nothing.
void registerCalibrationInputNibs();

}  // namespace tessaryn
