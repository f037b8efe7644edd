// A host may hold a lock across any asynchronous call, or start its next call from the
// completion: no host-facing operation answers inside the call that started it, each answers
// once, and on the thread it promises. Every operation is called from the main queue (the
// blocking device-details read from a thread of its own) with no case, with a case that dies as
// the call is made, and with a live simulated case.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endcaps/connected_case.h"
#include "simulated_case_link.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/appliance/ea_router.h"
#include "tessaryn/appliance/enterprise_appliance_api.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/device/sensor_report.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/device/vevez_irod_router.h"
#include "tessaryn/device/vevez_irod_version_report.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/endcaps/end_cap_report.h"
#include "tessaryn/endcaps/mpos_bypass_manager.h"
#include "tessaryn/endcaps/mpos_report.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/location/safe_driver_manager.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/platform/store/persistent_container.h"
#include "tessaryn/sensors/alert_reports.h"
#include "tessaryn/sensors/motion_report.h"
#include "tessaryn/sensors/sensor_calibration.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/sensors/shock_event_report.h"
#include "tessaryn/sensors/vevez_irod_settings.h"
#include "tools/case_sim/case_simulator.h"

namespace completion_rule_e2e {

using namespace tessaryn;

// Where an operation promises its completion.
enum class Promise {
  mainQueue,     // always the main queue
  requestPath,   // where the request path answers: the reply's processing thread, the main
                 // queue for a time-out or a refusal, the write queue for a cancelled request
  callerBlocks,  // a blocking read: on the caller's thread, before it returns (never the main)
};

enum class Thread { main, processing, writeQueue, caller, other };

const char* name(Thread thread) {
  switch (thread) {
    case Thread::main:
      return "main";
    case Thread::processing:
      return "processing";
    case Thread::writeQueue:
      return "write queue";
    case Thread::caller:
      return "caller";
    case Thread::other:
      return "other";
  }
  return "?";
}

// How deep the calling thread is in an operation's call.
thread_local int callDepth = 0;

// What one call's completions looked like.
struct Record {
  std::mutex mutex;
  int calls = 0;
  bool insideCall = false;
  std::vector<Thread> threads;
  std::thread::id caller;

  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Stands for any completion; tells the record how and where it was called.
struct Probe {
  std::shared_ptr<Record> record;
  std::function<Thread()> thread;

  template <class... Args>
  operator std::function<void(Args...)>() const {  // NOLINT: converts to each completion type
    return [record = record, thread = thread](Args...) {
      const bool inside = callDepth > 0;
      const Thread here = thread();
      std::lock_guard lock(record->mutex);
      const Thread where = std::this_thread::get_id() == record->caller ? Thread::caller : here;
      ++record->calls;
      record->insideCall = record->insideCall || inside;
      record->threads.push_back(where);
    };
  }
};

struct Operation {
  std::string name;
  Promise promise;
  std::function<void(const Probe&)> call;
  // Answers only when the case has no scanner (a scan started by the action button reports
  // nothing).
  bool answersOnlyWithoutScanner = false;
};

enum class Scenario { noCase, caseDiesMidCall, liveCase };

class CompletionRule : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    TSDatabaseManager::shared().setPersistentContainer(
        std::make_shared<tessaryn::platform::store::PersistentContainer>(
            "Tessaryn", TSDatabaseManager::shared().managedObjectModel(),
            home_.path() / "Database"));
    link_.handlers()->registerHandler<SensorCalibrationNotificationHandler>(
        OPCode::OPC_CALIBRATION_STATUS);
    link_.handlers()->registerHandler<BarcodeScannerNotificationHandler>(
        OPCode::OPC_ENDCAP_A_DATA_OUT);
    link_.handlers()->registerHandler<MPOSResponseNotificationHandler>(
        OPCode::OPC_BACKCAP_B_USB_DATA_IN);
  }
  void TearDown() override {
    link_.close();
    connected_.reset();
    BarcodeScannerNotificationHandler::resetAssembly();
    MainLoopFixture::TearDown();
  }

  bool openCase() {
    auto profile = case_sim::defaultCaseProfile();
    profile.endCap1PartNumber = 0x21;
    return link_.open(harness(), home_.path() / "Accessories", profile);
  }

  Thread threadNow() const {
    if (tessaryn::platform::RunLoop::isMainThread()) return Thread::main;
    if (link_.onProcessingThread()) return Thread::processing;
    if (TessarynTaskQueue::shared()->operationQueue().isCurrent()) return Thread::writeQueue;
    return Thread::other;
  }

