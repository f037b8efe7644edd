// Receives the battery status the case sends by itself (opcode 0x0007): keeps the connected
// case's battery text up to date, lets power management look again while the host app is in
// the background, and hands the record to the battery observers.
#pragma once

#include <optional>

#include "tessaryn/model/battery_info.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/notification_handler_table.h"
#include "tessaryn/link/notification_registry.h"

namespace tessaryn {

// Thread safety: parseData() runs on the session's processing thread, one notification at a
// time; the registry may be used from any thread. The power-management check and the
// observers run on the main queue, the check first.
class BatteryStatusNotificationHandler {
 public:
  BatteryStatusNotificationHandler() = delete;

  // The payload of one battery notification; none when it carried none.
  static void parseData(const std::optional<Bytes>& data);

  // The battery observers (VevezIrodReport registers and removes them).
  static TessarynNotificationCenter<BatteryInfo>& observers();
};

// Puts this folder's handler (battery status) in its row of `table`.
void registerDeviceNotificationHandlers(NotificationHandlerTable& table);

}  // namespace tessaryn
