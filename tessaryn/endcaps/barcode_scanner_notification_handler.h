// Everything the barcode decoder on end cap A sends (OPC_ENDCAP_A_DATA_OUT): acknowledgements
// go to the waiting routers, decoded data is checked, acknowledged to the decoder and
// assembled into barcodes which, once finished, are typed in HID mode, announced with the scan
// sound, delivered to the scan observers, stored and handed to the upload; revision replies go
// to the log.
#pragma once

#include <optional>

#include "platform/clock.h"
#include "tessaryn/endcaps/barcode.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/notification_registry.h"

namespace tessaryn {

// Thread safety: parseData() runs on the session's processing thread, one payload at a time
// (the assembly state is nevertheless kept under a lock); the registry from any thread.
// Observers are called on the main queue.
class BarcodeScannerNotificationHandler {
 public:
  // A barcode whose next packet has not come for this long is dropped.
  static constexpr platform::TimeInterval kAssemblyTimeout = 3.0;

  BarcodeScannerNotificationHandler() = delete;

  static void parseData(const std::optional<Bytes>& data);

  // The scan observers (BarcodeScanReport registers and removes them).
  static TessarynNotificationCenter<Barcode>& observers();

  // Forgets a barcode being assembled; called when the case disconnects.
  static void resetAssembly();
};

}  // namespace tessaryn
