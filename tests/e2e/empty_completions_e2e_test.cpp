// A host that wants no answer passes an empty completion. Each public operation of the sensor,
// end-cap and appliance reports is called so against the simulated case, then again with a
// completion that is awaited: the process has to live through both answers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "endcaps/connected_case.h"
#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/appliance/ea_router.h"
#include "tessaryn/appliance/enterprise_appliance_api.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/endcaps/end_cap_report.h"
#include "tessaryn/endcaps/mpos_report.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/sensors/alert_notification_handlers.h"
#include "tessaryn/sensors/alert_reports.h"
#include "tessaryn/sensors/motion_report.h"
#include "tessaryn/sensors/sensor_calibration.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/sensors/shock_event_report.h"
#include "tools/case_sim/case_simulator.h"

namespace empty_completions_e2e {

using namespace tessaryn;

// Stands for any completion: empty when no signal is given, else one that raises the signal
// whatever it is called with.
struct Answer {
  std::function<void()> signal;

  template <class... Args>
  operator std::function<void(Args...)>() const {  // NOLINT: converts to each completion type
    if (!signal) return {};
    return [signal = signal](Args...) { signal(); };
  }
};

struct Operation {
  std::string name;
  std::function<void(Answer)> call;
};

class EmptyCompletionsOverCaseLink : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    TSDatabaseManager::shared().setPersistentContainer(
        std::make_shared<tessaryn::platform::store::PersistentContainer>(
            "Tessaryn", TSDatabaseManager::shared().managedObjectModel(),
            home_.path() / "Database"));
    auto profile = case_sim::defaultCaseProfile();
    profile.endCap1PartNumber = 0x21;
    ASSERT_TRUE(link_.open(harness(), home_.path() / "Accessories", profile));
    link_.handlers()->registerHandler<SensorCalibrationNotificationHandler>(
        OPCode::OPC_CALIBRATION_STATUS);
    link_.handlers()->registerHandler<BarcodeScannerNotificationHandler>(
        OPCode::OPC_ENDCAP_A_DATA_OUT);
  }
  void TearDown() override {
    link_.close();
    BarcodeScannerNotificationHandler::resetAssembly();
    MainLoopFixture::TearDown();
  }

  std::vector<Operation> operations() {
    const auto requester = link_.requester();
    auto accelerometer = std::make_shared<AccelerometerReport>(requester);
    auto environment = std::make_shared<EnvironmentReport>(requester);
    auto imu = std::make_shared<IMUReport>(requester);
    auto imuIssue = std::make_shared<IMUIssueReport>(requester);
    auto environmentIssue = std::make_shared<EnvironmentIssueReport>(requester);
    auto calibration = std::make_shared<SensorCalibrationReport>(requester);
    auto shock = std::make_shared<ShockEventReport>(requester);
    auto motion = std::make_shared<MotionReport>();
    auto endCap = std::make_shared<EndCapReport>(requester);
    auto reader = std::make_shared<MPOSReport>(requester);
    auto scanner = std::make_shared<BarcodeScanReport>(requester);
    auto appliance = EnterpriseApplianceAPI::create(std::make_shared<EARouter>(requester));
    const EnvironmentIssueCondition limit(0, true, 10, AlertCondition::notifyAboveThreshold, 40.0f);
    const platform::UIColor red(1, 0, 0);
    const auto now = platform::now();
    return {
        {"AccelerometerReport::setAccelerometerMeterPollingRate",
         [=](Answer a) { accelerometer->setAccelerometerMeterPollingRate(0.5f, a); }},
        {"AccelerometerReport::getAccelerometerMeterPollingRate",
         [=](Answer a) { accelerometer->getAccelerometerMeterPollingRate(a); }},
        {"AccelerometerReport::getAccelerometerDetails",
         [=](Answer a) { accelerometer->getAccelerometerDetails(a); }},
        {"EnvironmentReport::setEnvironmentalPollingRate",
         [=](Answer a) { environment->setEnvironmentalPollingRate(1.0f, a); }},
        {"EnvironmentReport::getEnvironmentalPollingRate",
         [=](Answer a) { environment->getEnvironmentalPollingRate(a); }},
        {"EnvironmentReport::getEnvironmentalDetails",
         [=](Answer a) { environment->getEnvironmentalDetails(a); }},
        {"IMUReport::setIMUPollingRate", [=](Answer a) { imu->setIMUPollingRate(0.5f, a); }},
        {"IMUReport::getIMUPollingRate", [=](Answer a) { imu->getIMUPollingRate(a); }},
        {"IMUReport::getIMUDetails", [=](Answer a) { imu->getIMUDetails(a); }},
        {"IMUIssueReport::setIMUAlertCondition",
         [=](Answer a) { imuIssue->setIMUAlertCondition(IMUIssueCondition(true, 2.0f, 300.0f), a); }},
        {"IMUIssueReport::getIMUAlertCondition",
         [=](Answer a) { imuIssue->getIMUAlertCondition(a); }},
        {"EnvironmentIssueReport::setTemperatureAlertCondition",
         [=](Answer a) { environmentIssue->setTemperatureAlertCondition(limit, a); }},
        {"EnvironmentIssueReport::getTemperatureAlertCondition",
         [=](Answer a) { environmentIssue->getTemperatureAlertCondition(a); }},
        {"EnvironmentIssueReport::setHumidityAlertCondition",
         [=](Answer a) { environmentIssue->setHumidityAlertCondition(limit, a); }},
        {"EnvironmentIssueReport::getHumidityAlertCondition",
         [=](Answer a) { environmentIssue->getHumidityAlertCondition(a); }},
        {"EnvironmentIssueReport::setBarometricAlertCondition",
         [=](Answer a) { environmentIssue->setBarometricAlertCondition(limit, a); }},
        {"EnvironmentIssueReport::getBarometricAlertCondition",
         [=](Answer a) { environmentIssue->getBarometricAlertCondition(a); }},
        {"EnvironmentIssueReport::setHeatIndexAlertCondition",
         [=](Answer a) { environmentIssue->setHeatIndexAlertCondition(limit, a); }},
        {"EnvironmentIssueReport::getHeatIndexAlertCondition",
         [=](Answer a) { environmentIssue->getHeatIndexAlertCondition(a); }},
        {"SensorCalibrationReport::setIMUCalibration",
         [=](Answer a) {
           calibration->setIMUCalibration(SensorType::gyrometer, CalibrationType::autoDefault, 0,
                                          0, 0, a);
         }},
        {"SensorCalibrationReport::setAccelerationCalibration",
         [=](Answer a) {
           calibration->setAccelerationCalibration(SensorType::accelerometer,
                                                   CalibrationType::autoDefault, 0, 0, 0, a);
         }},
        {"SensorCalibrationReport::setEnvironmentCalibration",
         [=](Answer a) {
           calibration->setEnvironmentCalibration(SensorType::humidity,
                                                  CalibrationType::autoReferenceTarget, 21.0f, a);
         }},
        {"ShockEventReport::getHistoricalShockEvents",
         [=](Answer a) { shock->getHistoricalShockEvents(5, a); }},
        {"ShockEventReport::getShockAlertLogs", [=](Answer a) { shock->getShockAlertLogs(a); }},
        {"ShockEventReport::flushShockAlertLogs", [=](Answer a) { shock->flushShockAlertLogs(a); }},
        {"ShockEventReport::setShockAlertCondition",
         [=](Answer a) { shock->setShockAlertCondition(true, 4.0f, 100, a); }},
        {"ShockEventReport::setPermanentShockAlertCondition",
         [=](Answer a) { shock->setPermanentShockAlertCondition(true, 8.0f, 200, a); }},
        {"ShockEventReport::getShockAlertCondition",
         [=](Answer a) { shock->getShockAlertCondition(a); }},
        {"ShockEventReport::getPermanentShockAlertCondition",
         [=](Answer a) { shock->getPermanentShockAlertCondition(a); }},
        {"MotionReport::getHistoricalMotionDetails",
         [=](Answer a) { motion->getHistoricalMotionDetails(now, now, std::nullopt, a); }},
        {"EndCapReport::setEndCapStatus",
         [=](Answer a) {
           endCap->setEndCapStatus({PowerCondition::noChange, PowerCondition::noChange}, a);
         }},
        {"EndCapReport::getEndCapStatus", [=](Answer a) { endCap->getEndCapStatus(a); }},
        {"MPOSReport::setMPOSStatus", [=](Answer a) { reader->setMPOSStatus(PowerCondition::on, a); }},
        {"MPOSReport::getMPOSStatus", [=](Answer a) { reader->getMPOSStatus(a); }},
        {"BarcodeScanReport::setScanMode",
         [=](Answer a) { BarcodeScanReport::setScanMode(ScanMode::hid, a); }},
        {"BarcodeScanReport::getHistoricalBarcodeScanned",
         [=](Answer a) { scanner->getHistoricalBarcodeScanned(5, a); }},
        {"BarcodeScanReport::setBarcodeScannerStatus",
         [=](Answer a) { scanner->setBarcodeScannerStatus(PowerCondition::on, a); }},
        {"BarcodeScanReport::getBarcodeScannerStatus",
         [=](Answer a) { scanner->getBarcodeScannerStatus(a); }},
        {"BarcodeScanReport::startScan", [=](Answer a) { scanner->startScan(a); }},
        {"BarcodeScanReport::startScanForHID",
         [=](Answer a) {
           // Its completion is called only when there is no scanner: the beep's answer stands
           // for it.
           scanner->startScanForHID(a);
           if (a.signal) scanner->makeBeepSound(a);
         }},
        {"BarcodeScanReport::stopScan", [=](Answer a) { scanner->stopScan(a); }},
        {"BarcodeScanReport::makeBeepSound", [=](Answer a) { scanner->makeBeepSound(a); }},
        {"BarcodeScanReport::setAimStatus", [=](Answer a) { scanner->setAimStatus(false, a); }},
        {"BarcodeScanReport::setScanStatus", [=](Answer a) { scanner->setScanStatus(true, a); }},
        {"BarcodeScanReport::setIllumination",
         [=](Answer a) { scanner->setIllumination(false, a); }},
        {"BarcodeScanReport::getScannerRevision",
         [=](Answer a) { scanner->getScannerRevision(a); }},
        {"BarcodeScanReport::sleep", [=](Answer a) { scanner->sleep(a); }},
        {"BarcodeScanReport::wakeup", [=](Answer a) { scanner->wakeup(a); }},
        {"EnterpriseApplianceAPI::getEAConfig", [=](Answer a) { appliance->getEAConfig(a); }},
        {"EnterpriseApplianceAPI::getGPIOStates", [=](Answer a) { appliance->getGPIOStates(a); }},
        {"EnterpriseApplianceAPI::getGPIOPWM", [=](Answer a) { appliance->getGPIOPWM(a); }},
        {"EnterpriseApplianceAPI::getGPIOFlashPattern",
         [=](Answer a) { appliance->getGPIOFlashPattern(3, a); }},
        {"EnterpriseApplianceAPI::powerOnLed",
         [=](Answer a) { appliance->powerOnLed(LedNumber::led0, a); }},
        {"EnterpriseApplianceAPI::powerOnLed with colour and pattern",
         [=](Answer a) {
           appliance->powerOnLed(LedNumber::led1, red, 128, Pattern::BLINK_SLOW(), a);
         }},
        {"EnterpriseApplianceAPI::powerOnLed with a brightness out of range",
         [=](Answer a) {
           appliance->powerOnLed(LedNumber::led1, red, 300, Pattern::BLINK_SLOW(), a);
         }},
        {"EnterpriseApplianceAPI::powerOnLed with colour",
         [=](Answer a) { appliance->powerOnLed(LedNumber::led1, red, Pattern::SOLID(), a); }},
        {"EnterpriseApplianceAPI::powerOffLed",
         [=](Answer a) { appliance->powerOffLed(LedNumber::led0, a); }},
        {"EnterpriseApplianceAPI::setPattern",
         [=](Answer a) { appliance->setPattern(LedNumber::led0, Pattern::BLINK_FAST(), a); }},
        {"EnterpriseApplianceAPI::setColor",
         [=](Answer a) { appliance->setColor(LedNumber::led0, red, a); }},
        {"EnterpriseApplianceAPI::setColor with brightness",
         [=](Answer a) { appliance->setColor(LedNumber::led0, red, 40, a); }},
        {"EnterpriseApplianceAPI::setActionButtonLedOn",
         [=](Answer a) { appliance->setActionButtonLedOn(ActionLedNumber::actionLed0, a); }},
        {"EnterpriseApplianceAPI::setActionButtonLedOff",
         [=](Answer a) { appliance->setActionButtonLedOff(ActionLedNumber::actionLed1, a); }},
    };
  }

  test_support::TempHome home_;
  endcaps_test::ConnectedCase connected_{
      {{PeripheralId::zebraBCS, EndCapNumber::endCapOne},
       {PeripheralId::idTech4880, EndCapNumber::endCapTwo}}};
  e2e::SimulatedCaseLink link_{TessarynTaskQueue::shared()};
};

TEST_F(EmptyCompletionsOverCaseLink, EveryReportOperationTakesAnEmptyCompletion) {
  for (const auto& operation : operations()) {
    SCOPED_TRACE(operation.name);
    operation.call(Answer{});
    // The same call with a completion: requests go one at a time and the waiters of one
    // opcode are answered in order, so once this one is answered the empty one was too.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    operation.call(Answer{[answered] { answered->store(true); }});
    ASSERT_TRUE(waitUntil([&] { return answered->load(); }));
    drainMain();
  }
}

}  // namespace empty_completions_e2e
