/// @file
/// Carries the case-level commands of the public case report to the case: battery status,
/// sensor list, the part and revision numbers of the two end caps, software reset, charging the
/// phone from the case battery and the battery-status update interval. The report builds each
/// request; the router sends it through the request path, decodes the reply's payload and calls
/// the caller's completion once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/model/battery_info.h"
#include "tessaryn/model/sensor.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;
class VintraMessage;

/// Charging durations in seconds: none stops charging the phone, infinite charges without a
/// time limit.
inline constexpr std::uint16_t ChargeTimeNone = 0;
/// Charges without a time limit.
inline constexpr std::uint16_t ChargeTimeInfinite = 0xFFFF;

/// A value with no error, or the fallback (nothing, or 0) with the request path's error. A
/// reply without payload gives the fallback and no error.
using BatteryDetailsCompletion =
    std::function<void(std::optional<BatteryInfo>, std::optional<tessaryn::platform::NSError>)>;
/// The sensor list, or none with the error.
using SensorListCompletion =
    std::function<void(std::optional<std::vector<Sensor>>, std::optional<tessaryn::platform::NSError>)>;
/// A number (0 on failure), with the error.
using IntegerCompletion = std::function<void(std::int64_t, std::optional<tessaryn::platform::NSError>)>;
/// No error for any reply the request path accepted; the reply's payload is not read.
using CommandCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

/// Sends VevezIrodReport's case-level requests to the case and decodes their replies.
///
/// Keeps no state: it never reads the opcode or payload of the message it is given, so a
/// report may send several of its requests through one operation.
/// Thread safety: any thread. Each completion runs once, on the thread the request path answers
/// on (the processing queue for a reply, the main queue for a time-out, a worker thread for a
/// cancelled request), never inside the call.
/// The request path's errors, all of kTessarynErrorDomain: the case's status (ErrorCode, e.g.
/// 7 "Device Not Present"), 253 "Request Timeout" when no reply came within the request's 2 s
/// (as without a connected case), 252 when the request was cancelled (the case went away), 2
/// (invalidData) for a reply without a status, 3 (invalidResponse) for no reply message.
class TESSARYN_EXPORT VevezIrodRouter {
 public:
  /// Over the process-wide request queue.
  VevezIrodRouter();
  virtual ~VevezIrodRouter() = default;

  /// The 7-byte battery record. A payload too short for the record gives nothing and the
  /// request path's invalid-data error.
  virtual void getVevezIrodBatteryDetails(std::shared_ptr<VintraMessage> requestMessage,
                                          BatteryDetailsCompletion completionHandler);
  /// The sensor list (or the sensor identifiers) with the rows the framework derives.
  void getListOfSensors(std::shared_ptr<VintraMessage> requestMessage,
                        SensorListCompletion completionHandler);
  /// Exactly two bytes, low byte first; any other length gives 0.
  void getEndcapOnePartNumber(std::shared_ptr<VintraMessage> requestMessage,
                              IntegerCompletion completionHandler);
  /// Exactly two bytes, low byte first; any other length gives 0.
  void getEndcapTwoPartNumber(std::shared_ptr<VintraMessage> requestMessage,
                              IntegerCompletion completionHandler);
  /// The first byte as 0-255.
  void getEndcapOneRevision(std::shared_ptr<VintraMessage> requestMessage,
                            IntegerCompletion completionHandler);
  /// The first byte as 0-255.
  void getEndcapTwoRevision(std::shared_ptr<VintraMessage> requestMessage,
                            IntegerCompletion completionHandler);
  /// Sends the prepared reset request.
  void softwareReset(std::shared_ptr<VintraMessage> requestMessage,
                     CommandCompletion completionHandler);
  /// The request carries the duration in seconds, two bytes low byte first.
  void chargeSmartphone(std::shared_ptr<VintraMessage> requestMessage,
                        CommandCompletion completionHandler);
  /// The request carries the host's interval, two bytes low byte first, in the case's unit.
  void setCaseBatteryStatusUpdateInterval(std::shared_ptr<VintraMessage> requestMessage,
                                          CommandCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit VevezIrodRouter(std::shared_ptr<HardwareRequester> requester);

  void getPartNumber(std::shared_ptr<VintraMessage> requestMessage,
                     IntegerCompletion completionHandler);
  void getRevision(std::shared_ptr<VintraMessage> requestMessage,
                   IntegerCompletion completionHandler);

  const std::shared_ptr<HardwareRequester> requester_;
};

}  // namespace tessaryn
