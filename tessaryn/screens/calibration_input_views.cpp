// The calibration input views and their typing rules.
#include "tessaryn/screens/calibration_input_views.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "tessaryn/model/text_enumeration.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/detail/screen_style.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::UIColor;

// --- Typing rules ------------------------------------------------------------------------------

namespace {

// The digits stay text, because their count matters as well as their value. "-12.05" becomes
// negative, "12", a point and "05"; "12." differs from "12" only in hasPoint.
struct PartialNumber {
  bool negative = false;
  std::string integer;
  bool hasPoint = false;
  std::string fraction;
};

// Reads an optional minus, digits, then an optional full stop with more digits. Text on the way to
// a number passes, including "" and "-", which leave integer empty. "+1", "1e3" and "-.5" are
// refused.
std::optional<PartialNumber> parsePartial(std::string_view text) {
  PartialNumber number;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    number.negative = true;
    ++i;
  }
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') number.integer += text[i++];
  if (i < text.size() && text[i] == '.') {
    // A full stop needs a digit before it.
    if (number.integer.empty()) return std::nullopt;
    number.hasPoint = true;
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') number.fraction += text[i++];
  }
  // Anything left over is a character the grammar has no place for, such as a second full stop or
  // a space.
  if (i != text.size()) return std::nullopt;
  // A leading zero may only stand alone before the full stop: "0" and "0.5" pass, "05" does not.
  // canGrowIntoRange relies on this when it treats zero apart.
  if (number.integer.size() > 1 && number.integer[0] == '0') return std::nullopt;
  return number;
}

// Whether some value v with low <= |v| < high (sign applied) lies in [min, max].
bool magnitudesMeet(bool negative, double low, double high, SensorRange range) {
  // The high end is excluded, so it must lie strictly above min. With low 9 and high 10, a range
  // starting at 10 is not met.
  if (!negative) return low <= range.max && high > range.min;
  // With the minus applied the interval is mirrored, and -high becomes the open end. For low 5 and
  // high 6 the values run from -5 down to just above -6: a range whose min is -5 is met, one whose
  // max is -6 is not.
  return -low >= range.min && -high < range.max;
}

}  // namespace

bool isPartialNumber(std::string_view text) {
  return parsePartial(text).has_value();
}

// Asks whether more typing at the end could still give a value in range, so a number that is too
// small for now is not refused. For a range of 10 to 95, "9" passes because 90 can follow, while
// "96" fails, since neither a fraction nor further digits bring it back down.
bool canGrowIntoRange(std::string_view text, SensorRange range) {
  const auto number = parsePartial(text);
  if (!number) return false;
  if (number->integer.empty()) {
    // "" or "-": every magnitude is still open.
    return magnitudesMeet(number->negative, 0, std::numeric_limits<double>::infinity(), range);
  }
  // A run of digits too long for a double becomes infinity, which the range tests below turn down.
  const double whole = std::strtod(number->integer.c_str(), nullptr);
  if (number->hasPoint) {
    // After the full stop, further digits can only raise the magnitude by less than one unit of
    // the last place. "12.3" gives a step of 0.1 and covers 12.3 up to but not including 12.4;
    // "12." gives a step of 1 and covers 12 up to 13.
    const double step = std::pow(10.0, -static_cast<double>(number->fraction.size()));
    const double value =
        whole +
        (number->fraction.empty() ? 0.0 : std::strtod(("0." + number->fraction).c_str(), nullptr));
    return magnitudesMeet(number->negative, value, value + step, range);
  }
  // After a lone zero only a full stop may follow, so the magnitude stays below 1. Zero must be
  // settled before the loop, where multiplying by ten would never move it.
  if (whole == 0) return magnitudesMeet(number->negative, 0, 1, range);
  // More digits multiply the magnitude by ten each; a full stop keeps it below the next integer.
  const double limit = std::max(std::abs(double(range.min)), std::abs(double(range.max)));
  // Each pass stands for one more typed digit. With a range of 10 to 95, "9" is tried as 9 to 10,
  // which misses, then as 90 to 100, which meets. The limit is the larger magnitude of the two
  // ends, so a range that lies mostly below zero gets enough passes too.
  for (double scale = 1; whole * scale <= limit; scale *= 10) {
    if (magnitudesMeet(number->negative, whole * scale, (whole + 1) * scale, range)) return true;
  }
  return false;
}