  // Made after the case is known: the end-cap reports fix their opcodes when they are made.
  std::vector<Operation> operations() {
    const std::shared_ptr<HardwareRequester> requester = link_.requester();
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
    auto readerRouter = MPOSRouter::create(requester);
    auto scanner = std::make_shared<BarcodeScanReport>(requester);
    auto eaRouter = std::make_shared<EARouter>(requester);
    auto appliance = EnterpriseApplianceAPI::create(eaRouter);
    auto caseReport =
        std::make_shared<VevezIrodReport>(std::make_shared<VevezIrodRouter>(requester));
    auto versions = std::make_shared<VevezIrodVersionReport>(
        std::make_shared<VevezIrodVersionRouter>(requester));
    auto details = std::make_shared<SensorReport>(requester);
    auto settings =
        std::make_shared<VevezIrodSettings>(TessarynDefaultSettings::fromResources(), requester);
    FirmwareUpdater::Dependencies firmwareNeeds;
    firmwareNeeds.requester = requester;
    firmwareNeeds.cancelAllOperations = [] {};
    auto firmware = FirmwareUpdater::create(nullptr, firmwareNeeds);
    // Without the organisation's limits the safe driver refuses the host (419).
    auto safeDriver = SafeDriverManager::create(
        {[] { return std::optional<OperationLimits>(); }, [] { return nullptr; }, nullptr, [] {}});

    const EnvironmentIssueCondition limit(0, true, 10, AlertCondition::notifyAboveThreshold, 40.0f);
    const platform::UIColor red(1, 0, 0);
    const auto now = platform::now();
    constexpr float kNoRate = -std::numeric_limits<float>::infinity();
    using P = Promise;
    return {
        {"AccelerometerReport::setAccelerometerMeterPollingRate", P::mainQueue,
         [=](const Probe& p) { accelerometer->setAccelerometerMeterPollingRate(0.5f, p); }},
        {"AccelerometerReport::setAccelerometerMeterPollingRate refused", P::mainQueue,
         [=](const Probe& p) { accelerometer->setAccelerometerMeterPollingRate(kNoRate, p); }},
        {"AccelerometerReport::getAccelerometerMeterPollingRate", P::mainQueue,
         [=](const Probe& p) { accelerometer->getAccelerometerMeterPollingRate(p); }},
        {"AccelerometerReport::getAccelerometerDetails", P::mainQueue,
         [=](const Probe& p) { accelerometer->getAccelerometerDetails(p); }},
        {"EnvironmentReport::setEnvironmentalPollingRate", P::mainQueue,
         [=](const Probe& p) { environment->setEnvironmentalPollingRate(1.0f, p); }},
        {"EnvironmentReport::getEnvironmentalPollingRate", P::mainQueue,
         [=](const Probe& p) { environment->getEnvironmentalPollingRate(p); }},
        {"EnvironmentReport::getEnvironmentalDetails", P::mainQueue,
         [=](const Probe& p) { environment->getEnvironmentalDetails(p); }},
        {"IMUReport::setIMUPollingRate", P::requestPath,
         [=](const Probe& p) { imu->setIMUPollingRate(0.5f, p); }},
        {"IMUReport::getIMUPollingRate", P::requestPath,
         [=](const Probe& p) { imu->getIMUPollingRate(p); }},
        {"IMUReport::getIMUDetails", P::mainQueue, [=](const Probe& p) { imu->getIMUDetails(p); }},
        {"IMUIssueReport::setIMUAlertCondition", P::requestPath,
         [=](const Probe& p) {
           imuIssue->setIMUAlertCondition(IMUIssueCondition(true, 2.0f, 300.0f), p);
         }},
        {"IMUIssueReport::getIMUAlertCondition", P::requestPath,
         [=](const Probe& p) { imuIssue->getIMUAlertCondition(p); }},
        {"EnvironmentIssueReport::setTemperatureAlertCondition", P::mainQueue,
         [=](const Probe& p) { environmentIssue->setTemperatureAlertCondition(limit, p); }},
        {"EnvironmentIssueReport::getTemperatureAlertCondition", P::mainQueue,
         [=](const Probe& p) { environmentIssue->getTemperatureAlertCondition(p); }},
        {"EnvironmentIssueReport::setHumidityAlertCondition", P::mainQueue,
         [=](const Probe& p) { environmentIssue->setHumidityAlertCondition(limit, p); }},
        {"EnvironmentIssueReport::getHumidityAlertCondition", P::mainQueue,
         [=](const Probe& p) { environmentIssue->getHumidityAlertCondition(p); }},
        {"EnvironmentIssueReport::setBarometricAlertCondition", P::mainQueue,
         [=](const Probe& p) { environmentIssue->setBarometricAlertCondition(limit, p); }},
        {"EnvironmentIssueReport::getBarometricAlertCondition", P::mainQueue,
         [=](const Probe& p) { environmentIssue->getBarometricAlertCondition(p); }},
        {"EnvironmentIssueReport::setHeatIndexAlertCondition", P::mainQueue,
         [=](const Probe& p) { environmentIssue->setHeatIndexAlertCondition(limit, p); }},
        {"EnvironmentIssueReport::getHeatIndexAlertCondition", P::mainQueue,
         [=](const Probe& p) { environmentIssue->getHeatIndexAlertCondition(p); }},
        {"SensorCalibrationReport::setIMUCalibration", P::mainQueue,
         [=](const Probe& p) {
           calibration->setIMUCalibration(SensorType::gyrometer, CalibrationType::autoDefault, 0, 0,
                                          0, p);
         }},
        {"SensorCalibrationReport::setAccelerationCalibration", P::mainQueue,
         [=](const Probe& p) {
           calibration->setAccelerationCalibration(SensorType::accelerometer,
                                                   CalibrationType::autoDefault, 0, 0, 0, p);
         }},
        {"SensorCalibrationReport::setEnvironmentCalibration", P::mainQueue,
         [=](const Probe& p) {
           calibration->setEnvironmentCalibration(SensorType::humidity,
                                                  CalibrationType::autoReferenceTarget, 21.0f, p);
         }},
        {"ShockEventReport::getHistoricalShockEvents", P::mainQueue,
         [=](const Probe& p) { shock->getHistoricalShockEvents(5, p); }},
        {"ShockEventReport::getShockAlertLogs", P::mainQueue,
         [=](const Probe& p) { shock->getShockAlertLogs(p); }},
        {"ShockEventReport::flushShockAlertLogs", P::mainQueue,
         [=](const Probe& p) { shock->flushShockAlertLogs(p); }},
        {"ShockEventReport::setShockAlertCondition", P::mainQueue,
         [=](const Probe& p) { shock->setShockAlertCondition(true, 4.0f, 100, p); }},
        {"ShockEventReport::setPermanentShockAlertCondition", P::requestPath,
         [=](const Probe& p) { shock->setPermanentShockAlertCondition(true, 8.0f, 200, p); }},
        {"ShockEventReport::getShockAlertCondition", P::mainQueue,
         [=](const Probe& p) { shock->getShockAlertCondition(p); }},
        {"ShockEventReport::getPermanentShockAlertCondition", P::requestPath,
         [=](const Probe& p) { shock->getPermanentShockAlertCondition(p); }},
        {"MotionReport::getHistoricalMotionDetails", P::mainQueue,
         [=](const Probe& p) { motion->getHistoricalMotionDetails(now, now, std::nullopt, p); }},
        {"VevezIrodSettings::startSensorNotifications", P::requestPath,
         [=](const Probe& p) { settings->startSensorNotifications(p); }},
        {"EndCapReport::setEndCapStatus", P::requestPath,
         [=](const Probe& p) {
           endCap->setEndCapStatus({PowerCondition::noChange, PowerCondition::noChange}, p);
         }},
        {"EndCapReport::getEndCapStatus", P::requestPath,
         [=](const Probe& p) { endCap->getEndCapStatus(p); }},
        {"MPOSReport::setMPOSStatus", P::requestPath,
         [=](const Probe& p) { reader->setMPOSStatus(PowerCondition::on, p); }},
        {"MPOSReport::getMPOSStatus", P::requestPath,
         [=](const Probe& p) { reader->getMPOSStatus(p); }},
        {"MPOSRouter::sendDataToEndCap", P::requestPath,
         [=](const Probe& p) {
           readerRouter->sendDataToEndCap(Bytes{0x01, 0x02, 0x03}, p);
         }},
        {"MPOSRouter::sendDataToEndCap refused", P::requestPath,
         [=](const Probe& p) { readerRouter->sendDataToEndCap(Bytes(300, 0x01), p); }},
        {"BarcodeScanReport::setScanMode", P::mainQueue,
         [=](const Probe& p) { BarcodeScanReport::setScanMode(ScanMode::hid, p); }},
        {"BarcodeScanReport::getHistoricalBarcodeScanned", P::mainQueue,
         [=](const Probe& p) { scanner->getHistoricalBarcodeScanned(5, p); }},
        {"BarcodeScanReport::setBarcodeScannerStatus", P::requestPath,
         [=](const Probe& p) { scanner->setBarcodeScannerStatus(PowerCondition::on, p); }},
        {"BarcodeScanReport::getBarcodeScannerStatus", P::requestPath,
         [=](const Probe& p) { scanner->getBarcodeScannerStatus(p); }},
        {"BarcodeScanReport::startScan", P::requestPath,
         [=](const Probe& p) { scanner->startScan(p); }},
        {"BarcodeScanReport::startScanForHID", P::requestPath,
         [=](const Probe& p) { scanner->startScanForHID(p); }, /*answersOnlyWithoutScanner=*/true},
        {"BarcodeScanReport::stopScan", P::requestPath,
         [=](const Probe& p) { scanner->stopScan(p); }},
        {"BarcodeScanReport::makeBeepSound", P::requestPath,
         [=](const Probe& p) { scanner->makeBeepSound(p); }},
        {"BarcodeScanReport::setAimStatus", P::requestPath,
         [=](const Probe& p) { scanner->setAimStatus(false, p); }},
        {"BarcodeScanReport::setScanStatus", P::requestPath,
         [=](const Probe& p) { scanner->setScanStatus(true, p); }},
        {"BarcodeScanReport::setIllumination", P::requestPath,
         [=](const Probe& p) { scanner->setIllumination(false, p); }},
        {"BarcodeScanReport::getScannerRevision", P::requestPath,
         [=](const Probe& p) { scanner->getScannerRevision(p); }},
        {"BarcodeScanReport::sleep", P::requestPath, [=](const Probe& p) { scanner->sleep(p); }},
        {"BarcodeScanReport::wakeup", P::requestPath, [=](const Probe& p) { scanner->wakeup(p); }},
        {"BarcodeScanReport::sendAcknowledgementMessage", P::requestPath,
         [=](const Probe& p) { scanner->sendAcknowledgementMessage(p); }},
        {"BarcodeScanReport::sendResendRequest", P::requestPath,
         [=](const Probe& p) { scanner->sendResendRequest(p); }},
        {"EARouter::getEAConfig", P::requestPath,
         [=](const Probe& p) { eaRouter->getEAConfig(p); }},
        {"EARouter::setGPIOOutputStates refused", P::requestPath,
         [=](const Probe& p) {
           eaRouter->setGPIOOutputStates(EAGPIOOutputStates(0x100, 0, 0, 0, 0, 0), p);
         }},
        {"EARouter::setColorAsPWMValues refused", P::requestPath,
         [=](const Probe& p) { eaRouter->setColorAsPWMValues(LedNumber::led0, red, 256, p); }},
        {"EARouter::getGPIOFlashPattern refused", P::requestPath,
         [=](const Probe& p) { eaRouter->getGPIOFlashPattern(20, p); }},
        {"EARouter::setActionButtonLedOn refused", P::requestPath,
         [=](const Probe& p) {
           eaRouter->setActionButtonLedOn(static_cast<ActionLedNumber>(2), p);
         }},
        {"EnterpriseApplianceAPI::getEAConfig", P::mainQueue,
         [=](const Probe& p) { appliance->getEAConfig(p); }},
        {"EnterpriseApplianceAPI::getGPIOStates", P::mainQueue,
         [=](const Probe& p) { appliance->getGPIOStates(p); }},
        {"EnterpriseApplianceAPI::getGPIOPWM", P::mainQueue,
         [=](const Probe& p) { appliance->getGPIOPWM(p); }},
        {"EnterpriseApplianceAPI::getGPIOFlashPattern", P::mainQueue,
         [=](const Probe& p) { appliance->getGPIOFlashPattern(3, p); }},
        {"EnterpriseApplianceAPI::powerOnLed", P::mainQueue,
         [=](const Probe& p) { appliance->powerOnLed(LedNumber::led0, p); }},
        {"EnterpriseApplianceAPI::powerOnLed with colour, brightness and pattern", P::mainQueue,
         [=](const Probe& p) {
           appliance->powerOnLed(LedNumber::led1, red, 128, Pattern::BLINK_SLOW(), p);
         }},
        {"EnterpriseApplianceAPI::powerOnLed with a brightness out of range", P::mainQueue,
         [=](const Probe& p) {
           appliance->powerOnLed(LedNumber::led1, red, 300, Pattern::BLINK_SLOW(), p);
         }},
        {"EnterpriseApplianceAPI::powerOnLed with colour", P::mainQueue,
         [=](const Probe& p) { appliance->powerOnLed(LedNumber::led1, red, Pattern::SOLID(), p); }},
        {"EnterpriseApplianceAPI::powerOffLed", P::mainQueue,
         [=](const Probe& p) { appliance->powerOffLed(LedNumber::led0, p); }},
        {"EnterpriseApplianceAPI::powerOffLed refused", P::mainQueue,
         [=](const Probe& p) { appliance->powerOffLed(static_cast<LedNumber>(2), p); }},
        {"EnterpriseApplianceAPI::setPattern", P::mainQueue,
         [=](const Probe& p) { appliance->setPattern(LedNumber::led0, Pattern::BLINK_FAST(), p); }},
        {"EnterpriseApplianceAPI::setColor", P::mainQueue,
         [=](const Probe& p) { appliance->setColor(LedNumber::led0, red, p); }},
        {"EnterpriseApplianceAPI::setColor with brightness", P::mainQueue,
         [=](const Probe& p) { appliance->setColor(LedNumber::led0, red, 40, p); }},
        {"EnterpriseApplianceAPI::setActionButtonLedOn", P::mainQueue,
         [=](const Probe& p) { appliance->setActionButtonLedOn(ActionLedNumber::actionLed0, p); }},
        {"EnterpriseApplianceAPI::setActionButtonLedOff", P::mainQueue,
         [=](const Probe& p) { appliance->setActionButtonLedOff(ActionLedNumber::actionLed1, p); }},
        {"VevezIrodReport::getListOfSensors", P::requestPath,
         [=](const Probe& p) { caseReport->getListOfSensors(p); }},
        {"VevezIrodReport::getListOfSensorsIds", P::requestPath,
         [=](const Probe& p) { caseReport->getListOfSensorsIds(p); }},
        {"VevezIrodReport::getEndcapOnePartNumber", P::requestPath,
         [=](const Probe& p) { caseReport->getEndcapOnePartNumber(p); }},
        {"VevezIrodReport::getEndcapTwoRevision", P::requestPath,
         [=](const Probe& p) { caseReport->getEndcapTwoRevision(p); }},
        {"VevezIrodReport::getEndcapOneBarcodeNumber", P::requestPath,
         [=](const Probe& p) { caseReport->getEndcapOneBarcodeNumber(p); }},
        {"VevezIrodReport::getVevezIrodBatteryDetails", P::mainQueue,
         [=](const Probe& p) { caseReport->getVevezIrodBatteryDetails(p); }},
        {"VevezIrodReport::chargeSmartphone", P::mainQueue,
         [=](const Probe& p) { caseReport->chargeSmartphone(30, p); }},
        {"VevezIrodReport::setCaseBatteryStatusUpdateInterval", P::mainQueue,
         [=](const Probe& p) { caseReport->setCaseBatteryStatusUpdateInterval(60, p); }},
        {"VevezIrodVersionReport::getVevezIrodSerialNumber", P::mainQueue,
         [=](const Probe& p) { versions->getVevezIrodSerialNumber(p); }},
        {"VevezIrodVersionReport::getVevezIrodFirmwareVersion", P::mainQueue,
         [=](const Probe& p) { versions->getVevezIrodFirmwareVersion(p); }},
        {"VevezIrodVersionReport::getMainBoardPartNumber", P::mainQueue,
         [=](const Probe& p) { versions->getMainBoardPartNumber(p); }},
        {"VevezIrodVersionReport::getSDCardBarcodeNumber", P::mainQueue,
         [=](const Probe& p) { versions->getSDCardBarcodeNumber(p); }},
        {"FirmwareUpdater::getFirmwareBootloaderVersion", P::requestPath,
         [=](const Probe& p) { firmware->getFirmwareBootloaderVersion(p); }},
        {"FirmwareUpdater::updateTheFirmware without the bootloader's settings", P::mainQueue,
         [=](const Probe& p) { firmware->updateTheFirmware(p); }},
        {"SafeDriverManager::startSafeDriverJourney refused", P::mainQueue,
         [=](const Probe& p) { safeDriver->startSafeDriverJourney(p); }},
        {"SafeDriverManager::stopSafeDriverJourney refused", P::mainQueue,
         [=](const Probe& p) { safeDriver->stopSafeDriverJourney(p); }},
        {"SafeDriverManager::registerForSafeDriverJourneyNotifications refused", P::mainQueue,
         [=](const Probe& p) { safeDriver->registerForSafeDriverJourneyNotifications(p); }},
        {"SensorReport::getSensorDetails", P::callerBlocks,
         [=](const Probe& p) { details->getSensorDetails(p); }},
    };
  }

