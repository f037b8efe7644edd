/// @file
/// The public reports of the accelerometer, the environment sensors and the inertial unit, and
/// their routers: each sets and reads the sensor's polling interval, reads one current sample,
/// and registers observers of the sensor's live notifications (sensor_notification_handlers.h).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/date.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/model/acceleration.h"
#include "tessaryn/model/environment.h"
#include "tessaryn/platform/export.h"

namespace tessaryn {

// The case link's requester, frames and opcodes (link/) are the framework's own; the public
// classes only name them.
class HardwareRequester;
class VintraMessage;

/// No error for any reply the request path accepted.
using PollingRateCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;
/// The rate in seconds, and the request path's error.
using PollingRateValueCompletion =
    std::function<void(float rate, std::optional<tessaryn::platform::NSError>)>;
/// One sample, or none with the request path's error (or none and no error for a reply
/// without payload). A payload too short for a sample gives none with invalidData.
using AccelerationCompletion =
    std::function<void(std::optional<Acceleration>, std::optional<tessaryn::platform::NSError>)>;
/// One environment sample, or none with the request path's error (or none and no error for a
/// reply without payload). A payload too short for a sample gives none with invalidData.
using EnvironmentCompletion =
    std::function<void(std::optional<Environment>, std::optional<tessaryn::platform::NSError>)>;
/// One inertial sample, or none with the request path's error (or none and no error for a
/// reply without payload). A payload too short for a sample gives none with invalidData.
using IMUCompletion =
    std::function<void(std::optional<IMU>, std::optional<tessaryn::platform::NSError>)>;

/// What a get-rate operation gives when no rate came back (an error, or a reply without
/// payload): the largest finite single, 3.4028235e38. A reply of any length but 8 gives 0.
inline constexpr float kUnknownPollingRate = std::numeric_limits<float>::max();

/// The two-byte payload of a set-rate request: the rate in tenths of a second (rate × 10 in
/// single precision, truncated toward zero), low byte first, higher bits dropped. Nothing for a
/// rate that is not finite or whose tenths do not fit in 64 bits.
TESSARYN_EXPORT std::optional<Bytes> pollingRateData(float rate);

/// Sends prepared accelerometer requests to the case and reads their replies;
/// AccelerometerReport builds the requests. Routers keep no state and never read the message
/// they are given.
///
/// Thread safety: any thread. Each completion runs once, never inside the call, where the case
/// link answers: the parsing queue with the case's reply, the main queue for a time-out, the
/// write queue for a request cancelled as the session closed. Errors as AccelerometerReport's.
class TESSARYN_EXPORT AccelerometerRouter {
 public:
  AccelerometerRouter();
  /// Sends the prepared set-rate request; no error for any accepted reply.
  void setAccelerometerMeterPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                        PollingRateCompletion completionHandler);
  /// Sends the prepared get-rate request; the rate in seconds, or kUnknownPollingRate.
  void getAccelerometerMeterPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                        PollingRateValueCompletion completionHandler);
  /// Sends the prepared read request; one acceleration sample.
  void getAccelerometerDetails(std::shared_ptr<VintraMessage> requestMessage,
                               AccelerationCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit AccelerometerRouter(std::shared_ptr<HardwareRequester> requester);

  std::shared_ptr<HardwareRequester> requester_;
};

/// Sends prepared environment-sensor requests to the case and reads their replies, as
/// AccelerometerRouter does for the accelerometer.
///
/// Thread safety: any thread. Completions run once, where the case link answers.
class TESSARYN_EXPORT EnvironmentRouter {
 public:
  EnvironmentRouter();
  /// Sends the prepared set-rate request; no error for any accepted reply.
  void setEnvironmentalPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                   PollingRateCompletion completionHandler);
  /// Sends the prepared get-rate request; the rate in seconds, or kUnknownPollingRate.
  void getEnvironmentalPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                   PollingRateValueCompletion completionHandler);
  /// Sends the prepared read request; one environment sample.
  void getEnvironmentDetails(std::shared_ptr<VintraMessage> requestMessage,
                             EnvironmentCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit EnvironmentRouter(std::shared_ptr<HardwareRequester> requester);

  std::shared_ptr<HardwareRequester> requester_;
};

