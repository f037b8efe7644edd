/// @file
/// The barcode-scanner end cap: the router that sends decoder commands and waits for the
/// decoder's acknowledgement, the host-facing report (end-cap power, scan sessions, beeper,
/// aimer, illumination, scanning, sleep and wake-up, scan mode, history, scan observers), and
/// the seam through which stored scans reach the web service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/model/barcode.h"
#include "tessaryn/endcaps/end_cap_report.h"
#include "tessaryn/link/end_cap_enums.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;
class VintraMessage;
enum class OPCode : std::uint16_t;

/// No error once the command was acknowledged (or, for commands that are not waited for, once
/// the case replied); else why not.
using ScannerCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

/// Sends decoder commands as case requests. A waited command completes with the decoder's
/// acknowledgement (no error), its refusal (the cause's error) or, 3.0 s after the case's
/// reply, the request time-out. Each waited command keeps its own entry and its own time-out;
/// acknowledgements answer the entries in the order their commands were sent.
/// Thread safety: any thread. Completions run on the processing thread (replies and
/// acknowledgements) or the main thread (time-outs), each exactly once.
class TESSARYN_EXPORT BarcodeScanRouter : public std::enable_shared_from_this<BarcodeScanRouter> {
 public:
  /// Seconds a waited command waits for the decoder's acknowledgement after the case's reply.
  static constexpr tessaryn::platform::TimeInterval kAcknowledgementWait = 3.0;

  ~BarcodeScanRouter();

  /// Sends a decoder command and completes with its acknowledgement, refusal or time-out.
  void sendRequestAndWaitForAcknowledgement(std::shared_ptr<VintraMessage> request,
                                            ScannerCompletion completionHandler);
  /// Completes as soon as the case has replied, with the request path's error or none.
  void setRequestWithoutWaitingForAck(std::shared_ptr<VintraMessage> request,
                                      ScannerCompletion completionHandler);
 private:
  // The internal AcknowledgementForEndCapA notification; its object is the decoder's
  // acknowledgement EndCapMessage.
  void acknowledgementNotification(const tessaryn::platform::Notification& notification);

  // A router over `requester`, listening for the decoder's acknowledgements: the framework's
  // and the tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  static std::shared_ptr<BarcodeScanRouter> create(std::shared_ptr<HardwareRequester> requester);
  explicit BarcodeScanRouter(std::shared_ptr<HardwareRequester> requester);

  struct EndCapResponse {
    std::uint64_t id;
    ScannerCompletion completionHandler;
  };
  void timeOut(std::uint64_t id);

  std::shared_ptr<HardwareRequester> requester_;
  tessaryn::platform::NotificationCenter::Token token_ = 0;
  std::mutex mutex_;
  // Oldest first; a handful at most (one per command awaiting its acknowledgement).
  std::vector<EndCapResponse> pending_;
  std::uint64_t nextId_ = 0;
};

/// The host's view of the barcode scanner end cap: its power, scan sessions, beeper, aimer,
/// illumination, sleep and wake-up, the scan mode, the stored scans and observers of each scan.
///
/// The scanner's opcodes are fixed when the report is made: a report made before the case (or
/// its scanner) was known answers "Device Not Present" until a new one is made. Each
/// completion is called once, never inside the call. Errors, all of kTessarynErrorDomain:
/// "Device Not Present" (7) without a scanner, nothing sent; for a decoder command, the
/// decoder's refusal (ECErrorCode, e.g. 6 "Host Directive Denied. (DENIED)") or 253 "Request
/// Timeout" when no acknowledgement came within 3 s of the case's reply; and the request
/// path's errors (EndCapReport lists them).
/// Thread safety: any thread. "Device Not Present" and the scan mode's change are answered on
/// the main queue, after the call has returned; other completions run where the router
/// answers (the processing thread, the main thread for a time-out); scan callbacks and the
/// history on the main queue.
class TESSARYN_EXPORT BarcodeScanReport {
 public:
  /// The stored scans, or none with the error.
  using HistoryCompletion =
      std::function<void(std::optional<std::vector<Barcode>>, std::optional<tessaryn::platform::NSError>)>;
  /// The scanner's end cap power state (off when unknown), with the request path's error.
  using StatusCompletion = std::function<void(PowerCondition, std::optional<tessaryn::platform::NSError>)>;