// Judges the text as a finished number, where canGrowIntoRange judges it as a beginning. "" and
// "-" give no value, while "12." is read as 12. Both ends of the range are allowed.
std::optional<float> completeValueInRange(std::string_view text, SensorRange range) {
  const auto number = parsePartial(text);
  if (!number || number->integer.empty()) return std::nullopt;
  // strtof reads up to a terminating null, which a string_view does not promise.
  const std::string copy(text);
  // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const float value = std::strtof(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value)) {
    return std::nullopt;
  }
  // The bounds are turned into floats, so the comparison is made at the precision of the value
  // that is returned.
  if (value < static_cast<float>(range.min) || value > static_cast<float>(range.max)) {
    return std::nullopt;
  }
  return value;
}

// --- The shared view ---------------------------------------------------------------------------

namespace {

constexpr double kMargin = 20;
// A field is 44 points tall, with room between one and the next: fields that touch read as one.
constexpr double kFieldHeight = 44;
// The distance from the top of one field to the next: 44 points of field and 6 of gap.
constexpr double kRowHeight = 50;
constexpr double kHeadingHeight = 30;
constexpr double kRingRoom = 10;
using detail::kBackground;
using detail::kAccent;
using detail::kOnAccent;

// Said under the list: the names of the kinds suggest more than they do.
constexpr const char* kKindNoteText =
    "The kind only fills in the fields: the case is calibrated the same way for every kind.";

std::string placeholderOf(SensorRange range) {
  return std::to_string(range.min) + " to " + std::to_string(range.max);
}

// An empty prompt, or one of only spaces and colons, has no words; buildFields then sets no
// accessibility label from it.
bool hasWords(const std::string& text) {
  return text.find_first_not_of(" :") != std::string::npos;
}

// A prompt as a name: "Current Relative Humidity: " names "Current Relative Humidity".
std::string promptName(const std::string& prompt) {
  // If nothing but spaces and colons is found, npos + 1 wraps to 0 and the name is empty.
  return prompt.substr(0, prompt.find_last_not_of(" :") + 1);
}

}  // namespace

CalibrationInputView::CalibrationInputView(ui::Rect frame) : View(frame) {
  // The list exists before configuration, as the nib's view would have it.
  dropDown_ = std::make_unique<ui::DropDown>();
}

