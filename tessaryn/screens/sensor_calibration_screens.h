// Calibration in the core app: the list of the connected case's sensors and the calibration
// screen of one sensor. The screen shows the input view made for the sensor's kind, covers itself
// with the busy overlay while the case works, closes when the case reports success and shows an
// "Error" alert with the error's text otherwise (a failed status, a case error, or no status
// within 200 s).
//
// Thread safety: main thread only; the calibration report calls back on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/model/sensor.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/platform/ui/view_controller.h"
#include "tessaryn/screens/calibration_input_views.h"
#include "tessaryn/sensors/sensor_calibration.h"

namespace tessaryn {

// Which report operation a sensor's calibration uses.
enum class CalibrationOperation { environment, acceleration, imu };

// One request of a sensor's calibration: the operation, the sensor type and calibration type
// the case is told, and the keys of the sensor's `values` that carry its reference values, in
// payload order.
struct CalibrationRequestPlan {
  CalibrationOperation operation;
  SensorType sensorType;
  CalibrationType calibrationType;
  std::vector<std::string> keys;
};

// The requests that calibrate `sensor`, in order: none for a sensor of no kind, two for the
// inertial unit (acceleration, then angular velocity), one otherwise. Sensor type and
// calibration type are fixed per public sensor kind, as the case's firmware expects them: the
// kind picked in the input view's list does not change them, and every temperature sensor, a
// thermistor too, is sent as the Silicon Labs one.
std::vector<CalibrationRequestPlan> calibrationPlan(const Sensor& sensor);

// Which input view serves a sensor (by its public kind).
enum class CalibrationInputKind { singleView, multipleView, gyroView };
CalibrationInputKind calibrationInputKind(const Sensor& sensor);

class SensorCalibrationSettingViewController : public tessaryn::platform::ui::ViewController {
 public:
  static constexpr const char* kIdentifier = "SensorCalibrationSettingViewController";

  // Before the screen is shown.
  void setSelectedSensor(const Sensor& sensor);
  // The report every request of this screen goes through; by default one over the shared case
  // link, made at the first request.
  void setSensorCalibrationReport(std::shared_ptr<SensorCalibrationReport> report);

  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  bool prefersStatusBarHidden() const override { return true; }

  void backTapped();
  // Sends the sensor's requests with the values its input view stored; stops without sending
  // when one is missing or not a float.
  void calibrateSensor(const Sensor& sensor);
  void showAlert(const tessaryn::platform::NSError& error);

  const std::shared_ptr<tessaryn::platform::ui::Label>& pageTitle() const { return pageTitle_; }
  const std::shared_ptr<tessaryn::platform::ui::View>& sensorSubView() const {
    return sensorSubView_;
  }
  // The input view placed in the container, or null.
  std::shared_ptr<CalibrationInputView> inputView() const { return inputView_; }
  std::shared_ptr<Sensor> selectedSensor() const { return selectedSensor_; }

 private:
  struct PreparedRequest {
    CalibrationRequestPlan plan;
    std::vector<float> values;
  };
  void send(std::vector<PreparedRequest> requests, std::size_t index);
  SensorCalibrationReport& sensorCalibrationReport();

  std::shared_ptr<tessaryn::platform::ui::Label> pageTitle_;
  std::shared_ptr<tessaryn::platform::ui::Button> backButton_;
  std::shared_ptr<tessaryn::platform::ui::View> sensorSubView_;
  std::shared_ptr<SensorCalibrationReport> sensorCalibrationReport_;
  std::shared_ptr<Sensor> selectedSensor_;
  std::optional<CalibrationInputKind> currentView_;
  std::shared_ptr<CalibrationInputView> inputView_;
};

// A row of the list: the sensor's name.
class SensorCalibrationCell : public tessaryn::platform::ui::TableViewCell {
 public:
  static constexpr const char* kReuseIdentifier = "SensorCalibrationCell";
  SensorCalibrationCell();
  // Made on first use, once the cell is owned and can hold it.
  const std::shared_ptr<tessaryn::platform::ui::Label>& titleLabel();

 private:
  std::shared_ptr<tessaryn::platform::ui::Label> titleLabel_;
};

// The connected case's sensors as they were when the list loaded, all of them, in the case's
// order; a row opens the calibration screen for its sensor.
class SensorCalibrationListViewController : public tessaryn::platform::ui::ViewController,
                                            public tessaryn::platform::ui::TableViewDataSource,
                                            public tessaryn::platform::ui::TableViewDelegate {
 public:
  static constexpr const char* kIdentifier = "SensorCalibrationListViewController";

  void loadView() override;
  void viewDidLoad() override;
  bool prefersStatusBarHidden() const override { return true; }

  // Reloads the table on a later turn of the main queue.
  void reloadData();
  void backTapped();

  std::size_t numberOfRows(tessaryn::platform::ui::TableView& table, std::size_t section) override;
  std::shared_ptr<tessaryn::platform::ui::TableViewCell> cellForRow(
      tessaryn::platform::ui::TableView& table,
      tessaryn::platform::ui::IndexPath indexPath) override;
  double heightForRow(tessaryn::platform::ui::TableView& table,
                      tessaryn::platform::ui::IndexPath indexPath) override;
  void didSelectRow(tessaryn::platform::ui::TableView& table,
                    tessaryn::platform::ui::IndexPath indexPath) override;

  const std::shared_ptr<tessaryn::platform::ui::TableView>& tableView() const { return tableView_; }
  const std::vector<Sensor>& sensors() const { return sensors_; }

  // Where the calibration screens the list opens get their report; unset, each makes its own
  // over the shared case link.
  void setReportFactory(std::function<std::shared_ptr<SensorCalibrationReport>()> factory) {
    reportFactory_ = std::move(factory);
  }

 private:
  std::shared_ptr<tessaryn::platform::ui::TableView> tableView_;
  std::vector<Sensor> sensors_;
  std::function<std::shared_ptr<SensorCalibrationReport>()> reportFactory_;
};

// The two scenes in the storyboard "Tessaryn" and the input views' nibs; later calls do nothing.
void registerCalibrationScenes();

}  // namespace tessaryn
