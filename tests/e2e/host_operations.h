// The host-facing asynchronous operations of the case's reports, routers and managers, in one
// table that the end-to-end tests of the completion rule and of empty completions both walk:
// each operation with the thread its answer is promised on. A stand-in converts to every
// completion type, so one table serves whatever a test wants to learn of the answer.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/appliance/ea_router.h"
#include "tessaryn/appliance/enterprise_appliance_api.h"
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
#include "tessaryn/firmware/firmware_updater_dependencies.h"
#include "tessaryn/firmware/firmware_updater_router.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/location/safe_driver_manager.h"
#include "tessaryn/location/safe_driver_server.h"
#include "tessaryn/location/safe_driver_settings.h"
#include "tessaryn/location/safe_driver_validator.h"
#include "tessaryn/location/ts_location_manager.h"
#include "tessaryn/platform/location/location_manager.h"
#include "tessaryn/platform/location/scripted_location_source.h"
#include "tessaryn/sensors/alert_reports.h"
#include "tessaryn/sensors/motion_report.h"
#include "tessaryn/sensors/sensor_calibration.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/sensors/shock_event_report.h"
#include "tessaryn/sensors/vevez_irod_settings.h"

namespace e2e {

// Stands for any completion: empty without a signal, else one that raises the signal whatever
// it is called with, on the thread that answers.
struct AnyCompletion {
  // An empty signal is a case of its own: it makes the conversion below give an empty completion,
  // which is how a test hands an operation no completion at all. The signal takes no arguments, so
  // a test learns that an answer came, how often and on which thread, but not what it held.
  std::function<void()> signal;