// Creates the views that do not depend on the sensor; configureSensor fills them in and so needs
// them to exist. This work cannot move into the constructor, because a virtual call made there
// would not reach the subclass's buildOwnViews.
void CalibrationInputView::build() {
  const ui::Rect frame = this->frame();
  setBackgroundColor(kBackground);
  const double width = frame.width() - 2 * kMargin;
  titleLabel_ = makeLabel({kMargin, 10, width, 30}, 20, true);
  titleLabel_->setAccessibilityIdentifier("calibration-title");
  // "Relative Humidity Sensor Calibration" is wider than the screen at this size.
  titleLabel_->setAdjustsFontSizeToFitWidth(true);
  infoLabel_ = makeLabel({kMargin, 44, width, 90}, 13, false);
  infoLabel_->setNumberOfLines(0);
  infoLabel_->setTextColor(ui::colors::lightGray());
  infoLabel_->setAccessibilityIdentifier("calibration-info");
  dropDownLabel_ = makeLabel({kMargin, 136, width, 40}, 15, false);
  dropDownLabel_->setBackgroundColor(ui::colors::black());
  dropDownLabel_->setAccessibilityIdentifier("calibration-kind");
  kindNote_ = makeLabel({kMargin, 179, width, 27}, 11, false);
  kindNote_->setNumberOfLines(2);
  kindNote_->setTextColor(ui::colors::lightGray());
  kindNote_->setText(kKindNoteText);
  kindNote_->setAccessibilityIdentifier("calibration-kind-note");
  // Wider than the label by the keyboard's focus ring on either side: the ring, drawn inside the
  // button's edge, then leaves the first and last letters of the kind readable.
  dropDownButton_ = std::make_shared<ui::Button>(ui::Button::ButtonType::custom,
                                                 ui::Rect(kMargin - kRingRoom, 134, width + 2 * kRingRoom, 44));
  dropDownButton_->setAccessibilityIdentifier("calibration-kind-button");
  dropDownButton_->setAccessibilityLabel("Calibration type");
  dropDownButton_->setAccessibilityRole(ui::AccessibilityRole::popUpButton);
  // The open list is named after the label, its anchor; the kind the label draws is the
  // button's value, heard once, with the button that changes it.
  dropDownLabel_->setAccessibilityLabel("Calibration type");
  dropDownLabel_->setAccessibilityElementsHidden(true);
  dropDownButton_->addTarget([this](ui::Control&) { dropDownTapped(); }, ui::touchUpInside);
  addSubview(dropDownButton_);

  // The two buttons share the width with 10 points between them. They start 60 points above the
  // foot and are 44 tall, which leaves 16 below.
  const double buttonWidth = (width - 10) / 2;
  const double buttonsTop = frame.height() - 60;
  cancelButton_ = std::make_shared<ui::Button>(ui::Button::ButtonType::custom,
                                               ui::Rect(kMargin, buttonsTop, buttonWidth, 44));
  cancelButton_->setTitle("Cancel", ui::stateNormal);
  cancelButton_->setBackgroundColor(ui::colors::darkGray());
  cancelButton_->setCornerRadius(8);
  cancelButton_->setAccessibilityIdentifier("calibration-cancel");
  // At the foot of the view whatever its height.
  cancelButton_->setAutoresizingMask(ui::flexibleTopMargin);
  cancelButton_->addTarget([this](ui::Control&) { cancelClicked(); }, ui::touchUpInside);
  addSubview(cancelButton_);
  calibrationButton_ = std::make_shared<ui::Button>(
      ui::Button::ButtonType::custom,
      ui::Rect(kMargin + buttonWidth + 10, buttonsTop, buttonWidth, 44));
  calibrationButton_->setTitle("Calibrate", ui::stateNormal);
  calibrationButton_->setBackgroundColor(kAccent);
  calibrationButton_->setTitleColor(kOnAccent, ui::stateNormal);
  calibrationButton_->setCornerRadius(8);
  calibrationButton_->setAccessibilityIdentifier("calibration-calibrate");
  calibrationButton_->setAutoresizingMask(ui::flexibleTopMargin);
  calibrationButton_->addTarget([this](ui::Control&) { calibrateClicked(); }, ui::touchUpInside);
  addSubview(calibrationButton_);
  buildOwnViews();
}

CalibrationInputView::~CalibrationInputView() = default;

// The label is also added to the view, so callers must not add it again, and the order of calls
// sets the order of the subviews.
std::shared_ptr<ui::Label> CalibrationInputView::makeLabel(ui::Rect frame, double size, bool bold) {
  auto label = std::make_shared<ui::Label>(frame);
  label->setFont(bold ? ui::Font::boldSystem(size) : ui::Font::system(size));
  label->setTextColor(ui::colors::white());
  addSubview(label);
  return label;
}

// May be called again with another sensor, as buildFields drops the old rows. With a null sensor
// only the handler and the null are stored: typing and Calibrate are then refused, while Cancel
// still reports.
void CalibrationInputView::configureSensor(std::shared_ptr<Sensor> sensor,
                                           CompletionHandler completionHandler) {
  completionhandler_ = std::move(completionHandler);
  selectedSensor_ = std::move(sensor);
  if (!selectedSensor_) return;
  // The texts first: the headings name the fields below them.
  applyTexts(*selectedSensor_);
  buildFields(*selectedSensor_);
  infoLabel_->setText(std::string(sensorCalibrationDescription(selectedSensor_->sensorId())));
  // The new fields are empty, so there is nothing to send yet. checkForValidations turns the
  // button on after typing or a preset.
  setCalibrateEnabled(false);
  setupDropDown(supportedCalibrationTypes(selectedSensor_->sensorId()));
}

