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
/// The records read, or none with the request path's error.
using EnvironmentConditionsCompletion = std::function<void(
    std::vector<EnvironmentIssueCondition>, std::optional<tessaryn::platform::NSError>)>;

/// Routers keep no state and send whatever opcode the message carries.
/// Thread safety: any thread. Completions run once, where the request path answers.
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

/// Temperature and humidity travel through the barometric pair, each with its own opcode:
/// their tables have the barometric table's two records.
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

/// Completions run where the request path answers (the reply queue for a reply, the main
/// queue for a time-out); they are not moved to the main queue.
/// Thread safety: any thread.
class TESSARYN_EXPORT IMUIssueReport {
 public:
  IMUIssueReport();

  /// OPC_SET_IMU_ALERT_CONDITION.
  void setIMUAlertCondition(const IMUIssueCondition& condition,
                            AlertSetCompletion completionHandler);
  /// OPC_GET_IMU_ALERT_CONDITION.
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

/// Every completion runs on the main queue, failures included.
/// Thread safety: any thread.
class TESSARYN_EXPORT EnvironmentIssueReport {
 public:
  EnvironmentIssueReport();

  /// Sets the temperature alert condition.
  void setTemperatureAlertCondition(const EnvironmentIssueCondition& condition,
                                    AlertSetCompletion completionHandler);
  /// Reads the temperature alert conditions.
  void getTemperatureAlertCondition(EnvironmentConditionsCompletion completionHandler);
  /// Sets the humidity alert condition.
  void setHumidityAlertCondition(const EnvironmentIssueCondition& condition,
                                 AlertSetCompletion completionHandler);
  /// Reads the humidity alert conditions.
  void getHumidityAlertCondition(EnvironmentConditionsCompletion completionHandler);
  /// Sets the barometric-pressure alert condition.
  void setBarometricAlertCondition(const EnvironmentIssueCondition& condition,
                                   AlertSetCompletion completionHandler);
  /// Reads the barometric-pressure alert conditions.
  void getBarometricAlertCondition(EnvironmentConditionsCompletion completionHandler);
  /// Sets the heat-index alert condition.
  void setHeatIndexAlertCondition(const EnvironmentIssueCondition& condition,
                                  AlertSetCompletion completionHandler);
  /// Reads the heat-index alert conditions.
  void getHeatIndexAlertCondition(EnvironmentConditionsCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit EnvironmentIssueReport(std::shared_ptr<HardwareRequester> requester);

  EnvironmentIssueRouter environmentIssueRouter_;
};

}  // namespace tessaryn
