// Classification, checking and assembly of what the decoder sends.
#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"

#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tessaryn/platform/notification_center.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/barcode_upload_seam.h"
#include "tessaryn/webservice/retry_policy.h"
#include "tessaryn/webservice/upload_services.h"
#include "tessaryn/link/end_cap_message.h"
#include "tessaryn/core/audio_players.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/byte_conversions.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/notification_posting.h"

namespace tessaryn {
namespace {

void logHardware(const std::string& text) {
  print(PrintCategory::HwCommunication, text);
}

struct BarcodeAssembly {
  std::mutex mutex;
  BarcodeAssembler assembler;
  tessaryn::platform::NotificationCenter::Token disconnectToken = 0;
};

BarcodeAssembly& barcodeAssembly() {
  static BarcodeAssembly* state = [] {
    auto* made = new BarcodeAssembly;
    // A barcode cut off by a disconnection never finishes: the next scan starts afresh.
    made->disconnectToken = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
        NotificationName::AccessoryDisconnected,
        [](const tessaryn::platform::Notification&) { BarcodeScannerNotificationHandler::resetAssembly(); });
    return made;
  }();
  return *state;
}

void ackMessage(const std::shared_ptr<const EndCapMessage>& message) {
  logHardware("Acknowledgement notification received.");
  tessaryn::platform::NotificationCenter::defaultCenter().post(NotificationName::AcknowledgementForEndCapA,
                                                     message);
}

void revisionMessage(const EndCapMessage& message) {
  if (!message.data()) return;
  const auto text = asciiString(*message.data());
  if (!text) return;
  std::vector<std::string> pieces;
  std::istringstream words(*text);
  for (std::string piece; words >> piece;) pieces.push_back(piece);
  pieces.resize(std::max<std::size_t>(pieces.size(), 3));
  logHardware("SW revision " + pieces[0] + "\nBoard type(N/F) " + pieces[1] + "\nEngine code " + pieces[2]);
}

// One finished barcode: typed, announced, stored, delivered and handed to the upload. It is
// stored before the host is handed it, so that a process killed after the host saw it still
// has it.
void finish(const Barcode& barcode) {
  if (BarcodeScanReport::barcodeScanMode() == ScanMode::hid) {
    BarcodeScanReport().sendKeyboardCodeString(barcode.barcode());
  }
  BarcodeAudioManager().playAudio();
  auto row = MOBarcode::storeBarcode(barcode);
  NotificationPosting::post(BarcodeScannerNotificationHandler::observers(), barcode);
  if (row) {
    barcodeUploadService()->submitBarcodeData(std::move(row));
  } else {
    // Kept for later (the store could not take it, or its case is not current yet): work the
    // phone asks of the server all the same, which sets the pace a backlog drains at after an
    // outage.
    RetryPolicy::shared().noteDemand(1);
  }
}

void decodedDataMessage(const EndCapMessage& message, ByteSpan payload) {
  auto& state = barcodeAssembly();
  BarcodeAssembler::Outcome outcome;
  {
    std::lock_guard lock(state.mutex);
    outcome = state.assembler.receive(message, payload, tessaryn::platform::now(),
                                      BarcodeScanReport::barcodeScanMode());
  }
  if (outcome.resend) {
    // Nothing of a damaged packet is kept; the decoder sends it again.
    print(PrintCategory::Error, "Decoded data with a wrong checksum refused; resend requested");
    BarcodeScanReport().sendResendRequest([](std::optional<tessaryn::platform::NSError>) {});
    return;
  }
  if (outcome.acknowledge) {
    BarcodeScanReport().sendAcknowledgementMessage([](std::optional<tessaryn::platform::NSError>) {
      print(PrintCategory::HwCommunication, "Acknowledgement message sent to vevezirod.");
    });
  }
  if (outcome.finished) {
    logHardware("Final response of " + std::to_string(outcome.finished->barcode().size()) + " characters");
    finish(*outcome.finished);
  }
}

}  // namespace

TessarynNotificationCenter<Barcode>& BarcodeScannerNotificationHandler::observers() {
  static auto* registry = new TessarynNotificationCenter<Barcode>();
  return *registry;
}

void BarcodeScannerNotificationHandler::resetAssembly() {
  auto& state = barcodeAssembly();
  std::lock_guard lock(state.mutex);
  state.assembler.reset();
}

BarcodeAssembler::Outcome BarcodeAssembler::receive(const EndCapMessage& message, ByteSpan payload,
                                                    tessaryn::platform::Date now, ScanMode scanMode) {
  Outcome outcome;
  if (!message.data() || message.data()->empty()) return outcome;
  const bool packet = message.type() == ECMessageType::packeted;
  std::string text;
  if (packet) {
    if (!EndCapMessage::hasValidChecksum(payload)) {
      outcome.resend = true;
      return outcome;
    }
    // One character per byte: a continuation packet ends in its two checksum bytes, which
    // come off again below as two characters.
    text.assign(message.data()->begin(), message.data()->end());
  } else {
    auto ascii = asciiString(*message.data());
    if (!ascii) return outcome;
    text = std::move(*ascii);
  }
  logHardware("Data notification received with " + std::to_string(text.size()) + " characters");

  if (scannedBarcode_ &&
      (now.sinceReferenceDate - lastActivity_.sinceReferenceDate > kAssemblyTimeout ||
       (packet && !startedByPacket_))) {
    // A stale barcode, or one begun by stray bytes, does not swallow a new scan.
    logHardware("Unfinished barcode dropped");
    reset();
  }
  lastActivity_ = now;
  if (scannedBarcode_) {
    scannedBarcode_->append(text);
    scannedBarcode_->setReceivedStringLength(scannedBarcode_->receivedStringLength() +
                                             message.messageLength());
  } else {
    scannedBarcode_.emplace(text, message.totalMessageLength(), message.messageLength(), now,
                            message.barcodeType(), scanMode);
    startedByPacket_ = packet;
  }
  if (packet && message.status() == ECMessageStatus::none) lastBitFound_ = true;

  auto& barcode = *scannedBarcode_;
  if (barcode.expectedStringLength() > barcode.receivedStringLength()) return outcome;
  outcome.acknowledge = true;
  if (lastBitFound_) {
    outcome.finished = std::move(barcode);
    reset();
  } else {
    barcode.removeChecksumValue();
  }
  return outcome;
}

void BarcodeAssembler::reset() {
  scannedBarcode_.reset();
  lastBitFound_ = false;
  startedByPacket_ = false;
}

void BarcodeScannerNotificationHandler::parseData(const std::optional<Bytes>& data) {
  if (!data) {
    print(PrintCategory::Error, "BarcodeScannerNotificationHandler: Notification without data");
    return;
  }
  const auto message = EndCapMessage::endCapMessage(*data);
  if (!message) return;
  switch (message->type()) {
    case ECMessageType::ack:
      ackMessage(message);
      break;
    case ECMessageType::packeted:
    case ECMessageType::rawData:
      decodedDataMessage(*message, *data);
      break;
    case ECMessageType::replyRevision:
      revisionMessage(*message);
      break;
    case ECMessageType::request:
    case ECMessageType::nullChar:
      break;
  }
}

}  // namespace tessaryn