// Replaces every row and lays the new ones out downwards from fieldsTop. Headings belong to the
// subclass and are not in fieldViews_, so they survive a rebuild and are only moved.
void CalibrationInputView::buildFields(const Sensor& sensor) {
  for (const auto& view : fieldViews_) view->removeFromSuperview();
  fieldViews_.clear();
  fields_.clear();
  const double width = frame().width() - 2 * kMargin;
  double top = fieldsTop();
  const auto definitions = fieldDefinitions(sensor);
  static constexpr const char* kAxes[] = {"x", "y", "z"};
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    if (auto heading = headingBefore(i)) {
      heading->setFrame({kMargin, top, width, kHeadingHeight});
      if (!heading->superview()) addSubview(heading);
      top += kHeadingHeight;
    }
    Field field{definitions[i], nullptr, nullptr};
    if (definitions.size() > 1) {
      auto axis = makeLabel({kMargin, top + 7, 20, 30}, 15, true);
      // The axis repeats in groups of three: with six fields, indexes 3 to 5 are x, y and z again.
      axis->setText(kAxes[i % 3]);
      fieldViews_.push_back(axis);
    }
    const double fieldLeft = kMargin + (definitions.size() > 1 ? 24 : 0);
    // A field in a group starts 24 points in, after its axis letter. It then ends 66 points before
    // the right margin, 6 short of the unit label, which starts at 60.
    field.textField = std::make_shared<ui::TextField>(ui::Rect(fieldLeft, top, width - 90, kFieldHeight));
    field.textField->setBackgroundColor(ui::colors::white());
    field.textField->setPlaceholder(placeholderOf(definitions[i].range));
    // Named by what it holds, as the screen shows it beside the field (its axis, and its group of
    // three after a heading; a single value's prompt), then its range and unit: the range alone,
    // the placeholder every field of a group shares, says what may be typed, not what it is.
    const auto range = " (" + placeholderOf(definitions[i].range) + " " + definitions[i].unit + ")";
    if (definitions.size() > 1) {
      // i - i % 3 is the first index of the field's group. For index 4 that is 3, whose heading
      // "Gyrometer" gives a name starting "Gyrometer y". The first group goes by its axis alone.
      const auto heading = headingBefore(i - i % 3);
      const std::string group = heading && i >= 3 ? heading->text() + " " : std::string();
      field.textField->setAccessibilityLabel(group + kAxes[i % 3] + range);
    } else if (const auto prompt = headingBefore(i); prompt && hasWords(prompt->text())) {
      field.textField->setAccessibilityLabel(promptName(prompt->text()) + range);
    }
    field.textField->setAccessibilityIdentifier("calibration-field-" + definitions[i].key);
    // shared_from_this needs the view to be owned by a shared pointer already, so the fields
    // cannot be built from the constructor.
    field.textField->setDelegate(
        std::static_pointer_cast<CalibrationInputView>(shared_from_this()));
    field.textField->addTarget([this](ui::Control&) { textFieldDidChange(); }, ui::editingChanged);
    addSubview(field.textField);
    fieldViews_.push_back(field.textField);
    field.unitLabel = makeLabel({kMargin + width - 60, top + 7, 60, 30}, 15, false);
    field.unitLabel->setText(definitions[i].unit);
    field.unitLabel->setAccessibilityIdentifier("calibration-unit-" + definitions[i].key);
    fieldViews_.push_back(field.unitLabel);
    // Moved only here, after the last use of the local field.
    fields_.push_back(std::move(field));
    top += kRowHeight;
  }
  // Cancel and Calibrate come after the fields, as they read and as the keyboard reaches them.
  bringSubviewToFront(*cancelButton_);
  bringSubviewToFront(*calibrationButton_);
}