  // Args is deduced from the completion type the callee asks for: where a
  // std::function<void(float, bool)> is wanted, Args becomes float, bool. The struct has no call
  // operator, so std::function cannot wrap it directly and has to come through here. Adding one
  // would open a second way to convert, one that could skip the test for an empty signal.
  template <class... Args>
  operator std::function<void(Args...)>() const {  // NOLINT: converts to each completion type
    // Returns a truly empty std::function, so the operation's own test for a missing completion
    // sees none. Without this line the wrapper below would be non-empty around an empty signal,
    // and calling it would throw std::bad_function_call.
    if (!signal) return {};
    // The signal is copied into the completion, because the answer may come long after the
    // AnyCompletion passed to the operation is gone. The arguments are left unnamed and dropped,
    // so one body fits every signature that returns void.
    return [signal = signal](Args...) { signal(); };
  }
};

// Where an operation promises its completion.
enum class Promise {
  // Promised even where the router below answers on the request path:
  // EnterpriseApplianceAPI::getEAConfig is listed with this value, while EARouter::getEAConfig, on
  // the very router it is built over, is listed with requestPath.
  mainQueue,     // always the main queue
  requestPath,   // where the request path answers: the reply's processing thread, the main
                 // queue for a time-out or a refusal, the write queue for a cancelled request
  callerBlocks,  // a blocking read: on the caller's thread, before it returns (never the main)
};

// The table fills this aggregate by position: name, promise, call, then the two flags, which stay
// false when left out. An entry ending in "false, true" therefore sets only webService, and one
// ending in a single true sets only answersOnlyWithoutScanner. A new field belongs after these, or
// the existing entries would set the wrong member.
struct HostOperation {
  // The class and method called, with a suffix such as "refused" or "with colour" where the table
  // calls one method in several ways. No two entries share a name, so the name alone tells which
  // one a test is at.
  std::string name;
  // Belongs to this entry's arguments as much as to its method, since a refused call has a promise
  // too. A method whose answer moves to another thread needs this value changed with it.
  Promise promise;
  // Starts the operation with the given completion; nothing runs until this is called. It holds
  // what it needs by copy, so it can be called again, for instance once with an empty completion
  // and once with one that signals.
  std::function<void(const AnyCompletion&)> call;
  // Answers only when the case has no scanner (a scan started by the action button reports
  // nothing).
  bool answersOnlyWithoutScanner = false;
  // A call to the organisation's server (or one that may make one): answered on the main
  // queue after the call, whichever thread calls it.
  bool webService = false;
};

// The handlers of the notifications some of the table's operations are answered by: a
// calibration's status, a scan, a card reader's reply.
inline void registerHostOperationHandlers(tessaryn::NotificationHandlerTable& handlers) {
  using tessaryn::OPCode;
  // Serves the three SensorCalibrationReport entries, whose answer is the status notification and
  // not just the reply to their request. Each registration here pairs a handler type, given as the
  // template argument, with the opcode it handles, so the two have to be changed together.
  handlers.registerHandler<tessaryn::SensorCalibrationNotificationHandler>(
      OPCode::OPC_CALIBRATION_STATUS);
  // A scan's data arrives as a notification from the scanner's end cap, apart from the reply to
  // the request that started it.
  handlers.registerHandler<tessaryn::BarcodeScannerNotificationHandler>(
      OPCode::OPC_ENDCAP_A_DATA_OUT);
  // The card reader's answer to MPOSRouter::sendDataToEndCap comes back under this opcode.
  // Registering it before the operation is called matters, as the reply is a notification of its
  // own.
  handlers.registerHandler<tessaryn::MPOSResponseNotificationHandler>(
      OPCode::OPC_BACKCAP_B_USB_DATA_IN);
}

// Every operation over reports made now on `requester`. Make the table once the case is known:
// the end-cap reports fix their opcodes when they are made.
inline std::vector<HostOperation> hostOperations(
    const std::shared_ptr<tessaryn::HardwareRequester>& requester) {
  using namespace tessaryn;
  // The objects made from here on share the one requester, so their requests go through the same
  // path to the case. They are shared pointers because the table's closures keep copies of them
  // after this function has returned.
  auto accelerometer = tessaryn::RequesterAccess::makeShared<AccelerometerReport>(requester);
  auto environment = tessaryn::RequesterAccess::makeShared<EnvironmentReport>(requester);
  auto imu = tessaryn::RequesterAccess::makeShared<IMUReport>(requester);
  auto imuIssue = tessaryn::RequesterAccess::makeShared<IMUIssueReport>(requester);
  auto environmentIssue = tessaryn::RequesterAccess::makeShared<EnvironmentIssueReport>(requester);
  auto calibration = tessaryn::RequesterAccess::makeShared<SensorCalibrationReport>(requester);
  auto shock = tessaryn::RequesterAccess::makeShared<ShockEventReport>(requester);
  // Made without a requester, unlike the sensor reports around it, so nothing given to this
  // function reaches it.
  auto motion = std::make_shared<MotionReport>();
  auto endCap = tessaryn::RequesterAccess::makeShared<EndCapReport>(requester);
  auto reader = tessaryn::RequesterAccess::makeShared<MPOSReport>(requester);
  auto readerRouter = tessaryn::RequesterAccess::create<MPOSRouter>(requester);
  auto scanner = tessaryn::RequesterAccess::makeShared<BarcodeScanReport>(requester);
  // One router serves two groups of entries: those that call EARouter itself, and those that go
  // through the appliance built over it on the next line. The first are promised on the request
  // path and the second on the main queue.
  auto eaRouter = tessaryn::RequesterAccess::makeShared<EARouter>(requester);
  auto appliance = EnterpriseApplianceAPI::create(eaRouter);
  // This report gets a router of its own. The caseRouter made further down is a second one over
  // the same requester, there so the table can also call the router without the report above it.
  auto caseReport = std::make_shared<VevezIrodReport>(
      tessaryn::RequesterAccess::makeShared<VevezIrodRouter>(requester));
  auto versions = std::make_shared<VevezIrodVersionReport>(
      tessaryn::RequesterAccess::makeShared<VevezIrodVersionRouter>(requester));
  // The one blocking read of the table, listed last with callerBlocks. Its entry holds the calling
  // thread until the answer is there, so whoever walks the table has to call it from a thread
  // other than the main one.
  auto details = tessaryn::RequesterAccess::makeShared<SensorReport>(requester);
  // The routers made here are called directly by the table, beside the reports that offer the same
  // reads. That shows both promises: ShockEventReport::getShockAlertCondition answers on the main
  // queue, ShockEventRouter::getShockAlertCondition on the request path.
  auto shockRouter = tessaryn::RequesterAccess::makeShared<ShockEventRouter>(requester);
  auto caseRouter = tessaryn::RequesterAccess::makeShared<VevezIrodRouter>(requester);
  auto firmwareRouter = tessaryn::RequesterAccess::makeShared<FirmwareUpdaterRouter>(requester);
  // Builds the message a router's read takes, from the opcode alone. The entries call it inside
  // their closures, so each call of an entry sends a fresh message and two calls never share one.
  // It captures nothing, so copying it into those closures is harmless.
  const auto read = [](OPCode opCode) {
    return std::make_shared<VintraMessage>(opCode, std::nullopt);
  };
  auto settings = tessaryn::RequesterAccess::makeShared<VevezIrodSettings>(
      TessarynDefaultSettings::fromResources(), requester);
  // Only the requester and cancelAllOperations are set; the other dependencies keep their
  // defaults, which is enough for the two FirmwareUpdater entries in the table.
  tessaryn::FirmwareUpdaterDependencies firmwareNeeds;
  firmwareNeeds.requester = requester;
  // A callable that does nothing, not an empty std::function: calling it has no effect, where
  // calling an empty one would throw. It also keeps the updater from cancelling the operations of
  // the table's other entries.
  firmwareNeeds.cancelAllOperations = [] {};
  auto firmware = tessaryn::RequesterAccess::create<FirmwareUpdater>(nullptr, firmwareNeeds);
  // Without the organisation's limits the safe driver refuses the host (419).
  auto safeDriver = SafeDriverManager::create(
      {[] { return std::optional<OperationLimits>(); }, [] { return nullptr; }, nullptr, [] {}});
  // A journey of its own over a scripted source, its server the organisation's.
  auto journey = SafeDriverValidator::create(
      [] { return std::optional<SafeDriverSettings>(); },
      TSLocationManager::create(
          platform::CLLocationManager::create(platform::ScriptedLocationSource::create())),
      SafeDriverServer::organisationServer());

  // Shared by the four setters of EnvironmentIssueReport (temperature, humidity, barometric and
  // heat index), each of which captures its own copy. A change to these values therefore changes
  // all four calls.
  const EnvironmentIssueCondition limit(0, true, 10, AlertCondition::notifyAboveThreshold, 40.0f);
  const platform::UIColor red(1, 0, 0);
  // Read once, when the table is made, and not at each call. The motion entry uses it as both ends
  // of its period, so it asks for a span of no length.
  const auto now = platform::now();
  // Lies below every finite rate, so it is out of range whatever lowest rate the report accepts.
  // It drives the refused entry of setAccelerometerMeterPollingRate.
  constexpr float kNoRate = -std::numeric_limits<float>::infinity();
  using P = Promise;
  // Each closure captures by copy just the locals it names, mostly one shared pointer, and none
  // refers back to this function's stack. The table thus keeps its reports, routers and managers
  // alive, and copying the vector copies the pointers, not the objects. Capturing by reference
  // here would leave the entries dangling as soon as the function returns.
  return {
      {"AccelerometerReport::setAccelerometerMeterPollingRate", P::mainQueue,
       [=](const AnyCompletion& c) { accelerometer->setAccelerometerMeterPollingRate(0.5f, c); }},
      {"AccelerometerReport::setAccelerometerMeterPollingRate refused", P::mainQueue,
       [=](const AnyCompletion& c) {
         // A refused rate still has to be answered, and on the same main queue as the 0.5 accepted
         // in the entry above.
         accelerometer->setAccelerometerMeterPollingRate(kNoRate, c);
       }},
      {"AccelerometerReport::getAccelerometerMeterPollingRate", P::mainQueue,
       [=](const AnyCompletion& c) { accelerometer->getAccelerometerMeterPollingRate(c); }},
      {"AccelerometerReport::getAccelerometerDetails", P::mainQueue,
       [=](const AnyCompletion& c) { accelerometer->getAccelerometerDetails(c); }},
      {"EnvironmentReport::setEnvironmentalPollingRate", P::mainQueue,
       [=](const AnyCompletion& c) { environment->setEnvironmentalPollingRate(1.0f, c); }},
      {"EnvironmentReport::getEnvironmentalPollingRate", P::mainQueue,
       [=](const AnyCompletion& c) { environment->getEnvironmentalPollingRate(c); }},
      {"EnvironmentReport::getEnvironmentalDetails", P::mainQueue,
       [=](const AnyCompletion& c) { environment->getEnvironmentalDetails(c); }},
      {"IMUReport::setIMUPollingRate", P::requestPath,
       [=](const AnyCompletion& c) { imu->setIMUPollingRate(0.5f, c); }},
      {"IMUReport::getIMUPollingRate", P::requestPath,
       [=](const AnyCompletion& c) { imu->getIMUPollingRate(c); }},
      {"IMUReport::getIMUDetails", P::mainQueue,
       [=](const AnyCompletion& c) { imu->getIMUDetails(c); }},
      {"IMUIssueReport::setIMUAlertCondition", P::requestPath,
       [=](const AnyCompletion& c) {
         imuIssue->setIMUAlertCondition(IMUIssueCondition(true, 2.0f, 300.0f), c);
       }},
      {"IMUIssueReport::getIMUAlertCondition", P::requestPath,
       [=](const AnyCompletion& c) { imuIssue->getIMUAlertCondition(c); }},
      {"EnvironmentIssueReport::setTemperatureAlertCondition", P::mainQueue,
       [=](const AnyCompletion& c) { environmentIssue->setTemperatureAlertCondition(limit, c); }},
      {"EnvironmentIssueReport::getTemperatureAlertCondition", P::mainQueue,
       [=](const AnyCompletion& c) { environmentIssue->getTemperatureAlertCondition(c); }},
      {"EnvironmentIssueReport::setHumidityAlertCondition", P::mainQueue,
       [=](const AnyCompletion& c) { environmentIssue->setHumidityAlertCondition(limit, c); }},
      {"EnvironmentIssueReport::getHumidityAlertCondition", P::mainQueue,
       [=](const AnyCompletion& c) { environmentIssue->getHumidityAlertCondition(c); }},
      {"EnvironmentIssueReport::setBarometricAlertCondition", P::mainQueue,
       [=](const AnyCompletion& c) { environmentIssue->setBarometricAlertCondition(limit, c); }},
      {"EnvironmentIssueReport::getBarometricAlertCondition", P::mainQueue,
       [=](const AnyCompletion& c) { environmentIssue->getBarometricAlertCondition(c); }},
      {"EnvironmentIssueReport::setHeatIndexAlertCondition", P::mainQueue,
       [=](const AnyCompletion& c) { environmentIssue->setHeatIndexAlertCondition(limit, c); }},
      {"EnvironmentIssueReport::getHeatIndexAlertCondition", P::mainQueue,
       [=](const AnyCompletion& c) { environmentIssue->getHeatIndexAlertCondition(c); }},
      {"SensorCalibrationReport::setIMUCalibration", P::mainQueue,
       [=](const AnyCompletion& c) {
         // Answered through the calibration status handler, as are the next two entries, so
         // registerHostOperationHandlers has to be applied to the case's handler table before any
         // of the three is called.
         calibration->setIMUCalibration(SensorType::gyrometer, CalibrationType::autoDefault, 0, 0,
                                        0, c);
       }},
      {"SensorCalibrationReport::setAccelerationCalibration", P::mainQueue,
       [=](const AnyCompletion& c) {
         calibration->setAccelerationCalibration(SensorType::accelerometer,
                                                 CalibrationType::autoDefault, 0, 0, 0, c);
       }},
      {"SensorCalibrationReport::setEnvironmentCalibration", P::mainQueue,
       [=](const AnyCompletion& c) {
         calibration->setEnvironmentCalibration(SensorType::humidity,
                                                CalibrationType::autoReferenceTarget, 21.0f, c);
       }},
      {"ShockEventReport::getHistoricalShockEvents", P::mainQueue,
       [=](const AnyCompletion& c) { shock->getHistoricalShockEvents(5, c); }},
      {"ShockEventReport::getShockAlertLogs", P::mainQueue,
       [=](const AnyCompletion& c) { shock->getShockAlertLogs(c); }},
      {"ShockEventReport::flushShockAlertLogs", P::mainQueue,
       [=](const AnyCompletion& c) { shock->flushShockAlertLogs(c); }},
      {"ShockEventReport::setShockAlertCondition", P::mainQueue,
       [=](const AnyCompletion& c) { shock->setShockAlertCondition(true, 4.0f, 100, c); }},
      {"ShockEventReport::setPermanentShockAlertCondition", P::requestPath,
       [=](const AnyCompletion& c) { shock->setPermanentShockAlertCondition(true, 8.0f, 200, c); }},
      {"ShockEventReport::getShockAlertCondition", P::mainQueue,
       [=](const AnyCompletion& c) { shock->getShockAlertCondition(c); }},
      {"ShockEventReport::getPermanentShockAlertCondition", P::requestPath,
       [=](const AnyCompletion& c) { shock->getPermanentShockAlertCondition(c); }},
      {"ShockEventRouter::getShockAlertCondition", P::requestPath,
       [=](const AnyCompletion& c) {
         // The router is handed its message instead of building it, so the opcode passed here has
         // to be the one for the method called.
         shockRouter->getShockAlertCondition(read(OPCode::OPC_GET_SHOCK_ALERT_CONDITION), c);
       }},
      {"ShockEventRouter::getShockAlertLogs", P::requestPath,
       [=](const AnyCompletion& c) {
         shockRouter->getShockAlertLogs(read(OPCode::OPC_GET_SHOCK_ALERT_LOGS), c);
       }},
      {"MotionReport::getHistoricalMotionDetails", P::mainQueue,
       [=](const AnyCompletion& c) {
         // Both ends are the same instant and the optional third argument is left out. What counts
         // here is that the answer comes on the main queue, not that it holds any motion.
         motion->getHistoricalMotionDetails(now, now, std::nullopt, c);
       }},
      {"VevezIrodSettings::startSensorNotifications", P::requestPath,
       [=](const AnyCompletion& c) { settings->startSensorNotifications(c); }},
      {"EndCapReport::setEndCapStatus", P::requestPath,
       [=](const AnyCompletion& c) {
         // Asks for no change on both sides, so the entry sends a real status request without
         // asking to switch an end cap that other entries use.
         endCap->setEndCapStatus({PowerCondition::noChange, PowerCondition::noChange}, c);
       }},
      {"EndCapReport::getEndCapStatus", P::requestPath,
       [=](const AnyCompletion& c) { endCap->getEndCapStatus(c); }},
      {"MPOSReport::setMPOSStatus", P::requestPath,
       [=](const AnyCompletion& c) { reader->setMPOSStatus(PowerCondition::on, c); }},
      {"MPOSReport::getMPOSStatus", P::requestPath,
       [=](const AnyCompletion& c) { reader->getMPOSStatus(c); }},
      {"MPOSRouter::sendDataToEndCap", P::requestPath,
       [=](const AnyCompletion& c) {
         // Three bytes are accepted; the entry after this one sends 300 and is refused. The
         // parentheses in Bytes(300, 0x01) matter there: they make 300 bytes of 0x01, where braces
         // would list two elements.
         readerRouter->sendDataToEndCap(Bytes{0x01, 0x02, 0x03}, c);
       }},
      {"MPOSRouter::sendDataToEndCap refused", P::requestPath,
       [=](const AnyCompletion& c) { readerRouter->sendDataToEndCap(Bytes(300, 0x01), c); }},
      {"BarcodeScanReport::setScanMode", P::mainQueue,
       [=](const AnyCompletion& c) { BarcodeScanReport::setScanMode(ScanMode::hid, c); }},
      {"BarcodeScanReport::getHistoricalBarcodeScanned", P::mainQueue,
       [=](const AnyCompletion& c) { scanner->getHistoricalBarcodeScanned(5, c); }},
      {"BarcodeScanReport::setBarcodeScannerStatus", P::requestPath,
       [=](const AnyCompletion& c) { scanner->setBarcodeScannerStatus(PowerCondition::on, c); }},
      {"BarcodeScanReport::getBarcodeScannerStatus", P::requestPath,
       [=](const AnyCompletion& c) { scanner->getBarcodeScannerStatus(c); }},
      {"BarcodeScanReport::startScan", P::requestPath,
       [=](const AnyCompletion& c) { scanner->startScan(c); }},
      {"BarcodeScanReport::startScanForHID", P::requestPath,
       [=](const AnyCompletion& c) { scanner->startScanForHID(c); },
       /*answersOnlyWithoutScanner=*/true},
      {"BarcodeScanReport::stopScan", P::requestPath,
       [=](const AnyCompletion& c) { scanner->stopScan(c); }},
      {"BarcodeScanReport::makeBeepSound", P::requestPath,
       [=](const AnyCompletion& c) { scanner->makeBeepSound(c); }},
      {"BarcodeScanReport::setAimStatus", P::requestPath,
       [=](const AnyCompletion& c) { scanner->setAimStatus(false, c); }},
      {"BarcodeScanReport::setScanStatus", P::requestPath,
       [=](const AnyCompletion& c) { scanner->setScanStatus(true, c); }},
      {"BarcodeScanReport::setIllumination", P::requestPath,
       [=](const AnyCompletion& c) { scanner->setIllumination(false, c); }},
      {"BarcodeScanReport::getScannerRevision", P::requestPath,
       [=](const AnyCompletion& c) { scanner->getScannerRevision(c); }},
      {"BarcodeScanReport::sleep", P::requestPath,
       [=](const AnyCompletion& c) { scanner->sleep(c); }},
      {"BarcodeScanReport::wakeup", P::requestPath,
       [=](const AnyCompletion& c) { scanner->wakeup(c); }},
      {"BarcodeScanReport::sendAcknowledgementMessage", P::requestPath,
       [=](const AnyCompletion& c) { scanner->sendAcknowledgementMessage(c); }},
      {"BarcodeScanReport::sendResendRequest", P::requestPath,
       [=](const AnyCompletion& c) { scanner->sendResendRequest(c); }},
      {"EARouter::getEAConfig", P::requestPath,
       [=](const AnyCompletion& c) { eaRouter->getEAConfig(c); }},
      {"EARouter::setGPIOOutputStates refused", P::requestPath,
       [=](const AnyCompletion& c) {
         // 0x100 is 256, one more than a byte can hold, and the other five values are zero, so the
         // first alone accounts for the refusal.
         eaRouter->setGPIOOutputStates(EAGPIOOutputStates(0x100, 0, 0, 0, 0, 0), c);
       }},
      {"EARouter::setColorAsPWMValues refused", P::requestPath,
       [=](const AnyCompletion& c) {
         // 256 is one past 255, the largest value of a byte, so this tries the first number beyond
         // that edge. The colour and the LED are the same as in entries that are accepted.
         eaRouter->setColorAsPWMValues(LedNumber::led0, red, 256, c);
       }},
      {"EARouter::getGPIOFlashPattern refused", P::requestPath,
       [=](const AnyCompletion& c) { eaRouter->getGPIOFlashPattern(20, c); }},
      {"EARouter::setActionButtonLedOn refused", P::requestPath,
       [=](const AnyCompletion& c) {
         // The cast gives a number other than the two action LEDs named further down, which no
         // enumerator used here could do. The powerOffLed entry marked refused does the same with
         // LedNumber.
         eaRouter->setActionButtonLedOn(static_cast<ActionLedNumber>(2), c);
       }},
      {"EnterpriseApplianceAPI::getEAConfig", P::mainQueue,
       [=](const AnyCompletion& c) { appliance->getEAConfig(c); }},
      {"EnterpriseApplianceAPI::getGPIOStates", P::mainQueue,
       [=](const AnyCompletion& c) { appliance->getGPIOStates(c); }},
      {"EnterpriseApplianceAPI::getGPIOPWM", P::mainQueue,
       [=](const AnyCompletion& c) { appliance->getGPIOPWM(c); }},
      {"EnterpriseApplianceAPI::getGPIOFlashPattern", P::mainQueue,
       [=](const AnyCompletion& c) { appliance->getGPIOFlashPattern(3, c); }},
      {"EnterpriseApplianceAPI::powerOnLed", P::mainQueue,
       [=](const AnyCompletion& c) { appliance->powerOnLed(LedNumber::led0, c); }},
      {"EnterpriseApplianceAPI::powerOnLed with colour, brightness and pattern", P::mainQueue,
       [=](const AnyCompletion& c) {
         // The completion converts to whatever std::function an overload takes, so the other
         // arguments have to pick the overload: here a colour, a brightness and a pattern. 128 is
         // the accepted brightness, against the 300 of the next entry.
         appliance->powerOnLed(LedNumber::led1, red, 128, Pattern::BLINK_SLOW(), c);
       }},
      {"EnterpriseApplianceAPI::powerOnLed with a brightness out of range", P::mainQueue,
       [=](const AnyCompletion& c) {
         // Differs from the entry above only in the brightness, 300 instead of 128, so that value
         // is what puts it out of range. The answer is still promised on the main queue.
         appliance->powerOnLed(LedNumber::led1, red, 300, Pattern::BLINK_SLOW(), c);
       }},
      {"EnterpriseApplianceAPI::powerOnLed with colour", P::mainQueue,
       [=](const AnyCompletion& c) {
         // With a pattern straight after the colour, this reaches the overload that takes no
         // brightness.
         appliance->powerOnLed(LedNumber::led1, red, Pattern::SOLID(), c);
       }},
      {"EnterpriseApplianceAPI::powerOffLed", P::mainQueue,
       [=](const AnyCompletion& c) { appliance->powerOffLed(LedNumber::led0, c); }},
      {"EnterpriseApplianceAPI::powerOffLed refused", P::mainQueue,
       [=](const AnyCompletion& c) { appliance->powerOffLed(static_cast<LedNumber>(2), c); }},
      {"EnterpriseApplianceAPI::setPattern", P::mainQueue,
       [=](const AnyCompletion& c) {
         appliance->setPattern(LedNumber::led0, Pattern::BLINK_FAST(), c);
       }},
      {"EnterpriseApplianceAPI::setColor", P::mainQueue,
       [=](const AnyCompletion& c) { appliance->setColor(LedNumber::led0, red, c); }},
      {"EnterpriseApplianceAPI::setColor with brightness", P::mainQueue,
       [=](const AnyCompletion& c) { appliance->setColor(LedNumber::led0, red, 40, c); }},
      {"EnterpriseApplianceAPI::setActionButtonLedOn", P::mainQueue,
       [=](const AnyCompletion& c) {
         appliance->setActionButtonLedOn(ActionLedNumber::actionLed0, c);
       }},
      {"EnterpriseApplianceAPI::setActionButtonLedOff", P::mainQueue,
       [=](const AnyCompletion& c) {
         // Uses the other action LED than the entry that switches one on, so the pair covers both
         // and neither undoes the other.
         appliance->setActionButtonLedOff(ActionLedNumber::actionLed1, c);
       }},
      {"VevezIrodReport::getListOfSensors", P::requestPath,
       [=](const AnyCompletion& c) { caseReport->getListOfSensors(c); }},
      {"VevezIrodReport::getListOfSensorsIds", P::requestPath,
       [=](const AnyCompletion& c) { caseReport->getListOfSensorsIds(c); }},
      {"VevezIrodReport::getEndcapOnePartNumber", P::requestPath,
       [=](const AnyCompletion& c) { caseReport->getEndcapOnePartNumber(c); }},
      {"VevezIrodReport::getEndcapTwoRevision", P::requestPath,
       [=](const AnyCompletion& c) { caseReport->getEndcapTwoRevision(c); }},
      {"VevezIrodReport::getEndcapOneBarcodeNumber", P::requestPath,
       [=](const AnyCompletion& c) { caseReport->getEndcapOneBarcodeNumber(c); }},
      {"VevezIrodReport::getVevezIrodBatteryDetails", P::mainQueue,
       [=](const AnyCompletion& c) { caseReport->getVevezIrodBatteryDetails(c); }},
      {"VevezIrodReport::chargeSmartphone", P::mainQueue,
       [=](const AnyCompletion& c) { caseReport->chargeSmartphone(30, c); }},
      {"VevezIrodReport::setCaseBatteryStatusUpdateInterval", P::mainQueue,
       [=](const AnyCompletion& c) { caseReport->setCaseBatteryStatusUpdateInterval(60, c); }},
      {"VevezIrodRouter::getVevezIrodBatteryDetails", P::requestPath,
       [=](const AnyCompletion& c) {
         // The same read as VevezIrodReport::getVevezIrodBatteryDetails, taken one layer lower:
         // the report promises the main queue, the router only the request path.
         caseRouter->getVevezIrodBatteryDetails(read(OPCode::OPC_CASE_BATT_STATUS), c);
       }},
      {"VevezIrodVersionReport::getVevezIrodSerialNumber", P::mainQueue,
       [=](const AnyCompletion& c) { versions->getVevezIrodSerialNumber(c); }},
      {"VevezIrodVersionReport::getVevezIrodFirmwareVersion", P::mainQueue,
       [=](const AnyCompletion& c) { versions->getVevezIrodFirmwareVersion(c); }},
      {"VevezIrodVersionReport::getMainBoardPartNumber", P::mainQueue,
       [=](const AnyCompletion& c) { versions->getMainBoardPartNumber(c); }},
      {"VevezIrodVersionReport::getSDCardBarcodeNumber", P::mainQueue,
       [=](const AnyCompletion& c) { versions->getSDCardBarcodeNumber(c); }},
      {"FirmwareUpdater::getFirmwareBootloaderVersion", P::requestPath,
       [=](const AnyCompletion& c) { firmware->getFirmwareBootloaderVersion(c); }},
      {"FirmwareUpdaterRouter::getProgramLocation", P::requestPath,
       [=](const AnyCompletion& c) {
         // Goes to the separate firmwareRouter, not through the FirmwareUpdater of the entries
         // around it, so the updater's state plays no part in this answer.
         firmwareRouter->getProgramLocation(read(OPCode::OPC_GET_PRGRM_LOCTN), c);
       }},
      {"FirmwareUpdater::updateTheFirmware without the bootloader's settings", P::mainQueue,
       [=](const AnyCompletion& c) { firmware->updateTheFirmware(c); }},
      {"SafeDriverManager::startSafeDriverJourney refused", P::mainQueue,
       [=](const AnyCompletion& c) { safeDriver->startSafeDriverJourney(c); }, false, true},
      {"SafeDriverManager::stopSafeDriverJourney refused", P::mainQueue,
       [=](const AnyCompletion& c) { safeDriver->stopSafeDriverJourney(c); }, false, true},
      {"SafeDriverManager::registerForSafeDriverJourneyNotifications refused", P::mainQueue,
       [=](const AnyCompletion& c) { safeDriver->registerForSafeDriverJourneyNotifications(c); }},
      {"SafeDriverServices::blackListUserDevice", P::mainQueue,
       [](const AnyCompletion& c) { SafeDriverServices::blackListUserDevice(c); }, false, true},
      {"SafeDriverServices::whiteListUserDevice", P::mainQueue,
       [](const AnyCompletion& c) { SafeDriverServices::whiteListUserDevice(c); }, false, true},
      {"SafeDriverValidator::startSafeDriverJourney", P::mainQueue,
       [=](const AnyCompletion& c) { journey->startSafeDriverJourney(c); }, false, true},
      {"SafeDriverValidator::stopSafeDriverJourney", P::mainQueue,
       [=](const AnyCompletion& c) { journey->stopSafeDriverJourney(c); }, false, true},
      {"SensorReport::getSensorDetails", P::callerBlocks,
       [=](const AnyCompletion& c) { details->getSensorDetails(c); }},
  };
}

}  // namespace e2e