  // Calls `operation` and waits for its completion, moving the clock on while nothing comes
  // (time-outs are on the platform clock). True once it was called or, for an operation that
  // does not answer here, once the clock has gone past every time-out.
  void callAndWait(const Operation& operation, Scenario scenario,
                   const std::shared_ptr<Record>& record) {
    const Probe probe{record, [this] { return threadNow(); }};
    const bool silent = operation.answersOnlyWithoutScanner && scenario != Scenario::noCase;
    std::thread blocking;
    if (operation.promise == Promise::callerBlocks) {
      std::atomic<bool> started{false};
      if (scenario == Scenario::caseDiesMidCall) runOnMain([&] { link_.simulator().stop(); });
      blocking = std::thread([&, probe] {
        {
          std::lock_guard lock(record->mutex);
          record->caller = std::this_thread::get_id();
        }
        started = true;
        operation.call(probe);
      });
      while (!started) std::this_thread::yield();
    } else {
      runOnMain([&] {
        // The case goes away while the call is being made: the session learns of it on the
        // main loop, once the call has returned.
        if (scenario == Scenario::caseDiesMidCall) link_.simulator().stop();
        ++callDepth;
        operation.call(probe);
        --callDepth;
      });
    }
    // A live case answers in real time; time-outs and waits for the decoder are on the clock.
    for (int step = 0; step < 120 && (silent || record->count() == 0); ++step) {
      if (!waitUntil([&] { return record->count() > 0; },
                     std::chrono::milliseconds(silent ? 20 : 200))) {
        advance(0.5);
      }
    }
    if (blocking.joinable()) blocking.join();
    // Anything still owed (a late time-out, a second answer) comes out now.
    advance(10);
    drainMain();
  }

