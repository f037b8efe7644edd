// The end caps' handlers, each for its row.
#include "tessaryn/endcaps/endcap_notification_handlers.h"

#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/endcaps/mpos_bypass_manager.h"
#include "tessaryn/endcaps/mpos_report.h"

namespace tessaryn {

// Binds the case link's opcodes to the end caps' handler types, so that each notification payload
// is decoded by the type in its row. Both back-cap opcodes share one handler, so card-reader
// replies take the same path from either port.
void registerEndCapNotificationHandlers(NotificationHandlerTable& table) {
  table.registerHandler<BarcodeScannerNotificationHandler>(OPCode::OPC_ENDCAP_A_DATA_OUT);
  table.registerHandler<MPOSResponseNotificationHandler>(OPCode::OPC_BACKCAP_B_USB_DATA_IN);
  table.registerHandler<MPOSResponseNotificationHandler>(OPCode::OPC_BACKCAP_A_USB_DATA_IN);
  table.registerHandler<MPOSDeviceConnectionNotificationHandler>(
      OPCode::OPC_MPOS_Device_Connection_Status);
}

}  // namespace tessaryn
