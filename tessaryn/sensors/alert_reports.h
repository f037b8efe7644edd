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

#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/alert_conditions.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

using AlertSetCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;
using IMUConditionCompletion = std::function<void(std::optional<IMUIssueCondition>,
                                                  std::optional<tessaryn::platform::NSError>)>;
using EnvironmentConditionsCompletion = std::function<void(
    std::vector<EnvironmentIssueCondition>, std::optional<tessaryn::platform::NSError>)>;

/// Routers keep no state and send whatever opcode the message carries.
/// Thread safety: any thread. Completions run once, where the request path answers.
class TESSARYN_EXPORT IMUIssueRouter {
 public:
  IMUIssueRouter();
  explicit IMUIssueRouter(std::shared_ptr<HardwareRequester> requester);

  void setIMUAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                            AlertSetCompletion completionHandler);
  /// A reply without payload (or too short to hold a condition) gives no condition and no error.
  void getIMUAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                            IMUConditionCompletion completionHandler);

 private:
  std::shared_ptr<HardwareRequester> requester_;
};

/// Temperature and humidity travel through the barometric pair, each with its own opcode:
/// their tables have the barometric table's two records.
class TESSARYN_EXPORT EnvironmentIssueRouter {
 public:
  EnvironmentIssueRouter();
  explicit EnvironmentIssueRouter(std::shared_ptr<HardwareRequester> requester);

  void setBarometricAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                   AlertSetCompletion completionHandler);
  void setHeatIndexAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                  AlertSetCompletion completionHandler);
  /// Two records; all-zero records are skipped, the others keep their position as index.
  void getBarometricAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                   EnvironmentConditionsCompletion completionHandler);
  /// Six records, read the same way.
  void getHeatIndexAlertCondition(std::shared_ptr<VintraMessage> requestMessage,
                                  EnvironmentConditionsCompletion completionHandler);

 private:
  std::shared_ptr<HardwareRequester> requester_;
};

/// Completions run where the request path answers (the reply queue for a reply, the main
/// queue for a time-out); they are not moved to the main queue.
/// Thread safety: any thread.
class TESSARYN_EXPORT IMUIssueReport {
 public:
  IMUIssueReport();
  explicit IMUIssueReport(std::shared_ptr<HardwareRequester> requester);

  /// OPC_SET_IMU_ALERT_CONDITION.
  void setIMUAlertCondition(const IMUIssueCondition& condition,
                            AlertSetCompletion completionHandler);
  /// OPC_GET_IMU_ALERT_CONDITION.
  void getIMUAlertCondition(IMUConditionCompletion completionHandler);

  /// Every inertial alert event the case sends reaches `completionHandler` on the main queue
  /// (no least interval). Registering an identifier again replaces its earlier observer.
  static void registerForIMUAlertNotification(std::string identifier,
                                              std::function<void(const IMU&)> completionHandler);
  static void deRegisterForIMUAlertNotification(const std::string& identifier);

 private:
  IMUIssueRouter imuIssueReport_;
};

/// Every completion runs on the main queue, failures included.
/// Thread safety: any thread.
class TESSARYN_EXPORT EnvironmentIssueReport {
 public:
  EnvironmentIssueReport();
  explicit EnvironmentIssueReport(std::shared_ptr<HardwareRequester> requester);

  void setTemperatureAlertCondition(const EnvironmentIssueCondition& condition,
                                    AlertSetCompletion completionHandler);
  void getTemperatureAlertCondition(EnvironmentConditionsCompletion completionHandler);
  void setHumidityAlertCondition(const EnvironmentIssueCondition& condition,
                                 AlertSetCompletion completionHandler);
  void getHumidityAlertCondition(EnvironmentConditionsCompletion completionHandler);
  void setBarometricAlertCondition(const EnvironmentIssueCondition& condition,
                                   AlertSetCompletion completionHandler);
  void getBarometricAlertCondition(EnvironmentConditionsCompletion completionHandler);
  void setHeatIndexAlertCondition(const EnvironmentIssueCondition& condition,
                                  AlertSetCompletion completionHandler);
  void getHeatIndexAlertCondition(EnvironmentConditionsCompletion completionHandler);

 private:
  EnvironmentIssueRouter environmentIssueRouter_;
};

}  // namespace tessaryn
