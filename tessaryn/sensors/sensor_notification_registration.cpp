// The sensors' handlers, each for its row.
#include "tessaryn/sensors/sensor_notification_registration.h"

#include "tessaryn/sensors/alert_notification_handlers.h"
#include "tessaryn/sensors/motion_notification_handler.h"
#include "tessaryn/sensors/sensor_calibration.h"
#include "tessaryn/sensors/sensor_notification_handlers.h"
#include "tessaryn/sensors/shock_data_notification_handler.h"

namespace tessaryn {

// Binds each opcode to the handler type that decodes its payload. Handlers are named as types, not
// objects: those with deleted constructors cannot be instantiated and work through static
// functions.
void registerSensorNotificationHandlers(NotificationHandlerTable& table) {
  table.registerHandler<AccelerationNotificationHandler>(OPCode::OPC_READ_ACCELEROMETER);
  table.registerHandler<EnvironmentNotificationHandler>(OPCode::OPC_READ_ENVIRONMENTAL_SENSORS);
  // Both inertial opcodes share one handler because their payloads have one layout, so observers
  // receive six-axis and nine-axis readings from a single registry.
  table.registerHandler<IMUNotificationHandler>(OPCode::OPC_READ_IMU_SENSOR_6D);
  table.registerHandler<IMUNotificationHandler>(OPCode::OPC_READ_IMU_SENSOR_9D);
  table.registerHandler<BarometricAlertNotificationHandler>(OPCode::OPC_BAROMETRIC_ALERT_EVENT);
  table.registerHandler<HeatIndexAlertNotificationHandler>(OPCode::OPC_HEAT_INDEX_ALERT_EVENT);
  table.registerHandler<IMUIssueNotificationHandler>(OPCode::OPC_IMU_ALERT_EVENT);
  // Calibrations depend on this row: without it no status would reach the waiting requests, and
  // each would end with the time-out 200 seconds after its reply.
  table.registerHandler<SensorCalibrationNotificationHandler>(OPCode::OPC_CALIBRATION_STATUS);
  table.registerHandler<UserDefinedShockDataNotificationHandler>(OPCode::OPC_SHOCK_ALERT_EVENT);
  table.registerHandler<TessarynDefinedShockDataNotificationHandler>(
      OPCode::OPC_PERMANENT_SHOCK_ALERT_EVENT);
  table.registerHandler<MotionNotificationHandler>(OPCode::OPC_READ_MOTION);
  table.registerHandler<MotionEventNotificationHandler>(OPCode::OPC_MOTION_EVENT);
}

}  // namespace tessaryn