// The rows are the raw values of the kinds, and the selection turns the chosen text back into a
// kind. The text is thus the key between list and code, not just a caption.
void CalibrationInputView::setupDropDown(const std::vector<SupportedCalibrationType>& kinds) {
  std::vector<std::string> rows;
  for (const auto kind : kinds) rows.emplace_back(rawValue(kind));
  auto& list = *dropDown_;
  list.setAnchorView(dropDownLabel_);
  list.setOpener(dropDownButton_);
  // Below the label, clear of it.
  list.setBottomOffset({0, dropDownLabel_->bounds().height() + 2});
  list.setBackgroundColor(ui::colors::black());
  list.setTextColor(ui::colors::white());
  list.setTextFont(ui::Font::system(14));
  list.setCellHeight(44);
  // The kind in force stands out in the open list, as the power-mode lists mark theirs.
  list.setSelectionBackgroundColor(UIColor(0.3, 0.3, 0.32, 1));
  list.setDataSource(rows);
  list.selectRow(0);
  // The view owns the list and the list keeps this action, so a shared pointer would make each
  // hold the other.
  std::weak_ptr<View> weakSelf = weak_from_this();
  list.setSelectionAction([weakSelf](std::size_t, const std::string& text) {
    // Casting an expired pointer gives null, so the test after the cast covers a view that is
    // gone.
    auto self = std::static_pointer_cast<CalibrationInputView>(weakSelf.lock());
    if (!self) return;
    self->showKind(text);
    self->dropDown_->hide();
    if (const auto kind = fromRawValue<SupportedCalibrationType>(text)) self->applyPreset(*kind);
  });
  dropDownLabel_->setTextColor(ui::colors::white());
  // Only shows the first row, or nothing for an empty list. showKind neither sets selectedType_
  // nor touches the fields.
  showKind(rows.empty() ? std::string() : rows.front());
}

// Keeps the drawn text and the button's spoken value the same. dropDownTapped later reads the
// label to find the current row.
void CalibrationInputView::showKind(const std::string& kind) {
  dropDownLabel_->setText(kind);
  dropDownButton_->setAccessibilityValue(kind);
}

// autoDefault fills each field with its resting preset and locks it; any other kind empties the
// fields and opens them for typing. For MultipleFieldView the locked fields read 0, 0 and 1.
// Whatever was typed before is lost either way.
void CalibrationInputView::applyPreset(SupportedCalibrationType kind) {
  selectedType_ = kind;
  const bool locked = kind == SupportedCalibrationType::autoDefault;
  for (auto& field : fields_) {
    field.textField->setText(locked ? field.definition.restingPreset : std::string());
    // A field being edited gives up the keyboard before it is locked.
    if (locked && field.textField->isFirstResponder()) field.textField->resignFirstResponder();
    field.textField->setUserInteractionEnabled(!locked);
    field.textField->setHighlighted(locked);
  }
  // The texts were set by code, not typed, so the check is made here directly.
  checkForValidations();
}

// Judges the whole text as it would stand after the edit, not just the new characters, so typing
// in the middle and pasting follow the same rules. Returning false leaves the field as it is.
bool CalibrationInputView::shouldChangeCharacters(ui::TextField& textField, ui::TextRange range,
                                                  const std::string& replacement) {
  if (!selectedSensor_) return false;
  const Field* field = fieldOf(textField);
  if (!field) return false;
  const std::string candidate = ui::replacingUtf16Range(textField.text(), range, replacement);
  // This comes before the pass for deletions, so a deletion must still leave a partial number:
  // taking the 1 out of "105" would leave "05" and is refused.
  if (!isPartialNumber(candidate)) return false;
  // A deletion is let through so a wrong digit can be taken back; Calibrate judges the rest.
  if (replacement.empty()) return true;
  return canGrowIntoRange(candidate, field->definition.range);
}

// Finds the field by the address of its control. The returned pointer goes into fields_ and is
// good only until buildFields runs again.
const CalibrationInputView::Field* CalibrationInputView::fieldOf(
    const ui::TextField& textField) const {
  for (const auto& field : fields_) {
    if (field.textField.get() == &textField) return &field;
  }
  return nullptr;
}

void CalibrationInputView::textFieldDidChange() {
  checkForValidations();
}