  void checkEveryOperation(Scenario scenario) {
    if (scenario == Scenario::liveCase) ASSERT_TRUE(openCase());
    if (scenario != Scenario::noCase) {
      connected_.emplace(std::vector<std::pair<PeripheralId, EndCapNumber>>{
          {PeripheralId::zebraBCS, EndCapNumber::endCapOne},
          {PeripheralId::idTech4880, EndCapNumber::endCapTwo}});
    }
    const auto table = operations();
    for (const auto& operation : table) {
      SCOPED_TRACE(operation.name);
      if (scenario == Scenario::caseDiesMidCall) {
        // A fresh case for each call, which it does not live through.
        link_.close();
        ASSERT_TRUE(openCase());
      }
      auto record = std::make_shared<Record>();
      callAndWait(operation, scenario, record);

      std::lock_guard lock(record->mutex);
      const bool silent = operation.answersOnlyWithoutScanner && scenario != Scenario::noCase;
      EXPECT_EQ(record->calls, silent ? 0 : 1);
      if (operation.promise == Promise::callerBlocks) {
        for (const auto thread : record->threads) EXPECT_STREQ(name(thread), name(Thread::caller));
        continue;
      }
      EXPECT_FALSE(record->insideCall) << "answered inside the call";
      for (const auto thread : record->threads) {
        if (operation.promise == Promise::mainQueue) {
          EXPECT_STREQ(name(thread), name(Thread::main));
        } else {
          EXPECT_TRUE(thread == Thread::main || thread == Thread::processing ||
                      thread == Thread::writeQueue)
              << name(thread);
        }
      }
    }
  }

  test_support::TempHome home_;
  std::optional<endcaps_test::ConnectedCase> connected_;
  e2e::SimulatedCaseLink link_{TessarynTaskQueue::shared()};
};

TEST_F(CompletionRule, WithNoCaseEveryOperationAnswersOnceAfterTheCall) {
  checkEveryOperation(Scenario::noCase);
}

TEST_F(CompletionRule, WithACaseThatDiesMidCallEveryOperationAnswersOnceAfterTheCall) {
  checkEveryOperation(Scenario::caseDiesMidCall);
}

TEST_F(CompletionRule, WithALiveCaseEveryOperationAnswersOnceAfterTheCall) {
  checkEveryOperation(Scenario::liveCase);
}

}  // namespace completion_rule_e2e
