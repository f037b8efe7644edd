/// @file
/// The power of the case's two end caps: one request sets both (an end cap that an operation
/// does not address gets `noChange`), another reads both. The barcode-scanner and card-reader
/// reports switch their own end cap through it, and the sensor report reads it to fill in the
/// power state of the peripherals.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "tessaryn/platform/error.h"
#include "tessaryn/model/power_condition.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;
class VintraMessage;

/// The power conditions of end cap A (end-cap number 1) and end cap B (end-cap number 2).
struct TESSARYN_EXPORT EndCapStatus {
  PowerCondition endCapAStatus = PowerCondition::off;  ///< end cap A's (number 1)
  PowerCondition endCapBStatus = PowerCondition::off;  ///< end cap B's (number 2)

  /// Equal when both are.
  bool operator==(const EndCapStatus&) const = default;
};

/// No error for any reply the request path accepted.
using EndCapSetCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;
/// A status and no error, or no status and an error.
using EndCapGetCompletion =
    std::function<void(std::optional<EndCapStatus>, std::optional<tessaryn::platform::NSError>)>;

/// Sends EndCapReport's two power requests to the case and decodes the power reading; keeps no
/// state.
/// Thread safety: any thread. Completions run where the request path answers: the processing
/// thread for a reply, the main thread for a time-out, a worker thread for a cancelled
/// request.
class TESSARYN_EXPORT EndCapRouter {
 public:
  /// Sends the prepared set-status request.
  void setEndCapStatus(std::shared_ptr<VintraMessage> requestMessage,
                       EndCapSetCompletion completionHandler);
  /// A reply whose payload is not exactly two bytes is the invalid-data error.
  void getEndCapStatus(std::shared_ptr<VintraMessage> requestMessage,
                       EndCapGetCompletion completionHandler);

 private:
  // Over `requester`: the framework's and the tests', through RequesterAccess
  // (link/requester_access.h).
  friend class RequesterAccess;
  explicit EndCapRouter(std::shared_ptr<HardwareRequester> requester);

  std::shared_ptr<HardwareRequester> requester_;
};

/// Switches the power of the case's two end caps (A, number 1, and B, number 2) and reads it.
///
/// Each completion is called once, never inside the call.
/// The request path's errors, all of kTessarynErrorDomain: the case's status (ErrorCode, e.g.
/// 7 "Device Not Present"), 253 "Request Timeout" when no reply came within the request's 2 s
/// (as without a connected case), 252 when the request was cancelled (the case went away), 2
/// (invalidData) for a reply without a status, 3 (invalidResponse) for no reply message.
/// Thread safety: any thread; any number of requests may be outstanding. Completions run where
/// the request path answers (the processing thread for a reply, the main thread for a
/// time-out), not moved to the main queue.
class TESSARYN_EXPORT EndCapReport {
 public:
  /// Over the process-wide request path.
  EndCapReport();

  /// Powers end caps A and B on or off (noChange leaves one as it is), with OPC_ENDCAP_PWR;
  /// the reply's payload is not read.
  void setEndCapStatus(EndCapStatus status, EndCapSetCompletion completionHandler);
  /// Reads both end caps' power conditions (OPC_ENDCAP_PWR_CND: A's byte, then B's); a reply
  /// that is not two bytes gives invalidData (2).
  void getEndCapStatus(EndCapGetCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit EndCapReport(std::shared_ptr<HardwareRequester> requester);

  EndCapRouter router_;
};

}  // namespace tessaryn