/// Sends prepared inertial-unit requests to the case and reads their replies, as
/// AccelerometerRouter does for the accelerometer.
///
/// Thread safety: any thread. Completions run once, where the case link answers.
class TESSARYN_EXPORT IMURouter {
 public:
  IMURouter();
  /// Sends the prepared set-rate request; no error for any accepted reply.
  void setIMUPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                         PollingRateCompletion completionHandler);
  /// Sends the prepared get-rate request; the rate in seconds, or kUnknownPollingRate.
  void getIMUPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                         PollingRateValueCompletion completionHandler);
  /// Sends the prepared read request; one inertial sample.
  void getIMUDetails(std::shared_ptr<VintraMessage> requestMessage, IMUCompletion completionHandler);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit IMURouter(std::shared_ptr<HardwareRequester> requester);

  std::shared_ptr<HardwareRequester> requester_;
};

/// Reads the case's accelerometer (x, y, z in g), sets its polling interval in seconds and
/// delivers its live samples to observers.
///
/// Reports hold their router and nothing else; a pending request does not need its report.
/// A rate with no payload form is answered with invalidParameter, on the main queue. Every
/// request has the default 2.0 s time-out.
///
/// Errors of the calls to the case are the case link's, of "com.tessaryn.error": the case's
/// status as an ErrorCode (0x07 "Device Not Present", say), 0xFD "Request Timeout" when no
/// reply came within the time-out (so also without a connected case), 0xFC when the session
/// closed first; HwCommunicationErrorCode::invalidResponse (3) or invalidData (2) for a reply
/// the SDK cannot read. Every completion is called once, never inside the call.
///
/// Observers live in the sensor's handler type, not in a report: they last until removed or
/// replaced under the same identifier. One registered with interval d gets its first sample
/// from a notification more than d seconds after it registered, then at most one per d seconds,
/// each on the main queue.
///
/// Thread safety: any thread.
class TESSARYN_EXPORT AccelerometerReport {
 public:
  AccelerometerReport();
  /// OPC_SET_ACCELEROMETER_POLING_RATE; the completion runs on the main queue.
  /// Sets the accelerometer's polling interval to `rate` seconds, sent in tenths: no error once
  /// the case took it, else the case link's error; ErrorCode::invalidParameter, sending
  /// nothing, for a rate with no payload form (pollingRateData()).
  void setAccelerometerMeterPollingRate(float rate, PollingRateCompletion completionHandler);
  /// Reads the accelerometer's polling interval in seconds (OPC_GET_ACCELEROMETER_POLING_RATE):
  /// kUnknownPollingRate with the case link's error, or with none for a reply without payload.
  /// On the main queue.
  void getAccelerometerMeterPollingRate(PollingRateValueCompletion completionHandler);
  /// Reads one accelerometer sample (OPC_READ_ACCELEROMETER), as AccelerationCompletion says.
  /// On the main queue.
  void getAccelerometerDetails(AccelerationCompletion completionHandler);

  /// Calls `completionHandler` on the main queue with live accelerometer samples, at most one
  /// per `interval` seconds (see the class comment for the first one); a second registration
  /// under the same `identifier` replaces the first.
  static void registerForNotification(std::string identifier,
                                      tessaryn::platform::TimeInterval interval,
                                      std::function<void(const Acceleration&)> completionHandler);
  /// An identifier that is not registered is ignored.
  static void deRegisterForNotification(const std::string& identifier);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit AccelerometerReport(std::shared_ptr<HardwareRequester> requester);

  AccelerometerRouter accelerometerRouter_;
};

