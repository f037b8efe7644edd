// The sensor list and the calibration screen.
#include "tessaryn/screens/sensor_calibration_screens.h"

#include <any>
#include <utility>

#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/screens/activity_manager.h"
#include "tessaryn/screens/detail/screen_style.h"
#include "tessaryn/screens/keyboard_animation.h"

namespace tessaryn {

namespace ui = tessaryn::platform::ui;
using tessaryn::platform::NSError;
using tessaryn::platform::RunLoop;
using tessaryn::platform::UIColor;

namespace {

using detail::kStoryboard;
using detail::kBackground;
// The spelling of these keys matters: calibrateSensor looks them up in the sensor's values exactly
// as written, and a key it does not find ends the calibration with no request sent.
std::vector<std::string> linearAxisKeys() { return {"xValue", "yValue", "zValue"}; }
std::vector<std::string> angularAxisKeys() { return {"qyroX", "qyroY", "qyroZ"}; }

// A title and a Back button across the top of a calibration scene.
std::shared_ptr<ui::Label> addHeader(ui::View& root, std::shared_ptr<ui::Button>& back,
                                     std::function<void()> onBack) {
  // The title is inset by 70 points on both sides, which clears the Back button (8 to 68) and
  // keeps the text centred on the screen.
  auto title = std::make_shared<ui::Label>(ui::Rect(70, 20, root.bounds().width() - 140, 30));
  title->setFont(ui::Font::boldSystem(18));
  title->setTextColor(ui::colors::white());
  title->setTextAlignment(ui::TextAlignment::center);
  title->setAccessibilityIdentifier("page-title");
  title->setAdjustsFontSizeToFitWidth(true);
  root.addSubview(title);
  back = std::make_shared<ui::Button>(ui::Button::ButtonType::system, ui::Rect(8, 13, 60, 44));
  back->setTitle("Back", ui::stateNormal);
  // The system blue is too dark to read on the screens' dark ground.
  back->setTitleColor(detail::kAccent, ui::stateNormal);
  back->setAccessibilityIdentifier("back-button");
  // The button keeps the callback for as long as it lives, so callers pass one that holds their
  // screen weakly.
  back->addTarget([onBack = std::move(onBack)](ui::Control&) { onBack(); }, ui::touchUpInside);
  root.addSubview(back);
  return title;
}

}  // namespace

// Lists the requests that calibrate a sensor, in sending order. The order of a plan's keys is the
// order of the arguments in send, which reads three values for acceleration and imu and one for
// environment without checking the count, so a new plan must name that many keys.
std::vector<CalibrationRequestPlan> calibrationPlan(const Sensor& sensor) {
  using enum CalibrationOperation;
  constexpr auto target = CalibrationType::autoReferenceTarget;
  switch (sensor.type()) {
    case SensorIdentifier::none:
      return {};
    case SensorIdentifier::accelerometer:
      return {{acceleration, SensorType::accelerometerLowG, CalibrationType::autoHardwareDefault,
               linearAxisKeys()}};
    case SensorIdentifier::shockEvent:
      return {{acceleration, SensorType::accelerometerHighG, CalibrationType::autoHardwareDefault,
               linearAxisKeys()}};
    case SensorIdentifier::magnetometer:
      return {{imu, SensorType::magnetometer, CalibrationType::manual, linearAxisKeys()}};
    // The one sensor with two requests: its six values are split into three linear and three
    // angular ones, and the gyrometer is calibrated only after the accelerometer has succeeded.
    case SensorIdentifier::inertialMeasurementUnit:
      return {{imu, SensorType::accelerometer, CalibrationType::autoDefault, linearAxisKeys()},
              {imu, SensorType::gyrometer, CalibrationType::autoDefault, angularAxisKeys()}};
    case SensorIdentifier::relativeHumidity:
      return {{environment, SensorType::humidity, target, {"value"}}};
    case SensorIdentifier::barometer:
      return {{environment, SensorType::pressure, target, {"value"}}};
    case SensorIdentifier::temperature:
      return {{environment, SensorType::temperatureSiliconLabs, target, {"value"}}};
  }
  return {};
}

// Has to agree with calibrationPlan: the single view goes with plans of one value, the gyro view
// with the six of the inertial unit, the multiple view with three. A sensor of type none also
// lands in the default, but its plan is empty and calibrateSensor then sends nothing.
CalibrationInputKind calibrationInputKind(const Sensor& sensor) {
  switch (sensor.type()) {
    case SensorIdentifier::relativeHumidity:
    case SensorIdentifier::temperature:
    case SensorIdentifier::barometer:
      return CalibrationInputKind::singleView;
    case SensorIdentifier::inertialMeasurementUnit:
      return CalibrationInputKind::gyroView;
    default:
      return CalibrationInputKind::multipleView;
  }
}

// --- The calibration screen --------------------------------------------------------------------

void SensorCalibrationSettingViewController::setSelectedSensor(const Sensor& sensor) {
  // The screen works on its own copy. Both fields must be set before the view loads, since
  // viewDidLoad chooses and fills the input view from them.
  selectedSensor_ = std::make_shared<Sensor>(sensor);
  currentView_ = calibrationInputKind(sensor);
}

// Optional: a screen given no report makes its own at the first request.
void SensorCalibrationSettingViewController::setSensorCalibrationReport(
    std::shared_ptr<SensorCalibrationReport> report) {
  sensorCalibrationReport_ = std::move(report);
}

// Created on first use and then kept, so all requests of a calibration go through the same report.
SensorCalibrationReport& SensorCalibrationSettingViewController::sensorCalibrationReport() {
  if (!sensorCalibrationReport_)
    sensorCalibrationReport_ = std::make_shared<SensorCalibrationReport>();
  return *sensorCalibrationReport_;
}

void SensorCalibrationSettingViewController::loadView() {
  ViewController::loadView();
  auto root = view();
  root->setBackgroundColor(kBackground);
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  // The title and the button live in this screen's own view, so the Back callback holds the screen
  // weakly to avoid a cycle.
  pageTitle_ = addHeader(*root, backButton_, [weakSelf] {
    if (auto self =
            std::static_pointer_cast<SensorCalibrationSettingViewController>(weakSelf.lock())) {
      self->backTapped();
    }
  });
  pageTitle_->setText("Sensor Calibration");
  // Down to the foot of the screen: the inertial unit's six fields and their heading need it
  // all to stand apart from each other and from Cancel and Calibrate below them.
  sensorSubView_ = std::make_shared<ui::View>(
      ui::Rect(0, 64, root->bounds().width(), root->bounds().height() - 64));
  sensorSubView_->setAccessibilityIdentifier("sensor-container");
  root->addSubview(sensorSubView_);
}

void SensorCalibrationSettingViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  // Without a selected sensor the screen shows its header and an empty container, and Back still
  // works.
  if (!selectedSensor_ || !currentView_) return;
  // The nib names must be registered before instantiate looks one up.
  registerCalibrationInputNibs();
  const char* nib = *currentView_ == CalibrationInputKind::singleView ? "SingleFieldView"
                    : *currentView_ == CalibrationInputKind::gyroView ? "GyroView"
                                                                      : "MultipleFieldView";
  // The input view is expected as the nib's first object; an empty result or another type leaves
  // the container empty.
  const auto objects = ui::Nib::instantiate(nib, std::any(shared_from_this()));
  if (objects.empty()) return;
  auto input = std::dynamic_pointer_cast<CalibrationInputView>(objects.front());
  if (!input) return;
  input->setFrame(sensorSubView_->bounds());
  sensorSubView_->addSubview(input);
  inputView_ = input;
  // The view lives inside this screen, so the handler does not keep the screen alive.
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  std::weak_ptr<Sensor> weakSensor = selectedSensor_;
  // The input view gets the same Sensor object that the handler later passes to calibrateSensor,
  // so values written into it there are the ones sent. Cancel closes the screen without sending
  // anything.
  input->configureSensor(selectedSensor_, [weakSelf, weakSensor](CalibrationAction action) {
    auto self = std::static_pointer_cast<SensorCalibrationSettingViewController>(weakSelf.lock());
    if (!self) return;
    if (action == CalibrationAction::cancel) {
      self->dismiss(false);
      return;
    }
    if (auto sensor = weakSensor.lock()) self->calibrateSensor(*sensor);
  });
}

void SensorCalibrationSettingViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  auto& keyboard = KeyboardAnimation::sharedInstance();
  // The keyboard helper is one shared instance, so observation begins at each appearance and is
  // given back in viewWillDisappear; the spacing is set for this screen after that.
  keyboard.beginKeyboardObservation(shared_from_this());
  keyboard.setExtraBottomSpace(100);
  // Cancel and Calibrate sit at the foot of the screen, where the keys would cover them while a
  // value is typed: they rise above the keyboard with the field.
  if (inputView_) keyboard.setKeptClearViews({inputView_->cancelButton(), inputView_->calibrationButton()});
}

void SensorCalibrationSettingViewController::viewWillDisappear(bool animated) {
  ViewController::viewWillDisappear(animated);
  KeyboardAnimation::sharedInstance().endKeyboardObservation();
}

void SensorCalibrationSettingViewController::backTapped() {
  dismiss(false);
}

// Collects the values for all requests before anything is sent, so an inertial unit with five of
// its six values filled in is not half calibrated. A missing value ends the call quietly, before
// the overlay goes up.
void SensorCalibrationSettingViewController::calibrateSensor(const Sensor& sensor) {
  if (!sensor.values) return;
  const auto& values = *sensor.values;
  std::vector<PreparedRequest> requests;
  for (auto& plan : calibrationPlan(sensor)) {
    PreparedRequest request{plan, {}};
    for (const auto& key : plan.keys) {
      const auto found = values.find(key);
      // The pointer form of any_cast gives null instead of throwing, and it matches the exact
      // type: a value stored as double or int counts as missing.
      const float* value = found == values.end() ? nullptr : std::any_cast<float>(&found->second);
      if (!value) return;
      request.values.push_back(*value);
    }
    requests.push_back(std::move(request));
  }
  if (requests.empty()) return;
  // Added once for the whole chain of requests; the completion in send takes it away at the first
  // error or after the last success.
  ActivityManager::ManageActivityView(shared_from_this(), UIActivityAction::actionAdd);
  send(std::move(requests), 0);
}

