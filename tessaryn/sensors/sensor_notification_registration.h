// The sensors' share of the notification-handler table: the samples (acceleration,
// environment, inertial unit, motion), the alert events, the shock events and the calibration
// status.
#pragma once

#include "tessaryn/link/notification_handler_table.h"

namespace tessaryn {

// Puts this folder's handlers in their rows of `table`.
void registerSensorNotificationHandlers(NotificationHandlerTable& table);

}  // namespace tessaryn
