// The end caps' share of the notification-handler table: the barcode scanner's data, the
// card reader's reply packets on both back-cap ports and its connection status.
#pragma once

#include "tessaryn/link/notification_handler_table.h"

namespace tessaryn {

// Puts this folder's handlers in their rows of `table`.
void registerEndCapNotificationHandlers(NotificationHandlerTable& table);

}  // namespace tessaryn
