// Everything the barcode decoder on end cap A sends (OPC_ENDCAP_A_DATA_OUT): acknowledgements
// go to the waiting routers, decoded data is checked, acknowledged to the decoder and
// assembled into barcodes which, once finished, are typed in HID mode, announced with the scan
// sound, delivered to the scan observers, stored and handed to the upload; revision replies go
// to the log.
#pragma once

#include <optional>

#include "tessaryn/platform/clock.h"
#include "tessaryn/model/barcode.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/notification_registry.h"
#include "tessaryn/link/end_cap_message.h"

namespace tessaryn {

class EndCapMessage;

// Gathers one barcode from the decoder's data messages. A damaged packet is refused (nothing
// of it kept); a barcode whose next message does not come within kAssemblyTimeout, or that
// stray bytes began before a real packet arrived, is dropped.
// Thread safety: one object used from one thread at a time.
class BarcodeAssembler {
 public:
  struct Outcome {
    // The message was taken: tell the decoder.
    bool acknowledge = false;
    // The packet's checksum was wrong: ask the decoder to send it again.
    bool resend = false;
    std::optional<Barcode> finished;
  };

  static constexpr tessaryn::platform::TimeInterval kAssemblyTimeout = 3.0;

  // One decoded-data or raw-data message and the payload it was read from.
  Outcome receive(const EndCapMessage& message, ByteSpan payload, tessaryn::platform::Date now,
                  ScanMode scanMode);
  void reset();
  bool isAssembling() const { return scannedBarcode_.has_value(); }

 private:
  std::optional<Barcode> scannedBarcode_;
  bool lastBitFound_ = false;
  bool startedByPacket_ = false;
  tessaryn::platform::Date lastActivity_;
};

// Thread safety: parseData() runs on the session's processing thread, one payload at a time
// (the assembly state is nevertheless kept under a lock); the registry from any thread.
// Observers are called on the main queue.
class BarcodeScannerNotificationHandler {
 public:
  BarcodeScannerNotificationHandler() = delete;

  static void parseData(const std::optional<Bytes>& data);

  // The scan observers (BarcodeScanReport registers and removes them).
  static TessarynNotificationCenter<Barcode>& observers();

  // Forgets a barcode being assembled; called when the case disconnects.
  static void resetAssembly();
};

}  // namespace tessaryn
