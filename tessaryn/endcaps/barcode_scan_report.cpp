// The scanner's router and report.
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/barcode_upload_seam.h"

#include <atomic>
#include <iterator>
#include <utility>

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/database/mo_barcode.h"
#include "tessaryn/model/connected_vevez_irod.h"
#include "tessaryn/endcaps/barcode_scanner_notification_handler.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/webservice/upload_services.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/requester_access.h"
#include "tessaryn/link/op_code.h"

namespace tessaryn {
namespace {

// Drives the barcode scanner on an end cap: it sends commands, matches acknowledgements to them,
// and hands out the upload service. The report looks up the op code the scanner listens on and
// passes messages to its router. The router either waits for the acknowledgement notification,
// with a time-out, or answers once the message is sent. Waiting requests sit in a list under a
// mutex, and their completions run outside it. The scan mode and the upload service belong to the
// process, not to one report.
std::atomic<ScanMode> currentScanMode{ScanMode::hid};

constexpr std::uint8_t kWakeUpPayload[] = {0x01, 0x00, 0xFF, 0x01};

// Asked anew on each call, so the answer follows the accessory connected at that moment; without a
// connected case there is no value.
std::optional<EndCapNumber> scannerEndCap() {
  const auto vevezIrod = connectedVevezIrod();
  if (!vevezIrod) return std::nullopt;
  return vevezIrod->connectedToEndCap(PeripheralId::zebraBCS);
}

std::optional<OPCode> scannerSendOpCode() {
  const auto vevezIrod = connectedVevezIrod();
  if (!vevezIrod) return std::nullopt;
  const auto opCodes = vevezIrod->opCode(PeripheralId::zebraBCS);
  if (!opCodes) return std::nullopt;
  return opCodes->sendOpCode;
}

// Wraps a command as coming from the case. Only the resend request passes data; the others go out
// with the op code alone.
std::shared_ptr<const EndCapMessage> command(ECOPCode opCode, std::optional<Bytes> data = {}) {
  return std::make_shared<EndCapMessage>(opCode, ECMessageSource::vevezIrod, ECMessageStatus::none,
                                         std::nullopt, std::move(data));
}

// The common answer when the scanner cannot be addressed. Callers return straight after it, as it
// has taken over their completion.
void deviceNotFound(ScannerCompletion completion) {
  detail::answerOnMain(std::move(completion), makeNSError(ErrorCode::deviceNotPresent));
}

// Held at each use of the slot below. The live service is also made under it on first use, so
// makeLiveBarcodeUpload() must not call barcodeUploadService(), which would lock the same mutex
// again.
std::mutex barcodeUploadMutex;
// Never destroyed: the case link's threads hand scans over while the process exits.
std::shared_ptr<BarcodeUploadService>& barcodeUploadServiceSlot() {
  static auto* service = new std::shared_ptr<BarcodeUploadService>(makeLiveBarcodeUpload());
  return *service;
}

}  // namespace

// --- Router ------------------------------------------------------------------------------------

std::shared_ptr<BarcodeScanRouter> BarcodeScanRouter::create(
    std::shared_ptr<HardwareRequester> requester) {
  // The observer is added here and not in the constructor, because a weak pointer can only be
  // taken once a shared pointer owns the router.
  auto router = std::shared_ptr<BarcodeScanRouter>(new BarcodeScanRouter(std::move(requester)));
  std::weak_ptr<BarcodeScanRouter> weak = router;
  // The observer holds the router weakly. A strong hold would keep it alive for good, since the
  // observer is removed only in the destructor.
  router->token_ = tessaryn::platform::NotificationCenter::defaultCenter().addObserver(
      NotificationName::AcknowledgementForEndCapA, [weak](const tessaryn::platform::Notification& n) {
        if (auto self = weak.lock()) self->acknowledgementNotification(n);
      });
  return router;
}

BarcodeScanRouter::BarcodeScanRouter(std::shared_ptr<HardwareRequester> requester)
    : requester_(std::move(requester)) {}

BarcodeScanRouter::~BarcodeScanRouter() {
  tessaryn::platform::NotificationCenter::defaultCenter().removeObserver(token_);
}

// Completes once, with the send's error, the time-out, the cause named in the acknowledgement, or
// no error. The wait begins only after the send has succeeded, so time spent sending does not
// count towards kAcknowledgementWait.
void BarcodeScanRouter::sendRequestAndWaitForAcknowledgement(std::shared_ptr<VintraMessage> request,
                                                             ScannerCompletion completionHandler) {
  requester_->send(
      std::move(request),
      [self = shared_from_this(), completion = std::move(completionHandler)](
          std::shared_ptr<VintraMessage>, std::optional<tessaryn::platform::NSError> error) mutable {
        // A message that was not sent gets no acknowledgement, so it is answered at once and never
        // enters the list.
        if (error) {
          if (completion) completion(std::move(error));
          return;
        }
        std::uint64_t id = 0;
        {
          std::lock_guard lock(self->mutex_);
          id = ++self->nextId_;
          // An empty completion is queued too. Acknowledgements are matched by order, so leaving
          // it out would hand its acknowledgement to the next request.
          self->pending_.push_back({id, std::move(completion)});
        }
        // The time-out step holds the router, so the wait outlives the report that began it.
        tessaryn::platform::DispatchQueue::main().asyncAfter(kAcknowledgementWait,
                                                   [self, id] { self->timeOut(id); });
      });
}

// Nothing enters the waiting list here, so the completion tells only how the sending went.
void BarcodeScanRouter::setRequestWithoutWaitingForAck(std::shared_ptr<VintraMessage> request,
                                                       ScannerCompletion completionHandler) {
  tessaryn::sendCommand(
      *requester_, std::move(request),
      [completion = std::move(completionHandler)](std::optional<tessaryn::platform::NSError> error) {
        if (completion) completion(std::move(error));
      });
}

// Finds its request by id, because positions shift as others are answered. With 4, 5 and 6
// waiting, an acknowledgement removes 4; the time-out of 4 then finds nothing and does nothing,
// while that of 5 removes 5 and leaves 6 waiting.
void BarcodeScanRouter::timeOut(std::uint64_t id) {
  ScannerCompletion completion;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->id != id) continue;
      completion = std::move(it->completionHandler);
      // Erasing makes the iterator invalid, so the loop must stop right after it.
      pending_.erase(it);
      break;
    }
  }
  // Called after the lock is released: a completion may send the next command, and adding that to
  // the list needs the same mutex.
  if (completion) completion(makeNSError(ErrorCode::requestTimeout));
}

