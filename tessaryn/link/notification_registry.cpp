// The notification opcode table and its registered handlers.
#include "tessaryn/link/notification_registry.h"

#include <algorithm>

#include "tessaryn/appliance/action_buttons.h"
#include "tessaryn/device/battery_status_notification_handler.h"
#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/endcaps/mpos_bypass_manager.h"
#include "tessaryn/endcaps/mpos_report.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/sensors/alert_notification_handlers.h"
#include "tessaryn/sensors/sensor_calibration.h"
#include "tessaryn/sensors/sensor_notification_handlers.h"
#include "tessaryn/sensors/motion_notification_handler.h"
#include "tessaryn/sensors/shock_data_notification_handler.h"

namespace tessaryn {

namespace {

using Entry = NotificationHandlerTable::Entry;

constexpr std::array<Entry, NotificationHandlerTable::kEntryCount> opCodeMapper = {{
    {OPCode::OPC_CASE_BATT_STATUS, "BatteryStatusNotificationHandler"},
    {OPCode::OPC_SHOCK_ALERT_EVENT, "UserDefinedShockDataNotificationHandler"},
    {OPCode::OPC_PERMANENT_SHOCK_ALERT_EVENT, "TessarynDefinedShockDataNotificationHandler"},
    {OPCode::OPC_READ_MOTION, "MotionNotificationHandler"},
    {OPCode::OPC_MOTION_EVENT, "MotionEventNotificationHandler"},
    {OPCode::OPC_READ_ACCELEROMETER, "AccelerationNotificationHandler"},
    {OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, "EnvironmentNotificationHandler"},
    {OPCode::OPC_BAROMETRIC_ALERT_EVENT, "BarometricAlertNotificationHandler"},
    {OPCode::OPC_HEAT_INDEX_ALERT_EVENT, "HeatIndexAlertNotificationHandler"},
    {OPCode::OPC_GET_GPIO_STATES, "EAButtonPressUnpressNotificationHandler"},
    {OPCode::OPC_GET_ACTION_BUTTON_STATUS, "ActionButtonNotificationHandler"},
    {OPCode::OPC_ENDCAP_A_DATA_OUT, "BarcodeScannerNotificationHandler"},
    {OPCode::OPC_BACKCAP_B_USB_DATA_IN, "MPOSResponseNotificationHandler"},
    {OPCode::OPC_BACKCAP_A_USB_DATA_IN, "MPOSResponseNotificationHandler"},
    {OPCode::OPC_MPOS_Device_Connection_Status, "MPOSDeviceConnectionNotificationHandler"},
    {OPCode::OPC_READ_IMU_SENSOR_6D, "IMUNotificationHandler"},
    {OPCode::OPC_READ_IMU_SENSOR_9D, "IMUNotificationHandler"},
    {OPCode::OPC_IMU_ALERT_EVENT, "IMUIssueNotificationHandler"},
    {OPCode::OPC_CALIBRATION_STATUS, "SensorCalibrationNotificationHandler"},
}};

const Entry* findEntry(OPCode opCode) {
  const auto it = std::ranges::find(opCodeMapper, opCode, &Entry::opCode);
  return it == opCodeMapper.end() ? nullptr : &*it;
}

}  // namespace

const std::array<Entry, NotificationHandlerTable::kEntryCount>&
NotificationHandlerTable::entries() {
  return opCodeMapper;
}

const std::shared_ptr<NotificationHandlerTable>& NotificationHandlerTable::shared() {
  static const auto table = [] {
    auto made = std::make_shared<NotificationHandlerTable>();
    // The handler types of this build, each for its row.
    made->registerHandler<BatteryStatusNotificationHandler>(OPCode::OPC_CASE_BATT_STATUS);
    made->registerHandler<AccelerationNotificationHandler>(OPCode::OPC_READ_ACCELEROMETER);
    made->registerHandler<EnvironmentNotificationHandler>(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS);
    made->registerHandler<IMUNotificationHandler>(OPCode::OPC_READ_IMU_SENSOR_6D);
    made->registerHandler<IMUNotificationHandler>(OPCode::OPC_READ_IMU_SENSOR_9D);
    made->registerHandler<EAButtonPressUnpressNotificationHandler>(OPCode::OPC_GET_GPIO_STATES);
    made->registerHandler<ActionButtonNotificationHandler>(OPCode::OPC_GET_ACTION_BUTTON_STATUS);
    made->registerHandler<BarcodeScannerNotificationHandler>(OPCode::OPC_ENDCAP_A_DATA_OUT);
    made->registerHandler<MPOSResponseNotificationHandler>(OPCode::OPC_BACKCAP_B_USB_DATA_IN);
    made->registerHandler<MPOSResponseNotificationHandler>(OPCode::OPC_BACKCAP_A_USB_DATA_IN);
    made->registerHandler<MPOSDeviceConnectionNotificationHandler>(
        OPCode::OPC_MPOS_Device_Connection_Status);
    made->registerHandler<BarometricAlertNotificationHandler>(OPCode::OPC_BAROMETRIC_ALERT_EVENT);
    made->registerHandler<HeatIndexAlertNotificationHandler>(OPCode::OPC_HEAT_INDEX_ALERT_EVENT);
    made->registerHandler<IMUIssueNotificationHandler>(OPCode::OPC_IMU_ALERT_EVENT);
    made->registerHandler<SensorCalibrationNotificationHandler>(OPCode::OPC_CALIBRATION_STATUS);
    made->registerHandler<UserDefinedShockDataNotificationHandler>(OPCode::OPC_SHOCK_ALERT_EVENT);
    made->registerHandler<TessarynDefinedShockDataNotificationHandler>(
        OPCode::OPC_PERMANENT_SHOCK_ALERT_EVENT);
    made->registerHandler<MotionNotificationHandler>(OPCode::OPC_READ_MOTION);
    made->registerHandler<MotionEventNotificationHandler>(OPCode::OPC_MOTION_EVENT);
    return made;
  }();
  return table;
}

bool NotificationHandlerTable::registerHandler(OPCode opCode, CaseNotificationHandler handler) {
  if (!findEntry(opCode)) {
    print(PrintCategory::Error,
          "No notification handler can be registered for OPCode: " + std::string(caseName(opCode)));
    return false;
  }
  if (!handler) {
    print(PrintCategory::Error,
          "Empty notification handler not registered for OPCode: " + std::string(caseName(opCode)));
    return false;
  }
  CaseNotificationHandler replaced;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto& slot = handlers_[opCode];
  replaced = std::exchange(slot, std::move(handler));
  return true;
}

void NotificationHandlerTable::removeHandler(OPCode opCode) {
  CaseNotificationHandler removed;
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(opCode);
  if (it == handlers_.end()) return;
  removed = std::move(it->second);
  handlers_.erase(it);
}

std::optional<CaseNotificationHandler> NotificationHandlerTable::action(OPCode opCode) const {
  const Entry* entry = findEntry(opCode);
  if (!entry) {
    print(PrintCategory::Error,
          "Action not defined for this OPCode: " + std::string(caseName(opCode)));
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(opCode);
    if (it != handlers_.end()) return it->second;
  }
  print(PrintCategory::Error, std::string(entry->handlerType) + " for " +
                                  std::string(caseName(opCode)) +
                                  " is not available in this build; notification dropped");
  return std::nullopt;
}

std::vector<OPCode> NotificationHandlerTable::unhandledOpCodes() const {
  std::vector<OPCode> unhandled;
  std::lock_guard lock(mutex_);
  for (const Entry& entry : opCodeMapper) {
    if (!handlers_.contains(entry.opCode)) unhandled.push_back(entry.opCode);
  }
  return unhandled;
}

std::optional<CaseNotificationHandler> action(OPCode opCode) {
  return NotificationHandlerTable::shared()->action(opCode);
}

}  // namespace tessaryn