std::optional<float> CalibrationInputView::valueOf(const Field& field) const {
  const auto& text = field.textField->text();
  // Both tests are needed: the same "0" typed into an open field must pass the range check like
  // any other number.
  if (!field.textField->isUserInteractionEnabled() && text == field.definition.restingPreset) {
    // A resting preset is a fixed number, sent even where it lies outside the typing range (a
    // barometer's 0).
    return std::strtof(text.c_str(), nullptr);
  }
  return completeValueInRange(text, field.definition.range);
}

// Calibrate is on only with a sensor and a value in every field. The test is whether a value is
// present, so a field holding 0 counts as filled.
void CalibrationInputView::checkForValidations() {
  bool ready = selectedSensor_ != nullptr;
  for (const auto& field : fields_) {
    if (!valueOf(field)) ready = false;
  }
  setCalibrateEnabled(ready);
}

void CalibrationInputView::setCalibrateEnabled(bool enabled) {
  // This flag is the one isCalibrateEnabled reads back, so it must change together with the look
  // and the enabled state below.
  calibrationButton_->setUserInteractionEnabled(enabled);
  calibrationButton_->setHighlighted(!enabled);
  // Also a disabled control, so that it looks unavailable and is announced as such.
  calibrationButton_->setEnabled(enabled);
}

bool CalibrationInputView::isCalibrateEnabled() const {
  return calibrationButton_->isUserInteractionEnabled();
}

// Marks the row whose text the label shows, so the list opens on the kind in force. A text that is
// not among the rows clears the mark.
void CalibrationInputView::dropDownTapped() {
  const auto& rows = dropDown_->dataSource();
  const auto current = std::find(rows.begin(), rows.end(), dropDownLabel_->text());
  dropDown_->selectRow(current == rows.end() ? std::nullopt
                                             : std::optional<std::size_t>(current - rows.begin()));
  dropDown_->show();
}

void CalibrationInputView::calibrateClicked() {
  if (!selectedSensor_) return;
  // The values are collected apart and stored in one step. If one field fails, the sensor keeps
  // its former values and the handler is not called.
  std::map<std::string, std::any> values;
  for (const auto& field : fields_) {
    // Checked again: an out-of-range value never leaves the view.
    const auto value = valueOf(field);
    if (!value) return;
    // The std::any holds a float, so a reader must cast to exactly that type.
    values[field.definition.key] = *value;
  }
  // Stored before the handler runs, so the handler finds the new values in the sensor.
  selectedSensor_->values = std::move(values);
  if (completionhandler_) completionhandler_(CalibrationAction::calibrate);
}

// Leaves the sensor's values untouched; only the action is reported.
void CalibrationInputView::cancelClicked() {
  if (completionhandler_) completionhandler_(CalibrationAction::cancel);
}

// --- The three views ---------------------------------------------------------------------------

void SingleFieldView::buildOwnViews() {
  // The empty frame is a placeholder: buildFields positions the prompt above the field.
  sensorName_ = makeLabel({0, 0, 0, 0}, 15, false);
  sensorName_->setAccessibilityIdentifier("calibration-prompt");
}

std::vector<CalibrationInputView::FieldDefinition> SingleFieldView::fieldDefinitions(
    const Sensor& sensor) const {
  // One definition, so buildFields draws no axis letter and names the field after the prompt
  // instead.
  return {{"value", sensorRange(sensor.sensorId()),
           std::string(rawValue(sensorRangeUnit(sensor.sensorId()))), "0"}};
}

// Must run before buildFields, which reads the prompt for the field's accessibility label; the
// trailing ": " is trimmed there. Other sensor types keep the texts already in the labels.
void SingleFieldView::applyTexts(const Sensor& sensor) {
  switch (sensor.type()) {
    case SensorIdentifier::relativeHumidity:
      sensorName_->setText("Current Relative Humidity: ");
      titleLabel()->setText("Relative Humidity Sensor Calibration");
      break;
    case SensorIdentifier::temperature:
      sensorName_->setText("Current Ambient Temperature: ");
      titleLabel()->setText("Temperature Sensor Calibration");
      break;
    case SensorIdentifier::barometer:
      sensorName_->setText("Current Barometric Pressure: ");
      titleLabel()->setText("Barometric Pressure Calibration");
      break;
    default:
      break;
  }
}

