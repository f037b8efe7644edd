// The public reports of the accelerometer, the environment sensors and the inertial unit, and
// their routers. So far they set the sensor's polling interval, which the settings push after
// each connection; reading rates and readings and observing notifications join them here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/link/bytes.h"
#include "tessaryn/link/hardware_requester.h"
#include "tessaryn/link/vintra_message.h"
#include "tessaryn/sensors/environment.h"

namespace tessaryn {

// No error for any reply the request path accepted.
using PollingRateCompletion = std::function<void(std::optional<tessaryn::platform::NSError>)>;

// The two-byte payload of a set-rate request: the rate in tenths of a second (rate × 10 in
// single precision, truncated toward zero), low byte first, higher bits dropped. Nothing for a
// rate that is not finite or whose tenths do not fit in 64 bits.
std::optional<Bytes> pollingRateData(float rate);

// Routers keep no state and never read the message they are given.
// Thread safety: any thread. Completions run once, where the request path answers.
class AccelerometerRouter {
 public:
  AccelerometerRouter();
  explicit AccelerometerRouter(std::shared_ptr<HardwareRequester> requester);
  void setAccelerometerMeterPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                        PollingRateCompletion completionHandler);

 private:
  std::shared_ptr<HardwareRequester> requester_;
};

class EnvironmentRouter {
 public:
  EnvironmentRouter();
  explicit EnvironmentRouter(std::shared_ptr<HardwareRequester> requester);
  void setEnvironmentalPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                                   PollingRateCompletion completionHandler);

 private:
  std::shared_ptr<HardwareRequester> requester_;
};

class IMURouter {
 public:
  IMURouter();
  explicit IMURouter(std::shared_ptr<HardwareRequester> requester);
  void setIMUPollingRate(std::shared_ptr<VintraMessage> requestMessage,
                         PollingRateCompletion completionHandler);

 private:
  std::shared_ptr<HardwareRequester> requester_;
};

// Reports hold their router and nothing else; a pending request does not need its report.
// A rate with no payload form is answered with invalidParameter, on the main queue.
// Thread safety: any thread.
class AccelerometerReport {
 public:
  AccelerometerReport();
  explicit AccelerometerReport(std::shared_ptr<HardwareRequester> requester);
  // OPC_SET_ACCELEROMETER_POLING_RATE; the completion runs on the main queue.
  void setAccelerometerMeterPollingRate(float rate, PollingRateCompletion completionHandler);

 private:
  AccelerometerRouter accelerometerRouter_;
};

class EnvironmentReport {
 public:
  EnvironmentReport();
  explicit EnvironmentReport(std::shared_ptr<HardwareRequester> requester);
  // Observers of the case's environment readings (EnvironmentNotificationHandler's registry):
  // each gets at most one reading per `interval` seconds, on the main queue, the first one
  // more than `interval` after registering; an identifier registered again is replaced.
  static void registerForNotification(std::string identifier,
                                      tessaryn::platform::TimeInterval interval,
                                      std::function<void(const Environment&)> completionHandler);
  // An unknown identifier changes nothing.
  static void deRegisterForNotification(const std::string& identifier);
  // OPC_SET_ENVIRONMENTAL_POLLING_RATE; the completion runs on the main queue.
  void setEnvironmentalPollingRate(float rate, PollingRateCompletion completionHandler);

 private:
  EnvironmentRouter environmentRouter_;
};

class IMUReport {
 public:
  IMUReport();
  explicit IMUReport(std::shared_ptr<HardwareRequester> requester);
  // OPC_SET_IMU_POLLING_RATE; the completion runs where the request path answers (the reply
  // queue for a reply, the main queue for a time-out).
  void setIMUPollingRate(float rate, PollingRateCompletion completionHandler);

 private:
  IMURouter imuRouter_;
};

// Calls `completion` with `error` once, asynchronously on the main queue.
void completeOnMain(PollingRateCompletion completion, std::optional<tessaryn::platform::NSError> error);

}  // namespace tessaryn
