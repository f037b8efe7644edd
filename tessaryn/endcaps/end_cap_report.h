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

/// Sends the two power requests through the request path; keeps no state.
/// Thread safety: any thread. Completions run where the request path answers: the processing
/// thread for a reply, the main thread for a time-out.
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

/// Thread safety: any thread; any number of requests may be outstanding. Completions run where
/// the request path answers, not moved to the main queue.
class TESSARYN_EXPORT EndCapReport {
 public:
  /// Over the process-wide request path.
  EndCapReport();

  /// Sends the raw values of A and B on OPC_ENDCAP_PWR; the reply's payload is not read.
  void setEndCapStatus(EndCapStatus status, EndCapSetCompletion completionHandler);
  /// Reads OPC_ENDCAP_PWR_CND: A's byte, then B's.
  void getEndCapStatus(EndCapGetCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit EndCapReport(std::shared_ptr<HardwareRequester> requester);

  EndCapRouter router_;
};

}  // namespace tessaryn