// The notification is not matched by id, so the request that has waited longest takes it: with 4
// and 5 waiting, 4 is answered.
void BarcodeScanRouter::acknowledgementNotification(const tessaryn::platform::Notification& notification) {
  ScannerCompletion completion;
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) {
      print(PrintCategory::Error, "EndcapResponse found nil. This could lead to an error.");
      return;
    }
    completion = std::move(pending_.front().completionHandler);
    pending_.erase(pending_.begin());
  }
  // The entry is already removed at this point, so a request without a completion has still used
  // up its own acknowledgement.
  if (!completion) return;
  const auto* message = notification.objectAs<std::shared_ptr<const EndCapMessage>>();
  // Only a cause in the message makes an error; an acknowledgement without one completes with no
  // error.
  if (message && *message && (*message)->cause())
    return completion(makeNSError(*(*message)->cause()));
  completion(std::nullopt);
}

// --- Report ------------------------------------------------------------------------------------

BarcodeScanReport::BarcodeScanReport()
    : BarcodeScanReport(std::make_shared<HardwareCommunicator>()) {}

// The requester is copied, not moved, because the router and the end cap report send through the
// same one. The op code is looked up once here for sendCommand() and wakeup(); the acknowledgement
// and resend messages look it up anew.
BarcodeScanReport::BarcodeScanReport(std::shared_ptr<HardwareRequester> requester)
    : requester_(requester),
      barcodeScanRouter_(RequesterAccess::create<BarcodeScanRouter>(requester)),
      endcapReport_(RequesterAccess::makeShared<EndCapReport>(requester)),
      sendOpCode_(scannerSendOpCode()) {}

ScanMode BarcodeScanReport::barcodeScanMode() {
  return currentScanMode.load();
}