// Sends one request and lets its completion send the next, so they never overlap. For the inertial
// unit, index 0 is the accelerometer; its success calls send with index 1 for the gyrometer, and
// since 2 is not below 2 that success closes the screen. The index must lie within requests.
void SensorCalibrationSettingViewController::send(std::vector<PreparedRequest> requests,
                                                  std::size_t index) {
  // Refers into the parameter, which stays intact through the calls below because the completion
  // captures its own copy of the vector.
  const PreparedRequest& request = requests[index];
  auto self = std::static_pointer_cast<SensorCalibrationSettingViewController>(shared_from_this());
  // The screen stays alive until its calibration has its outcome, so the overlay always goes.
  auto completion = [self, requests, index](std::optional<SensorCalibration>,
                                            std::optional<NSError> error) mutable {
    // The remaining requests are dropped, while those that already succeeded are not undone. The
    // screen stays open under the alert, so the user can try again.
    if (error) {
      ActivityManager::ManageActivityView(self, UIActivityAction::actionRemove);
      self->showAlert(*error);
      return;
    }
    if (index + 1 < requests.size()) {
      // Moves the vector out of the completion, which is why the lambda is mutable and why it must
      // not be called a second time.
      self->send(std::move(requests), index + 1);
      return;
    }
    ActivityManager::ManageActivityView(self, UIActivityAction::actionRemove);
    self->dismiss(false);
  };
  const auto& v = request.values;
  auto& report = sensorCalibrationReport();
  switch (request.plan.operation) {
    case CalibrationOperation::environment:
      report.setEnvironmentCalibration(request.plan.sensorType, request.plan.calibrationType, v[0],
                                       std::move(completion));
      break;
    case CalibrationOperation::acceleration:
      report.setAccelerationCalibration(request.plan.sensorType, request.plan.calibrationType, v[0],
                                        v[1], v[2], std::move(completion));
      break;
    case CalibrationOperation::imu:
      report.setIMUCalibration(request.plan.sensorType, request.plan.calibrationType, v[0], v[1], v[2],
                               std::move(completion));
      break;
  }
}

void SensorCalibrationSettingViewController::showAlert(const NSError& error) {
  auto alert = std::make_shared<ui::AlertController>("Error", error.localizedDescription,
                                                     ui::AlertStyle::alert);
  alert->addAction(std::make_shared<ui::AlertAction>("Ok", ui::AlertActionStyle::cancel));
  present(alert, false);
}

// --- The sensor list ---------------------------------------------------------------------------

SensorCalibrationCell::SensorCalibrationCell() : TableViewCell(kReuseIdentifier) {
  setBackgroundColor(kBackground);
}

// The label is made on the first call and then kept, so a reused cell gets new text rather than a
// second label on top of the old one.
const std::shared_ptr<ui::Label>& SensorCalibrationCell::titleLabel() {
  if (!titleLabel_) {
    titleLabel_ = std::make_shared<ui::Label>(ui::Rect(16, 7, 340, 30));
    titleLabel_->setTextColor(ui::colors::white());
    addSubview(titleLabel_);
  }
  return titleLabel_;
}