std::shared_ptr<ui::Label> SingleFieldView::headingBefore(std::size_t index) {
  return index == 0 ? sensorName_ : nullptr;
}

std::vector<CalibrationInputView::FieldDefinition> MultipleFieldView::fieldDefinitions(
    const Sensor& sensor) const {
  const auto range = sensorRange(sensor.sensorId());
  const std::string unit(rawValue(sensorRangeUnit(sensor.sensorId())));
  // All three axes share the sensor's range and unit; only the resting preset of z differs, at 1.
  // The keys become the names under which calibrateClicked stores the values.
  return {{"xValue", range, unit, "0"}, {"yValue", range, unit, "0"}, {"zValue", range, unit, "1"}};
}

void MultipleFieldView::applyTexts(const Sensor& sensor) {
  switch (sensor.type()) {
    case SensorIdentifier::magnetometer:
      titleLabel()->setText("Magnetometer Calibration");
      break;
    case SensorIdentifier::accelerometer:
    // Shock events share the accelerometer's title.
    case SensorIdentifier::shockEvent:
      titleLabel()->setText("Accelerometer Calibration");
      break;
    default:
      break;
  }
}

void GyroView::buildOwnViews() {
  gyroLabel_ = makeLabel({0, 0, 0, 0}, 15, true);
  gyroLabel_->setAccessibilityIdentifier("calibration-gyro-heading");
}

// Two groups of three in a fixed order, acceleration first. buildFields takes the axis letters
// from the position and headingBefore puts the second heading at index 3, so a definition added or
// moved would shift both.
std::vector<CalibrationInputView::FieldDefinition> GyroView::fieldDefinitions(
    const Sensor& sensor) const {
  // The sensor's own range and unit are those of the angular fields, so the acceleration fields
  // take theirs from imuAccelerationRange and the accelerometer's unit.
  const auto acceleration = imuAccelerationRange(sensor.sensorId());
  const std::string g(rawValue(sensorRangeUnit(SensorId::accelerometer)));
  const auto angular = sensorRange(sensor.sensorId());
  const std::string perSecond(rawValue(sensorRangeUnit(sensor.sensorId())));
  return {{"xValue", acceleration, g, "0"},   {"yValue", acceleration, g, "0"},
          {"zValue", acceleration, g, "1"},   {"qyroX", angular, perSecond, "0"},
          {"qyroY", angular, perSecond, "0"}, {"qyroZ", angular, perSecond, "1"}};
}

void GyroView::applyTexts(const Sensor&) {
  titleLabel()->setText("IMU Calibration");
  gyroLabel_->setText("Gyrometer");
}

std::shared_ptr<ui::Label> GyroView::headingBefore(std::size_t index) {
  // Index 3 is the first angular field; the acceleration fields above it have no heading.
  return index == 3 ? gyroLabel_ : nullptr;
}

void registerCalibrationInputNibs() {
  ui::requireMainThread("registerCalibrationInputNibs");
  // A plain flag is enough, because the check above keeps this function to the main thread. Later
  // calls do nothing.
  static bool registered = false;
  if (registered) return;
  registered = true;
  // The factory creates a new view each time it is invoked, so no two loads share fields or a
  // sensor.
  ui::Nib::registerNib("SingleFieldView", [](const std::any&) {
    return std::vector<std::shared_ptr<ui::View>>{CalibrationInputView::create<SingleFieldView>()};
  });
  ui::Nib::registerNib("MultipleFieldView", [](const std::any&) {
    return std::vector<std::shared_ptr<ui::View>>{
        CalibrationInputView::create<MultipleFieldView>()};
  });
  ui::Nib::registerNib("GyroView", [](const std::any&) {
    return std::vector<std::shared_ptr<ui::View>>{CalibrationInputView::create<GyroView>()};
  });
}

}  // namespace tessaryn