// Changes the mode for all reports in the process and sends nothing to the scanner, so the
// completion carries no error.
void BarcodeScanReport::setScanMode(ScanMode mode, const ScannerCompletion& completionHandler) {
  currentScanMode.store(mode);
  detail::answerOnMain(completionHandler, std::optional<tessaryn::platform::NSError>{});
}

// The registration goes to the handler's observers, not to this report; it is ended by
// deRegisterForNotification() with the same identifier.
void BarcodeScanReport::registerForBarcodeScanNotification(
    std::string identifier, std::function<void(const Barcode&)> callback) {
  BarcodeScannerNotificationHandler::observers().registerForNotification(std::move(identifier), 0,
                                                                         std::move(callback));
}

void BarcodeScanReport::deRegisterForNotification(const std::string& identifier) {
  BarcodeScannerNotificationHandler::observers().deRegisterForNotification(identifier);
}

// The database's answer is passed on unchanged, records and error alike, but delivered on the main
// thread.
void BarcodeScanReport::getHistoricalBarcodeScanned(std::size_t count,
                                                    HistoryCompletion completionHandler) {
  MOBarcode::getHistoricalData(count, [completion = std::move(completionHandler)](
                                          std::optional<std::vector<Barcode>> barcodes,
                                          std::optional<tessaryn::platform::NSError> error) mutable {
    detail::answerOnMain(std::move(completion), std::move(barcodes), std::move(error));
  });
}

void BarcodeScanReport::setBarcodeScannerStatus(PowerCondition status,
                                                ScannerCompletion completionHandler) {
  const auto endCap = scannerEndCap();
  if (!endCap) return deviceNotFound(std::move(completionHandler));
  // Both ends are set in one request, so the other one must be given as noChange to keep its
  // power. With the scanner on end cap two and status off, the pair is {noChange, off}.
  endcapReport_->setEndCapStatus(
      {*endCap == EndCapNumber::endCapOne ? status : PowerCondition::noChange,
       *endCap == EndCapNumber::endCapTwo ? status : PowerCondition::noChange},
      std::move(completionHandler));
}

void BarcodeScanReport::getBarcodeScannerStatus(StatusCompletion completionHandler) {
  endcapReport_->getEndCapStatus([completion = std::move(completionHandler)](
                                     std::optional<EndCapStatus> status,
                                     std::optional<tessaryn::platform::NSError> error) {
    if (!completion) return;
    const auto endCap = scannerEndCap();
    // The scanner's place is looked up when the answer arrives, not when it was asked for. Without
    // a status or a scanner the result is off with whatever error came, so off without an error
    // can also mean that no scanner is attached.
    if (!status || !endCap) return completion(PowerCondition::off, std::move(error));
    completion(*endCap == EndCapNumber::endCapOne ? status->endCapAStatus : status->endCapBStatus,
               std::move(error));
  });
}

// The common path of the simple commands below: each differs only in its op code, and its
// completion waits for the scanner's acknowledgement.
void BarcodeScanReport::sendCommand(ECOPCode opCode, ScannerCompletion completionHandler) {
  if (!sendOpCode_) return deviceNotFound(std::move(completionHandler));
  barcodeScanRouter_->sendRequestAndWaitForAcknowledgement(
      std::make_shared<VintraMessage>(*sendOpCode_, command(opCode)), std::move(completionHandler));
}

void BarcodeScanReport::startScan(ScannerCompletion completionHandler) {
  sendCommand(ECOPCode::startSession, std::move(completionHandler));
}

void BarcodeScanReport::startScanForHID(ScannerCompletion completionHandler) {
  if (!sendOpCode_) return deviceNotFound(std::move(completionHandler));
  if (barcodeScanMode() != ScanMode::hid) return;
  sendCommand(ECOPCode::startSession, [](std::optional<tessaryn::platform::NSError>) {});
}

void BarcodeScanReport::stopScan(ScannerCompletion completionHandler) {
  sendCommand(ECOPCode::stopSession, std::move(completionHandler));
}

void BarcodeScanReport::makeBeepSound(ScannerCompletion completionHandler) {
  sendCommand(ECOPCode::beep, std::move(completionHandler));
}