  /// Over the process-wide request path.
  BarcodeScanReport();

  /// The process-wide scan mode; hid at start.
  static ScanMode barcodeScanMode();
  /// Sets the process-wide scan mode at once; the completion runs on the main queue after this
  /// has returned, without error.
  static void setScanMode(ScanMode mode, const ScannerCompletion& completionHandler);

  /// Every finished barcode reaches `callback` on the main queue; registering an identifier
  /// again replaces its callback.
  static void registerForBarcodeScanNotification(std::string identifier,
                                                 std::function<void(const Barcode&)> callback);
  /// Removes the scan observer under `identifier`; one that is not registered is ignored.
  static void deRegisterForNotification(const std::string& identifier);

  /// Reads up to `count` (0: all) stored scans of the connected case from the store, newest
  /// first. The completion runs on the main queue after this has returned, with the scans (an
  /// empty list when none are stored), or none and an error: without a connected case
  /// HwCommunicationErrorCode::caseNotConnected (code 1, "Smart case is not connected, please
  /// connect the case."), when the store cannot be read ErrorCode::unknown (255).
  void getHistoricalBarcodeScanned(std::size_t count, HistoryCompletion completionHandler);

  /// Powers the scanner's end cap on or off (the other end cap unchanged); "Device Not Present"
  /// without a scanner.
  void setBarcodeScannerStatus(PowerCondition status, ScannerCompletion completionHandler);
  /// Reads the power condition of the scanner's end cap; off, with the read's error if any,
  /// when it cannot tell (no scanner, a failed read).
  void getBarcodeScannerStatus(StatusCompletion completionHandler);

  /// Starts a scan session of the decoder; the scans it reads reach the scan observers.
  void startScan(ScannerCompletion completionHandler);
  /// The entry point for a press of the case's action button: in HID mode it starts a scan
  /// session and reports nothing; in standard mode it does nothing. Without a scanner the
  /// completion gets "Device Not Present".
  void startScanForHID(ScannerCompletion completionHandler);
  /// Stops the decoder's scan session.
  void stopScan(ScannerCompletion completionHandler);
  /// Makes the decoder beep.
  void makeBeepSound(ScannerCompletion completionHandler);
  /// Switches the aimer on or off.
  void setAimStatus(bool isON, ScannerCompletion completionHandler);
  /// Enables or disables scanning.
  void setScanStatus(bool isEnabled, ScannerCompletion completionHandler);
  /// Switches the illumination on or off.
  void setIllumination(bool isOn, ScannerCompletion completionHandler);
  /// The completion reports the acknowledgement; the revision goes to the log.
  void getScannerRevision(ScannerCompletion completionHandler);
  /// Puts the decoder to sleep.
  void sleep(ScannerCompletion completionHandler);
  /// Wakes the decoder; "Device Not Present" without a scanner.
  void wakeup(ScannerCompletion completionHandler);

  /// Types `text` through the case as keyboard codes, 25 per request, in order; returns at
  /// once and reports nothing (a failed request goes to the log).
  void sendKeyboardCodeString(const std::string& text);
  /// Tells the decoder its data arrived. Not waited for: the decoder does not acknowledge an
  /// acknowledgement. Looks the scanner up at call time.
  void sendAcknowledgementMessage(ScannerCompletion completionHandler);
  /// Asks the decoder to send its last packet again (its checksum was wrong).
  void sendResendRequest(ScannerCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit BarcodeScanReport(std::shared_ptr<HardwareRequester> requester);

  std::optional<OPCode> sendOpCode() const { return sendOpCode_; }
  void sendCommand(ECOPCode opCode, ScannerCompletion completionHandler);

  std::shared_ptr<HardwareRequester> requester_;
  std::shared_ptr<BarcodeScanRouter> barcodeScanRouter_;
  std::shared_ptr<EndCapReport> endcapReport_;
  std::optional<OPCode> sendOpCode_;
};

}  // namespace tessaryn
