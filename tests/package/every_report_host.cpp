// A host that reaches every report and router a host may use, through the one public include
// alone: scripts/check-package links it against the installed shared and static libraries, so
// an operation that lost its export mark (or a header left out of tessaryn/tessaryn.h) fails
// the link here, not in a host developer's build. Run without arguments it only starts and
// stops (no case is needed); with --call it would send every request below.
#include <tessaryn/tessaryn.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace {

// Every completion of the calls below; the requests only have to link.
constexpr auto ignore = [](auto&&...) {};

void callEveryReport() {
  using namespace tessaryn;
  const std::shared_ptr<VintraMessage> message;  // the routers' built request

  // Sensors and IMU.
  AccelerometerReport().getAccelerometerDetails(ignore);
  AccelerometerRouter().getAccelerometerDetails(message, ignore);
  EnvironmentReport().getEnvironmentalDetails(ignore);
  EnvironmentRouter().getEnvironmentDetails(message, ignore);
  IMUReport().getIMUDetails(ignore);
  IMURouter().getIMUDetails(message, ignore);
  // Shock and motion.
  ShockEventReport().getShockAlertCondition(ignore);
  ShockEventReport::registerForNotification("host", ignore);
  ShockEventRouter().getShockAlertCondition(message, ignore);
  std::printf("%zu %d\n", shockAlertConditionData(true, 2.5F, 100).size(),
              ShockData::fromResponse({}).has_value() ? 1 : 0);
  const auto today = platform::now();
  MotionReport().getHistoricalMotionDetails(today, today, std::nullopt, ignore);
  MotionReport::registerForNotification("host", ignore);
  // Alerts and calibration.
  IMUIssueReport().getIMUAlertCondition(ignore);
  IMUIssueRouter().getIMUAlertCondition(message, ignore);
  EnvironmentIssueReport().getBarometricAlertCondition(ignore);
  EnvironmentIssueRouter().getBarometricAlertCondition(message, ignore);
  SensorCalibrationReport().setIMUCalibration(SensorType::accelerometer, CalibrationType::manual,
                                              0.0F, 0.0F, 0.0F, ignore);
  SensorCalibrationRouter().setCalibration(message, SensorType::accelerometer,
                                           CalibrationType::manual, ignore);
  // The case, its versions and its power.
  VevezIrodReport().getVevezIrodBatteryDetails(ignore);
  VevezIrodRouter().getListOfSensors(message, ignore);
  VevezIrodVersionReport().getVevezIrodSerialNumber(ignore);
  VevezIrodVersionRouter().getVevezIrodFirmwareVersion(message, ignore);
  SensorReport::addEnterpriseAppliancePeripheral();
  PowerManagement::shared().applyDefaultAlgorithm();
  // End caps: the caps, the scanner and the card reader.
  EndCapReport().getEndCapStatus(ignore);
  BarcodeScanReport().getHistoricalBarcodeScanned(1, ignore);
  MPOSReport().getMPOSStatus(ignore);
  MPOSRouter::shared();
  // The enterprise appliance.
  EnterpriseApplianceAPI::create()->getEAConfig(ignore);
  EARouter().getEAConfig(ignore);
  // Firmware.
  FirmwareUpdater::create()->getFirmwareBootloaderVersion(ignore);
  std::printf("%d\n", FirmwareUpdater::isNewFirmwareAvailable() ? 1 : 0);
  // Settings, location, safe driver and diagnostics.
  std::printf("%f\n", static_cast<double>(VevezIrodSettings::shared().accelerometerDefaultRate()));
  std::printf("%d\n", TessarynSettings::shared().isVevezIrodRegistered() ? 1 : 0);
  std::printf("%d\n", TSLocationManager::shared().currentSpeed().has_value() ? 1 : 0);
  std::printf("%d\n", SafeDriverManager::shared().safeDriverSettings().has_value() ? 1 : 0);
  std::printf("%zu\n", TSDiagnoseSDK::orderedReport().size());
  std::printf("%d\n", TSDiagnoseHardware::shared().alertDisplayed() ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--call") callEveryReport();
  const auto version = tessaryn::version();
  std::printf("every report linked, Tessaryn %.*s\n", static_cast<int>(version.size()),
              version.data());
  return 0;
}