/// Reads the case's environment sensors (temperature, humidity, pressure), sets their polling
/// interval and delivers their live samples.
///
/// A sample carries the values derived from them too. The same rules, errors and threads as
/// AccelerometerReport's.
///
/// Thread safety: any thread.
class TESSARYN_EXPORT EnvironmentReport {
 public:
  EnvironmentReport();
  /// OPC_SET_ENVIRONMENTAL_POLLING_RATE; the completion runs on the main queue.
  /// Sets the environment sensors' polling interval to `rate` seconds, as the accelerometer's
  /// setter does.
  void setEnvironmentalPollingRate(float rate, PollingRateCompletion completionHandler);
  /// Reads the environment sensors' polling interval in seconds
  /// (OPC_GET_ENVIRONMENTAL_POLLING_RATE), as the accelerometer's does. On the main queue.
  void getEnvironmentalPollingRate(PollingRateValueCompletion completionHandler);
  /// Reads one environment sample (OPC_READ_ENVIRONMENTAL_SENSORS), as EnvironmentCompletion
  /// says. On the main queue.
  void getEnvironmentalDetails(EnvironmentCompletion completionHandler);

  /// Calls `completionHandler` on the main queue with live environment samples, at most one
  /// per `interval` seconds; a second registration under the same `identifier` replaces the
  /// first.
  static void registerForNotification(std::string identifier,
                                      tessaryn::platform::TimeInterval interval,
                                      std::function<void(const Environment&)> completionHandler);
  /// An identifier that is not registered is ignored.
  static void deRegisterForNotification(const std::string& identifier);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit EnvironmentReport(std::shared_ptr<HardwareRequester> requester);

  EnvironmentRouter environmentRouter_;
};

/// Reads the case's inertial unit (acceleration, angular velocity, direction), sets its polling
/// interval and delivers its live samples.
///
/// The same rules, errors and threads as AccelerometerReport's, except where a member says
/// otherwise.
///
/// Thread safety: any thread.
class TESSARYN_EXPORT IMUReport {
 public:
  IMUReport();
  /// OPC_SET_IMU_POLLING_RATE; the completion runs where the request path answers (the reply
  /// queue for a reply, the main queue for a time-out or an unsendable rate), not moved to the
  /// main queue. Sets the inertial unit's polling interval to `rate` seconds, as the
  /// accelerometer's setter does.
  void setIMUPollingRate(float rate, PollingRateCompletion completionHandler);
  /// Reads the inertial unit's polling interval in seconds (OPC_GET_IMU_POLLING_RATE), as the
  /// accelerometer's does; like the set-rate, not moved to the main queue.
  void getIMUPollingRate(PollingRateValueCompletion completionHandler);
  /// Reads one inertial sample (OPC_READ_IMU_SENSOR_9D: the case's inertial unit is always read
  /// with nine axes), as IMUCompletion says. On the main queue.
  void getIMUDetails(IMUCompletion completionHandler);

  /// Calls `completionHandler` on the main queue, at most one per `interval` seconds; a second
  /// registration under the same `identifier` replaces the first.
  /// Samples of both the six-axis and the nine-axis notification.
  static void registerForNotification(std::string identifier,
                                      tessaryn::platform::TimeInterval interval,
                                      std::function<void(const IMU&)> completionHandler);
  /// An identifier that is not registered is ignored.
  static void deRegisterForNotification(const std::string& identifier);

 private:
  // Over `requester` instead of the process-wide request path: the framework's and the
  // tests', through RequesterAccess (link/requester_access.h).
  friend class RequesterAccess;
  explicit IMUReport(std::shared_ptr<HardwareRequester> requester);

  IMURouter imuRouter_;
};

/// Calls `completion` with `error` once, asynchronously on the main queue.
TESSARYN_EXPORT void completeOnMain(PollingRateCompletion completion,
                                    std::optional<tessaryn::platform::NSError> error);

}  // namespace tessaryn