void BarcodeScanReport::setAimStatus(bool isON, ScannerCompletion completionHandler) {
  sendCommand(isON ? ECOPCode::aimOn : ECOPCode::aimOff, std::move(completionHandler));
}

void BarcodeScanReport::setScanStatus(bool isEnabled, ScannerCompletion completionHandler) {
  sendCommand(isEnabled ? ECOPCode::scanEnable : ECOPCode::scanDisable,
              std::move(completionHandler));
}

void BarcodeScanReport::setIllumination(bool isOn, ScannerCompletion completionHandler) {
  sendCommand(isOn ? ECOPCode::illuminationOn : ECOPCode::illuminationOff,
              std::move(completionHandler));
}

// The completion says only whether the request was acknowledged; it has no place for the revision
// itself.
void BarcodeScanReport::getScannerRevision(ScannerCompletion completionHandler) {
  sendCommand(ECOPCode::requestRevision, std::move(completionHandler));
}

void BarcodeScanReport::sleep(ScannerCompletion completionHandler) {
  sendCommand(ECOPCode::sleep, std::move(completionHandler));
}

void BarcodeScanReport::wakeup(ScannerCompletion completionHandler) {
  if (!sendOpCode_) return deviceNotFound(std::move(completionHandler));
  // The payload goes out as raw bytes, not wrapped by command(), so this cannot use sendCommand()
  // and repeats its op code test. The acknowledgement is awaited all the same.
  barcodeScanRouter_->sendRequestAndWaitForAcknowledgement(
      std::make_shared<VintraMessage>(
          *sendOpCode_, Bytes(std::begin(kWakeUpPayload), std::end(kWakeUpPayload))), std::move(completionHandler));
}

// A text may need several messages; they are handed over in order without waiting for one another,
// and send errors are dropped. The op code is fixed, so no scanner has to be attached.
void BarcodeScanReport::sendKeyboardCodeString(const std::string& text) {
  for (auto& payload : keyboardCodePayloads(text)) {
    barcodeScanRouter_->setRequestWithoutWaitingForAck(
        std::make_shared<VintraMessage>(OPCode::OPC_SEND_KYBRD_CODE, std::move(payload)),
        [](std::optional<tessaryn::platform::NSError>) {});
  }
}

// This message is itself an acknowledgement, so it must not join the waiting list, where it would
// take the answer meant for a real command.
void BarcodeScanReport::sendAcknowledgementMessage(ScannerCompletion completionHandler) {
  const auto opCode = scannerSendOpCode();
  if (!opCode) return deviceNotFound(std::move(completionHandler));
  barcodeScanRouter_->setRequestWithoutWaitingForAck(
      std::make_shared<VintraMessage>(*opCode, command(ECOPCode::acknowledgementSuccess)),
      std::move(completionHandler));
}

// Tells the scanner that its last message failed, with the checksum error code as the only data
// byte. As with the acknowledgement, the completion reports the sending alone.
void BarcodeScanReport::sendResendRequest(ScannerCompletion completionHandler) {
  const auto opCode = scannerSendOpCode();
  if (!opCode) return deviceNotFound(std::move(completionHandler));
  barcodeScanRouter_->setRequestWithoutWaitingForAck(
      std::make_shared<VintraMessage>(
          *opCode,
          command(ECOPCode::acknowledgementFailed, Bytes{rawValue(ECErrorCode::checksumFailure)})),
      std::move(completionHandler));
}

// Gives a shared pointer of the caller's own, so an upload in progress keeps its service even when
// another is set meanwhile.
std::shared_ptr<BarcodeUploadService> barcodeUploadService() {
  std::lock_guard lock(barcodeUploadMutex);
  return barcodeUploadServiceSlot();
}

void setBarcodeUploadService(std::shared_ptr<BarcodeUploadService> service) {
  std::lock_guard lock(barcodeUploadMutex);
  // Null puts a newly made live service back, so the slot is not left empty by a caller who clears
  // it.
  barcodeUploadServiceSlot() = service ? std::move(service) : makeLiveBarcodeUpload();
}

}  // namespace tessaryn