void SensorCalibrationListViewController::loadView() {
  ViewController::loadView();
  auto root = view();
  root->setBackgroundColor(kBackground);
  std::shared_ptr<ui::Button> back;
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  // The button's pointer is local here because the root view keeps the button as a subview.
  auto title = addHeader(*root, back, [weakSelf] {
    if (auto self =
            std::static_pointer_cast<SensorCalibrationListViewController>(weakSelf.lock())) {
      self->backTapped();
    }
  });
  title->setText("Sensor Calibration");
  const auto bounds = root->bounds();
  tableView_ =
      std::make_shared<ui::TableView>(ui::Rect(0, 64, bounds.width(), bounds.height() - 64));
  tableView_->setAccessibilityIdentifier("sensor-list");
  tableView_->setAutoresizingMask(ui::flexibleWidth | ui::flexibleHeight);
  // Registered before the table can ask for rows, as cellForRow dequeues by this identifier.
  tableView_->registerCell(SensorCalibrationCell::kReuseIdentifier,
                           [] { return std::make_shared<SensorCalibrationCell>(); });
  auto self = std::static_pointer_cast<SensorCalibrationListViewController>(shared_from_this());
  tableView_->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(self));
  tableView_->setDelegate(std::static_pointer_cast<ui::TableViewDelegate>(self));
  root->addSubview(tableView_);
}

void SensorCalibrationListViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  const auto connected = connectedVevezIrod();
  // With no connected case the list stays empty. The sensors are read once, when the view loads; a
  // change in the connection afterwards does not alter the rows.
  if (!connected) return;
  const auto found = connected->connectedSensors();
  sensors_.insert(sensors_.end(), found.begin(), found.end());
  reloadData();
}

// The reload is queued even on the main thread, so it runs after the caller has finished. By then
// the screen may have gone or may have no table, hence both checks.
void SensorCalibrationListViewController::reloadData() {
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  RunLoop::main().async([weakSelf] {
    if (auto self =
            std::static_pointer_cast<SensorCalibrationListViewController>(weakSelf.lock())) {
      if (self->tableView_) self->tableView_->reloadData();
    }
  });
}

void SensorCalibrationListViewController::backTapped() {
  dismiss(false);
}

// Must match the size of sensors_, because cellForRow reads it with at(), which throws for a row
// beyond the end.
std::size_t SensorCalibrationListViewController::numberOfRows(ui::TableView&, std::size_t) {
  return sensors_.size();
}

std::shared_ptr<ui::TableViewCell> SensorCalibrationListViewController::cellForRow(
    ui::TableView& table, ui::IndexPath indexPath) {
  auto cell = std::dynamic_pointer_cast<SensorCalibrationCell>(
      table.dequeueReusableCell(SensorCalibrationCell::kReuseIdentifier, indexPath));
  if (!cell) return nullptr;
  // A tap opens the calibration screen through didSelectRow, so the row itself shows no highlight.
  cell->setSelectionStyle(ui::TableViewCell::SelectionStyle::none);
  cell->titleLabel()->setText(std::string(sensors_.at(indexPath.row).name()));
  cell->titleLabel()->setAccessibilityIdentifier("sensor-row-" + std::to_string(indexPath.row));
  return cell;
}

double SensorCalibrationListViewController::heightForRow(ui::TableView&, ui::IndexPath) {
  // Fits the title label, which is 30 points high and starts at 7, leaving 7 below it.
  return 44;
}

void SensorCalibrationListViewController::didSelectRow(ui::TableView&, ui::IndexPath indexPath) {
  if (indexPath.row >= sensors_.size()) return;
  // A copy, so what follows does not depend on the list's own element.
  const Sensor sensor = sensors_[indexPath.row];
  registerCalibrationScenes();
  const auto storyboard = ui::Storyboard::named(kStoryboard);
  auto screen = std::dynamic_pointer_cast<SensorCalibrationSettingViewController>(
      storyboard ? storyboard->instantiateViewController(
                       SensorCalibrationSettingViewController::kIdentifier)
                 : nullptr);
  if (!screen) return;
  // The sensor and the report are handed over before presenting, since the new screen reads its
  // sensor when its view loads.
  screen->setSelectedSensor(sensor);
  // Without a factory the screen falls back to the report it makes for itself.
  if (reportFactory_) screen->setSensorCalibrationReport(reportFactory_());
  present(screen, true);
}

// Can be called before every use: the flag lets the registration happen once per process. It is a
// plain bool with no lock, which is why the main thread is required. Each registered function
// makes a new screen whenever it is called, so no state carries over from one calibration to the
// next.
void registerCalibrationScenes() {
  ui::requireMainThread("registerCalibrationScenes");
  static bool registered = false;
  if (registered) return;
  registered = true;
  ui::Storyboard::registerScene(kStoryboard, SensorCalibrationListViewController::kIdentifier, [] {
    return std::make_shared<SensorCalibrationListViewController>();
  });
  ui::Storyboard::registerScene(
      kStoryboard, SensorCalibrationSettingViewController::kIdentifier,
      [] { return std::make_shared<SensorCalibrationSettingViewController>(); });
  registerCalibrationInputNibs();
}

}  // namespace tessaryn
