// The notification opcode table and its registered handlers.
#include "tessaryn/link/notification_handler_table.h"

#include <algorithm>

#include "tessaryn/link/log_print.h"

namespace tessaryn {

namespace {

using Entry = NotificationHandlerTable::Entry;

// Pairs a constant list of opcode rows with a map of the handlers registered so far. Both
// registering and looking up search the rows first, so the map holds only opcodes that have a row.
// The rows never change and are read without the lock; the mutex guards the map alone. The names
// in the rows serve log text and are not checked against the handler that is registered.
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
  // The pointer leads into a constant array with static lifetime, so callers may keep it without
  // holding the lock.
  return it == opCodeMapper.end() ? nullptr : &*it;
}

}  // namespace

const std::array<Entry, NotificationHandlerTable::kEntryCount>&
NotificationHandlerTable::entries() {
  return opCodeMapper;
}

const std::shared_ptr<NotificationHandlerTable>& NotificationHandlerTable::shared() {
  // The subsystems that own handlers put them in when the framework is set up: filling it
  // here would pull every subsystem into the link.
  // Never destroyed: the case link's threads look handlers up while the process exits.
  static const auto* table =
      new std::shared_ptr<NotificationHandlerTable>(std::make_shared<NotificationHandlerTable>());
  return *table;
}

bool NotificationHandlerTable::registerHandler(OPCode opCode, CaseNotificationHandler handler) {
  if (!findEntry(opCode)) {
    print(PrintCategory::Error,
          "No notification handler can be registered for OPCode: " + std::string(caseName(opCode)));
    return false;
  }
  // Stored, an empty function would come back from action() as a present handler and throw
  // std::bad_function_call when called.
  if (!handler) {
    print(PrintCategory::Error,
          "Empty notification handler not registered for OPCode: " + std::string(caseName(opCode)));
    return false;
  }
  // Declared before the guard, so destroyed after it: a captured object whose destructor calls
  // back into this table would otherwise deadlock on the non-recursive mutex.
  CaseNotificationHandler replaced;  // released outside the lock
  std::lock_guard lock(mutex_);
  // A first registration creates an empty slot here, so the exchange below serves both adding and
  // replacing.
  auto& slot = handlers_[opCode];
  replaced = std::exchange(slot, std::move(handler));
  return true;
}

void NotificationHandlerTable::removeHandler(OPCode opCode) {
  CaseNotificationHandler removed;
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(opCode);
  if (it == handlers_.end()) return;
  // Moved out before the erase, which would otherwise destroy the handler's captures under the
  // lock.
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
    // The caller gets a copy made under the lock, so a handler removed or replaced meanwhile can
    // still be run once more by whoever already fetched it.
    if (it != handlers_.end()) return it->second;
  }
  // Reached only for an opcode that has a row but no handler yet; the lock is already released
  // when this is logged.
  print(PrintCategory::Error, std::string(entry->handlerType) + " for " +
                                  std::string(caseName(opCode)) +
                                  " is not available in this build; notification dropped");
  return std::nullopt;
}

std::vector<OPCode> NotificationHandlerTable::unhandledOpCodes() const {
  std::vector<OPCode> unhandled;
  std::lock_guard lock(mutex_);
  // Walking the rows rather than the map gives table order. With only OPC_READ_IMU_SENSOR_6D
  // registered, eighteen opcodes remain, OPC_READ_IMU_SENSOR_9D among them, because registration
  // is per opcode even where two rows name one handler type.
  for (const Entry& entry : opCodeMapper) {
    if (!handlers_.contains(entry.opCode)) unhandled.push_back(entry.opCode);
  }
  return unhandled;
}

std::optional<CaseNotificationHandler> action(OPCode opCode) {
  return NotificationHandlerTable::shared()->action(opCode);
}

}  // namespace tessaryn
