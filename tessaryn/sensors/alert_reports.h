/// @file
/// The public reports of the case's own alert conditions: the inertial unit's (one condition)
/// and the environment tables (temperature, humidity, barometric pressure, heat index), with
/// their routers; and the registration of host observers for the case's inertial alert events.
/// The framework carries the thresholds and durations as the case gives them and never judges
/// them itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/error.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/alert_conditions.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;
class VintraMessage;

/// No error for any reply the request path accepted.
using AlertSetCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;
/// The condition, or none (with the request path's error, or with none for a reply too short).
using IMUConditionCompletion = std::function<void(std::optional<IMUIssueCondition>,
                                                  std::optional<tessaryn::platform::NSError>)>;
/// The records read, or an empty list with the request path's error (or with none for a reply
/// too short to hold the table).
using EnvironmentConditionsCompletion = std::function<void(
    std::vector<EnvironmentIssueCondition>, std::optional<tessaryn::platform::NSError>)>;

/// Sends prepared inertial-alert requests to the case and reads their replies; IMUIssueReport
/// builds the requests. Routers keep no state and send whatever opcode the message carries.
///
/// Thread safety: any thread. Each completion runs once, never inside the call, where the case
/// link answers: the parsing queue with the case's reply, the main queue for a time-out, the
/// write queue for a request cancelled as the session closed. Errors as IMUIssueReport's.
class TESSARYN_EXPORT IMUIssueRouter {
 public:
  IMUIssueRouter();

  /// Sends the prepared set-condition request.
  void setIMUAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                            AlertSetCompletion completionHandler);
  /// A reply without payload (or too short to hold a condition) gives no condition and no error.
  void getIMUAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                            IMUConditionCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit IMUIssueRouter(std::shared_ptr<HardwareRequester> requester);

  std::shared_ptr<HardwareRequester> requester_;
};

/// Sends prepared environment-alert requests to the case and reads their replies;
/// EnvironmentIssueReport builds the requests.
///
/// Temperature and humidity travel through the barometric pair, each with its own opcode:
/// their tables have the barometric table's two records.
///
/// Thread safety: any thread. Completions run once, where the case link answers, as
/// IMUIssueRouter's do.
class TESSARYN_EXPORT EnvironmentIssueRouter {
 public:
  EnvironmentIssueRouter();

  /// Sends the prepared barometric set-condition request (also used for temperature and
  /// humidity).
  void setBarometricAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                   AlertSetCompletion completionHandler);
  /// Sends the prepared heat-index set-condition request.
  void setHeatIndexAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                  AlertSetCompletion completionHandler);
  /// Two records; all-zero records are skipped, the others keep their position as index.
  void getBarometricAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                   EnvironmentConditionsCompletion completionHandler);
  /// Six records, read the same way.
  void getHeatIndexAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                  EnvironmentConditionsCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit EnvironmentIssueRouter(std::shared_ptr<HardwareRequester> requester);

  std::shared_ptr<HardwareRequester> requester_;
};

/// The case's inertial alert condition, which the host sets and reads, and the inertial alert
/// events the case sends.
///
/// Completions run where the case link answers (the parsing queue for a reply, the main queue
/// for a time-out); they are not moved to the main queue. Errors are the case link's, of
/// "com.tessaryn.error": the case's status as an ErrorCode (0x07 "Device Not Present", say),
/// 0xFD "Request Timeout" when no reply came within 2 s (so also without a connected case),
/// 0xFC when the session closed first; HwCommunicationErrorCode::invalidResponse (3) or
/// invalidData (2) for a reply the SDK cannot read.
///
/// Thread safety: any thread. Every completion is called once, never inside the call.
class TESSARYN_EXPORT IMUIssueReport {
 public:
  IMUIssueReport();

  /// Sets the case's inertial alert condition (OPC_SET_IMU_ALERT_CONDITION): no error once the
  /// case took it, else the case link's error.
  void setIMUAlertCondition(const IMUIssueCondition& condition,
                            AlertSetCompletion completionHandler);
  /// Reads the case's inertial alert condition (OPC_GET_IMU_ALERT_CONDITION): the condition, or
  /// none with the case link's error; none and no error for a reply without payload or too
  /// short to hold a condition.
  void getIMUAlertCondition(IMUConditionCompletion completionHandler);

  /// Every inertial alert event the case sends reaches `completionHandler` on the main queue
  /// (no least interval). Registering an identifier again replaces its earlier observer.
  static void registerForIMUAlertNotification(std::string identifier,
                                              std::function<void(const IMU&)> completionHandler);
  /// An identifier that is not registered is ignored.
  static void deRegisterForIMUAlertNotification(const std::string& identifier);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit IMUIssueReport(std::shared_ptr<HardwareRequester> requester);

  IMUIssueRouter imuIssueReport_;
};

/// The case's environment alert conditions (temperature, humidity, barometric pressure, heat
/// index), which the host sets and reads.
///
/// Every completion runs on the main queue, failures included, never inside the call. A setter
/// gives no error once the case took the condition, else the case link's error (as
/// IMUIssueReport lists them). A getter gives the table's records that are not all zero, each
/// with its position as index: an empty list with the case link's error, or with none for a
/// reply too short to hold the table.
///
/// Thread safety: any thread.
class TESSARYN_EXPORT EnvironmentIssueReport {
 public:
  EnvironmentIssueReport();

  /// Sets the case's temperature alert condition (OPC_SET_TEMPERATURE_ALERT_CONDITION).
  void setTemperatureAlertCondition(const EnvironmentIssueCondition& condition,
                                    AlertSetCompletion completionHandler);
  /// Reads the case's temperature alert conditions (OPC_GET_TEMPERATURE_ALERT_CONDITION).
  void getTemperatureAlertCondition(EnvironmentConditionsCompletion completionHandler);
  /// Sets the case's humidity alert condition (OPC_SET_HUMIDITY_ALERT_CONDITION).
  void setHumidityAlertCondition(const EnvironmentIssueCondition& condition,
                                 AlertSetCompletion completionHandler);
  /// Reads the case's humidity alert conditions (OPC_GET_HUMIDITY_ALERT_CONDITION).
  void getHumidityAlertCondition(EnvironmentConditionsCompletion completionHandler);
  /// Sets the case's barometric-pressure alert condition (OPC_SET_BAROMETRIC_ALERT_CONDITION).
  void setBarometricAlertCondition(const EnvironmentIssueCondition& condition,
                                   AlertSetCompletion completionHandler);
  /// Reads the case's barometric-pressure alert conditions (OPC_GET_BAROMETRIC_ALERT_CONDITION).
  void getBarometricAlertCondition(EnvironmentConditionsCompletion completionHandler);
  /// Sets the case's heat-index alert condition (OPC_SET_HEAT_INDEX_ALERT_CONDITION).
  void setHeatIndexAlertCondition(const EnvironmentIssueCondition& condition,
                                  AlertSetCompletion completionHandler);
  /// Reads the case's heat-index alert conditions (OPC_GET_HEAT_INDEX_ALERT_CONDITION).
  void getHeatIndexAlertCondition(EnvironmentConditionsCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit EnvironmentIssueReport(std::shared_ptr<HardwareRequester> requester);

  EnvironmentIssueRouter environmentIssueRouter_;
};

}  // namespace tessaryn
